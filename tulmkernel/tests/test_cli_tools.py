"""One-shot runs whose scripted model calls the built-in tools: the results
come back in the next request's tool messages and in the journal."""

import json
import os
import signal
import stat
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import journal_rows, wait_until
from tulm_kernel.exec.rpc_server import socket_path

DONE = {"text": ["done"]}
PREFIX = "Below is a concise summary of the earlier conversation history:"


def calls(*specs):
    """A reply with tool calls given as (id, name, arguments)."""
    return {"tool_calls": [{"id": i, "name": n, "arguments": a if isinstance(a, (str, list)) else json.dumps(a)}
                           for i, n, a in specs]}


def results(fake, index=1):
    """Tool message contents by call id in the request at ``index``."""
    body = fake.chat_requests()[index]
    return {m["tool_call_id"]: m["content"] for m in body["messages"] if m["role"] == "tool"}


def session_of(result):
    ids = {line.get("sessionId") or line.get("params", {}).get("sessionId") for line in result.lines}
    ids.discard(None)
    return ids.pop()


def processes_of(tulm_home, call_id):
    """Live processes started by the given tool call of this kernel home."""
    wanted = {f"TULM_HOME={tulm_home}".encode(), f"TULM_TOOL_CALL_ID={call_id}".encode()}
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            environ = set((entry / "environ").read_bytes().split(b"\0"))
            state = (entry / "stat").read_text().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if wanted <= environ and state != "Z":
            found.append(int(entry.name))
    return found


@pytest.fixture
def ws(kernel_env):
    return Path(kernel_env["HOME"]).parent / "ws"


@pytest.fixture
def home(kernel_env):
    return Path(kernel_env["TULM_HOME"])


def test_bash_table(fake, run_kernel, ws, home):
    fake.script([calls(
        ("c1", "bash", {"command": "echo hi; exit 3"}),
        ("c2", "bash", {"command": "sleep 7.25; echo late", "timeout": 1}),
        ("c3", "bash", {"command": "true"}),
        ("c4", "bash", {"command": "head -c 100000 /dev/zero | tr '\\0' a"}),
        ("c5", "bash", {"command": "echo 'ready at http://localhost:3000/app'"}),
        ("c6", "bash", {"command": "echo 'ready at http://example.com:3000/app'"}),
        ("c7", "bash", {"command": "exec sleep 30", "is_daemon": True}),
        ("c8", "bash", {"command": "read x; echo \"rc=$?\""}),
    ), DONE])
    result = run_kernel("-w", str(ws), "run the commands")
    assert result.code == 0, result.stderr
    got = results(fake)
    daemon = processes_of(home, "c7")
    try:
        assert got["c1"] == "命令执行退出码 3\n输出内容:\nhi\n"
        assert got["c2"] == "执行超时: 命令执行超时 (1.0s)"
        assert processes_of(home, "c2") == []
        assert got["c3"] == "(命令已执行，无输出)"
        assert got["c4"] == "a" * 20000 + "\n\n... [Output truncated: omitted 60000 characters] ...\n\n" + "a" * 20000
        assert got["c5"].endswith("\n\n[Detected local service URLs: http://localhost:3000/app]")
        assert got["c6"] == "ready at http://example.com:3000/app\n"
        assert got["c7"].startswith("后台任务已启动 (job_id: ")
        # The background job still runs after the task and its kernel ended.
        assert len(daemon) == 1 and f"PID: {daemon[0]}," in got["c7"]
        assert got["c8"] == "rc=1\n"
    finally:
        for pid in daemon:
            os.kill(pid, signal.SIGKILL)
    # Every foreground command's output is in its job log.
    logs = list((home / "sessions" / session_of(result) / "logs").iterdir())
    assert len(logs) == 8 and any(p.read_bytes() == b"a" * 100000 for p in logs)


def test_ten_million_characters(fake, run_kernel, ws, home):
    fake.script([calls(("c1", "bash", {"command": "head -c 10000000 /dev/zero | tr '\\0' x"})), DONE])
    quiet = {"TULM_BASH__PROGRESS_BYTES": "1000000000", "TULM_BASH__PROGRESS_INTERVAL": "1000"}
    result = run_kernel("-w", str(ws), "print a lot", env=quiet)
    assert result.code == 0, result.stderr
    assert results(fake)["c1"] == ("x" * 20000 + "\n\n... [Output truncated: omitted 9960000 characters] ...\n\n"
                                   + "x" * 20000)
    [log] = (home / "sessions" / session_of(result) / "logs").iterdir()
    assert log.stat().st_size == 10_000_000


