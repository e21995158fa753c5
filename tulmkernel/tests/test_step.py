"""The step loop with a stub model: rounds, events, tool calls, recovery
bookkeeping and cancellation."""

import asyncio
import json
import os
import signal
import stat

import pytest

from tulm_kernel.config import AppConfig, LLMModelConfig
from tulm_kernel.core import step as step_module
from tulm_kernel.core import compact as compact_module
from tulm_kernel.core.events import TypedEventBus
from tulm_kernel.core.messages import Message
from tulm_kernel.core.session import SessionManager
from tulm_kernel.core.step import StepRunner
from tulm_kernel.core.subtask import SubtaskError, SubtaskExecutor
from tulm_kernel.core.task import TaskError, TaskManager
from tulm_kernel.llm.client import LLMAPIError, LLMStreamError, LLMUsage, StreamChunk
from tulm_kernel.llm.recovery import CONTINUATION_PROMPT
from tulm_kernel.tools.base import Tool, ToolCallKind, ToolResult
from tulm_kernel.tools.registry import ToolRegistry


def text(t):
    return StreamChunk(delta_text=t)


def call(index, call_id=None, name=None, arguments=""):
    delta = {"index": index, "function": {"arguments": arguments}}
    if call_id is not None:
        delta["id"] = call_id
    if name is not None:
        delta["function"]["name"] = name
    return StreamChunk(delta_tool_calls=[delta])


class StubClient:
    """Plays one scripted attempt per request: a list of chunks, optionally
    ending in an exception, or the string "stall"."""

    def __init__(self, attempts, summaries=()):
        self.attempts = list(attempts)
        self.summaries = list(summaries)
        self.requests = []
        self.summary_requests = []
        self.model = "stub-model"
        self.provider = "stub"
        self.config = LLMModelConfig(model="stub-model", limit={"context": 5000, "output": 10})

    async def chat_stream(self, messages, tools=None, temperature=None, max_tokens=None):
        self.requests.append([m.clone() for m in messages])
        attempt = self.attempts.pop(0) if self.attempts else [text("default")]
        if attempt == "stall":
            await asyncio.Event().wait()
        for item in attempt:
            if isinstance(item, BaseException):
                raise item
            yield item

    async def chat(self, messages, tools=None, temperature=None, max_tokens=None):
        self.summary_requests.append([m.clone() for m in messages])
        answer = self.summaries.pop(0) if self.summaries else "summary"
        if isinstance(answer, BaseException):
            raise answer
        return Message.assistant(answer), LLMUsage()


class StubManager:
    def __init__(self, client):
        self.client = client

    def get_client(self, name=None):
        return self.client


class Echo(Tool):
    name = "echo"
    kind = ToolCallKind.MUTATE

    def __init__(self):
        self.seen = []

    async def execute(self, tool_call_id, args, ctx):
        self.seen.append(args)
        return ToolResult(tool_call_id, f"echo {args}", metadata={"extra": 1})


@pytest.fixture
def harness(tmp_path, monkeypatch):
    waits = []

    async def no_wait(seconds):
        waits.append(seconds)

    monkeypatch.setattr(step_module, "_sleep", no_wait)
    monkeypatch.setattr(compact_module, "_sleep", no_wait)

    def make(attempts, config=None, tools=(), summaries=()):
        config = config or AppConfig()
        client = StubClient(attempts, summaries)
        sessions = SessionManager(tmp_path / "ws", home=tmp_path / "home")
        registry = ToolRegistry.create_default(config)
        registry.register_many(tools)
        tasks = TaskManager()
        bus = TypedEventBus()
        events = []
        bus.subscribe(events.append)
        runner = StepRunner(config, sessions, tasks, bus, registry, StubManager(client))
        session = sessions.create_session()
        task = tasks.create_task(session.session_id, "do it")
        return runner, task, client, events, waits

    (tmp_path / "ws").mkdir()
    return make


def kinds(events):
    return [e.session_update for e in events]


def idle(events):
    last = events[-1]
    assert (last.session_update, last.state) == ("_state_update", "idle")
    return last.stop_reason


