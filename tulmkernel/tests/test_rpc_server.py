"""The script bridge: the server's line handling with raw clients, the
client package in real script processes, and the bridge package folder."""

import asyncio
import json
import os
import stat
import sys
from pathlib import Path

import pytest

from conftest import KERNEL_SRC
from tulm_kernel.config import ScriptBridgeConfig
from tulm_kernel.core.task import TaskError, TaskManager
from tulm_kernel.exec import rpc_server
from tulm_kernel.exec.process import ProcessManager
from tulm_kernel.exec.rpc_server import KernelRpcServer, prepare_bridge_package, socket_path
from tulm_kernel.tools.base import Tool, ToolCallKind, ToolContext, ToolResult
from tulm_kernel.tools.registry import ToolRegistry


class Failing(Tool):
    name = "failing"
    kind = ToolCallKind.READ

    async def execute(self, tool_call_id, args, ctx):
        return ToolResult(tool_call_id, "it broke", is_error=True, metadata={"why": "test"})


class StubExecutor:
    def __init__(self):
        self.instructions = []

    async def run(self, instruction, parent_task, model=None):
        self.instructions.append((instruction, parent_task.task_id, model))
        if instruction == "refuse":
            raise TaskError("父任务派生的子任务数量已达上限: 5")
        if instruction == "fail":
            raise RuntimeError("子任务执行失败: boom")
        return f"done: {instruction}"


class Bridge:
    """A server for one task with a real registry, a journal-less emitter
    and a broadcast log, plus helpers to talk to it."""

    def __init__(self, tmp_path, settings=None, permission=None):
        self.ws = tmp_path / "ws"
        self.ws.mkdir(exist_ok=True)
        self.session_dir = tmp_path / "home" / "sessions" / "s1"
        self.tasks = TaskManager()
        self.task = self.tasks.create_task("s1", "root")
        self.registry = ToolRegistry.create_default()
        self.registry.register(Failing())
        self.emitted = []
        self.broadcasts = []
        self.executor = StubExecutor()
        self.ctx = ToolContext(workspace_root=self.ws, task_id=self.task.task_id, session_id="s1",
                               task_manager=self.tasks, cancel_event=self.task.cancel_event,
                               permission_checker=permission,
                               process_manager=ProcessManager(self.ws, "s1", home=tmp_path / "home"))
        self.server = KernelRpcServer(self.registry, self.ctx, self.executor, self._emit, self._broadcast,
                                      settings or ScriptBridgeConfig(), self.session_dir, "s1", self.task.task_id)

    async def _emit(self, event):
        self.emitted.append(event)

    async def _broadcast(self, event):
        self.broadcasts.append(event)

    def frame(self, method, params=None, id_=1, token=None, depth=None, **meta):
        value = {"jsonrpc": "2.0", "method": method, "params": params or {},
                 "_meta": {"token": self.server.token if token is None else token, **meta}}
        if depth is not None:
            value["_meta"]["depth"] = depth
        if id_ is not None:
            value["id"] = id_
        return json.dumps(value)


async def exchange(path, lines, answers, idle=0.3):
    """Sends the lines over one connection; reads ``answers`` replies, then
    tells whether the server closed the connection."""
    reader, writer = await asyncio.open_unix_connection(str(path))
    for line in lines:
        writer.write((line + "\n").encode())
    await writer.drain()
    replies = [json.loads(await asyncio.wait_for(reader.readline(), 5)) for _ in range(answers)]
    try:
        rest = await asyncio.wait_for(reader.read(1), idle)
        closed = rest == b""
    except asyncio.TimeoutError:
        closed = False
    writer.close()
    return replies, closed


def served(bridge, body):
    async def scenario():
        env = await bridge.server.start()
        try:
            return await body(env)
        finally:
            await bridge.server.stop()
    return asyncio.run(scenario())


# -- line handling ---------------------------------------------------------------------