def test_file_table(fake, run_kernel, ws, home):
    (ws / "twice.py").write_text("x = 1\nx = 1\n")
    (ws / "lines.txt").write_text("".join(f"{i}\n" for i in range(1, 3001)))
    (ws / "latin.txt").write_bytes(b"caf\xe9\n")
    (ws / "dos.txt").write_bytes(b"keep\r\nold line\r\nkeep\r\n")
    (ws / "run.sh").write_text("#!/bin/sh\necho old\n")
    os.chmod(ws / "run.sh", 0o755)
    (ws / "big.txt").write_text("original\n")
    for i in range(1000):
        (ws / "tree" / f"d{i % 10}").mkdir(parents=True, exist_ok=True)
        (ws / "tree" / f"d{i % 10}" / f"f{i}.txt").write_text("")
    huge = json.dumps({"path": "big.txt", "content": "z" * (11 * 1024 * 1024)})
    fake.script([calls(
        ("w1", "write", {"path": "a/b/c.txt", "content": "hello"}),
        ("e1", "fileedit", {"path": "twice.py", "old_str": "x = 1", "new_str": "y"}),
        ("w2", "write", [huge[i:i + (1 << 20)] for i in range(0, len(huge), 1 << 20)]),
        ("r1", "read", {"path": "lines.txt", "offset": 0, "limit": 5000}),
        ("r2", "read", {"path": "latin.txt"}),
        ("e2", "fileedit", {"path": "dos.txt", "old_str": "old line\nkeep", "new_str": "new line\nkeep"}),
        ("e3", "fileedit", {"path": "run.sh", "old_str": "echo old", "new_str": "echo new"}),
        ("g1", "glob", {"pattern": "**/*", "directory": "tree"}),
    ), DONE])
    # The 11 MiB call must not send the next round into compaction.
    result = run_kernel("-w", str(ws), "edit files", env={"TULM_CONTEXT_MANAGER__MAX_TOKENS": "100000000"})
    assert result.code == 0, result.stderr
    got = results(fake)
    assert got["w1"] == "成功创建新文件: a/b/c.txt (5 字符)" and (ws / "a/b/c.txt").read_text() == "hello"
    assert got["e1"].startswith("错误: old_str 在目标文件中出现了 2 次") and (ws / "twice.py").read_text() == "x = 1\nx = 1\n"
    assert got["w2"] == f"写入文件失败: 写入内容大小超过 10MB 限制: {11 * 1024 * 1024} 字节"
    assert (ws / "big.txt").read_text() == "original\n"
    assert got["r1"].split("\n")[0] == "File: lines.txt (Showing lines 1-2000 of 3000)"
    assert got["r2"] == "File: latin.txt (Showing lines 1-1 of 1)\n     1: café"
    assert (ws / "dos.txt").read_bytes() == b"keep\r\nnew line\r\nkeep\r\n"
    assert stat.S_IMODE((ws / "run.sh").stat().st_mode) == 0o755 and "echo new" in (ws / "run.sh").read_text()
    assert got["g1"].split("\n")[0] == "共匹配到 300 个文件/目录:"
    assert not [p for p in ws.rglob("*.tmp")]


RAW_CLIENT = r"""
import json, os, socket, sys
path = os.environ["TULM_ENDPOINT"][len("unix://"):]
print("mode", oct(os.stat(path).st_mode & 0o777))
s = socket.socket(socket.AF_UNIX)
s.connect(path)
f = s.makefile("rwb")
bad = {"jsonrpc": "2.0", "method": "tool/list", "_meta": {"token": "wrong"}}
f.write(json.dumps(bad).encode() + b"\n")        # a notification: no answer
f.write(json.dumps(dict(bad, id=5)).encode() + b"\n")
f.flush()
print("answer", f.readline().decode().strip())
print("closed", f.readline() == b"")
"""

NESTED = "import tulm; print(tulm.tools())"