def test_round_with_tools_then_text(harness):
    echo = Echo()
    runner, task, client, events, _ = harness(
        [[text("Let me"), call(0, "a", "echo", '{"x": '), call(0, arguments="1}"), call(1, "a", "echo", "not json"),
          StreamChunk(usage=LLMUsage(3, 4, 7, 1))],
         [text("done")]], tools=[echo])
    asyncio.run(runner.run_task(task))
    assert (task.status, task.result) == ("completed", "done")
    assert echo.seen == [{"x": 1}, {"raw": "not json"}]
    starts = [e for e in events if e.session_update == "tool_call_update" and e.status == "in_progress"]
    assert [(e.tool_call_id, e.tool_kind) for e in starts] == [("a", "mutate"), ("a_dup_2", "mutate")]
    results = [e for e in events if e.session_update == "tool_call_update" and e.status == "completed"]
    assert [e._meta["tulm"]["callIndex"] for e in results] == [0, 1]
    usage = [e for e in events if e.session_update == "usage_update"]
    assert [(u.used, u._meta["toolCount"], u._meta["round"], u.size) for u in usage] == [
        (7, 2, 1, 5000), (0, 0, 2, 5000)]
    # The second request carries the calls and their results.
    roles = [(m.role, m.tool_call_id) for m in client.requests[1] if m.role != "system"]
    assert roles == [("user", None), ("assistant", None), ("tool", "a"), ("tool", "a_dup_2")]
    tool_msg = task.messages[2]
    assert tool_msg._meta["extra"] == 1 and tool_msg._meta["callIndex"] == 0
    # Every journaled event is numbered in order, chunks are not.
    stored = runner.session_manager.read_events(task.session_id)
    assert [e.seq for e in stored] == list(range(1, len(stored) + 1))
    assert all(e.seq == 0 for e in events if e.session_update.endswith("_chunk"))
    assert idle(events) == "end_turn"


class Flood(Tool):
    name = "flood"
    kind = ToolCallKind.READ

    def __init__(self, text):
        self.text = text

    async def execute(self, tool_call_id, args, ctx):
        return ToolResult(tool_call_id, self.text)


def test_a_huge_result_is_clipped_and_kept_whole_in_the_log(harness):
    whole = "".join(f"{i:07d}\n" for i in range(400_000))  # 3.2 MB
    config = AppConfig()
    config.context_manager.max_tokens = 10 ** 8  # no compaction in between
    runner, task, client, events, _ = harness([[call(0, "f", "flood", "{}")], [text("ok")]], config=config,
                                              tools=[Flood(whole)])
    asyncio.run(runner.run_task(task))
    [result] = [e for e in events if e.session_update == "tool_call_update" and e.status == "completed"]
    shown = result.raw_output
    head, rest = shown.split("\n\n... [Result clipped: omitted ", 1)
    omitted, rest = rest.split(" characters; full text in ", 1)
    log, tail = rest.split("] ...\n\n", 1)
    assert whole.startswith(head) and whole.endswith(tail) and len(head) + int(omitted) + len(tail) == len(whole)
    assert len(json.dumps(shown).encode()) <= step_module.RESULT_LIMIT_BYTES
    with open(log, encoding="utf-8") as f:
        assert f.read() == whole
    assert stat.S_IMODE(os.stat(log).st_mode) == 0o600
    assert os.path.dirname(log) == str(runner.session_manager.get_session_dir(task.session_id) / "logs")
    # What the model sees next is the clipped text too.
    [tool_msg] = [m for m in client.requests[1] if m.role == "tool"]
    assert tool_msg.get_text_content() == shown


class Noted(Tool):
    def __init__(self, name, kind, notes):
        self.name, self.kind, self.notes = name, kind, notes

    async def execute(self, tool_call_id, args, ctx):
        self.notes.append(self.name)
        return ToolResult(tool_call_id, "ok")


@pytest.mark.parametrize("batch,order", [
    (["look"], ["probe", "look"]),
    (["look", "look"], ["probe", "look", "look"]),
    (["look", "change"], ["look", "change", "probe"]),
    (["change"], ["change", "probe"]),
])
def test_the_git_state_is_probed_once_the_workspace_can_no_longer_change(harness, batch, order):
    notes = []
    tools = [Noted("look", ToolCallKind.READ, notes), Noted("change", ToolCallKind.MUTATE, notes)]
    calls = [call(i, f"c{i}", name, "{}") for i, name in enumerate(batch)]
    runner, task, client, events, _ = harness([calls, [text("ok")]], tools=tools)
    real = runner.prompt_assembler.start_git_probe

    def probe():
        notes.append("probe")
        return real()

    runner.prompt_assembler.start_git_probe = probe
    asyncio.run(runner.run_task(task))
    assert notes == ["probe"] + order  # the first one at the task's start


