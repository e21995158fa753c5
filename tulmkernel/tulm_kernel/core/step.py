"""The step loop: one task as a sequence of rounds, each one streamed model
call followed by the tool calls the model asked for, until the model answers
without tools, calls ``finish``, is cancelled or fails beyond recovery."""

import asyncio
import contextlib
import inspect
import json
import logging
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Sequence

from tulm_kernel.config import AppConfig
from tulm_kernel.core.acp_codec import message_to_acp_updates
from tulm_kernel.core.change_tracker import ChangeTracker
from tulm_kernel.core.compact import run_compaction
from tulm_kernel.core.context import estimate_messages_tokens
from tulm_kernel.core.events import (
    AgentMessageChunkEvent,
    AgentThoughtChunkEvent,
    Event,
    SessionNewEvent,
    SessionPromptEvent,
    StateUpdateEvent,
    ToolCallUpdateEvent,
    TypedEventBus,
    UsageUpdateEvent,
)
from tulm_kernel.core.files import private_dir, write_private
from tulm_kernel.core.hooks import HookManager
from tulm_kernel.core.id import generate_uuid7
from tulm_kernel.core.messages import Message, Role, TextContentBlock, ToolCall, clip_utf8
from tulm_kernel.core.normalize import normalize_for_prompt
from tulm_kernel.core.prompts import DEFAULT_SCRIPT_BRIDGE_PROMPT, PromptAssembler
from tulm_kernel.core.session import SessionManager
from tulm_kernel.core.skills import SkillManager
from tulm_kernel.core.subtask import SubtaskExecutor
from tulm_kernel.core.task import Task, TaskCancelled, TaskManager, TaskStatus, until_cancelled
from tulm_kernel.exec.process import ProcessManager
from tulm_kernel.exec.rpc_server import KernelRpcServer
from tulm_kernel.llm.client import LLMUsage, accumulate_tool_deltas, parse_arguments
from tulm_kernel.llm.manager import ClientManager
from tulm_kernel.llm.recovery import (
    RecoveryDecision,
    build_continuation_messages,
    classify_error,
    decide_recovery,
    deduplicate_continuation,
)
from tulm_kernel.tools.base import ToolContext
from tulm_kernel.tools.registry import ToolRegistry

logger = logging.getLogger(__name__)

# A tool result beyond this (as a JSON string) keeps its beginning and end;
# the whole of it goes to the session's log. It travels twice in one update
# (raw output and content), which must stay well within the host's line.
RESULT_LIMIT_BYTES = 1024 * 1024
PINNED_CLIP_BYTES = 8192
PINNED_MARKER = "\n...[pinned message truncated]...\n"
DEFAULT_CONTEXT_SIZE = 128000
DEFAULT_TOKEN_BUDGET = 100000
EMITTED_FLAG = "acp_emitted"

# The task's end by the ``status`` the finish tool reports; any other is a
# failure.
_FINISH_STATUSES: dict[Any, TaskStatus] = {"success": TaskStatus.COMPLETED, "cancelled": TaskStatus.CANCELLED}

# Waits between attempts go through here so tests can skip them.
_sleep = asyncio.sleep


def _json_size(text: str) -> int:
    return len(json.dumps(text, ensure_ascii=False).encode("utf-8", "replace"))


def _keep_log(folder: Path, text: str) -> Path:
    path = private_dir(folder) / f"{generate_uuid7()}.log"
    write_private(path, text.encode("utf-8", "replace"))
    return path


async def bound_result(text: str, log_dir: Path | None, limit: int = RESULT_LIMIT_BYTES) -> str:
    """The tool result as it is when it fits ``limit`` bytes of JSON; else
    its beginning and end around a note of how much was left out and where
    the whole text was kept."""
    if len(text) <= limit // 6 or _json_size(text) <= limit:
        return text
    size = _json_size(text)
    where = ""
    if log_dir is not None:
        try:
            where = f"; full text in {await asyncio.to_thread(_keep_log, log_dir, text)}"
        except OSError as e:
            logger.warning("keeping a clipped tool result failed: %s", e)
    keep = max(0, int(len(text) * limit / size) - 512)
    head = keep // 2
    note = f"\n\n... [Result clipped: omitted {len(text) - keep} characters{where}] ...\n\n"
    return text[:head] + note + text[len(text) - (keep - head):]


