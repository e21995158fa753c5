"""The script bridge: a JSON-RPC 2.0 server (one object per line) on a Unix
socket that only the user can open, one per running task, through which
the scripts the task runs call its tools, log progress and run subtasks."""

import asyncio
import contextlib
import dataclasses
import hashlib
import hmac
import json
import logging
import os
import secrets
import shutil
import tempfile
from pathlib import Path
from typing import Any, Awaitable, Callable

import tulm_kernel
from tulm_kernel import jsonrpc
from tulm_kernel.core.events import Event, ToolCallUpdateEvent, dumps_line
from tulm_kernel.core.files import private_dir
from tulm_kernel.core.id import generate_uuid7
from tulm_kernel.core.messages import ToolCall
from tulm_kernel.core.task import TaskError
from tulm_kernel.jsonrpc import INTERNAL_ERROR, INVALID_PARAMS, INVALID_REQUEST, METHOD_NOT_FOUND, RequestError

logger = logging.getLogger(__name__)

SOCKET_PATH_LIMIT = 100
# A line may carry a whole file for "write" (10 MiB, escaped).
MAX_LINE_BYTES = 32 * 1024 * 1024
MAX_CONNECTIONS = 32
BRIDGE_DIR = "_pythonpath"
PACKAGE = "tulm"

# The bridge's own error codes.
TOKEN_MISMATCH = -32001
UNKNOWN_TOOL = -32002
TOOL_FAILED = -32003
PERMISSION_DENIED = -32004
CANCELLED = -32005
SUBTASK_REFUSED = -32006
TOOL_DENIED = -32007
SUBTASK_FAILED = -32008
TOO_DEEP = -32009

Emit = Callable[[Event], Awaitable[None]]

# The socket files of the bridges serving now: a task stops its bridge as it
# ends, and a stopping kernel removes whatever is left (remove_live_sockets).
_LIVE_SOCKETS: set[Path] = set()


def remove_live_sockets() -> None:
    """Removes the socket file of every bridge still serving: the kernel is
    stopping and no script can call back any more."""
    for path in list(_LIVE_SOCKETS):
        with contextlib.suppress(OSError):
            path.unlink()
        _LIVE_SOCKETS.discard(path)


def _object(value: Any) -> dict:
    return value if isinstance(value, dict) else {}


def _names(text: str) -> list[str]:
    return [name.strip() for name in (text or "").split(",") if name.strip()]


def socket_path(session_dir: Path, session_id: str, task_id: str) -> Path:
    """``rpc-<task>.sock`` in the session folder, or a short hashed name in
    the temporary directory when that path would reach the socket path
    limit."""
    path = session_dir.absolute() / f"rpc-{task_id}.sock"
    if len(str(path).encode("utf-8", "surrogatepass")) < SOCKET_PATH_LIMIT:
        return path
    digest = hashlib.sha256(f"{session_id}_{task_id}".encode("utf-8", "surrogatepass")).hexdigest()[:12]
    tmp = Path("/tmp") if os.path.isdir("/tmp") else Path(tempfile.gettempdir())
    return tmp / f"tulm-{digest}.sock"


def client_package_dir() -> Path | None:
    """The installed client package: beside the kernel package (a source
    tree or site-packages), else wherever the interpreter finds it."""
    beside = Path(tulm_kernel.__file__).resolve().parent.parent / PACKAGE
    if (beside / "__init__.py").is_file():
        return beside
    import importlib.util

    with contextlib.suppress(Exception):
        spec = importlib.util.find_spec(PACKAGE)
        if spec is not None and spec.origin:
            return Path(spec.origin).resolve().parent
    return None


def _copy_package(source: Path, target: Path) -> None:
    shutil.copytree(source, target, dirs_exist_ok=True, ignore=shutil.ignore_patterns("__pycache__", "*.pyc"),
                    copy_function=shutil.copyfile)
    # A copy in the kernel home is as private as the rest of it.
    for folder, _, files in os.walk(target):
        private_dir(folder)
        for name in files:
            with contextlib.suppress(OSError):
                os.chmod(os.path.join(folder, name), 0o600)


def prepare_bridge_package(session_dir: Path) -> Path:
    """The directory put first on the scripts' ``PYTHONPATH``: it holds a
    link to the client package and nothing else, so any interpreter a
    script uses can import it. Without the package, the directory of the
    kernel's installed packages stands in."""
    package = client_package_dir()
    if package is None:
        return Path(tulm_kernel.__file__).resolve().parent.parent
    bridge = private_dir(session_dir / BRIDGE_DIR)
    link = bridge / PACKAGE
    if link.is_symlink():
        if os.path.realpath(link) == str(package) and link.is_dir():
            return bridge
        link.unlink()  # dangling, or pointing somewhere else
    elif link.is_dir():
        _copy_package(package, link)  # an earlier copy, refreshed
        return bridge
    elif link.exists():
        link.unlink()
    try:
        os.symlink(package, link, target_is_directory=True)
    except FileExistsError:
        if not (link.is_symlink() and os.path.realpath(link) == str(package)):
            raise
    except OSError:
        _copy_package(package, link)
    return bridge