def test_cancel_before_the_first_round(harness):
    runner, task, client, events, _ = harness([])
    task.cancel()
    asyncio.run(runner.run_task(task))
    assert kinds(events)[:1] == ["_session_new"]
    assert [k for k in kinds(events) if k == "_state_update"] == ["_state_update"] * 2
    assert [e.state for e in events if e.session_update == "_state_update"] == ["running", "idle"]
    assert idle(events) == "cancelled" and task.status == "cancelled"
    assert client.requests == []


def test_long_first_prompt_is_pinned_and_clipped(harness):
    runner, task, client, events, _ = harness([[text("ok")]])
    task.prompt = "a" * 10000 + "é" + "b" * 9999
    asyncio.run(runner.run_task(task))
    first = task.messages[0]
    assert first.is_pinned
    head, tail = first.content.split("\n...[pinned message truncated]...\n")
    assert (head, tail) == ("a" * 4096, "b" * 4096)
    [frame] = [e for e in events if e.session_update == "user_message"]
    assert frame._meta["tulm"]["pinned"] is True


def test_continuations_never_repeat_text(harness):
    cut = LLMStreamError("LLM stream interrupted: ReadError: ")
    runner, task, client, events, waits = harness(
        [[text("Hello"), cut], [text("lo wor"), cut], [text("world!")]])
    asyncio.run(runner.run_task(task))
    chunks = [e.text for e in events if e.session_update == "agent_message_chunk"]
    assert chunks == ["Hello", " wor", "ld!"]
    assert task.result == "Hello world!" and waits == [0.5, 0.5]
    third = client.requests[2]
    assert [(m.role, m.get_text_content()) for m in third[-3:]] == [
        ("user", "do it"), ("assistant", "Hello wor"), ("user", CONTINUATION_PROMPT)]
    [stored] = [e for e in events if e.session_update == "agent_message"]
    assert stored.content == [{"type": "text", "text": "Hello world!"}]


def test_retry_starts_the_reply_over(harness):
    runner, task, client, events, waits = harness(
        [[text("abc"), call(0, "x", "echo", "{}"), LLMAPIError(503, "busy")], [text("xyz")]], tools=[Echo()])
    asyncio.run(runner.run_task(task))
    assert (task.result, waits) == ("xyz", [1.0])
    assert task.messages[-1].tool_calls == []
    assert [e.text for e in events if e.session_update == "agent_message_chunk"] == ["abc", "xyz"]


@pytest.mark.parametrize("attempts,retries,error,requests", [
    ([[LLMAPIError(401, "no")]], 6, "LLM API 错误 (401): no", 1),
    ([[LLMAPIError(500, "down")]] * 5, 2, "LLM API 错误 (500): down", 3),
])
def test_failures_end_the_task(harness, attempts, retries, error, requests):
    config = AppConfig(max_context_compaction_retries=retries)
    runner, task, client, events, _ = harness(attempts, config=config)
    with pytest.raises(Exception, match=error.replace("(", r"\(").replace(")", r"\)")):
        asyncio.run(runner.run_task(task))
    assert (task.status, task.error) == ("failed", error)
    assert idle(events) == "refusal" and events[-1].error == error
    assert len(client.requests) == requests


def compacted(events):
    return [e for e in events if e.session_update == "_tulm/history/compacted"]


def test_budget_overrun_compacts_every_round(harness):
    config = AppConfig()
    config.context_manager.max_tokens = 10
    runner, task, client, events, _ = harness([[call(0, "a", "echo", "{}")], [text("done")]], config=config,
                                              tools=[Echo()], summaries=["first summary", "second summary"])
    asyncio.run(runner.run_task(task))
    assert task.status == "completed"
    first, second = compacted(events)
    assert (first.reason, first.summary_source, first.window_number) == ("auto_compaction", "llm", 1)
    assert (second.window_number, second.previous_window_id) == (2, first.window_id)
    assert first.task_id == task.task_id and first.session_id == task.session_id and first.seq > 0
    assert (task.compaction_window, task.window_id, task.previous_window_id) == (3, second.window_id,
                                                                                 first.window_id)
    # The summary request ends with the compaction prompt; no request ever
    # carries the assistant or tool messages of the first round again.
    assert client.summary_requests[0][-1].get_text_content() == compact_module.compaction_prompt()
    second_request = [m for m in client.requests[1] if m.role != "system"]
    assert [m.role for m in second_request] == ["user", "user"]
    assert second_request[0].is_pinned
    assert second_request[1].get_text_content() == (
        "Below is a concise summary of the earlier conversation history:\nsecond summary")
    assert [m.role for m in task.messages] == ["user", "user", "assistant"]


