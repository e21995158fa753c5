"""The tool registry's batches and the finish tool."""

import asyncio
from pathlib import Path

import pytest

from tulm_kernel.core.messages import ToolCall
from tulm_kernel.core.task import TaskManager
from tulm_kernel.tools.base import Tool, ToolCallKind, ToolContext, ToolResult
from tulm_kernel.tools.builtin import FinishTool
from tulm_kernel.tools.registry import ToolRegistry


class Probe(Tool):
    """Records when each call starts and ends; reads overlap only when run
    together."""

    def __init__(self, name, kind, log, hook=None):
        self.name = name
        self.kind = kind
        self.log = log
        self.hook = hook

    async def execute(self, tool_call_id, args, ctx):
        self.log.append(("start", tool_call_id))
        await asyncio.sleep(0.01)
        if self.hook:
            self.hook(tool_call_id)
        if args.get("boom"):
            raise ValueError("kaput")
        self.log.append(("end", tool_call_id))
        return ToolResult(tool_call_id, f"{self.name} ok")


def make(log, hook=None):
    registry = ToolRegistry()
    registry.register_many([Probe("read", ToolCallKind.READ, log), Probe("glob", ToolCallKind.READ, log),
                            Probe("write", ToolCallKind.MUTATE, log, hook), FinishTool()])
    return registry


def calls(*names):
    return [ToolCall(f"c{i}", name) for i, name in enumerate(names)]


def run(registry, tool_calls, **ctx):
    context = ToolContext(workspace_root=Path("/nonexistent"), **ctx)
    return asyncio.run(registry.execute_batch(tool_calls, context))


def test_reads_run_together_and_everything_else_alone():
    log = []
    results = run(make(log), calls("read", "glob", "write", "read"))
    assert [r.tool_call_id for r in results] == ["c0", "c1", "c2", "c3"]
    assert log == [("start", "c0"), ("start", "c1"), ("end", "c0"), ("end", "c1"),
                   ("start", "c2"), ("end", "c2"), ("start", "c3"), ("end", "c3")]


def test_finish_goes_last_and_stops_the_batch():
    log = []
    tasks = TaskManager()
    task = tasks.create_task("s", "p")
    batch = [ToolCall("f1", "finish", raw_input={"status": "FAILURE", "summary": " done "}),
             ToolCall("w", "write"), ToolCall("f2", "finish", raw_input={"status": "success"})]
    results = run(make(log), batch, task_manager=tasks, task_id=task.task_id)
    assert [(r.tool_call_id, r.is_error, r.metadata.get("status")) for r in results] == [
        ("w", False, None), ("f1", False, "failure"), ("f2", False, "skipped")]
    assert results[1].content == "任务已标记完成 [Status: failure]\n总结:\ndone"
    assert results[1].metadata == {"is_finish": True, "status": "failure", "summary": "done"}
    assert results[2].content == "因前序任务完成工具(finish)执行，此调用已被跳过。"
    assert (task.status, task.result) == ("failed", "done")


def test_duplicate_ids_are_answered_last():
    results = run(make([]), [ToolCall("a", "read"), ToolCall("a", "write"), ToolCall("b", "write")])
    assert [(r.tool_call_id, r.metadata.get("status")) for r in results] == [("a", None), ("b", None),
                                                                              ("a", "duplicate")]
    assert results[-1].is_error and results[-1].content == "重复的工具调用ID，已被跳过。"


def test_cancel_between_calls():
    cancel = asyncio.Event()
    log = []
    results = run(make(log, hook=lambda _: cancel.set()), calls("write", "write", "read"), cancel_event=cancel)
    assert [(r.tool_call_id, r.is_error, r.metadata.get("status")) for r in results] == [
        ("c0", False, None), ("c1", True, "cancelled"), ("c2", True, "cancelled")]
    assert results[1].content == "任务已取消，停止执行剩余工具调用。"


def test_refusing_checker_spares_reads():
    asked = []

    async def refuse(name, args):
        asked.append(name)
        return False

    results = run(make([]), calls("read", "write", "finish", "nope"), permission_checker=refuse)
    by_id = {r.tool_call_id: r for r in results}
    assert not by_id["c0"].is_error
    assert by_id["c1"].content == "权限拒绝: 用户或策略未允许执行敏感操作 'write'"
    assert by_id["c1"].metadata == {"permission_denied": True}
    assert by_id["c3"].content == "错误: 未知工具 'nope'"
    assert asked == ["write", "finish"]


