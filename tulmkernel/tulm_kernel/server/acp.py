"""The agent side of ACP as the kernel serves it: ``AgentServer`` (one
connection, one independent runtime per session) and ``ACPServer``, the
process entry, which serves it over the standard streams or WebSocket.

Only what answering ``initialize`` needs is imported at start; the step
loop, the tools and httpx come in with the first session, websockets only in
WebSocket mode."""

import asyncio
import contextlib
import copy
import hmac
import logging
import os
import signal
import sys
from pathlib import Path
from typing import Any

from tulm_kernel.jsonrpc import METHOD_NOT_FOUND, RequestError
from tulm_kernel.server.connection import MAX_LINE_BYTES, Connection
from tulm_kernel.server.transports import MAX_MESSAGE_BYTES, StdioTransport, WebSocketTransport
from tulm_kernel.version import __version__

logger = logging.getLogger(__name__)

PERMISSION_MODES = ("ask-for-approval", "approve-for-me", "full-access")
DEFAULT_PERMISSION_MODE = "ask-for-approval"
DEFAULT_PROVIDER_NAME = "tulm-gateway"
NO_GATEWAY = "no LLM gateway configured"
ACP_TOKEN_ENV = "TULM_ACP_TOKEN"
_ALLOWING_OPTIONS = ("allow_once", "allow_always")

PERMISSION_OPTIONS = [
    {"optionId": "allow_once", "name": "Allow once", "kind": "allow_once"},
    {"optionId": "allow_always", "name": "Allow for session", "kind": "allow_always"},
    {"optionId": "reject_once", "name": "Deny", "kind": "reject_once"},
    {"optionId": "reject_always", "name": "Deny always", "kind": "reject_always"},
]

_STOP_REASONS = {"completed": "end_turn", "cancelled": "cancelled", "failed": "refusal"}


def _initialize_result() -> dict:
    return {
        "protocolVersion": 1,
        "agentInfo": {"name": "tulm-kernel", "version": __version__,
                      "title": "Tulm Kernel Task Execution Engine (ACP v1)"},
        "agentCapabilities": {"loadSession": True, "mcpCapabilities": {"http": True}},
        "_meta": {"tulm": {"historySchema": 3, "historyStream": True, "historyCompaction": True,
                           "mcpHotSwap": True, "llmSummary": True}},
    }


def _is_history_schema_3(value: Any) -> bool:
    if value is None or isinstance(value, bool):
        return False
    try:
        return int(value) == 3
    except (TypeError, ValueError, OverflowError):
        return False


def _trimmed(value: Any) -> str:
    return value.strip() if isinstance(value, str) else ""


def _not_loaded(session_id: Any) -> RequestError:
    return RequestError.invalid_params(
        f"Session '{session_id}' not loaded. Please load or create session first.")


def end_started_work() -> None:
    """Kills every command the kernel started (each runs in a process group
    of its own, which the end of the kernel does not reach) and removes the
    script bridges' sockets. Only modules already loaded can have started
    anything."""
    process = sys.modules.get("tulm_kernel.exec.process")
    if process is not None:
        process.kill_all_jobs()
    bridge = sys.modules.get("tulm_kernel.exec.rpc_server")
    if bridge is not None:
        bridge.remove_live_sockets()


async def serve_until_terminated(serving: Any) -> bool:
    """Awaits ``serving`` (a coroutine); SIGTERM kills the commands started
    at once and then stops it in order, as the end of the input does.
    Whether SIGTERM ended it."""
    task = asyncio.ensure_future(serving)
    loop = asyncio.get_running_loop()
    terminated = False

    def on_term() -> None:
        nonlocal terminated
        end_started_work()
        if not terminated:
            terminated = True
            task.cancel()

    installed = False
    with contextlib.suppress(NotImplementedError, RuntimeError, ValueError):
        loop.add_signal_handler(signal.SIGTERM, on_term)
        installed = True
    try:
        await task
    except asyncio.CancelledError:
        if not terminated:
            raise
    finally:
        if installed:
            loop.remove_signal_handler(signal.SIGTERM)
        end_started_work()
    return terminated