def test_script_bridge(fake, run_kernel, ws, home):
    (ws / "a.txt").write_text("first line\n")
    (ws / "raw.py").write_text(RAW_CLIENT)
    (ws / "nested.py").write_text(NESTED)
    finish_probe = ("import tulm\ntry:\n    tulm.call_tool('finish', {'status': 'success', 'summary': 'x'})\n"
                    "except tulm.ToolError as e:\n    print('refused', e.code)\n")
    (ws / "finish.py").write_text(finish_probe)
    fake.script([calls(
        ("b1", "bash", {"command": "python3 -c \"import tulm; print(tulm.call_tool('read', {'path':'a.txt'}))\""}),
        ("b2", "bash", {"command": "python3 finish.py"}),
        ("b3", "bash", {"command": "python3 raw.py"}),
        ("b4", "bash", {"command": "TULM_SCRIPT_DEPTH=3 python3 nested.py 2>&1 | tail -1"}),
        ("b5", "bash", {"command": "echo $TULM_ENDPOINT"}),
    ), DONE])
    result = run_kernel("-w", str(ws), "script it")
    assert result.code == 0, result.stderr
    got = results(fake)
    assert got["b1"] == "File: a.txt (Showing lines 1-1 of 1)\n     1: first line\n"
    assert got["b2"] == "refused -32007\n"
    assert got["b3"].split("\n")[:3] == [
        "mode 0o600", 'answer {"jsonrpc":"2.0","id":5,"error":{"code":-32001,"message":"Token 校验失败"}}',
        "closed True"]
    assert "脚本递归深度超限 (3 > 2)" in got["b4"]
    sid = session_of(result)
    rows = journal_rows(home, sid)
    task_id = rows[0]["_meta"]["taskId"]
    path = got["b5"].strip()[len("unix://"):]
    assert path == str(socket_path(home / "sessions" / sid, sid, task_id)) and not os.path.exists(path)
    script_calls = [r for r in rows if r["sessionUpdate"] == "tool_call_update" and r["_meta"].get("source") == "script"]
    assert [(r.get("title"), r["status"]) for r in script_calls[:2]] == [("read", "in_progress"), (None, "completed")]
    assert (home / "sessions" / sid / "_pythonpath" / "tulm").is_symlink()


def test_long_session_folder_puts_the_socket_in_tmp(fake, run_kernel, tmp_path):
    long_home = tmp_path / ("h" * max(1, 110 - len(str(tmp_path))))
    long_home.mkdir()
    fake.script([calls(("b1", "bash", {"command": "echo $TULM_ENDPOINT; python3 -c 'import tulm; tulm.tools()'"})),
                 DONE])
    result = run_kernel("go", env={"TULM_HOME": str(long_home)})
    assert result.code == 0, result.stderr
    endpoint = results(fake)["b1"].strip()
    assert endpoint.startswith("unix:///tmp/tulm-") and endpoint.endswith(".sock")
    assert len(endpoint[len("unix:///tmp/tulm-"):-len(".sock")]) == 12
    assert not os.path.exists(endpoint[len("unix://"):])


def test_compaction(fake, run_kernel, ws, home):
    long_prompt = "Please refactor the module. " * 200
    fake.script(["The user wants a refactor.", DONE])
    result = run_kernel("-w", str(ws), long_prompt, env={"TULM_CONTEXT_MANAGER__MAX_TOKENS": "300"})
    assert result.code == 0, result.stderr
    summary_request, next_request = fake.chat_requests()
    assert "tools" not in summary_request
    assert summary_request["messages"][-1]["content"].startswith("Provide a concise, comprehensive summary")
    users = [m["content"] for m in next_request["messages"] if m["role"] == "user"]
    assert users == [long_prompt, f"{PREFIX}\nThe user wants a refactor."]
    rows = journal_rows(home, session_of(result))
    [event] = [r for r in rows if r["sessionUpdate"] == "_tulm/history/compacted"]
    assert (event["windowNumber"], event["summarySource"], event["reason"]) == (1, "llm", "auto_compaction")
    assert [u["sessionUpdate"] for u in event["replacementHistory"]] == ["user_message", "user_message"]
    assert event["replacementHistory"][0]["_meta"]["tulm"]["pinned"] is True


def test_compaction_falls_back_to_a_local_summary(fake, run_kernel, ws, home):
    failure = {"status": 500, "body": {"error": {"message": "summary service down"}}}
    fake.script([failure, failure, failure, DONE])
    result = run_kernel("-w", str(ws), "x " * 2000, env={"TULM_CONTEXT_MANAGER__MAX_TOKENS": "300"})
    assert result.code == 0, result.stderr
    assert "LLM 摘要生成失败，回落本地降级" in result.stderr
    [event] = [r for r in journal_rows(home, session_of(result)) if r["sessionUpdate"] == "_tulm/history/compacted"]
    assert event["summarySource"] == "local_fallback"
    assert event["message"] == f"{PREFIX}\nNo prior context to summarize."