def test_failures_become_error_results():
    def broken_checker(name, args):
        raise RuntimeError("checker down")

    registry = make([])
    [crashed] = run(registry, [ToolCall("x", "read", raw_input={"boom": True})])
    assert crashed.is_error and crashed.content == "工具执行异常 (read): kaput"
    [unchecked] = run(registry, [ToolCall("y", "write")], permission_checker=broken_checker)
    assert unchecked.content == "权限检查异常: checker down"
    assert run(registry, []) == []


@pytest.mark.parametrize("status,error", [
    ("failed", "错误: 未知的 status 'failed'，允许的值: success, failure, cancelled"),
    ("DONE", "错误: 未知的 status 'DONE'，允许的值: success, failure, cancelled"),
    (None, None),
    (" Cancelled ", None),
])
def test_finish_status(status, error):
    tasks = TaskManager()
    task = tasks.create_task("s", "p")
    args = {"summary": "s"} if status is None else {"status": status, "summary": "s"}
    ctx = ToolContext(workspace_root=Path("/"), task_manager=tasks, task_id=task.task_id)
    result = asyncio.run(FinishTool().execute("f", args, ctx))
    if error:
        assert result.is_error and result.content == error and "is_finish" not in result.metadata
        assert task.status == "pending"
    else:
        assert result.metadata["is_finish"] is True and task.status in ("completed", "cancelled")


BUILTINS = ["glob", "read", "write", "fileedit", "bash", "subtask", "askuser", "skill", "memory", "finish"]


def test_registration_order_and_replacement(caplog):
    registry = ToolRegistry.create_default()
    assert [t.name for t in registry.list_tools()] == BUILTINS
    registry.register(Probe("mcp__a", ToolCallKind.EXECUTE, []))
    registry.register(Probe("mcp__b", ToolCallKind.EXECUTE, []))
    registry.register(Probe("finish", ToolCallKind.EXECUTE, []))
    assert "工具名 'finish' 重复注册，后注册者已覆盖前者" in caplog.text
    assert [s["function"]["name"] for s in registry.get_schemas()] == BUILTINS + ["mcp__a", "mcp__b"]
    assert registry.unregister_prefix("mcp__") == 2 and [t.name for t in registry.list_tools()] == BUILTINS


S, I, N, B, A = "string", "integer", "number", "boolean", "array"


@pytest.mark.parametrize("name,kind,required,properties", [
    ("glob", "read", ["pattern"], {"pattern": S, "directory": S}),
    ("read", "read", ["path"], {"path": S, "offset": I, "limit": I}),
    ("write", "mutate", ["path", "content"], {"path": S, "content": S}),
    ("fileedit", "mutate", ["path", "old_str", "new_str"], {"path": S, "old_str": S, "new_str": S}),
    ("bash", "execute", ["command"], {"command": S, "is_daemon": B, "timeout": N, "cwd": S}),
    ("subtask", "execute", ["action"], {"action": S, "prompt": S, "task_id": S}),
    ("askuser", "execute", ["question"], {"question": S, "options": A}),
    ("skill", "read", ["name"], {"name": S, "location": S, "resource": S, "offset": I, "limit": I}),
    ("memory", "execute", ["action"], {"action": S, "key": S, "value": S}),
    ("finish", "execute", ["status", "summary"], {"status": S, "summary": S}),
])
def test_builtin_schemas(name, kind, required, properties):
    tool = ToolRegistry.create_default().get(name)
    schema = tool.to_schema()
    assert schema["type"] == "function" and schema["function"]["name"] == name
    assert str(tool.kind) == kind
    parameters = schema["function"]["parameters"]
    assert parameters["required"] == required
    assert {k: v["type"] for k, v in parameters["properties"].items()} == properties
    assert all(v["description"] for v in parameters["properties"].values())
    assert schema["function"]["description"]


@pytest.mark.parametrize("name,enum", [
    ("finish", ["success", "failure", "cancelled"]),
    ("subtask", ["spawn", "status", "cancel", "list"]),
    ("memory", ["read", "set_fact", "set_user_pref"]),
])
def test_enumerated_arguments(name, enum):
    properties = ToolRegistry.create_default().get(name).parameters["properties"]
    key = "status" if name == "finish" else "action"
    assert properties[key]["enum"] == enum


def test_bash_takes_its_settings():
    from tulm_kernel.config import AppConfig

    config = AppConfig()
    config.bash.default_timeout, config.bash.progress_interval, config.bash.progress_bytes = 7.0, 0.25, 99
    bash = ToolRegistry.create_default(config).get("bash")
    assert (bash.default_timeout, bash.progress_interval, bash.progress_bytes) == (7.0, 0.25, 99)