def test_refused_as_too_long_compacts_and_retries(harness):
    runner, task, client, events, _ = harness(
        [[text("par"), LLMAPIError(400, "maximum context length exceeded")], [text("fits now")]])
    asyncio.run(runner.run_task(task))
    [event] = compacted(events)
    assert (event.reason, event.window_number, task.result) == ("context_window_exceeded", 1, "fits now")
    assert [e.text for e in events if e.session_update == "agent_message_chunk"] == ["par", "fits now"]
    assert client.requests[1][-1].is_summary_message


def test_cancel_ends_a_stalled_stream(harness):
    runner, task, client, events, _ = harness(["stall"])

    async def scenario():
        run = asyncio.create_task(runner.run_task(task))
        while not client.requests:
            await asyncio.sleep(0.01)
        runner.task_manager.cancel_task(task.task_id)
        return await asyncio.wait_for(run, 5)

    asyncio.run(scenario())
    assert task.status == "cancelled" and idle(events) == "cancelled"


def test_permission_checks_show_requires_action(harness):
    runner, task, client, events, _ = harness([[call(0, "a", "echo", "{}")], [text("fine")]], tools=[Echo()])
    asyncio.run(runner.run_task(task, permission_checker=lambda name, args: False))
    states = [e.state for e in events if e.session_update == "_state_update"]
    assert states == ["running", "requires_action", "running", "idle"]
    assert task.messages[2].get_text_content() == "权限拒绝: 用户或策略未允许执行敏感操作 'echo'"


def test_task_limits():
    tasks = TaskManager()
    root = tasks.create_task("s", "root")
    child = tasks.create_task("s", "c", depth=1, parent_task_id=root.task_id)
    grandchild = tasks.create_task("s", "g", depth=2, parent_task_id=child.task_id)
    assert grandchild.parent_session_id == "s"
    with pytest.raises(TaskError, match="任务递归深度超过限制: 当前深度 3 > 最大深度 2"):
        tasks.create_task("s", "too deep", depth=3, parent_task_id=grandchild.task_id)
    for i in range(4):
        tasks.create_task("s", f"more {i}", depth=1, parent_task_id=root.task_id)
    with pytest.raises(TaskError, match="父任务派生的子任务数量已达上限: 5"):
        tasks.create_task("s", "sixth", depth=1, parent_task_id=root.task_id)
    with pytest.raises(TaskError, match="父任务不存在: nope"):
        tasks.create_task("s", "orphan", depth=1, parent_task_id="nope")
    tasks.cancel_task(root.task_id)
    assert grandchild.status == "cancelled" and grandchild.cancel_event.is_set()


# -- system messages, the script bridge and subtasks ------------------------------------

def system_texts(request):
    return [m.get_text_content() for m in request if m.role == "system"]


def test_round_system_messages(harness, tmp_path):
    skills = tmp_path / "ws" / "skills" / "deploy"
    skills.mkdir(parents=True)
    (skills / "SKILL.md").write_text("---\nname: deploy\ndescription: ship it\n---\nRun make deploy.")
    bash_call = '{"command": "exec sleep 12.2519", "is_daemon": true}'
    runner, task, client, events, _ = harness([[call(0, "a", "bash", bash_call)], [text("ok")]])
    task.prompt = "/deploy now"
    runner.session_manager.get_memory_manager(task.session_id).update({"db": "sqlite"})
    asyncio.run(runner.run_task(task, extra_rules="host rules"))
    pid = task.messages[2]._meta["pid"]
    os.killpg(pid, signal.SIGKILL)  # the background job outlives the task by design
    first, second = (system_texts(r) for r in client.requests)
    joined = "\n".join(first)
    assert "<available_skills>" in joined and "<name>deploy</name>" in joined
    assert "<explicit_skill>\n# Explicit Skill: deploy\nRun make deploy.\n</explicit_skill>" in first
    assert "<workspace_memory>\nWorkspace Facts:\n- db: sqlite\n</workspace_memory>" in first
    assert any(t.startswith("<script_bridge>\nPython scripts run through the `bash` tool") for t in first)
    assert any(t.startswith("<project_rules>\nhost rules") for t in first)
    assert "background_tasks" not in first[-1]
    assert "background_tasks: 1 active background process(es)" in second[-1]