class _SessionRuntime:
    """Everything one session needs between its prompts."""

    def __init__(self, session_id: str, cwd: Path, config: Any, client_mgr: Any, session_mgr: Any,
                 tool_registry: Any, mcp_bridge: Any, mcp_fingerprint: str, step_runner: Any):
        self.session_id = session_id
        self.cwd = cwd
        self.config = config
        self.client_mgr = client_mgr
        self.session_mgr = session_mgr
        self.tool_registry = tool_registry
        self.mcp_bridge = mcp_bridge
        self.step_runner = step_runner
        self.system_prompt_ext: str | None = None
        self.provider_name: str | None = None
        self.provider_entry: dict | None = None
        self.gateway_error: str | None = None
        self.permission_mode = DEFAULT_PERMISSION_MODE
        # Tools approved "for the session"; cleared when the mode changes.
        self.session_auto_approve: set[str] = set()
        self.seen_tool_calls: set[str] = set()
        self.mcp_ready = False
        self.mcp_last_attempt = 0.0
        self.mcp_fingerprint = mcp_fingerprint
        self.mcp_lock = asyncio.Lock()
        self.messages: list = []


class AgentServer:
    def __init__(self, config: Any = None, workspace_root: str | os.PathLike | None = None,
                 home: str | os.PathLike | None = None):
        if config is None:
            from tulm_kernel.config import load_config

            config = load_config()
        self.config = config
        self.workspace_root = Path(workspace_root or os.getcwd()).resolve()
        self.home = home
        self.runtimes: dict[str, _SessionRuntime] = {}
        self.active_tasks: dict[str, str] = {}
        self._lock = asyncio.Lock()
        self._shared: tuple | None = None
        self.connection: Connection | None = None
        self.client_capabilities: dict | None = None
        self._requests = {
            "initialize": self.initialize,
            "session/new": self.new_session,
            "session/load": self.load_session,
            "session/resume": self.resume_session,
            "session/prompt": self.prompt,
            "session/close": self.close_session,
        }

    # -- connection -------------------------------------------------------------------
    def on_connect(self, connection: Connection) -> None:
        self.connection = connection

    set_connection = on_connect

    def _attached(self) -> Connection | None:
        conn = self.connection
        return conn if conn is not None and not conn.closed else None

    async def handle_request(self, method: str, params: dict) -> Any:
        handler = self._requests.get(method)
        if handler is None:
            raise RequestError(METHOD_NOT_FOUND, "Method not found", method)
        return await handler(params)

    async def handle_notification(self, method: str, params: dict) -> None:
        if method == "session/cancel":
            await self.cancel(params)

    # -- shared parts, made with the first session ---------------------------------------
    def _shared_parts(self) -> tuple:
        if self._shared is None:
            from tulm_kernel.core.events import TypedEventBus
            from tulm_kernel.core.hooks import HookManager
            from tulm_kernel.core.task import TaskManager

            self._shared = (TaskManager(2, 5), TypedEventBus(), HookManager())
        return self._shared

    @property
    def task_manager(self) -> Any:
        return self._shared_parts()[0]

    @property
    def event_bus(self) -> Any:
        return self._shared_parts()[1]

    @property
    def hook_manager(self) -> Any:
        return self._shared_parts()[2]

    # -- the namespace -----------------------------------------------------------------
    def _extract_tulm_meta(self, params: dict) -> dict:
        own = params.get("tulm")
        if isinstance(own, dict):
            return own
        meta = params.get("_meta")
        if isinstance(meta, dict) and isinstance(meta.get("tulm"), dict):
            return meta["tulm"]
        caps = self.client_capabilities
        if caps is None:
            caps = params.get("clientCapabilities") or params.get("capabilities")
        if isinstance(caps, dict):
            meta = caps.get("_meta")
            if isinstance(meta, dict) and isinstance(meta.get("tulm"), dict):
                return meta["tulm"]
        return {}

    # -- initialize --------------------------------------------------------------------
    async def initialize(self, params: dict) -> dict:
        caps = params.get("clientCapabilities")
        if caps is None:
            caps = params.get("capabilities")
        if isinstance(caps, dict):
            self.client_capabilities = caps
        if not _is_history_schema_3(self._extract_tulm_meta(params).get("historySchema")):
            raise RequestError.invalid_params("Client historySchema == 3 is required.")
        return _initialize_result()

    # -- runtimes ----------------------------------------------------------------------
    def _session_id(self, value: Any) -> str:
        from tulm_kernel.core.session import InvalidSessionIdError, validate_session_id

        try:
            return validate_session_id(value)
        except InvalidSessionIdError as e:
            raise RequestError.invalid_params(str(e)) from None

    def _cwd(self, params: dict) -> Path:
        cwd = params.get("cwd")
        if isinstance(cwd, str) and cwd.strip():
            return Path(os.path.expanduser(cwd)).resolve()
        return self.workspace_root

    async def _drop_runtime(self, runtime: _SessionRuntime) -> None:
        try:
            await runtime.mcp_bridge.aclose()
        except Exception:
            logger.debug("closing the MCP bridge of session %s failed", runtime.session_id, exc_info=True)

    async def _build_runtime(self, session_id: str, params: dict, ns: dict) -> _SessionRuntime:
        """Always under the runtime lock."""
        from tulm_kernel.core.session import SessionManager
        from tulm_kernel.core.step import StepRunner
        from tulm_kernel.llm.manager import ClientManager
        from tulm_kernel.tools.mcp.bridge import MCPBridge, mcp_fingerprint
        from tulm_kernel.tools.registry import ToolRegistry

        task_manager, event_bus, hook_manager = self._shared_parts()
        active = self.active_tasks.pop(session_id, None)
        if active is not None:
            task_manager.cancel_task(active)
        old = self.runtimes.pop(session_id, None)
        if old is not None:
            await self._drop_runtime(old)
        cwd = self._cwd(params)
        config = copy.deepcopy(self.config)
        client_mgr = ClientManager(config)
        session_mgr = SessionManager(cwd, self.home)
        registry = ToolRegistry.create_default(config)
        servers = params.get("mcpServers")
        bridge = MCPBridge(inline_servers=servers if isinstance(servers, list) else [])
        runner = StepRunner(config, session_mgr, task_manager, event_bus, registry, client_mgr, hook_manager)
        runtime = _SessionRuntime(session_id, cwd, config, client_mgr, session_mgr, registry, bridge,
                                  mcp_fingerprint(servers), runner)
        self._apply_tulm_meta(runtime, ns)
        self.runtimes[session_id] = runtime
        return runtime

    def _apply_tulm_meta(self, runtime: _SessionRuntime, ns: dict, provider: bool = True,
                         context: bool = True) -> None:
        entry = ns.get("provider")
        if provider and isinstance(entry, dict):
            self._apply_provider(runtime, entry)
        prompt = _trimmed(ns.get("systemPrompt"))
        if prompt:
            runtime.system_prompt_ext = prompt
        mode = _trimmed(ns.get("permissionMode"))
        if mode in PERMISSION_MODES and mode != runtime.permission_mode:
            runtime.permission_mode = mode
            runtime.session_auto_approve.clear()
        manager = ns.get("contextManager")
        if context and isinstance(manager, dict):
            from tulm_kernel.config import update_dataclass_from_dict

            update_dataclass_from_dict(runtime.config.context_manager, manager)

    def _apply_provider(self, runtime: _SessionRuntime, entry: dict) -> None:
        from tulm_kernel.config import LLMModelConfig, update_dataclass_from_dict

        name = _trimmed(entry.get("name")) or DEFAULT_PROVIDER_NAME
        fields = {k: v for k, v in entry.items() if k != "name"}
        existed = name in runtime.config.llm
        target = runtime.config.llm.get(name) or LLMModelConfig()
        update_dataclass_from_dict(target, fields)
        runtime.config.llm[name] = target
        runtime.client_mgr.invalidate(name)
        runtime.provider_name = name
        runtime.provider_entry = copy.deepcopy(entry)
        # The entry carries the host's token: without a gateway address of
        # its own it would go to the public default endpoint.
        given = fields.get("base_url")
        blank = not _trimmed(given) if "base_url" in fields else not existed
        runtime.gateway_error = NO_GATEWAY if blank else None

    async def _reconcile_mcp(self, runtime: _SessionRuntime, servers: Any) -> None:
        from tulm_kernel.tools.mcp.bridge import MCPBridge, mcp_fingerprint

        fingerprint = mcp_fingerprint(servers)
        if fingerprint == runtime.mcp_fingerprint:
            return
        logger.info("Session '%s' MCP servers changed, reconciling bridge", runtime.session_id)
        try:
            await runtime.mcp_bridge.aclose()
        except Exception as e:
            logger.warning("Error closing old MCP bridge for session '%s': %s", runtime.session_id, e)
        runtime.tool_registry.unregister_prefix("mcp__")
        runtime.mcp_bridge = MCPBridge(inline_servers=servers if isinstance(servers, list) else [])
        runtime.mcp_fingerprint = fingerprint
        runtime.mcp_ready = False
        runtime.mcp_last_attempt = 0.0

    # -- session/new, load, resume ---------------------------------------------------------
    async def new_session(self, params: dict) -> dict:
        from tulm_kernel.core.acp_codec import messages_from_acp_updates
        from tulm_kernel.core.id import generate_uuid7

        ns = self._extract_tulm_meta(params)
        session_id = self._session_id(_trimmed(ns.get("sessionId")) or generate_uuid7())
        async with self._lock:
            runtime = await self._build_runtime(session_id, params, ns)
        metadata = params.get("metadata")
        runtime.session_mgr.create_session(session_id, metadata if isinstance(metadata, dict) else None)
        history = ns.get("history")
        if isinstance(history, list):
            messages = messages_from_acp_updates(history)
            if messages and not runtime.messages:
                runtime.messages = messages
        return {"sessionId": session_id}

    async def load_session(self, params: dict) -> dict:
        from tulm_kernel.core.acp_codec import messages_from_acp_updates

        session_id = self._session_id(params.get("sessionId"))
        ns = self._extract_tulm_meta(params)
        async with self._lock:
            runtime = self.runtimes.get(session_id)
            if runtime is None:
                runtime = await self._build_runtime(session_id, params, ns)
            elif runtime.cwd != self._cwd(params):
                messages = runtime.messages
                runtime = await self._build_runtime(session_id, params, ns)
                runtime.messages = messages
            else:
                self._apply_tulm_meta(runtime, ns)
                await self._reconcile_mcp(runtime, params.get("mcpServers"))
        runtime.session_mgr.load_session(session_id)
        if not runtime.messages:
            history = ns.get("history")
            messages = messages_from_acp_updates(history) if isinstance(history, list) else []
            runtime.messages = messages or self._rebuild_from_journal(runtime)
        if ns.get("replayEvents") is True and self._attached() is not None:
            from tulm_kernel.server.updates import map_event_to_acp_updates

            seen: set[str] = set()
            for event in runtime.session_mgr.read_events(session_id):
                for update in map_event_to_acp_updates(event, seen):
                    await self._send_update(session_id, update)
        return {}

    resume_session = load_session

    def _rebuild_from_journal(self, runtime: _SessionRuntime) -> list:
        """The conversation the journal holds. A subtask's exchange stays out:
        only its result, as the tool output of its parent, belongs here."""
        from tulm_kernel.core.acp_codec import messages_from_acp_updates
        from tulm_kernel.server.updates import map_event_to_acp_updates

        seen: set[str] = set()
        updates: list[dict] = []
        for event in runtime.session_mgr.read_events(runtime.session_id):
            if event.parent_task_id:
                continue
            updates.extend(map_event_to_acp_updates(event, seen))
        return messages_from_acp_updates(updates)

    # -- updates to the client ---------------------------------------------------------------
    async def _send_update(self, session_id: str, update: dict) -> None:
        conn = self._attached()
        if conn is None or not update:
            return
        try:
            await conn.send_notification("session/update", {"sessionId": session_id, "update": update})
        except Exception as e:
            logger.warning("Failed to send session update: %s", e)

    def _listener(self, runtime: _SessionRuntime) -> Any:
        from tulm_kernel.server.updates import COMPACTED, compacted_params, map_event_to_acp_updates

        session_id = runtime.session_id

        async def forward(event: Any) -> None:
            conn = self._attached()
            if event.session_id != session_id or conn is None:
                return
            if event.session_update == COMPACTED:
                try:
                    await conn.send_notification(COMPACTED, compacted_params(event))
                except Exception as e:
                    logger.warning("Failed to send compacted notification: %s", e)
                return
            for update in map_event_to_acp_updates(event, runtime.seen_tool_calls):
                if not update:
                    continue
                try:
                    await conn.send_notification("session/update", {"sessionId": session_id, "update": update})
                except Exception as e:
                    logger.warning("Failed to send session update: %s", e)

        return forward

    async def keep_oversized(self, message: dict, text: str) -> str | None:
        """Keeps a message too long for one line whole in the kernel's log
        of its session (of "default" without one); returns the file."""
        from tulm_kernel.config import get_tulm_home
        from tulm_kernel.core.files import private_dir, write_private
        from tulm_kernel.core.id import generate_uuid7
        from tulm_kernel.core.session import DEFAULT_SESSION, InvalidSessionIdError, validate_session_id

        params = message.get("params")
        session_id = params.get("sessionId") if isinstance(params, dict) else None
        try:
            folder_name = validate_session_id(session_id)
        except InvalidSessionIdError:
            folder_name = DEFAULT_SESSION
        runtime = self.runtimes.get(folder_name)
        home = runtime.session_mgr.home if runtime is not None else Path(self.home or get_tulm_home())
        folder = home / "sessions" / folder_name / "logs"
        path = folder / f"{generate_uuid7()}.json"

        def keep() -> None:
            private_dir(folder)
            write_private(path, text.encode("utf-8", "replace") + b"\n")

        await asyncio.to_thread(keep)
        return str(path)

    # -- questions to the client ---------------------------------------------------------------
    def _permission_checker(self, runtime: _SessionRuntime, task: Any) -> Any:
        from tulm_kernel.core.id import generate_uuid7
        from tulm_kernel.core.task import TaskCancelled, until_cancelled

        async def check(tool_name: str, arguments: dict) -> bool:
            # Fail closed: only an explicit allow lets the tool run.
            if tool_name in runtime.session_auto_approve:
                return True
            conn = self._attached()
            if conn is None:
                return False
            params = {"sessionId": runtime.session_id,
                      "toolCall": {"toolCallId": generate_uuid7(), "title": f"Request permission for {tool_name}",
                                   "rawInput": arguments},
                      "options": copy.deepcopy(PERMISSION_OPTIONS)}
            # The turn must not wait on the client past a cancel.
            try:
                answer = await until_cancelled(conn.send_request("session/request_permission", params),
                                               task.cancel_event)
            except TaskCancelled:
                return False
            except Exception as e:
                logger.warning("Permission check error: %s", e)
                return False
            if not isinstance(answer, dict):
                return False
            outcome = answer.get("outcome")
            if not isinstance(outcome, dict) or outcome.get("outcome") != "selected":
                return False
            option = outcome.get("optionId")
            if option == "allow_always":
                runtime.session_auto_approve.add(tool_name)
            return option in _ALLOWING_OPTIONS

        return check

    def _ask_user(self, runtime: _SessionRuntime, task: Any) -> Any:
        from tulm_kernel.core.task import TaskCancelled, until_cancelled

        async def ask(question: str, options: list[str]) -> str:
            conn = self._attached()
            if conn is None:
                return "No client connected."
            answer_schema: dict[str, Any] = {"type": "string"}
            if options:
                answer_schema["enum"] = list(options)
            params = {"sessionId": runtime.session_id, "mode": "form", "message": question,
                      "requestedSchema": {"type": "object", "properties": {"answer": answer_schema},
                                          "required": ["answer"]}}
            try:
                answer = await until_cancelled(conn.send_request("elicitation/create", params), task.cancel_event)
            except TaskCancelled:
                return "User cancelled the request."
            except Exception as e:
                logger.warning("Elicitation error: %s", e)
                return f"Elicitation failed: {e}"
            answer = answer if isinstance(answer, dict) else {}
            action = answer.get("action")
            if action == "decline":
                return "User declined to answer."
            if action == "cancel":
                return "User cancelled the request."
            content = answer.get("content")
            if isinstance(content, dict):
                value = content.get("answer")
                if value is None:
                    value = content.get("text")
                return "" if value is None else str(value)
            if content is not None:
                return str(content)
            return "User responded."

        return ask

    # -- session/prompt ---------------------------------------------------------------------
    async def prompt(self, params: dict) -> dict:
        from tulm_kernel.core.acp_codec import _prune_messages
        from tulm_kernel.core.messages import Message
        from tulm_kernel.core.step import clip_pinned_message
        from tulm_kernel.tools.mcp.bridge import ensure_mcp_tools

        session_id = params.get("sessionId")
        blocks = params.get("prompt")
        if blocks is None:
            blocks = []
        if not isinstance(blocks, list):
            raise RequestError.invalid_params("prompt must be a list of content blocks")
        async with self._lock:
            if not isinstance(session_id, str) or (runtime := self.runtimes.get(session_id)) is None:
                raise _not_loaded(session_id)
            ns = self._extract_tulm_meta(params)
            entry = ns.get("provider")
            # The host sends its entry with every turn; a changed one (another
            # model, say) takes effect now.
            apply_provider = isinstance(entry, dict) and entry != runtime.provider_entry
            self._apply_tulm_meta(runtime, ns, provider=apply_provider, context=False)
        if runtime.gateway_error:
            raise RequestError.invalid_params(runtime.gateway_error)
        await ensure_mcp_tools(runtime, runtime.tool_registry)

        msg = Message.user([b for b in blocks if isinstance(b, (dict, str))])
        if not runtime.messages:
            msg.is_pinned = True
            clip_pinned_message(msg)
        runtime.session_mgr.load_session(session_id)
        task = self.task_manager.create_task(session_id, msg.get_text_content())
        task.messages = list(runtime.messages) + [msg]
        async with self._lock:
            self.active_tasks[session_id] = task.task_id
        listener = self._listener(runtime)
        self.event_bus.subscribe(listener)
        checker = None if runtime.permission_mode == "full-access" else self._permission_checker(runtime, task)
        try:
            await runtime.step_runner.run_task(task, ask_user_handler=self._ask_user(runtime, task),
                                               permission_checker=checker, model=runtime.provider_name,
                                               extra_rules=runtime.system_prompt_ext)
        finally:
            self.event_bus.unsubscribe(listener)
            runtime.seen_tool_calls.clear()
            limit = runtime.config.context_manager.prune_max_messages
            runtime.messages = _prune_messages(task.messages, limit if isinstance(limit, int) and limit > 0 else 1000)
            if self.active_tasks.get(session_id) == task.task_id:
                del self.active_tasks[session_id]
        meta: dict[str, Any] = {"taskId": task.task_id, "summary": task.result or ""}
        if task.error:
            meta["error"] = task.error
        return {"stopReason": _STOP_REASONS.get(str(task.status), "refusal"), "_meta": meta}

    # -- session/cancel, session/close, the end -------------------------------------------------
    async def cancel(self, params: dict) -> None:
        session_id = params.get("sessionId")
        task_id = self.active_tasks.get(session_id) if isinstance(session_id, str) else None
        if task_id is not None:
            self.task_manager.cancel_task(task_id)

    async def close_session(self, params: dict) -> dict:
        session_id = params.get("sessionId")
        async with self._lock:
            task_id = self.active_tasks.pop(session_id, None) if isinstance(session_id, str) else None
            if task_id is not None:
                self.task_manager.cancel_task(task_id)
            runtime = self.runtimes.pop(session_id, None) if isinstance(session_id, str) else None
        if runtime is not None:
            if runtime.provider_name:
                runtime.config.llm.pop(runtime.provider_name, None)
                runtime.client_mgr.invalidate(runtime.provider_name)
            await runtime.mcp_bridge.aclose()
        return {}

    async def aclose(self) -> None:
        async with self._lock:
            if self._shared is not None:
                for task_id in self.active_tasks.values():
                    self.task_manager.cancel_task(task_id)
            self.active_tasks.clear()
            runtimes = list(self.runtimes.values())
            self.runtimes.clear()
        for runtime in runtimes:
            await self._drop_runtime(runtime)


