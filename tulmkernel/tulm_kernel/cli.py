"""The command line of ``tulm`` and ``tulm-kernel``: help, the one-shot run
that prints a task's events, and the ``acp`` mode."""

import argparse
import asyncio
import contextlib
import os
import signal
import sys
from pathlib import Path
from typing import Any

WS_TOKEN_MISSING = "WebSocket mode requires TULM_ACP_TOKEN"

HELP = """\
usage: tulm [-h] <prompt | acp ...>

tulm-kernel: a local LLM task-execution agent with tool access.

Mode 1, direct task execution (prints ACP update events):
  tulm "summarise the README of this project" [-w WORKSPACE] [-c CONFIG] [-s SESSION_ID]

Mode 2, ACP service or execution:
  tulm acp [prompt] [-w WORKSPACE] [-t stdio|ws] [-p PORT] [-H HOST]

Common options:
  -h, --help            show this help and exit
  -w, --workspace       workspace root (default: current directory)
  -c, --config          settings file to use instead of dazazuz.toml in the kernel home
  -s, --session-id      session id of the task (default: a new session)
"""


def _resolve(path: str | None) -> Path | None:
    return Path(os.path.expanduser(path)).resolve() if path else None


def _write_line(value: object) -> None:
    from tulm_kernel.core.events import dumps_line

    out = sys.stdout.buffer
    out.write(dumps_line(value))
    out.flush()


def _warn_if_no_endpoint(config: Any, config_path: Path | None) -> None:
    """Says at once when the run will call the public default endpoint
    without a key: unconfigured, it would otherwise only fail after its
    retries."""
    from tulm_kernel.config import DEFAULT_BASE_URL, get_active_llm_config, get_tulm_home

    name, entry = get_active_llm_config(config)
    if entry.base_url.rstrip("/") != DEFAULT_BASE_URL or entry.api_key:
        return
    prefix = f"TULM_LLM__{name.upper()}__"
    settings = config_path or get_tulm_home() / "dazazuz.toml"
    sys.stderr.write(f"no model endpoint configured: calling {DEFAULT_BASE_URL} without an API key; set "
                     f"{prefix}BASE_URL, {prefix}API_KEY and {prefix}MODEL, or an [llm.{name}] table in {settings}\n")
    sys.stderr.flush()


def _print_event(event: Any) -> None:
    """Standard kinds as their notification frames, every other kind as its
    journal line."""
    from tulm_kernel.core.events import ACP_STANDARD_UPDATES

    if event.session_update in ACP_STANDARD_UPDATES:
        for frame in event.to_acp_notifications():
            _write_line(frame)
    else:
        _write_line(event.to_dict())


async def run_prompt_task(prompt: str, workspace: str | None = None, config_path: str | None = None,
                          session_id: str | None = None) -> int:
    """Runs one task and prints its events; the exit code of the run."""
    from tulm_kernel.config import load_config
    from tulm_kernel.core.session import validate_session_id
    from tulm_kernel.core.task import TaskStatus
    from tulm_kernel.server.sdk import Kernel

    loop = asyncio.get_running_loop()
    kernel = None
    interrupted = False
    try:
        if session_id is not None:
            validate_session_id(session_id)
        root = _resolve(workspace) or Path.cwd().resolve()
        if not root.is_dir():
            raise NotADirectoryError(f"workspace is not a directory: {root}")
        config = load_config(custom_toml_path=_resolve(config_path))
        _warn_if_no_endpoint(config, _resolve(config_path))
        kernel = Kernel(root, config)
        kernel.subscribe(_print_event)
        task = kernel.create_task(prompt, session_id)
        cancel_task = kernel.cancel_task

        def interrupt() -> None:
            nonlocal interrupted
            interrupted = True
            cancel_task(task.task_id)

        def terminate() -> None:
            # The commands the task started die now, whatever its end does.
            from tulm_kernel.server.acp import end_started_work

            end_started_work()
            interrupt()

        with contextlib.suppress(NotImplementedError, RuntimeError):
            loop.add_signal_handler(signal.SIGINT, interrupt)
            loop.add_signal_handler(signal.SIGTERM, terminate)
        try:
            await kernel.run_task_object(task)
        finally:
            with contextlib.suppress(NotImplementedError, RuntimeError):
                loop.remove_signal_handler(signal.SIGINT)
                loop.remove_signal_handler(signal.SIGTERM)
        return 0 if task.status == TaskStatus.COMPLETED else 1
    except asyncio.CancelledError:
        return 130
    except Exception as e:
        sys.stderr.write(f"执行出错: {e}\n")
        sys.stderr.flush()
        return 1
    finally:
        if kernel is not None:
            with contextlib.suppress(Exception):
                await kernel.aclose()