@pytest.mark.parametrize("line,code,message,closed", [
    ("not json", -32600, "Invalid JSON", False),
    ("[1, 2]", -32600, "Invalid Request", False),
    ('{"jsonrpc": "2.0", "id": 1}', -32600, "Missing method", False),
    ("WRONG_TOKEN", -32001, "Token 校验失败", True),
    ("NO_TOKEN", -32001, "Token 校验失败", True),
    ("DEPTH_3", -32009, "脚本递归深度超限 (3 > 2)", False),
    ("UNKNOWN_METHOD", -32601, "Method not found: nope/nope", False),
    ("NO_NAME", -32602, "Missing tool name in params", False),
    ("FINISH", -32007, "工具 'finish' 在黑名单中，禁止脚本调用", False),
    ("UNKNOWN_TOOL", -32002, "未知工具 'ghost'", False),
    ("NO_INSTRUCTION", -32602, "Missing instruction in params", False),
    ('[' * 100000 + ']' * 100000, -32600, "Invalid JSON", False),
])
def test_refusals(tmp_path, line, code, message, closed):
    bridge = Bridge(tmp_path)
    lines = {
        "WRONG_TOKEN": bridge.frame("tool/list", token="x" * 43),
        "NO_TOKEN": json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tool/list"}),
        "DEPTH_3": bridge.frame("tool/list", depth=3),
        "UNKNOWN_METHOD": bridge.frame("nope/nope"),
        "NO_NAME": bridge.frame("tool/call", {"args": {}}),
        "FINISH": bridge.frame("tool/call", {"name": "finish", "args": {"status": "success"}}),
        "UNKNOWN_TOOL": bridge.frame("tool/call", {"name": "ghost"}),
        "NO_INSTRUCTION": bridge.frame("session/subtask", {"instruction": "  "}),
    }

    async def body(env):
        return await exchange(bridge.server.socket_path, [lines.get(line, line)], 1)

    [reply], was_closed = served(bridge, body)
    assert reply["error"] == {"code": code, "message": message}
    assert reply["id"] == (None if code == -32600 and message != "Missing method" else 1)
    assert was_closed == closed


def test_notifications_never_get_answers(tmp_path):
    bridge = Bridge(tmp_path)
    silent = [bridge.frame("session/log", {"message": "x"}, id_=None, token="bad"),
              bridge.frame("tool/list", id_=None, token="bad"),
              bridge.frame("session/log", {"message": "deep"}, id_=None, depth=9),
              json.dumps({"jsonrpc": "2.0", "params": {}}),
              bridge.frame("unknown/notification", id_=None)]

    async def body(env):
        # The connection stays open after a bad notification: a good request follows and is answered.
        return await exchange(bridge.server.socket_path, silent + [bridge.frame("tool/list", id_=7)], 1)

    [reply], closed = served(bridge, body)
    assert reply["id"] == 7 and [t["function"]["name"] for t in reply["result"]["tools"]][0] == "glob"
    assert not closed and bridge.broadcasts == [] and bridge.emitted == []


def test_cancelled_task_refuses_requests(tmp_path):
    bridge = Bridge(tmp_path)
    bridge.task.cancel()

    async def body(env):
        return await exchange(bridge.server.socket_path, [bridge.frame("tool/list")], 1)

    [reply], _ = served(bridge, body)
    assert reply["error"] == {"code": -32005, "message": "任务已取消"}


def test_tool_calls_journal_and_answer(tmp_path):
    bridge = Bridge(tmp_path)
    (bridge.ws / "a.txt").write_text("hello\n")

    async def body(env):
        return await exchange(bridge.server.socket_path, [
            bridge.frame("tool/call", {"name": "read", "args": {"path": "a.txt"}}, id_=1),
            bridge.frame("tool/call", {"name": "failing"}, id_=2),
            bridge.frame("session/log", {"message": "halfway"}, id_=None, tool_call_id="bash-call-9"),
        ], 2)

    (ok, failed), _ = served(bridge, body)
    assert ok["result"] == {"content": "File: a.txt (Showing lines 1-1 of 1)\n     1: hello", "metadata": {}}
    assert failed["error"] == {"code": -32003, "message": "it broke",
                               "data": {"content": "it broke", "metadata": {"why": "test"}}}
    start, end, fail_start, fail_end = bridge.emitted
    assert (start.status, start.title, start.tool_kind, start._meta) == ("in_progress", "read", "read",
                                                                          {"source": "script", "taskId":
                                                                           bridge.task.task_id})
    assert start.raw_input == {"path": "a.txt"} and start.tool_call_id == end.tool_call_id
    assert (end.status, end._meta["source"]) == ("completed", "script")
    assert (fail_end.status, fail_end._meta["why"]) == ("failed", "test")
    [log] = bridge.broadcasts
    assert (log.tool_call_id, log.status, log.raw_output) == ("bash-call-9", "in_progress", "halfway")