def test_skills(fake, run_kernel, ws):
    folder = ws / "skills" / "deploy"
    folder.mkdir(parents=True)
    (folder / "SKILL.md").write_text("---\nname: deploy\ndescription: Ship the app\n---\nRun make deploy.\n")
    fake.script([calls(("s1", "skill", {"name": "deploy", "resource": "../../etc/passwd"})), DONE,
                 DONE])
    assert run_kernel("-w", str(ws), "/Deploy now").code == 0
    assert run_kernel("-w", str(ws), "please /deploy").code == 0
    first, second, third = fake.chat_requests()
    system = "\n".join(m["content"] for m in first["messages"] if m["role"] == "system")
    assert "<available_skills>" in system and "<name>deploy</name>" in system
    assert "# Explicit Skill: deploy\nRun make deploy." in system
    assert results(fake)["s1"] == "Error: resource path '../../etc/passwd' escapes skill directory."
    other = "\n".join(m["content"] for m in third["messages"] if m["role"] == "system")
    assert "<name>deploy</name>" in other and "# Explicit Skill" not in other


def test_memory_askuser_and_subtasks(fake, run_kernel, ws, home):
    spawns = [(f"p{i}", "subtask", {"action": "spawn", "prompt": f"job {i}"}) for i in range(6)]
    fake.script([calls(("m1", "memory", {"action": "set_fact", "key": "db", "value": "sqlite"}),
                       ("a1", "askuser", {"question": "Which db?", "options": ["sqlite", "pg"]}),
                       *spawns,
                       ("x1", "subtask", {"action": "cancel", "task_id": "no-such-task"})), DONE])
    result = run_kernel("-w", str(ws), "remember")
    assert result.code == 0, result.stderr
    got = results(fake)
    assert got["m1"] == "已成功更新工作区事实: db = sqlite"
    memory = json.loads((home / "sessions" / session_of(result) / "memories.json").read_text())
    assert memory["revision"] == 1 and memory["memory"] == {"db": "sqlite"}
    system = [m["content"] for m in fake.chat_requests()[1]["messages"] if m["role"] == "system"]
    assert "<workspace_memory>\nWorkspace Facts:\n- db: sqlite\n</workspace_memory>" in system
    assert got["a1"] == ("[Non-interactive environment / Elicitation unavailable]\nQuestion was: 'Which db?'\n"
                         "Options: ['sqlite', 'pg']\n"
                         "Please proceed with the safest reasonable default or document the blocker.")
    assert all(got[f"p{i}"].startswith("已成功创建子任务 (TaskID: ") for i in range(5))
    assert got["p5"] == "创建子任务失败: 父任务派生的子任务数量已达上限: 5"
    assert got["x1"] == "已级联取消任务 no-such-task 及其所有子任务。"
    rows = journal_rows(home, session_of(result))
    failed = {r["toolCallId"] for r in rows if r["sessionUpdate"] == "tool_call_update" and r["status"] == "failed"}
    assert failed == {"p5"}


def test_script_subtask_runs_to_its_end(fake, run_kernel, ws, home):
    script = "import tulm; print('child said:', tulm.run('summarise'))"
    fake.script([calls(("b1", "bash", {"command": f"python3 -c \"{script}\""})), "child answer", DONE])
    result = run_kernel("-w", str(ws), "delegate")
    assert result.code == 0, result.stderr
    assert fake.chat_requests()[1]["messages"][-1]["content"] == "summarise"
    assert results(fake, 2)["b1"] == "child said: child answer\n"
    rows = journal_rows(home, session_of(result))
    new = [r for r in rows if r["sessionUpdate"] == "_session_new"]
    assert len(new) == 2 and new[1]["depth"] == 1 and new[1]["_meta"]["parentTaskId"] == new[0]["_meta"]["taskId"]
    wait_until(lambda: not list((home / "sessions" / session_of(result)).glob("*.sock")), timeout=2)


def test_standalone_run_uses_one_in_process_kernel(fake, kernel_env, ws, home):
    script = ("import tulm\nassert not tulm.is_available()\ntulm.connect(workspace=%r)\n"
              "print(tulm.run('first'))\nprint(tulm.run('second'))\n") % str(ws)
    fake.script(["one", "two"])
    proc = subprocess.run([sys.executable, "-c", script], env=kernel_env, cwd=ws, capture_output=True, timeout=30)
    assert proc.returncode == 0, proc.stderr.decode()
    assert proc.stdout.decode() == "one\ntwo\n"
    [session] = (home / "sessions").iterdir()
    rows = journal_rows(home, session.name)
    assert [r["prompt"] for r in rows if r["sessionUpdate"] == "_session_new"] == ["first", "second"]
