"""The one-shot command line end to end: a kernel process from this source
tree against the scripted upstream, its stdout, its journal and what the
upstream saw."""

import json
import os
import select
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import KERNEL_SRC, journal_rows
from tulm_kernel.exec.rpc_server import socket_path
from tulm_kernel.llm.recovery import CONTINUATION_PROMPT
from tulm_kernel.tools.registry import ToolRegistry


def session_of(result):
    ids = {line.get("sessionId") or line.get("params", {}).get("sessionId") for line in result.lines}
    ids.discard(None)
    assert len(ids) == 1, ids
    return ids.pop()


def assert_journal_sound(rows):
    assert rows and all(r["v"] == 4 for r in rows)
    assert [r["seq"] for r in rows] == list(range(rows[0]["seq"], rows[0]["seq"] + len(rows)))
    assert not {r["sessionUpdate"] for r in rows} & {"agent_message_chunk", "agent_thought_chunk",
                                                     "user_message_chunk", "tool_call_content_chunk"}


def read_until(stream, needle, timeout):
    """Reads a pipe until ``needle`` shows up, within ``timeout`` seconds."""
    deadline = time.monotonic() + timeout
    seen = b""
    while needle not in seen:
        left = deadline - time.monotonic()
        ready, _, _ = select.select([stream], [], [], max(0.0, left))
        if not ready:
            raise AssertionError(f"{needle!r} not seen within {timeout}s; got {seen!r}")
        piece = os.read(stream.fileno(), 65536)
        if not piece:
            raise AssertionError(f"stream ended before {needle!r}; got {seen!r}")
        seen += piece
    return seen


def tool_results(body):
    return [m for m in body["messages"] if m["role"] == "tool"]


# -- help and modes ---------------------------------------------------------------

@pytest.mark.parametrize("argv,code,stream,text", [
    ([sys.executable, "-m", "tulm_kernel"], 0, "stdout", "usage: tulm [-h] <prompt | acp ...>\n"),
    ([str(KERNEL_SRC / "bin" / "tulm")], 0, "stdout", "usage: tulm [-h] <prompt | acp ...>\n"),
    ([sys.executable, "-m", "tulm_kernel", "--help"], 0, "stdout", "usage: tulm [-h] <prompt | acp ...>\n"),
    ([sys.executable, "-m", "tulm_kernel", "acp", "--bogus"], 2, "stderr", "usage: tulm acp"),
    # Serving ACP on the standard streams until the input ends.
    ([sys.executable, "-m", "tulm_kernel", "acp"], 0, "stderr", "[ACP] Starting ACP stdio server in "),
    ([sys.executable, "-c", "import sys; sys.argv[0] = 'tulm-kernel'; from tulm_kernel.cli import main; main()"],
     0, "stderr", "[ACP] Starting ACP stdio server in "),
    ([sys.executable, "-m", "tulm_kernel", "acp", "-t", "ws"], 2, "stderr", "WebSocket mode requires TULM_ACP_TOKEN"),
])
def test_help_and_modes(kernel_env, tmp_path, argv, code, stream, text):
    proc = subprocess.run(argv, env=kernel_env, cwd=tmp_path, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=20)
    assert proc.returncode == code
    out = getattr(proc, stream).decode()
    assert out.startswith(text)
    if stream == "stdout":
        for option in ("--workspace", "--config", "--session-id", "acp [prompt]"):
            assert option in out


# -- one task -----------------------------------------------------------------------

@pytest.mark.parametrize("proxied", [False, True])
def test_say_hi(fake, run_kernel, kernel_env, tmp_path, proxied):
    fake.script([{"text": ["Hel", "lo"], "usage": True}])
    proxies = {name: "http://127.0.0.1:9" for name in ("http_proxy", "HTTPS_PROXY", "ALL_PROXY")} if proxied else {}
    result = run_kernel("-w", str(tmp_path / "ws"), "say hi", env=proxies)
    assert result.code == 0, result.stderr

    assert [u["content"]["text"] for u in result.updates("agent_message_chunk")] == ["Hel", "lo"]
    assert '"sessionUpdate":"agent_message"' in result.stdout and '"v":4' in result.stdout
    [message] = result.flat("agent_message")
    assert message["content"] == [{"type": "text", "text": "Hello"}]
    [usage] = result.updates("usage_update")
    assert usage["used"] == 12 and usage["_meta"]["tulm"]["cachedTokens"] == 2

    [body] = fake.chat_requests()
    assert body["stream"] is True and body["stream_options"] == {"include_usage": True}
    assert body["model"] == "m"
    # The ten built-in tools in their fixed order, each with its schema.
    assert [t["function"]["name"] for t in body["tools"]] == [
        "glob", "read", "write", "fileedit", "bash", "subtask", "askuser", "skill", "memory", "finish"]
    assert body["tools"] == ToolRegistry.create_default().get_schemas()
    system = [m for m in body["messages"] if m["role"] == "system"]
    assert system[0]["content"].startswith("<system_instructions>")
    assert system[-1]["content"].startswith("<runtime_context>")
    assert "git_state: not a git repository" in system[-1]["content"]
    assert body["messages"][-1] == {"role": "user", "content": "say hi"}

    rows = journal_rows(Path(kernel_env["TULM_HOME"]), session_of(result))
    assert_journal_sound(rows)
    assert rows[0]["seq"] == 1
    assert [r["sessionUpdate"] for r in rows] == ["_session_new", "_state_update", "user_message", "agent_message",
                                                  "usage_update", "_state_update"]
    assert rows[-1]["state"] == "idle" and rows[-1]["stopReason"] == "end_turn" and rows[-1]["result"] == "Hello"