def test_bridge_lives_for_the_task(harness, tmp_path):
    probe = ("python3 -c \"import os, stat, tulm; p = os.environ['TULM_ENDPOINT'][7:]; "
             "print(oct(stat.S_IMODE(os.stat(p).st_mode)), p); print(tulm.call_tool('glob', {'pattern': '*.txt'}))\"")
    (tmp_path / "ws" / "a.txt").write_text("")
    runner, task, client, events, _ = harness([[call(0, "a", "bash", json.dumps({"command": probe}))],
                                               [text("ok")]])
    asyncio.run(runner.run_task(task))
    output = task.messages[2].get_text_content()
    mode, path = output.split("\n")[0].split(" ")
    assert mode == "0o600" and not os.path.exists(path)
    assert output.split("\n")[1:3] == ["共匹配到 1 个文件/目录:", "a.txt"]
    script_events = [e for e in events if e.session_update == "tool_call_update" and e._meta.get("source")]
    assert [e.status for e in script_events] == ["in_progress", "completed"]


def test_bridge_can_be_disabled(harness):
    config = AppConfig()
    config.script_bridge.enabled = False
    runner, task, client, events, _ = harness([[call(0, "a", "bash", '{"command": "echo ${TULM_ENDPOINT:-none}"}')],
                                               [text("ok")]], config=config)
    asyncio.run(runner.run_task(task))
    assert task.messages[2].get_text_content() == "none\n"
    assert not any("<script_bridge>" in t for t in system_texts(client.requests[0]))


@pytest.mark.parametrize("attempts,outcome", [
    ([[text("child answer")]], "child answer"),
    ([[call(0, "f", "finish", '{"status": "failure", "summary": "nope"}')]], "子任务执行失败"),
    ([[call(0, "f", "finish", '{"status": "cancelled", "summary": "stop"}')]], "子任务已被取消"),
    ([[LLMAPIError(401, "denied")]], "子任务执行失败: LLM API 错误 (401): denied"),
])
def test_subtask_executor(harness, attempts, outcome):
    runner, task, client, events, _ = harness(attempts)
    executor = SubtaskExecutor(runner, runner.task_manager, model="m", extra_rules="rules")

    async def scenario():
        try:
            return await executor.run("child work", task)
        except SubtaskError as e:
            return str(e)

    assert asyncio.run(scenario()) == outcome
    [child_id] = task.children_task_ids
    child = runner.task_manager.get_task(child_id)
    assert (child.depth, child.parent_task_id, child.session_id) == (1, task.task_id, task.session_id)
    started = [e for e in events if e.session_update == "_session_new"]
    assert started[0].parent_task_id == task.task_id
    # A subtask's prompt is not announced as a user prompt of the session.
    assert not [e for e in events if e.session_update == "user_message_chunk"]


def test_a_bridge_that_cannot_start_leaves_the_task_running(harness, caplog):
    from tulm_kernel.exec.rpc_server import socket_path

    runner, task, client, events, _ = harness([[call(0, "a", "bash", '{"command": "echo ${TULM_ENDPOINT:-none}"}')],
                                               [text("ok")]])
    session_dir = runner.session_manager.get_session_dir(task.session_id)
    blocker = socket_path(session_dir, task.session_id, task.task_id)  # may lie in /tmp for a long path
    blocker.mkdir(parents=True)
    try:
        asyncio.run(runner.run_task(task))
    finally:
        blocker.rmdir()
    assert task.status == "completed" and "脚本桥启动失败" in caplog.text
    assert task.messages[2].get_text_content() == "none\n"
    assert not any("<script_bridge>" in t for t in system_texts(client.requests[0]))