def test_permission_refusal_and_allow_list(tmp_path):
    settings = ScriptBridgeConfig(allow_tools="read, write", deny_tools="")
    bridge = Bridge(tmp_path, settings=settings, permission=lambda name, args: False)

    async def body(env):
        return await exchange(bridge.server.socket_path, [
            bridge.frame("tool/call", {"name": "write", "args": {"path": "x", "content": "y"}}, id_=1),
            bridge.frame("tool/call", {"name": "glob", "args": {"pattern": "*"}}, id_=2),
        ], 2)

    (denied, outside), _ = served(bridge, body)
    assert denied["error"]["code"] == -32004
    assert denied["error"]["data"]["metadata"] == {"permission_denied": True}
    assert outside["error"] == {"code": -32007, "message": "工具 'glob' 不在白名单中，禁止脚本调用"}
    assert not (bridge.ws / "x").exists()


@pytest.mark.parametrize("instruction,expected", [
    ("summarise", {"result": {"result": "done: summarise"}}),
    ("refuse", {"error": {"code": -32006, "message": "父任务派生的子任务数量已达上限: 5"}}),
    ("fail", {"error": {"code": -32008, "message": "子任务执行失败: boom"}}),
])
def test_subtask_requests(tmp_path, instruction, expected):
    bridge = Bridge(tmp_path)

    async def body(env):
        return await exchange(bridge.server.socket_path,
                              [bridge.frame("session/subtask", {"instruction": instruction, "model": "fast"})], 1)

    [reply], _ = served(bridge, body)
    assert {k: v for k, v in reply.items() if k in ("result", "error")} == expected
    assert bridge.executor.instructions == [(instruction, bridge.task.task_id, "fast")]


def test_subtask_without_parent(tmp_path):
    bridge = Bridge(tmp_path)
    bridge.ctx.task_manager = TaskManager()

    async def body(env):
        return await exchange(bridge.server.socket_path, [bridge.frame("session/subtask", {"instruction": "x"})], 1)

    [reply], _ = served(bridge, body)
    assert reply["error"] == {"code": -32008, "message": f"未找到父任务 {bridge.task.task_id}"}


def test_oversized_line_is_refused_and_closes(tmp_path, monkeypatch):
    monkeypatch.setattr(rpc_server, "MAX_LINE_BYTES", 1024)
    bridge = Bridge(tmp_path)

    async def body(env):
        return await exchange(bridge.server.socket_path, ["x" * 5000], 1)

    [reply], closed = served(bridge, body)
    assert reply["error"] == {"code": -32600, "message": "Request too large"} and closed


def test_a_client_that_leaves_mid_call_harms_nothing(tmp_path):
    bridge = Bridge(tmp_path)

    async def body(env):
        bridge.ctx.script_env = env
        reader, writer = await asyncio.open_unix_connection(str(bridge.server.socket_path))
        writer.write((bridge.frame("tool/call", {"name": "bash", "args": {"command": "sleep 0.3; echo late"}})
                      + "\n").encode())
        await writer.drain()
        writer.transport.abort()  # gone before the answer
        await asyncio.sleep(0.6)
        return await exchange(bridge.server.socket_path, [bridge.frame("tool/list", id_=2)], 1)

    [reply], _ = served(bridge, body)
    assert reply["id"] == 2 and "tools" in reply["result"]
    # The call itself ran to its end and was journaled.
    assert [e.status for e in bridge.emitted] == ["in_progress", "completed"]


# -- lifecycle and environment ---------------------------------------------------------------