def finish(status, summary="x", call_id="c1"):
    return {"id": call_id, "name": "finish", "arguments": json.dumps({"status": status, "summary": summary})}


@pytest.mark.parametrize("case", ["failure", "unknown status", "duplicate ids", "empty reply"])
def test_endings(fake, run_kernel, kernel_env, case):
    home = Path(kernel_env["TULM_HOME"])
    if case == "failure":
        fake.script([{"tool_calls": [finish("failure")]}])
        result = run_kernel("fail please")
        assert result.code == 1
        last = journal_rows(home, session_of(result))[-1]
        assert (last["sessionUpdate"], last["state"], last["stopReason"], last["result"]) == \
            ("_state_update", "idle", "refusal", "x")
    elif case == "unknown status":
        fake.script([{"tool_calls": [finish("failed")]}, "fixed"])
        result = run_kernel("finish oddly")
        assert result.code == 0
        first, second = fake.chat_requests()
        [answer] = tool_results(second)
        assert answer["tool_call_id"] == "c1"
        assert answer["content"] == "错误: 未知的 status 'failed'，允许的值: success, failure, cancelled"
    elif case == "duplicate ids":
        fake.script([{"tool_calls": [finish("success", "first"), finish("success", "second")]}])
        result = run_kernel("two calls")
        assert result.code == 0
        rows = journal_rows(home, session_of(result))
        started = [r["toolCallId"] for r in rows if r["sessionUpdate"] == "tool_call_update"
                   and r["status"] == "in_progress"]
        assert started == ["c1", "c1_dup_2"]
        done = {r["toolCallId"]: r for r in rows if r["sessionUpdate"] == "tool_call_update"
                and r["status"] != "in_progress"}
        assert done["c1_dup_2"]["rawOutput"].startswith("因前序任务完成工具(finish)执行")
        assert rows[-1]["result"] == "first"
    else:
        fake.script([{"text": []}])
        result = run_kernel("say nothing")
        assert result.code == 0
        last = journal_rows(home, session_of(result))[-1]
        assert (last["stopReason"], last.get("result")) == ("end_turn", "")
        assert not result.flat("agent_message")


# -- recovery ------------------------------------------------------------------------

def test_rate_limit_backs_off(fake, run_kernel):
    fake.script([{"status": 429, "body": {"error": {"message": "slow down"}}}] * 2 + ["fine"])
    result = run_kernel("hurry")
    assert result.code == 0, result.stderr
    times = [r["time"] for r in fake.chat_requests()]
    assert len(times) == 3
    # 1.5 s, then 3 s. Each upper bound stays below the step after it (3 s,
    # 6 s): a late wake-up on a loaded machine passes, a doubled step fails.
    assert 1.4 <= times[1] - times[0] < 2.9
    assert 2.9 <= times[2] - times[1] < 5.5


def test_authentication_failure_stops_at_once(fake, run_kernel):
    fake.script([{"status": 401, "body": {"error": {"message": "invalid api key"}}}])
    result = run_kernel("who am i")
    assert result.code == 1
    assert "执行出错: LLM API 错误 (401): " in result.stderr and "invalid api key" in result.stderr
    assert len(fake.chat_requests()) == 1