class KernelRpcServer:
    def __init__(self, tool_registry: Any, tool_context: Any, subtask_executor: Any, emit: Emit, broadcast: Emit,
                 settings: Any, session_dir: str | os.PathLike, session_id: str, task_id: str):
        self.tool_registry = tool_registry
        self.tool_context = tool_context
        self.subtask_executor = subtask_executor
        self.emit = emit
        self.broadcast = broadcast
        self.settings = settings
        self.session_dir = Path(session_dir)
        self.session_id = session_id
        self.task_id = task_id
        self.token = secrets.token_urlsafe(32)
        self.socket_path = socket_path(self.session_dir, session_id, task_id)
        self.endpoint = "unix://" + str(self.socket_path)
        self._server: asyncio.AbstractServer | None = None
        self._connections: set[asyncio.Task] = set()

    # -- lifecycle ---------------------------------------------------------------
    async def start(self) -> dict[str, str]:
        """Starts serving; the environment entries for the task's programs."""
        private_dir(self.session_dir)
        path = self.socket_path
        if path.is_symlink() or path.exists():
            path.unlink()
        self._server = await asyncio.start_unix_server(self._serve, path=str(path), limit=MAX_LINE_BYTES)
        _LIVE_SOCKETS.add(path)
        with contextlib.suppress(OSError):
            os.chmod(path, 0o600)
        bridge = await asyncio.to_thread(prepare_bridge_package, self.session_dir)
        previous = os.environ.get("PYTHONPATH")
        return {
            "TULM_ENDPOINT": self.endpoint,
            "TULM_TOKEN": self.token,
            "TULM_SCRIPT_DEPTH": "1",
            "PYTHONPATH": str(bridge) + (":" + previous if previous else ""),
        }

    async def stop(self) -> None:
        connections = list(self._connections)
        for task in connections:
            task.cancel()
        if connections:
            await asyncio.gather(*connections, return_exceptions=True)
        if self._server is not None:
            self._server.close()
            with contextlib.suppress(Exception):
                await self._server.wait_closed()
            self._server = None
        with contextlib.suppress(FileNotFoundError):
            self.socket_path.unlink()
        _LIVE_SOCKETS.discard(self.socket_path)

    # -- connections ---------------------------------------------------------------
    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        current = asyncio.current_task()
        if current is None or len(self._connections) >= MAX_CONNECTIONS:
            writer.close()
            return
        self._connections.add(current)
        try:
            while True:
                try:
                    raw = await reader.readline()
                except ValueError:
                    # Beyond the line limit the stream cannot be followed any more.
                    writer.write(dumps_line(jsonrpc.error(None, INVALID_REQUEST, "Request too large")))
                    await writer.drain()
                    break
                if not raw:
                    break
                line = raw.decode("utf-8", "replace").strip()
                if not line:
                    continue
                answer, close = await self.handle_line(line)
                if answer is not None:
                    writer.write(dumps_line(answer))
                    await writer.drain()
                if close:
                    break
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        except asyncio.CancelledError:
            raise
        except Exception:
            logger.debug("script bridge connection failed", exc_info=True)
        finally:
            self._connections.discard(current)
            writer.close()
            with contextlib.suppress(Exception):
                await writer.wait_closed()

    async def handle_line(self, line: str) -> tuple[dict | None, bool]:
        """(answer or None, whether to close the connection) for one line, in
        the order parse, method, token, cancel, depth, dispatch."""
        try:
            frame = json.loads(line)
        except (ValueError, RecursionError):
            return jsonrpc.error(None, INVALID_REQUEST, "Invalid JSON"), False
        if not isinstance(frame, dict):
            return jsonrpc.error(None, INVALID_REQUEST, "Invalid Request"), False
        is_request = "id" in frame
        id_ = frame.get("id")
        method = frame.get("method")
        if not isinstance(method, str) or not method:
            return (jsonrpc.error(id_, INVALID_REQUEST, "Missing method") if is_request else None), False
        meta = _object(frame.get("_meta"))
        token = meta.get("token")
        if not isinstance(token, str) or not hmac.compare_digest(token.encode("utf-8", "surrogatepass"),
                                                                 self.token.encode("ascii")):
            return (jsonrpc.error(id_, TOKEN_MISMATCH, "Token 校验失败"), True) if is_request else (None, False)
        cancel = getattr(self.tool_context, "cancel_event", None)
        if cancel is not None and cancel.is_set():
            return (jsonrpc.error(id_, CANCELLED, "任务已取消") if is_request else None), False
        depth = meta.get("depth")
        depth = depth if isinstance(depth, int) and not isinstance(depth, bool) and depth > 0 else 1
        limit = self.settings.max_script_depth
        if depth > limit:
            return (jsonrpc.error(id_, TOO_DEEP, f"脚本递归深度超限 ({depth} > {limit})") if is_request else None), False
        params = _object(frame.get("params"))
        if not is_request:
            if method == "session/log":
                await self._log(params, meta)
            return None, False
        try:
            result = await self._dispatch(method, params, depth)
        except RequestError as e:
            return jsonrpc.error(id_, e.code, e.message, e.data), False
        except asyncio.CancelledError:
            raise
        except Exception as e:
            logger.debug("script bridge request failed", exc_info=True)
            return jsonrpc.error(id_, INTERNAL_ERROR, f"Internal error: {e}"), False
        return jsonrpc.result(id_, result), False

    # -- methods -------------------------------------------------------------------------
    async def _dispatch(self, method: str, params: dict, depth: int) -> dict:
        if method == "tool/call":
            return await self._tool_call(params, depth)
        if method == "tool/list":
            return {"tools": self.tool_registry.get_schemas()}
        if method == "session/subtask":
            return await self._subtask(params)
        raise RequestError(METHOD_NOT_FOUND, f"Method not found: {method}")

    async def _log(self, params: dict, meta: dict) -> None:
        message = params.get("message")
        call_id = meta.get("tool_call_id")
        await self.broadcast(ToolCallUpdateEvent(
            call_id=call_id if isinstance(call_id, str) and call_id else self.task_id, status="in_progress",
            raw_output=message if isinstance(message, str) else str(message), session_id=self.session_id,
            task_id=self.task_id))

    async def _tool_call(self, params: dict, depth: int) -> dict:
        name = params.get("name")
        if not isinstance(name, str) or not name:
            raise RequestError(INVALID_PARAMS, "Missing tool name in params")
        if name in _names(self.settings.deny_tools):
            raise RequestError(TOOL_DENIED, f"工具 '{name}' 在黑名单中，禁止脚本调用")
        allowed = _names(self.settings.allow_tools)
        if allowed and name not in allowed:
            raise RequestError(TOOL_DENIED, f"工具 '{name}' 不在白名单中，禁止脚本调用")
        tool = self.tool_registry.get(name)
        if tool is None:
            raise RequestError(UNKNOWN_TOOL, f"未知工具 '{name}'")
        args = params.get("args") if isinstance(params.get("args"), dict) else {}
        call_id = generate_uuid7()
        kind = str(tool.kind)
        call = ToolCall(call_id, name, kind=kind, raw_input=args, _meta={"source": "script"})
        ctx = self.tool_context
        if name == "bash":
            ctx = dataclasses.replace(ctx, script_env={**(ctx.script_env or {}), "TULM_SCRIPT_DEPTH": str(depth + 1)})
        await self.emit(ToolCallUpdateEvent(call_id=call_id, title=name, kind=kind, status="in_progress",
                                            arguments=args, _meta={"source": "script"}, session_id=self.session_id,
                                            task_id=self.task_id))
        result = await self.tool_registry._execute_single(call, tool, ctx)
        await self.emit(ToolCallUpdateEvent(call_id=call_id, status="failed" if result.is_error else "completed",
                                            raw_output=result.content, is_error=result.is_error,
                                            _meta={"source": "script", **result.metadata}, session_id=self.session_id,
                                            task_id=self.task_id))
        answer = {"content": result.content, "metadata": result.metadata}
        if result.is_error:
            code = PERMISSION_DENIED if result.metadata.get("permission_denied") else TOOL_FAILED
            raise RequestError(code, result.content, answer)
        return answer

    async def _subtask(self, params: dict) -> dict:
        instruction = params.get("instruction")
        if not isinstance(instruction, str) or not instruction.strip():
            raise RequestError(INVALID_PARAMS, "Missing instruction in params")
        manager = getattr(self.tool_context, "task_manager", None)
        parent = manager.get_task(self.task_id) if manager is not None else None
        if parent is None or self.subtask_executor is None:
            raise RequestError(SUBTASK_FAILED, f"未找到父任务 {self.task_id}")
        model = params.get("model") if isinstance(params.get("model"), str) and params.get("model") else None
        try:
            result = await self.subtask_executor.run(instruction, parent, model=model)
        except TaskError as e:
            raise RequestError(SUBTASK_REFUSED, str(e)) from e
        except asyncio.CancelledError:
            raise
        except Exception as e:
            raise RequestError(SUBTASK_FAILED, str(e)) from e
        return {"result": result}