def _acp_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="tulm acp", description="Serve ACP, or run one prompt and exit.")
    parser.add_argument("prompt", nargs="?", help="run this prompt once and exit")
    parser.add_argument("-s", "--session-id", help="session id of the one-shot task")
    parser.add_argument("-w", "--workspace", help="workspace root (default: current directory)")
    parser.add_argument("-c", "--config", help="settings file instead of dazazuz.toml in the kernel home")
    parser.add_argument("-t", "--transport", default="stdio", help="stdio, ws or websocket")
    parser.add_argument("-H", "--host", default="127.0.0.1", help="WebSocket listen host")
    parser.add_argument("-p", "--port", type=int, help="WebSocket listen port; selects WebSocket")
    parser.add_argument("--endpoint", default="/acp", help="WebSocket endpoint path shown at start")
    return parser


def _oneshot_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="tulm", description="Run one task and print its events.")
    parser.add_argument("prompt", help="the task")
    parser.add_argument("-s", "--session-id", help="session id of the task (default: a new session)")
    parser.add_argument("-w", "--workspace", help="workspace root (default: current directory)")
    parser.add_argument("-c", "--config", help="settings file instead of dazazuz.toml in the kernel home")
    return parser


def _run(prompt: str, workspace: str | None, config: str | None, session_id: str | None) -> int:
    try:
        return asyncio.run(run_prompt_task(prompt, workspace, config, session_id))
    except KeyboardInterrupt:
        return 130


def _serve_acp(opts: argparse.Namespace | None = None) -> int:
    """Serves ACP until the input ends (standard streams) or the process is
    stopped (WebSocket). WebSocket mode is no open remote control: it needs
    the token in TULM_ACP_TOKEN and listens on loopback unless told not to."""
    transport = (opts.transport if opts is not None else "stdio") or "stdio"
    port = opts.port if opts is not None else None
    websocket = transport in ("ws", "websocket") or port is not None
    token = os.environ.get("TULM_ACP_TOKEN", "")
    if websocket and not token.strip():
        sys.stderr.write(WS_TOKEN_MISSING + "\n")
        return 2
    from tulm_kernel.config import load_config
    from tulm_kernel.server.acp import ACPServer, is_loopback_host

    try:
        workspace = _resolve(opts.workspace if opts is not None else None) or Path.cwd().resolve()
        config = load_config(custom_toml_path=_resolve(opts.config if opts is not None else None))
    except Exception as e:
        sys.stderr.write(f"{e}\n")
        return 1
    server = ACPServer(workspace, config)
    try:
        if websocket:
            assert opts is not None  # only options choose WebSocket
            host = opts.host or "127.0.0.1"
            if not is_loopback_host(host):
                sys.stderr.write(f"warning: ACP over WebSocket on {host} can be reached from other machines\n")
            asyncio.run(server.run_websocket(host, port if port is not None else 8000, opts.endpoint, token))
        else:
            asyncio.run(server.run_stdio())
    except KeyboardInterrupt:
        return 130
    except OSError as e:
        sys.stderr.write(f"{e}\n")
        return 1
    return 128 + signal.SIGTERM if server.terminated else 0


def main(argv: list[str] | None = None) -> None:
    args = sys.argv[1:] if argv is None else argv
    program = os.path.basename(sys.argv[0] if sys.argv else "")
    if not args:
        if "tulm-kernel" in program:
            sys.exit(_serve_acp())
        sys.stdout.write(HELP)
        sys.exit(0)
    if args in (["-h"], ["--help"]):
        sys.stdout.write(HELP)
        sys.exit(0)
    if args[0] == "acp":
        opts = _acp_parser().parse_args(args[1:])
        if opts.prompt is not None:
            sys.exit(_run(opts.prompt, opts.workspace, opts.config, opts.session_id))
        sys.exit(_serve_acp(opts))
    opts = _oneshot_parser().parse_args(args)
    sys.exit(_run(opts.prompt, opts.workspace, opts.config, opts.session_id))