def test_socket_mode_environment_and_stop(tmp_path, monkeypatch):
    monkeypatch.setenv("PYTHONPATH", "/earlier")
    bridge = Bridge(tmp_path)
    seen = {}

    async def body(env):
        seen["mode"] = stat.S_IMODE(os.stat(bridge.server.socket_path).st_mode)
        seen["is_socket"] = stat.S_ISSOCK(os.stat(bridge.server.socket_path).st_mode)
        return env

    env = served(bridge, body)
    path = socket_path(bridge.session_dir, "s1", bridge.task.task_id)
    assert env["TULM_ENDPOINT"] == f"unix://{path}"
    assert len(env["TULM_TOKEN"]) == 43 and env["TULM_TOKEN"] == bridge.server.token
    assert env["TULM_SCRIPT_DEPTH"] == "1"
    assert env["PYTHONPATH"] == f"{bridge.session_dir / '_pythonpath'}:/earlier"
    assert seen == {"mode": 0o600, "is_socket": True}
    assert not path.exists()


def test_long_session_folders_use_the_temporary_directory(tmp_path):
    deep = tmp_path / ("d" * 120)
    path = socket_path(deep, "sess", "task")
    import hashlib
    assert path == Path("/tmp") / f"tulm-{hashlib.sha256(b'sess_task').hexdigest()[:12]}.sock"
    assert socket_path(tmp_path / "s", "sess", "task") == (tmp_path / "s" / "rpc-task.sock")


def test_bridge_package_link_is_kept_right(tmp_path):
    session = tmp_path / "sess"
    package = (KERNEL_SRC / "tulm").resolve()
    link = prepare_bridge_package(session) / "tulm"
    assert link.is_symlink() and os.path.realpath(link) == str(package)
    assert sorted(p.name for p in (session / "_pythonpath").iterdir()) == ["tulm"]
    for broken in ("dangling", "foreign"):
        link.unlink()
        target = tmp_path / "gone" if broken == "dangling" else tmp_path
        os.symlink(target, link)
        prepare_bridge_package(session)
        assert os.path.realpath(link) == str(package)
    # A copy left by an earlier run is refreshed in place.
    link.unlink()
    link.mkdir()
    (link / "__init__.py").write_text("stale = True\n")
    prepare_bridge_package(session)
    assert (link / "__init__.py").read_text() == (package / "__init__.py").read_text()
    assert (link / "_client.py").is_file() and not link.is_symlink()


# -- the client package in a script ----------------------------------------------------------

SCRIPT = r"""
import json, sys, tulm
out = {"available": tulm.is_available()}
out["read"] = tulm.call_tool("read", {"path": "a.txt"})
out["tools"] = [t["function"]["name"] for t in tulm.tools()][:2]
tulm.log("progress line")
for name, args in (("finish", {}), ("ghost", {}), ("failing", {})):
    try:
        tulm.call_tool(name, args)
    except tulm.ToolError as e:
        out[name] = [type(e).__name__, e.code, e.content, e.metadata]
try:
    tulm.run("refuse")
except tulm.SubtaskError as e:
    out["refuse"] = [e.code, str(e)]
out["run"] = tulm.run("go", model="fast")
print(json.dumps(out))
"""


