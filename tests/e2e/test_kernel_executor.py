"""The "tulm" executor through serve: what the kernel child reads and how it
is started, what the host makes of bad or hostile output, cancel, one kernel
per agent, losing the kernel and restoring its sessions, a kernel that never
answers, and shutdown. The kernel is the scripted fake (fakes/fake_kernel.py)."""

import base64
import json
import os
import signal
import stat
import threading
import time

import pytest

from conftest import wait_until
from kernelfix import FAKE_KERNEL, group_alive, kernel_serve, pid_alive, wait_gone  # noqa: F401

FLAGS = {"historyCompaction": True, "historyEvents": True, "historySchema": 3, "historyStream": True}
LONG_LINE = "tulm prompt error: session/prompt: read tulm-kernel stdout: line longer than 8388608 bytes"
LOST = "tulm prompt error: session/prompt: unexpected EOF"


def wire(message):
    """A message as the host's encoder writes it: compact, keys sorted."""
    return json.dumps(message, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def methods(k, pid=None):
    return [m for m in k.methods_read(pid) if m]


def read_of(k, method, pid=None):
    return [m for m in k.read_lines(pid) if isinstance(m, dict) and m.get("method") == method]


def raw_read_of(k, method, pid=None):
    return [line for line in k.raw_read_lines(pid) if f'"method":"{method}"' in line]


def spawned(k):
    return [r for r in k.records() if r["kind"] == "spawn"]


def wait_end_turns(k, sid, count):
    """Waits for the count-th turn of a session that ended "end_turn" (a
    failed turn records two refusals: the executor's and the queue's)."""
    wait_until(lambda: k.states(sid).count(("idle", "end_turn")) >= count, timeout=15,
               message=lambda: (k.states(sid), k.system_texts(sid)))


def pipes_of(pid):
    fds = f"/proc/{pid}/fd"
    out = []
    for fd in os.listdir(fds):
        try:
            out.append(os.readlink(f"{fds}/{fd}"))
        except OSError:
            pass
    return sorted(t for t in out if t.startswith("pipe:"))


def vm_hwm_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise AssertionError("no VmHWM")


def provider(k, sid):
    return {"api_key": k.serve.token, "base_url": f"http://127.0.0.1:{k.serve.port}/v1", "enable": True,
            "model": "p1/m1", "name": f"tulm-gateway:{sid}", "type": "openai"}


def mcp_servers(k, sid):
    return [{"headers": [{"name": "Authorization", "value": f"Bearer {k.serve.token}"},
                         {"name": "X-Tulm-Session-ID", "value": sid}],
             "name": "tulm", "type": "http", "url": f"http://127.0.0.1:{k.serve.port}/mcp"}]


def session_meta(k, sid):
    return {"historySchema": 3, "permissionMode": "full-access", "provider": provider(k, sid), "sessionId": sid}


def test_wire_child_and_secrets(kernel_serve):
    k = kernel_serve(script={"default": [{"answer": {"stopReason": "end_turn", "_meta": {"summary": "  done  "}}}]},
                     env={"TULM_LOG": "-4", "OPENAI_API_KEY": "sk-serve-only"})
    s = k.create("hello")
    sid = s["id"]
    assert k.wait_idle(sid) == ("idle", "end_turn")

    version = k.request("GET", "/version").json()["version"]
    init, new, prompt = k.raw_read_lines()[:3]
    assert init == wire({"id": 1, "jsonrpc": "2.0", "method": "initialize",
                         "params": {"_meta": {"tulm": FLAGS}, "capabilities": {"_meta": {"tulm": FLAGS}},
                                    "info": {"name": "tulm-cli", "version": version}, "protocolVersion": 2}})
    new_id, prompt_id = json.loads(new)["id"], json.loads(prompt)["id"]
    assert isinstance(new_id, int) and isinstance(prompt_id, int) and len({1, new_id, prompt_id}) == 3
    # An ordinary session is told when to hand its request over.
    handoff_prompt = json.loads(new)["params"]["_meta"]["tulm"].get("systemPrompt", "")
    assert "general session agent" in handoff_prompt and "handoff tool" in handoff_prompt
    assert new == wire({"id": new_id, "jsonrpc": "2.0", "method": "session/new",
                        "params": {"_meta": {"tulm": dict(session_meta(k, sid), systemPrompt=handoff_prompt)},
                                   "cwd": s["workdir"], "mcpServers": mcp_servers(k, sid)}})
    assert prompt == wire({"id": prompt_id, "jsonrpc": "2.0", "method": "session/prompt",
                           "params": {"_meta": {"tulm": {"permissionMode": "full-access", "provider": provider(k, sid),
                                                         "systemPrompt": handoff_prompt}},
                                      "prompt": [{"text": "hello", "type": "text"}], "sessionId": sid}})

    # After the prompt: running, the trimmed summary, then idle.
    live = k.live(sid)
    at_prompt = next(i for i, e in enumerate(live) if e.get("method") == "session/prompt")
    after = []
    for e in live[at_prompt + 1:]:
        update = (e.get("params") or {}).get("update") or {}
        if update.get("sessionUpdate") == "state_update":
            after.append((update["state"], update.get("stopReason")))
        elif e.get("method") == "_tulm/system/text":
            after.append(("text", e["params"]["data"]))
    assert after == [("running", None), ("text", "done"), ("idle", "end_turn")]

    # The child: its argv, serve's cwd, a group of its own, no secrets.
    [start] = k.starts()
    assert start["argv"] == [str(FAKE_KERNEL), "acp"]
    assert start["cwd"] == str(k.tmp_path)
    assert start["pgid"] == start["pid"]
    assert len(start["fds"]) == 4  # its three streams and the listing's own: none of serve's sockets or files
    env = start["env"]
    assert "TULM_LOCAL_API_TOKEN" not in env and "OPENAI_API_KEY" not in env
    home = k.serve.tulm_home / "runtime" / "tulm-kernel" / "home"
    assert env["TULM_HOME"] == str(home)
    assert stat.S_IMODE(home.stat().st_mode) == 0o755
    assert env["PYTHONIOENCODING"] == "UTF-8" and env["PYTHONUNBUFFERED"] == "1"
    assert k.serve.token not in json.dumps(env)

    assert k.stop() == 0
    err = k.serve.stderr()
    assert "level=DEBUG" in err  # the level that would show outgoing params
    assert k.serve.token not in err


def test_bad_output_is_skipped_and_requests_are_refused(kernel_serve):
    steps = [
        {"text": "booting"},
        {"raw": base64.b64encode(b"\xff\xfe bad \x00 utf8").decode()},
        {"text": "[1,2]"},
        {"text": "{not json}"},
        {"text": '   {"id":5,"jsonrpc":"2.0","method":"fs/read_text_file","params":{}}   '},
        {"text": '{"id":6,"jsonrpc":"2.0","method":"session/update","params":{}}'},
        {"sleep": 0.3},
    ]
    k = kernel_serve(script={"default": steps}, env={"TULM_LOG": "-4"})
    sid = k.create("hello")["id"]
    assert k.wait_idle(sid) == ("idle", "end_turn")
    answers = [line for line in k.raw_read_lines() if '"error"' in line]
    assert answers[0] == '{"error":{"code":-32601,"message":"method \\"fs/read_text_file\\" not found"},"id":5,"jsonrpc":"2.0"}'
    six = json.loads(answers[1])
    assert six["id"] == 6 and six["error"]["code"] == -32601
    assert len(answers) == 2
    assert len(k.pids()) == 1
    err = k.serve.stderr()
    assert any("tulm-kernel stdout" in r and "line=booting" in r for r in k.serve.records()), err[-2000:]


def test_an_over_long_line_ends_the_kernel_not_serve(kernel_serve):
    k = kernel_serve(script={"prompts": {"big": [{"line": 20_000_000}, {"sleep": 30}]}})
    sid = k.create("warm")["id"]
    k.wait_idle(sid)
    [first] = k.pids()
    before = vm_hwm_kib(k.serve.proc.pid)

    k.input(sid, "big")
    assert k.wait_idle(sid, count=2) == ("idle", "refusal")
    ended = time.monotonic()
    [wrote] = [r for r in k.records() if r["kind"] == "out" and r.get("bytes", 0) > 8 << 20]
    # Well before the kernel's 30 s sleep ends: the line itself ended it.
    assert ended - wrote["t"] < 10.0, ended - wrote["t"]
    assert LONG_LINE in k.system_texts(sid)
    wait_until(lambda: not group_alive(first), timeout=10, message="kernel group still alive")
    growth = vm_hwm_kib(k.serve.proc.pid) - before
    assert growth < 16 * 1024, f"VmHWM grew by {growth} KiB"

    k.input(sid, "again")
    wait_end_turns(k, sid, 2)
    assert len(k.pids()) == 2 and k.pids()[0] == first


def test_cancel_keeps_the_kernel(kernel_serve):
    k = kernel_serve(script={"prompts": {"hello": [{"waitCancel": 10}]}})
    sid = k.create("hello")["id"]
    k.wait_read(lambda m: m.get("method") == "session/prompt")
    r = k.cancel(sid)
    assert r.status_code < 300, r.text
    assert k.wait_idle(sid) == ("idle", "cancelled")
    assert raw_read_of(k, "session/cancel") == [wire({"jsonrpc": "2.0", "method": "session/cancel",
                                                      "params": {"sessionId": sid}})]
    k.input(sid, "next")
    wait_end_turns(k, sid, 1)
    assert len(k.pids()) == 1
    assert methods(k).count("initialize") == 1


def test_one_kernel_serves_every_session_of_the_agent(kernel_serve):
    k = kernel_serve(script={"default": [{"sleep": 0.2}]})
    made = []
    threads = [threading.Thread(target=lambda: made.append(k.create("hello"))) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=10)
    assert len(made) == 2
    for s in made:
        assert k.wait_idle(s["id"]) == ("idle", "end_turn")
    assert len(k.pids()) == 1
    assert methods(k).count("initialize") == 1
    assert sorted(m["params"]["_meta"]["tulm"]["sessionId"] for m in read_of(k, "session/new")) == sorted(s["id"] for s in made)


def _exit_three(k):
    wait_until(lambda: [r for r in k.records() if r["kind"] == "exit"], message="the fake did not exit")
    return None


def _kill_with_grandchild(k):
    [child] = wait_until(lambda: spawned(k), message="no grandchild")
    os.kill(k.pids()[0], signal.SIGKILL)
    return child["child"]


# Protocol 1 turns end when the prompt call sees the output end; protocol 2
# turns wait on their idle update and end with the watcher's cause.
@pytest.mark.parametrize("protocol,steps,lose,lost,restore", [
    (1, [{"exit": 3}], _exit_three, LOST, "session/load"),
    (1, [{"spawn": ["sleep", "60"]}, {"sleep": 30}], _kill_with_grandchild, LOST, "session/load"),
    (2, [{"spawn": ["sleep", "60"]}, {"sleep": 30}], _kill_with_grandchild,
     "tulm prompt error: kernel process exited: ", "session/resume"),
], ids=["exit-3", "sigkill", "sigkill-protocol-2"])
def test_losing_the_kernel_ends_the_turn_and_restores_the_session(kernel_serve, protocol, steps, lose, lost, restore):
    k = kernel_serve(script={"protocol": protocol, "prompts": {"hello": steps}})
    sid = k.create("warm")["id"]
    wait_end_turns(k, sid, 1)
    [first] = k.pids()
    pipes = len(pipes_of(k.serve.proc.pid))
    k.input(sid, "hello")
    k.wait_read(lambda m: m.get("method") == "session/prompt" and m["params"]["prompt"][0]["text"] == "hello")
    grandchild = lose(k)
    lost_at = time.monotonic()
    wait_until(lambda: ("idle", "refusal") in k.states(sid), timeout=10, message=lambda: k.states(sid))
    assert [t for t in k.system_texts(sid) if t.startswith(lost)], k.system_texts(sid)
    wait_gone(first, timeout=max(0.1, 1 - (time.monotonic() - lost_at)))
    if grandchild:
        wait_until(lambda: not pid_alive(grandchild), timeout=2, message="grandchild still alive")
    assert not group_alive(first)

    ended = k.states(sid).count(("idle", "end_turn"))
    k.input(sid, "again")
    wait_end_turns(k, sid, ended + 1)
    second = k.pids()[1]
    assert second != first
    assert methods(k, second) == ["initialize", restore, "session/prompt"]
    # The lost kernel's pipes were closed, the new one's are as many.
    assert len(pipes_of(k.serve.proc.pid)) == pipes
    [new] = read_of(k, "session/new", first)
    [restored] = read_of(k, restore, second)
    expected = dict(new["params"], sessionId=sid)
    if restore == "session/resume":
        expected["replayFrom"] = {"type": "start"}
    # The earlier turn rides along as the history seed; the rest is as new.
    restored["params"]["_meta"]["tulm"].pop("history", None)
    assert restored["params"] == expected


def test_protocol_2_turn_ends_with_the_idle_update(kernel_serve):
    k = kernel_serve(script={"protocol": 2, "prompts": {"hello": [{"sleep": 1}]}})
    sid = k.create("hello")["id"]
    [prompt] = k.wait_read(lambda m: m.get("method") == "session/prompt")
    wait_until(lambda: [m for m in k.written_lines() if isinstance(m, dict) and m.get("id") == prompt["id"]],
               message="no ack")
    # The ack alone ends nothing; the idle update a second later does.
    assert ("idle", "end_turn") not in k.states(sid)
    assert k.wait_idle(sid) == ("idle", "end_turn")
    out = [r for r in k.records() if r["kind"] == "out"]
    acked = next(r["t"] for r in out if f'"id":{prompt["id"]}' in r["line"])
    idled = next(r["t"] for r in out if '"state_update"' in r["line"])
    assert idled - acked >= 0.9


def test_unsupported_protocol_version(kernel_serve):
    k = kernel_serve(script={"protocol": 3})
    sid = k.create("hello")["id"]
    assert k.wait_idle(sid) == ("idle", "refusal")
    states = [s for s, _ in k.states(sid)]
    assert states[:2] == ["_initializing", "_exit"]
    assert k.system_texts(sid) == ["setup failed: unsupported ACP protocol version: 3",
                                   "session prompt error: unsupported ACP protocol version: 3"]
    [first] = k.pids()
    wait_gone(first, timeout=1)

    k.set_script({"protocol": 1})
    k.input(sid, "again")
    wait_end_turns(k, sid, 1)
    assert len(k.pids()) == 2


def test_a_silent_kernel_times_out_and_blocks_no_one(kernel_serve):
    k = kernel_serve(script={"protocol": "never"}, env={"TULM_KERNEL_INIT_TIMEOUT": "1s"})
    began = time.monotonic()
    a = k.create("hello")["id"]
    wait_until(lambda: k.pids(), message="no kernel")
    b = k.create("hello")["id"]
    text = "setup failed: initialize tulm-kernel: kernel did not answer within 1s"
    wait_until(lambda: text in k.system_texts(a), timeout=3, message=lambda: k.system_texts(a))
    assert time.monotonic() - began < 3
    wait_until(lambda: not group_alive(k.pids()[0]), timeout=2, message="kernel group still alive")
    # The other session waited for the same start and then failed on its own.
    wait_until(lambda: text in k.system_texts(b), timeout=5, message=lambda: k.system_texts(b))
    for sid in (a, b):
        assert k.wait_idle(sid, timeout=5)[0] == "idle"


def test_shutdown_with_a_stopped_kernel(kernel_serve):
    k = kernel_serve(script={"prompts": {"hello": [{"spawn": ["sleep", "60"]}, {"sleep": 30}]}})
    k.create("hello")
    [child] = wait_until(lambda: spawned(k), message="no grandchild")
    [kernel] = k.pids()
    os.kill(kernel, signal.SIGSTOP)
    try:
        began = time.monotonic()
        assert k.stop(timeout=8) == 0
        assert time.monotonic() - began < 5
        assert not group_alive(kernel)
        assert not pid_alive(child["child"])
    finally:
        if pid_alive(kernel):
            os.kill(kernel, signal.SIGKILL)


def test_without_a_command_a_failed_install_is_the_setup_error(kernel_serve, tmp_path):
    # No command: the kernel is installed first; with no Python on PATH the
    # install fails and nothing starts.
    (tmp_path / "no-python").mkdir()
    k = kernel_serve(env={"TULM_KERNEL_COMMAND": "", "PATH": str(tmp_path / "no-python")})
    sid = k.create("hello")["id"]
    assert k.wait_idle(sid) == ("idle", "refusal")
    assert [s for s, _ in k.states(sid)][:2] == ["_initializing", "_exit"]
    cause = ("ensure tulm-kernel installed: no Python >= 3.11 found on PATH "
             "(searched: python3.14, python3.13, python3.12, python3.11, python3, python)")
    assert k.system_texts(sid) == ["setup failed: " + cause, "session prompt error: " + cause]
    assert k.pids() == []