def test_cut_stream_continues_without_repeating(fake, run_kernel, kernel_env):
    fake.script([{"text": ["Hello", " wor"], "end": "cut"}, {"text": ["world", "!"]}])
    result = run_kernel("greet")
    assert result.code == 0, result.stderr
    first, second = fake.chat_requests()
    assert second["messages"][-2:] == [{"role": "assistant", "content": "Hello wor"},
                                       {"role": "user", "content": CONTINUATION_PROMPT}]
    assert second["messages"][:-2] == first["messages"]
    chunks = [u["content"]["text"] for u in result.updates("agent_message_chunk")]
    assert chunks == ["Hello", " wor", "ld", "!"]
    rows = journal_rows(Path(kernel_env["TULM_HOME"]), session_of(result))
    [stored] = [r for r in rows if r["sessionUpdate"] == "agent_message"]
    assert stored["content"] == [{"type": "text", "text": "Hello world!"}]


def test_error_frame_is_a_failure_not_an_answer(fake, run_kernel):
    fake.script([{"text": ["partial"], "end": "error", "error": "upstream broke"}, {"text": ["partial answer"]}])
    result = run_kernel("try")
    assert result.code == 0, result.stderr
    first, second = fake.chat_requests()
    assert second["messages"][-2]["content"] == "partial"
    [message] = result.flat("agent_message")
    assert message["content"][0]["text"] == "partial answer"


# -- settings and session ids ------------------------------------------------------

def test_unknown_override_warns_and_runs(fake, run_kernel):
    fake.script(["done"])
    result = run_kernel("go", env={"TULM_FOO__BAR": "1"})
    assert result.code == 0
    assert "未知配置环境变量嵌套路径: TULM_FOO__BAR" in result.stderr


@pytest.mark.parametrize("session_id", ["../x", "a/b", ".", "  "])
def test_session_id_must_be_a_folder_name(fake, run_kernel, kernel_env, tmp_path, session_id):
    result = run_kernel("-s", session_id, "go")
    assert result.code == 1
    assert "执行出错: invalid session id" in result.stderr
    assert list(Path(kernel_env["TULM_HOME"]).iterdir()) == []
    assert not (tmp_path / "x").exists()
    assert fake.chat_requests() == []


def test_session_numbers_on_across_runs_and_a_crash(fake, run_kernel, kernel_env, tmp_path):
    home = Path(kernel_env["TULM_HOME"])
    fake.script(["one"])
    assert run_kernel("-s", "s1", "first").code == 0
    first = journal_rows(home, "s1")
    fake.script(["two"])
    assert run_kernel("-s", "s1", "second").code == 0
    rows = journal_rows(home, "s1")
    assert_journal_sound(rows)
    assert rows[len(first)]["seq"] == first[-1]["seq"] + 1

    # A kernel killed while the upstream stalls leaves whole lines only.
    fake.script([{"text": ["stalling"], "end": "stall", "stall": 30}])
    proc = subprocess.Popen([sys.executable, "-m", "tulm_kernel", "-s", "s1", "third"], env=kernel_env,
                            cwd=tmp_path, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    try:
        read_until(proc.stdout, b"stalling", timeout=10)
    finally:
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait(timeout=5)
    path = home / "sessions" / "s1" / "session.jsonl"
    lines = path.read_bytes().split(b"\n")
    assert lines[-1] == b""
    before = [json.loads(line) for line in lines[:-1]]
    assert_journal_sound(before)
    # The killed task could not remove its script bridge socket.
    killed = [r for r in before if r["sessionUpdate"] == "_session_new"][-1]["_meta"]["taskId"]
    stale = socket_path(home / "sessions" / "s1", "s1", killed)
    assert stale.exists()
    stale.unlink()
    # As if the kill had torn a write: the next run must not fuse with it.
    with open(path, "ab") as f:
        f.write(b'{"v":4,"id":"torn","seq":')
    fake.script(["four"])
    assert run_kernel("-s", "s1", "fourth").code == 0
    after = path.read_bytes().split(b"\n")
    assert after[len(before)] == b'{"v":4,"id":"torn","seq":'
    resumed = [json.loads(line) for line in after[len(before) + 1:] if line]
    assert resumed[0]["seq"] == before[-1]["seq"] + 1
    assert_journal_sound(resumed)


def test_interrupt_cancels_a_stalled_run(fake, kernel_env, tmp_path):
    fake.script([{"text": ["stalling"], "end": "stall", "stall": 30}])
    proc = subprocess.Popen([sys.executable, "-m", "tulm_kernel", "wait forever"], env=kernel_env, cwd=tmp_path,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        seen = read_until(proc.stdout, b"stalling", timeout=10)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=5)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 1, err
    last = json.loads((seen + out).decode().splitlines()[-1])
    assert (last["sessionUpdate"], last["state"], last["stopReason"]) == ("_state_update", "idle", "cancelled")
