"""The interaction and task tools: askuser, subtask and memory."""

import asyncio
import json

import pytest

from tulm_kernel.core.session import MemoryManager
from tulm_kernel.core.task import TaskManager
from tulm_kernel.tools.base import ToolContext
from tulm_kernel.tools.builtin import AskUserTool, MemoryTool, SubTaskTool


def run(tool, ctx, **args):
    result = asyncio.run(tool.execute("c", args, ctx))
    return result.is_error, result.content


@pytest.fixture
def ctx(tmp_path):
    tasks = TaskManager()
    root = tasks.create_task("s1", "root")
    return ToolContext(workspace_root=tmp_path, task_id=root.task_id, session_id="s1", task_manager=tasks,
                       memory_manager=MemoryManager(session_id="s1", home=tmp_path / "home"))


# -- askuser ------------------------------------------------------------------------

def test_askuser_without_handler_explains(ctx):
    assert run(AskUserTool(), ctx, question=" Which db? ", options=["a", "b"]) == (False, "\n".join([
        "[Non-interactive environment / Elicitation unavailable]",
        "Question was: 'Which db?'",
        "Options: ['a', 'b']",
        "Please proceed with the safest reasonable default or document the blocker.",
    ]))
    assert run(AskUserTool(), ctx, question="q")[1].split("\n")[2] == "Options: []"
    assert run(AskUserTool(), ctx, question="  ") == (True, "错误: question 不能为空")


def test_askuser_with_handlers(ctx):
    async def answer(question, options):
        return f"{question}/{','.join(options)}"

    ctx.ask_user_handler = answer
    assert run(AskUserTool(), ctx, question="pick", options=["x", "y"]) == (False, "用户回复: pick/x,y")

    def broken(question, options):
        raise RuntimeError("no client")

    ctx.ask_user_handler = broken
    assert run(AskUserTool(), ctx, question="pick") == (True, "用户提问交互失败: no client")


# -- subtask ---------------------------------------------------------------------------

def test_spawn_status_list_cancel(ctx):
    tool = SubTaskTool()
    spawned = []
    for i in range(5):
        result = asyncio.run(tool.execute("c", {"action": "spawn", "prompt": f"job {i} " + "x" * 80}, ctx))
        assert not result.is_error
        spawned.append(result.metadata)
    meta = spawned[0]
    assert (meta["parentTaskId"], meta["parentSessionId"], meta["depth"]) == (ctx.task_id, "s1", 1)
    assert meta["subtaskSessionId"] != "s1"
    assert run(tool, ctx, action="spawn", prompt="sixth") == (
        True, "创建子任务失败: 父任务派生的子任务数量已达上限: 5")
    child = ctx.task_manager.get_task(meta["subtaskId"])
    assert child.status == "pending"
    assert run(tool, ctx, action="status", task_id=child.task_id) == (False, "任务状态: pending\n结果: 无\n错误: 无")
    listing = run(tool, ctx, action="list")[1].split("\n")
    assert listing[0] == "当前任务派生的子任务 (共 5 个):"
    assert listing[1] == f"- [pending] {child.task_id} (sess: {meta['subtaskSessionId']}): job 0 " + "x" * 54
    assert run(tool, ctx, action="cancel", task_id=child.task_id) == (
        False, f"已级联取消任务 {child.task_id} 及其所有子任务。")
    assert child.status == "cancelled"
    assert run(tool, ctx, action="cancel", task_id="unknown") == (False, "已级联取消任务 unknown 及其所有子任务。")


@pytest.mark.parametrize("args,expected", [
    ({"action": "spawn", "prompt": " "}, (True, "错误: prompt 不能为空")),
    ({"action": "status"}, (True, "错误: 查询状态需要提供 task_id")),
    ({"action": "status", "task_id": "nope"}, (True, "未找到任务: nope")),
    ({"action": "cancel"}, (True, "错误: 取消需要提供 task_id")),
    ({"action": "fork"}, (True, "未知动作: fork")),
])
def test_subtask_refusals(ctx, args, expected):
    assert run(SubTaskTool(), ctx, **args) == expected


def test_subtask_without_manager_or_current_task(tmp_path):
    assert run(SubTaskTool(), ToolContext(workspace_root=tmp_path), action="list") == (
        True, "错误: TaskManager 未在上下文中初始化")
    orphan = ToolContext(workspace_root=tmp_path, task_manager=TaskManager(), session_id="s9")
    assert run(SubTaskTool(), orphan, action="list") == (False, "无子任务列表")
    result = asyncio.run(SubTaskTool().execute("c", {"action": "spawn", "prompt": "p"}, orphan))
    assert (result.metadata["depth"], result.metadata["parentTaskId"]) == (1, None)


# -- memory ------------------------------------------------------------------------------

def test_memory_round_trip(ctx, tmp_path):
    tool = MemoryTool()
    assert run(tool, ctx) == (False, "当前工作区无已记录记忆。")
    assert run(tool, ctx, action="set_fact", key=" db ", value="postgres") == (
        False, "已成功更新工作区事实: db = postgres")
    assert run(tool, ctx, action="set_user_pref", key="lang", value="zh") == (False, "已成功更新用户偏好: lang = zh")
    assert run(tool, ctx, action="read") == (False, "Workspace Facts:\n- db: postgres\nUser Preferences:\n- lang: zh")
    stored = json.loads((tmp_path / "home" / "sessions" / "s1" / "memories.json").read_text())
    assert stored["revision"] == 2 and stored["memory"] == {"db": "postgres"}


@pytest.mark.parametrize("args,message", [
    ({"action": "set_fact"}, "错误: set_fact 需要提供 key"),
    ({"action": "set_user_pref", "key": " "}, "错误: set_user_pref 需要提供 key"),
    ({"action": "forget"}, "未知动作: forget"),
])
def test_memory_refusals(ctx, args, message):
    assert run(MemoryTool(), ctx, **args) == (True, message)


def test_memory_without_manager(tmp_path):
    assert run(MemoryTool(), ToolContext(workspace_root=tmp_path)) == (True, "错误: MemoryManager 未初始化")