async def run_script(env, script, extra=None):
    full = {k: v for k, v in os.environ.items() if not k.startswith("TULM_")}
    full.update(env)
    full.update(extra or {})
    full["PATH"] = "/usr/bin:/bin"
    proc = await asyncio.create_subprocess_exec("/usr/bin/python3", "-c", script, env=full,
                                                stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
    out, err = await asyncio.wait_for(proc.communicate(), 20)
    return proc.returncode, out.decode(), err.decode()


def test_client_package_in_a_script(tmp_path):
    bridge = Bridge(tmp_path)
    (bridge.ws / "a.txt").write_text("hello\n")

    async def body(env):
        # PYTHONPATH holds only the bridge folder: the package comes from there.
        return await run_script(env, SCRIPT, {"TULM_TOOL_CALL_ID": "bash-1"})

    code, out, err = served(bridge, body)
    assert code == 0, err
    result = json.loads(out)
    assert result["available"] is True
    assert result["read"] == "File: a.txt (Showing lines 1-1 of 1)\n     1: hello"
    assert result["tools"] == ["glob", "read"]
    assert result["finish"] == ["ToolError", -32007, "工具 'finish' 在黑名单中，禁止脚本调用", {}]
    assert result["ghost"] == ["ToolError", -32002, "未知工具 'ghost'", {}]
    assert result["failing"] == ["ToolError", -32003, "it broke", {"why": "test"}]
    assert result["refuse"] == [-32006, "父任务派生的子任务数量已达上限: 5"]
    assert result["run"] == "done: go"
    [log] = bridge.broadcasts
    assert (log.tool_call_id, log.raw_output) == ("bash-1", "progress line")


@pytest.mark.parametrize("env,message", [
    ({}, "not running inside an tulm task: call_tool() 仅在 tulm 附着模式下可用"),
    ({"TULM_ENDPOINT": "tcp://127.0.0.1:1", "TULM_TOKEN": "t"}, "不支持的端点 scheme: tcp://127.0.0.1:1"),
    ({"TULM_ENDPOINT": "unix:///nonexistent/x.sock", "TULM_TOKEN": "t"}, "发送 RPC 请求失败: "),
])
def test_client_errors(tmp_path, env, message):
    script = ("import tulm\ntry:\n    tulm.call_tool('read', {})\nexcept tulm.RpcError as e:\n"
              "    print(type(e).__name__, e)\n")
    code, out, err = asyncio.run(run_script(dict(env, PYTHONPATH=str(KERNEL_SRC)), script))
    assert code == 0, err
    assert out.startswith("RpcError " + message)


def test_deep_script_and_bash_depth(tmp_path):
    bridge = Bridge(tmp_path)
    nested = ("import json, tulm; "
              "print(tulm.call_tool('bash', {'command': 'echo $TULM_SCRIPT_DEPTH; "
              "python3 -c \"import tulm; tulm.tools()\" 2>&1 | tail -1'}))")

    async def body(env):
        bridge.ctx.script_env = env  # as the step loop hands it to the task's tools
        return await run_script(env, nested, {"TULM_SCRIPT_DEPTH": "2"})

    code, out, err = served(bridge, body)
    assert code == 0, err
    # The script at depth 2 may call tools; its bash child runs at depth 3 and is refused.
    assert out.startswith("3\n") and "脚本递归深度超限 (3 > 2)" in out


def test_client_skips_foreign_answers_and_reports_a_cut(tmp_path):
    sock_path = tmp_path / "fake.sock"

    async def scenario():
        async def handle(reader, writer):
            line = json.loads(await reader.readline())
            writer.write(b"\n" + json.dumps({"jsonrpc": "2.0", "id": 999, "result": {}}).encode() + b"\n")
            writer.write(json.dumps({"jsonrpc": "2.0", "id": line["id"],
                                     "result": {"content": "mine"}}).encode() + b"\n")
            await writer.drain()
            await reader.readline()
            writer.close()

        server = await asyncio.start_unix_server(handle, path=str(sock_path))
        script = ("import tulm\nprint(tulm.call_tool('x'))\ntry:\n    tulm.call_tool('y')\n"
                  "except tulm.RpcError as e:\n    print(e)\n")
        try:
            return await run_script({"TULM_ENDPOINT": f"unix://{sock_path}", "TULM_TOKEN": "t",
                                     "PYTHONPATH": str(KERNEL_SRC)}, script)
        finally:
            server.close()

    code, out, err = asyncio.run(scenario())
    assert code == 0, err
    assert out == "mine\nRPC 连接意外断开\n"


def test_standalone_run_refuses_inside_a_loop(monkeypatch):
    monkeypatch.delenv("TULM_ENDPOINT", raising=False)
    sys.path.insert(0, str(KERNEL_SRC))
    import tulm

    async def inside():
        with pytest.raises(RuntimeError, match="tulm.run\\(\\) 在已有运行的 asyncio 事件循环中不可直接同步调用"):
            tulm.run("x")

    asyncio.run(inside())
    assert tulm.is_available() is False
    with pytest.raises(tulm.RpcError, match="log\\(\\) 仅在 tulm 附着模式下可用"):
        tulm.log("x")