def clip_pinned_message(msg: Message) -> Message:
    """Every text over 8192 bytes keeps its first and last 4096 bytes around
    the pinned-truncation marker; other blocks stay whole."""
    if isinstance(msg.content, str):
        msg.content = clip_utf8(msg.content, PINNED_CLIP_BYTES, PINNED_MARKER)[0]
    elif isinstance(msg.content, list):
        for block in msg.content:
            if isinstance(block, TextContentBlock):
                block.text = clip_utf8(block.text, PINNED_CLIP_BYTES, PINNED_MARKER)[0]
    return msg


class _Gathered:
    """What the attempts of one model call gathered: text and reasoning as
    pieces (joined once, not copied per delta), tool-call fragments and the
    last usage."""

    def __init__(self) -> None:
        self.text: list[str] = []
        self.reasoning: list[str] = []
        self.fragments: dict[int, dict] = {}
        self.usage = LLMUsage()
        self.dedupe_next = False

    def joined(self) -> tuple[str, str]:
        text, reasoning = "".join(self.text), "".join(self.reasoning)
        self.text[:] = [text] if text else []
        self.reasoning[:] = [reasoning] if reasoning else []
        return text, reasoning

    def reset(self, text: str, reasoning: str) -> None:
        self.text[:] = [text] if text else []
        self.reasoning[:] = [reasoning] if reasoning else []


@dataclass
class _Run:
    """What one ``run_task`` call keeps between rounds."""
    task: Task
    model: str = ""
    provider: str = ""
    context_size: int = DEFAULT_CONTEXT_SIZE
    round: int = 0
    extra_rules: str | None = None
    client: Any = None
    process_manager: ProcessManager | None = None
    bridge: KernelRpcServer | None = None
    explicit_skills: str | None = None
    # The git state for the next model call, probed since the workspace
    # last could have changed (the task's start, the end of a tool batch).
    git_probe: "asyncio.Task[str] | None" = None

    def task_ids(self) -> dict:
        return {"session_id": self.task.session_id, "task_id": self.task.task_id,
                "parent_session_id": self.task.parent_session_id, "parent_task_id": self.task.parent_task_id}

    def ids(self) -> dict:
        return {**self.task_ids(), "model": self.model or None, "provider": self.provider or None}


@dataclass
class _Reply:
    message: Message
    tool_calls: list[ToolCall] = field(default_factory=list)
    usage: LLMUsage = field(default_factory=LLMUsage)