# -- the process entry -------------------------------------------------------------------------

def is_loopback_host(host: str) -> bool:
    import ipaddress

    if host.lower() == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


class ACPServer:
    def __init__(self, workspace_root: str | os.PathLike | None = None, config: Any = None):
        self.workspace_root = Path(workspace_root or os.getcwd()).resolve()
        self.config = config
        # Set when SIGTERM ended serving.
        self.terminated = False

    def create_agent(self) -> AgentServer:
        return AgentServer(self.config, self.workspace_root)

    async def _serve(self, transport: Any) -> None:
        agent = self.create_agent()
        conn = Connection(transport, agent.handle_request, agent.handle_notification, max_line_bytes=MAX_LINE_BYTES,
                          on_oversize=agent.keep_oversized)
        agent.on_connect(conn)
        try:
            await conn.run()
        finally:
            try:
                await agent.aclose()
            finally:
                await transport.close()

    async def run_stdio(self) -> None:
        sys.stderr.write(f"[ACP] Starting ACP stdio server in {self.workspace_root}\n")
        sys.stderr.flush()
        # Standard output carries the protocol alone: it gets a private copy
        # that no child inherits, and whatever else writes to fd 1 (a print,
        # a library, a child) lands on standard error.
        sys.stdout.flush()
        out_fd = os.dup(1)
        os.dup2(2, 1)
        sys.stdout = sys.stderr
        try:
            # The end of the input (the host quitting) cancels the running
            # tasks, whose commands die with them; background jobs and the
            # bridges of tasks that did not stop go at the end.
            self.terminated = await serve_until_terminated(self._serve(StdioTransport(0, out_fd)))
        finally:
            for fd in (0, out_fd):
                with contextlib.suppress(OSError):
                    os.set_blocking(fd, True)
            os.close(out_fd)

    async def run_websocket(self, host: str = "127.0.0.1", port: int = 8000, endpoint: str = "/acp",
                            token: str | None = None) -> None:
        import http

        from websockets.legacy.server import serve

        from tulm_kernel.core.id import generate_uuid7

        token = token if token is not None else os.environ.get(ACP_TOKEN_ENV, "")
        if not token:
            raise ValueError("WebSocket mode requires TULM_ACP_TOKEN")
        expected = ("Bearer " + token).encode("utf-8", "surrogateescape")
        if not endpoint.startswith("/"):
            endpoint = "/" + endpoint
        sys.stderr.write(f"[ACP] Starting ACP WebSocket server on ws://{host}:{port}{endpoint} "
                         f"(workspace: {self.workspace_root})\n")
        sys.stderr.flush()

        async def process_request(path: str, headers: Any) -> Any:
            # No browser page may drive the kernel, and nobody without the
            # token. A header given twice is read as all its values (a plain
            # lookup of one raises, which the server would answer with 500):
            # more than one token is no token.
            if headers.get_all("Origin"):
                return http.HTTPStatus.FORBIDDEN, [], b"Forbidden\n"
            given = headers.get_all("Authorization")
            token_given = given[0].encode("utf-8", "surrogateescape") if len(given) == 1 else b""
            if not hmac.compare_digest(token_given, expected):
                return http.HTTPStatus.UNAUTHORIZED, [("WWW-Authenticate", "Bearer")], b"Unauthorized\n"
            return None

        def extra_headers(path: str, headers: Any) -> list:
            return [("Acp-Connection-Id", generate_uuid7())]

        async def handler(websocket: Any) -> None:
            try:
                await self._serve(WebSocketTransport(websocket))
            except Exception as e:
                logger.debug("WebSocket client connection closed: %s", e)

        async with serve(handler, host, port, extra_headers=extra_headers, process_request=process_request,
                         origins=[None], max_size=MAX_MESSAGE_BYTES, max_queue=4):
            self.terminated = await serve_until_terminated(asyncio.Future())


async def _run_default() -> None:
    await ACPServer().run_stdio()


def main() -> None:
    """The standard-streams server with the default settings."""
    with contextlib.suppress(KeyboardInterrupt):
        asyncio.run(_run_default())


__all__ = ["ACPServer", "AgentServer", "RequestError", "WebSocketTransport"]