class StepRunner:
    def __init__(self, config: AppConfig, session_manager: SessionManager, task_manager: TaskManager,
                 event_bus: TypedEventBus, tool_registry: ToolRegistry, client_manager: ClientManager,
                 hook_manager: HookManager | None = None):
        self.config = config
        self.session_manager = session_manager
        self.task_manager = task_manager
        self.event_bus = event_bus
        self.tool_registry = tool_registry
        self.client_manager = client_manager
        self.hook_manager = hook_manager or HookManager()
        self.prompt_assembler = PromptAssembler(session_manager.workspace_root)
        # One tracker and one skill scan per runtime: the undo history spans
        # its tasks, and skills are discovered once.
        self.change_tracker = ChangeTracker(session_manager.workspace_root)
        skills_root = (config.skills.root_dir or "").strip() or session_manager.home / "skills"
        self.skill_manager = SkillManager(skills_root, session_manager.workspace_root)

    # -- events --------------------------------------------------------------------
    async def _emit(self, event: Event, journal: bool = True, fsync: bool = True) -> None:
        """Journal first, so the broadcast carries the assigned seq."""
        if journal:
            self.session_manager.append_event(event, fsync)
        await self.event_bus.emit(event)

    async def _emit_all(self, events: Sequence[Event]) -> None:
        """Journals the events with one sync to disk for them all, then
        broadcasts them in order: as with ``_emit``, each is on disk before
        it is announced."""
        for event in events:
            self.session_manager.append_event(event, fsync=False)
        for session_id in dict.fromkeys(event.session_id for event in events):
            self.session_manager.sync(session_id)
        for event in events:
            await self.event_bus.emit(event)

    def _probe_git(self, run: _Run) -> None:
        if run.git_probe is not None:
            run.git_probe.cancel()
        run.git_probe = self.prompt_assembler.start_git_probe()

    async def _emit_frames(self, run: _Run, msg: Message) -> None:
        msg._meta[EMITTED_FLAG] = True
        for frame in message_to_acp_updates(msg):
            fields = {k: v for k, v in frame.items() if k not in ("sessionUpdate", "_meta")}
            tulm = frame.get("_meta", {}).get("tulm", {})
            event = Event(session_update=frame["sessionUpdate"], _meta={"tulm": tulm}, **run.ids(), **fields)
            await self._emit(event, fsync=False)

    # -- the task ------------------------------------------------------------------
    async def run_task(self, task: Task, ask_user_handler: Callable | None = None,
                       permission_checker: Callable | None = None, model: str | None = None,
                       extra_rules: str | None = None) -> Task:
        task.status = TaskStatus.RUNNING
        task.updated_at = time.time()
        run = _Run(task, extra_rules=extra_rules)
        budget = self.config.context_manager.max_tokens or DEFAULT_TOKEN_BUDGET
        try:
            run.client = self.client_manager.get_client(model)
            run.model = run.client.model
            run.provider = run.client.provider or "openai"
            run.context_size = (run.client.config.context_limit or self.config.context_manager.max_tokens
                                or DEFAULT_CONTEXT_SIZE)
        except Exception:
            logger.debug("LLM client lookup failed", exc_info=True)
            run.client = None
            run.context_size = self.config.context_manager.max_tokens or DEFAULT_CONTEXT_SIZE
        try:
            self._probe_git(run)
            await self._start(run)
            ctx = self._tool_context(run, ask_user_handler, permission_checker)
            if self.config.script_bridge.enabled:
                await self._start_bridge(run, ctx, ask_user_handler, permission_checker, model, extra_rules)
            run.explicit_skills = self._explicit_skills(task)
            while task.is_active:
                if task.cancel_event.is_set():
                    task.status = TaskStatus.CANCELLED
                    break
                if await self._round(run, ctx, budget):
                    break
        except asyncio.CancelledError:
            task.cancel()
            raise
        except Exception as e:
            task.error = str(e)
            task.status = TaskStatus.FAILED
            raise
        finally:
            if run.git_probe is not None:
                run.git_probe.cancel()
                await asyncio.wait({run.git_probe})
            if run.bridge is not None:
                try:
                    await run.bridge.stop()
                except Exception:
                    logger.debug("script bridge stop failed", exc_info=True)
            if task.status == TaskStatus.RUNNING:
                task.status = TaskStatus.FAILED if task.error else TaskStatus.COMPLETED
            task.updated_at = time.time()
            stop = {TaskStatus.CANCELLED: "cancelled", TaskStatus.FAILED: "refusal"}.get(task.status, "end_turn")
            await self._emit(StateUpdateEvent(state="idle", stop_reason=stop, result=task.result, error=task.error,
                                              **run.ids()))
        return task

    async def _start(self, run: _Run) -> None:
        task = run.task
        await self._emit(SessionNewEvent(prompt=task.prompt, depth=task.depth,
                                         cwd=str(self.session_manager.workspace_root), **run.ids()))
        if task.parent_task_id is None:
            await self._emit(SessionPromptEvent(content=task.prompt, **run.ids()))
        await self._emit(StateUpdateEvent(state="running", **run.ids()))
        if not task.messages:
            msg = Message.user(task.prompt)
            msg.id = generate_uuid7()
            msg.is_pinned = True
            clip_pinned_message(msg)
            task.messages.append(msg)
            await self._emit_frames(run, msg)
        elif task.messages[-1].role == Role.USER and not task.messages[-1]._meta.get(EMITTED_FLAG):
            await self._emit_frames(run, task.messages[-1])

    def _tool_context(self, run: _Run, ask_user_handler: Callable | None,
                      permission_checker: Callable | None) -> ToolContext:
        task = run.task
        checker = self._marking_wait(run, permission_checker) if permission_checker is not None else None

        async def emit_progress(event: Event) -> None:
            await self._emit(event, journal=False)

        run.process_manager = ProcessManager(self.session_manager.workspace_root, task.session_id,
                                             home=self.session_manager.home)
        return ToolContext(workspace_root=self.session_manager.workspace_root, task_id=task.task_id,
                           session_id=task.session_id, change_tracker=self.change_tracker,
                           process_manager=run.process_manager, task_manager=self.task_manager,
                           skill_manager=self.skill_manager,
                           memory_manager=self.session_manager.get_memory_manager(task.session_id),
                           ask_user_handler=ask_user_handler, permission_checker=checker,
                           cancel_event=task.cancel_event, emit_event=emit_progress)

    def _marking_wait(self, run: _Run, permission_checker: Callable) -> Callable:
        """The permission checker, with the wait for its answer marked in the
        journal."""
        async def checker(tool_name: str, arguments: dict) -> bool:
            await self._emit(StateUpdateEvent(state="requires_action", **run.ids()))
            try:
                allowed = permission_checker(tool_name, arguments)
                if inspect.isawaitable(allowed):
                    allowed = await allowed
                return bool(allowed)
            finally:
                await self._emit(StateUpdateEvent(state="running", **run.ids()))

        return checker

    async def _start_bridge(self, run: _Run, ctx: ToolContext, ask_user_handler: Callable | None,
                            permission_checker: Callable | None, model: str | None, extra_rules: str | None) -> None:
        """A script bridge for this task; its environment reaches every
        program the task's tools start. A bridge that cannot start leaves
        the task to run without it."""
        task = run.task
        executor = SubtaskExecutor(self, self.task_manager, ask_user_handler, permission_checker, extra_rules, model)

        async def broadcast(event: Event) -> None:
            await self._emit(event, journal=False)

        bridge = KernelRpcServer(self.tool_registry, ctx, executor, self._emit, broadcast, self.config.script_bridge,
                                 self.session_manager.get_session_dir(task.session_id), task.session_id,
                                 task.task_id)
        try:
            ctx.script_env = await bridge.start()
        except Exception as e:
            logger.warning("脚本桥启动失败: %s", e)
            with contextlib.suppress(Exception):
                await bridge.stop()
            return
        run.bridge = bridge

    def _explicit_skills(self, task: Task) -> str | None:
        prompt = task.prompt if isinstance(task.prompt, str) else Message.user(task.prompt).get_text_content()
        skills = self.skill_manager.match_explicit_skills(prompt)
        if not skills:
            return None
        return "\n\n".join(f"# Explicit Skill: {skill.name}\n{skill.instructions}" for skill in skills)

    async def _system_messages(self, run: _Run) -> list[Message]:
        memory = self.session_manager.get_memory_manager(run.task.session_id).get_prompt_summary()
        skills = self.config.skills
        catalog = self.skill_manager.build_bounded_catalog(skills.skill_catalog_bytes, skills.skill_description_bytes)
        background = None
        if run.process_manager is not None:
            active = len(run.process_manager.list_active_daemon_jobs())
            if active:
                background = f"{active} active background process(es)"
        # The probe stays the run's until it has answered, so that a task
        # ended meanwhile still cancels it.
        messages = await self.prompt_assembler.build_system_messages(
            memory_text=memory, skills_text=catalog, explicit_skills_text=run.explicit_skills,
            extra_rules=run.extra_rules, background_tasks_info=background,
            script_api_text=DEFAULT_SCRIPT_BRIDGE_PROMPT if run.bridge is not None else None,
            git_probe=run.git_probe)
        run.git_probe = None
        return messages

    async def _compact(self, run: _Run, reason: str) -> list[Message]:
        """Replaces the task's history by its compacted form and announces
        it; returns the new history."""
        task = run.task
        window_id = generate_uuid7()
        previous = task.window_id or generate_uuid7()
        history, event = await run_compaction(run.client, task.messages, reason, task.compaction_window, window_id,
                                              previous)
        task.previous_window_id = previous
        task.window_id = window_id
        task.compaction_window += 1
        task.messages = history
        for key, value in run.task_ids().items():
            setattr(event, key, value)
        await self._emit(event)
        return list(history)

    async def _round(self, run: _Run, ctx: ToolContext, budget: int) -> bool:
        """One round; True when the task ends with it."""
        task = run.task
        run.round += 1
        system = await self._system_messages(run)
        request = system + [m for m in task.messages if m.role != Role.SYSTEM]
        if estimate_messages_tokens(request) > budget:
            request = system + await self._compact(run, "auto_compaction")
        reply = await self._call_model(run, system, request)
        msg = reply.message
        task.messages.append(msg)
        text = msg.get_text_content()
        thought = msg.get_thought_content()
        if thought:
            await self._emit(Event(session_update="agent_thought", messageId=f"{msg.id}:thought",
                                   content=[{"type": "text", "text": thought}],
                                   _meta={"tulm": {"ownerMessageId": msg.id}}, **run.ids()), fsync=False)
        if text:
            await self._emit(Event(session_update="agent_message", messageId=msg.id,
                                   content=[{"type": "text", "text": text}],
                                   _meta={"tulm": {"messageId": msg.id}}, **run.ids()), fsync=False)
        if reply.tool_calls:
            finishing, recorded = await self._run_tools(run, ctx, msg, reply.tool_calls)
            await self._emit_all(recorded + [self._usage_event(run, reply.usage, len(reply.tool_calls))])
            return finishing or not task.is_active
        await self._emit(self._usage_event(run, reply.usage, 0))
        if task.result is None:
            task.result = text
        if task.status == TaskStatus.RUNNING:
            task.status = TaskStatus.COMPLETED
        return True

    async def _run_tools(self, run: _Run, ctx: ToolContext, msg: Message,
                         calls: list[ToolCall]) -> tuple[bool, list[Event]]:
        """Runs the batch; (whether it finishes the task, the result events
        still to be journaled and broadcast)."""
        task = run.task
        announced = []
        for index, call in enumerate(calls):
            tool = self.tool_registry.get(call.title)
            kind = str(tool.kind) if tool is not None else (call.kind or "execute")
            announced.append(ToolCallUpdateEvent(
                call_id=call.tool_call_id, title=call.title, kind=kind, status="in_progress",
                arguments=call.raw_input, _meta={"tulm": {"messageId": msg.id, "callIndex": index, **call._meta}},
                **run.ids()))
        await self._emit_all(announced)
        # The next model call's git state can be probed once nothing of this
        # task changes the workspace any more: at once when only tools that
        # read run now, else when they are done (while the results are
        # recorded).
        read_only = all(str(getattr(self.tool_registry.get(c.title), "kind", "")) == "read" for c in calls)
        if read_only:
            self._probe_git(run)
        started = time.monotonic()
        results = await self.tool_registry.execute_batch(calls, ctx)
        duration_ms = (time.monotonic() - started) * 1000.0
        if not read_only:
            self._probe_git(run)
        recorded: list[Event] = []
        finishing = False
        log_dir = run.process_manager.log_dir if run.process_manager is not None else None
        for index, result in enumerate(results):
            result.content = await bound_result(result.content, log_dir)
            raw = result.metadata.get("raw_output")
            if isinstance(raw, str):
                result.metadata["raw_output"] = await bound_result(raw, log_dir)
            status = "failed" if result.is_error else "completed"
            tool_msg = Message.tool_result(result.tool_call_id, result.content, is_error=result.is_error,
                                           raw_output=result.metadata.get("raw_output", result.content),
                                           status=status)
            tool_msg._meta.update({"messageId": msg.id, "callIndex": index, "durationMs": duration_ms})
            tool_msg._meta.update(result.metadata)
            task.messages.append(tool_msg)
            recorded.append(ToolCallUpdateEvent(
                call_id=result.tool_call_id, status=status, result=result.content, is_error=result.is_error,
                duration_ms=duration_ms, _meta={"tulm": {"messageId": msg.id, "callIndex": index}}, **run.ids()))
            if result.metadata.get("is_finish"):
                finishing = True
                summary = result.metadata.get("summary")
                task.result = summary if summary is not None else result.content
                task.status = _FINISH_STATUSES.get(result.metadata.get("status"), TaskStatus.FAILED)
        return finishing, recorded

    @staticmethod
    def _usage_event(run: _Run, usage: LLMUsage, tool_count: int) -> UsageUpdateEvent:
        return UsageUpdateEvent(used=usage.total_tokens, size=run.context_size, round=run.round,
                                tool_count=tool_count, cached_tokens=usage.cached_tokens, usage=usage.to_dict(),
                                **run.ids())

    # -- the model call with recovery ------------------------------------------------------
    async def _stream_reply(self, run: _Run, client: Any, prepared: list[Message], tools: list | None,
                            gathered: _Gathered, stream_id: str, thought_id: str) -> None:
        """One attempt: every delta of the stream gathered and broadcast as
        it comes. This runs as one task per attempt, not one per chunk."""
        cancel = run.task.cancel_event
        emit = self.event_bus.emit
        session_id = run.task.session_id
        stream = client.chat_stream(prepared, tools=tools)
        meta = Event(**run.ids())._meta
        try:
            async for chunk in stream:
                if cancel.is_set():
                    raise TaskCancelled()
                if chunk.model and chunk.model != run.model:
                    run.model = chunk.model
                    meta = Event(**run.ids())._meta
                if chunk.provider and chunk.provider != run.provider:
                    run.provider = chunk.provider
                    meta = Event(**run.ids())._meta
                if chunk.delta_thought:
                    gathered.reasoning.append(chunk.delta_thought)
                    await emit(AgentThoughtChunkEvent.streamed(thought_id, chunk.delta_thought, session_id, meta))
                if chunk.delta_text:
                    delta = chunk.delta_text
                    if gathered.dedupe_next:
                        delta = deduplicate_continuation(gathered.joined()[0], delta)
                        gathered.dedupe_next = False
                    if delta:
                        gathered.text.append(delta)
                        await emit(AgentMessageChunkEvent.streamed(stream_id, delta, session_id, meta))
                if chunk.delta_tool_calls:
                    accumulate_tool_deltas(gathered.fragments, chunk.delta_tool_calls)
                if chunk.usage is not None:
                    gathered.usage = chunk.usage
        finally:
            aclose = getattr(stream, "aclose", None)
            if aclose is not None:
                with contextlib.suppress(Exception):
                    await aclose()

    async def _call_model(self, run: _Run, system: list[Message], request: list[Message]) -> _Reply:
        task = run.task
        client = run.client
        if client is None:
            client = self.client_manager.get_client(None)
        stream_id = generate_uuid7()
        thought_id = f"{stream_id}:thought"
        tools = self.tool_registry.get_schemas()
        budget = self.config.max_context_compaction_retries or 5
        gathered = _Gathered()
        base_text, base_reasoning = "", ""  # what the current request was built on
        # Continuations are built on the round's request without earlier
        # continuations, so the partial text reaches the model only once.
        plain_request = request
        attempt = 0
        while True:
            if task.cancel_event.is_set():
                # A task cancelled before the attempt opens no stream.
                task.cancel()
                break
            prepared = normalize_for_prompt(request, client.config)
            try:
                # A stalled stream sends nothing: only the race with the
                # cancel flag ends it.
                await until_cancelled(self._stream_reply(run, client, prepared, tools or None, gathered, stream_id,
                                                         thought_id), task.cancel_event)
                break
            except (TaskCancelled, asyncio.CancelledError):
                # Inside a model stream an outside cancellation ends the call like the flag.
                task.cancel()
                break
            except Exception as e:
                gathered.fragments.clear()
                decision, wait = decide_recovery(classify_error(e), attempt, budget)
                if decision == RecoveryDecision.TERMINATE_WITH_ERROR:
                    task.error = str(e)
                    task.status = TaskStatus.FAILED
                    raise
                text = gathered.joined()[0]
                if decision == RecoveryDecision.COMPACT_CONTEXT_AND_RETRY:
                    plain_request = request = system + await self._compact(run, "context_window_exceeded")
                    base_text = base_reasoning = ""
                    gathered.reset("", "")
                    gathered.dedupe_next = False
                elif decision == RecoveryDecision.CONTINUE_STREAM_DEDUPLICATED and text.strip():
                    request = build_continuation_messages(plain_request, text)
                    base_text, base_reasoning = gathered.joined()
                    gathered.dedupe_next = True
                else:
                    gathered.reset(base_text, base_reasoning)
                    gathered.dedupe_next = bool(base_text)
                logger.warning("model call failed: %s; retrying in %gs (%d of %d)", str(e)[:300] or type(e).__name__,
                               wait, attempt + 1, budget)
                if wait:
                    await _sleep(wait)
                attempt += 1
        text, reasoning = gathered.joined()
        calls = self._build_calls(gathered.fragments)
        msg = Message.assistant(text, thought=reasoning or None, tool_calls=calls or None)
        msg._meta["id"] = stream_id
        return _Reply(msg, calls, gathered.usage)

    @staticmethod
    def _build_calls(fragments: dict[int, dict]) -> list[ToolCall]:
        calls: list[ToolCall] = []
        used: dict[str, int] = {}
        for _, frag in sorted(fragments.items()):
            call_id = frag["id"] or generate_uuid7()
            count = used.get(call_id, 0) + 1
            used[call_id] = count
            if count > 1:
                call_id = f"{call_id}_dup_{count}"
            calls.append(ToolCall(call_id, frag["name"], kind="execute", raw_input=parse_arguments(frag["arguments"])))
        return calls
