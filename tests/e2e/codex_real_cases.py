"""The real Codex (tests/e2e/node_modules, pinned in package.json) as the
"codex" executor's child, its model calls going through our gateway to the
scripted upstream (fakes/fake_upstream.py).

Run only by test_codex_real.py, inside a network namespace whose only
interface is loopback: nothing here may reach beyond 127.0.0.0/8, and in
there nothing can."""

import json
import os
import shutil
import socket
import time
from pathlib import Path

import pytest

from codexfix import CodexServe, children_of, install_codex, process_argv
from conftest import wait_until
from test_kernel_session import ScriptedUpstream

REAL_CODEX = (Path(__file__).parent / "node_modules" / ".bin" / "codex").resolve()
UPSTREAM_KEY = "sk-upstream-own-key"

if os.environ.get("TULM_E2E_NETNS") != "1":
    pytest.skip("runs inside the loopback-only namespace of test_codex_real.py", allow_module_level=True)


@pytest.fixture
def real(start_serve, tulm_env, tmp_path):
    made = []

    def make(replies, env=None):
        up = ScriptedUpstream(tmp_path, replies)
        made.append(up)
        providers = {"providers": [{"name": "p1", "baseUrl": up.base_url, "apiKey": UPSTREAM_KEY,
                                    "nativeResponses": True,
                                    "models": [{"id": "m1", "modalities": {"input": ["text"], "output": ["text"]},
                                                "limit": {"context": 128000, "output": 8000}}]}]}
        c = CodexServe(start_serve, tulm_env, tmp_path, {}, dict({"PATH": "/usr/bin:/bin"}, **(env or {})), providers)
        program = REAL_CODEX
        if shutil.which("strace"):
            # Every connect and send of the child and what it starts.
            program = tmp_path / "codex-traced"
            program.write_text("#!/bin/sh\nexec strace -f -qq -e trace=connect,sendto,sendmsg -o %s/strace.log %s \"$@\"\n"
                               % (tmp_path, REAL_CODEX))
            program.chmod(0o755)
        install_codex(c.config_dir, program)
        c.upstream = up
        return c

    yield make
    for up in made:
        up.stop()


def responses_requests(up):
    text = up.log_path.read_text()
    rows = [json.loads(line) for line in text[:text.rfind("\n") + 1].splitlines() if line.strip()]
    return [r for r in rows if r["kind"] == "request" and r["path"].endswith("/responses")]


def agent_messages(c, sid):
    out = []
    for e in c.stored({"workdir": c.session(sid)["workdir"]}):
        update = (e.get("params") or {}).get("update") or {}
        if update.get("sessionUpdate") == "agent_message":
            out.append("".join(b.get("text", "") for b in update.get("content") or []))
    return out


def descendants(pid):
    out = []
    for child in children_of(pid):
        out.append(child)
        out.extend(descendants(child))
    return out


def test_only_loopback_is_reachable():
    assert [name for _, name in socket.if_nameindex()] == ["lo"]
    s = socket.socket()
    s.settimeout(2)
    with pytest.raises(OSError):
        s.connect(("192.0.2.1", 443))
    s.close()


def outside_calls(log_path):
    """The connect/sendto/sendmsg calls of the traced child that name an
    address beyond loopback (DNS included)."""
    out = []
    for line in log_path.read_text().splitlines():
        if not any(f" {call}(" in line or line.startswith(f"{call}(") for call in ("connect", "sendto", "sendmsg")):
            continue
        for family in ("AF_INET", "AF_INET6"):
            if f"sa_family={family}" in line and "127.0.0.1" not in line and '"::1"' not in line:
                out.append(line)
    return out


def test_a_real_codex_session(real, tmp_path):
    # The pause: on a loaded machine Codex can take a command's exit before
    # its output, and then passes on an empty output.
    command = {"cmd": "echo codex-ran-$((40+2)); sleep 1"}
    c = real(["hello from upstream",
              {"tool_calls": [{"id": "call_1", "name": "exec_command", "arguments": json.dumps(command)}]},
              "the command ran"])
    token = c.serve.token

    # (a) An answer, through the gateway to the provider with its own key.
    s = c.create("say hello")
    sid = s["id"]
    assert c.wait_idle(sid, timeout=60) == ("idle", "end_turn"), c.system_texts(sid)
    assert "hello from upstream" in agent_messages(c, sid)
    [first] = responses_requests(c.upstream)
    assert first["path"] == "/v1/responses"
    assert first["json"]["model"] == "m1"
    assert first["headers"]["Authorization"] == [f"Bearer {UPSTREAM_KEY}"]
    assert token not in json.dumps(first["headers"]) and token not in first["body"]

    # (d) No token on any command line of serve's children.
    family = descendants(c.serve.proc.pid)
    assert family
    for pid in family:
        assert token.encode() not in b" ".join(process_argv(pid)), pid

    # (b) A scripted exec_command runs; its output reaches the next request.
    c.input(sid, "run the command")
    wait_until(lambda: c.states(sid).count(("idle", "end_turn")) >= 2, timeout=60,
               message=lambda: (c.states(sid), c.system_texts(sid)))
    requests = responses_requests(c.upstream)
    assert len(requests) == 3
    outputs = [i for i in requests[2]["json"]["input"] if i.get("type") == "function_call_output"]
    assert outputs and outputs[-1]["call_id"] == "call_1"
    assert "codex-ran-42" in json.dumps(outputs[-1])
    stored = c.stored(s)
    commands = [e["params"]["update"] for e in stored if e["id"].endswith(":update")
                and e["params"].get("update", {}).get("kind") == "execute"]
    assert commands and commands[-1]["status"] == "completed"
    assert "codex-ran-42" in json.dumps(commands[-1]["content"])
    assert "the command ran" in agent_messages(c, sid)

    # (e) The child called nothing beyond loopback, not even a DNS server.
    trace = tmp_path / "strace.log"
    if trace.exists():
        assert outside_calls(trace) == []
        assert "127.0.0.1" in trace.read_text()


def test_cancel_during_a_stalled_upstream_stream(real):
    c = real([{"text": "thinking", "end": "stall", "stall": 30}])
    s = c.create("take your time")
    sid = s["id"]
    wait_until(lambda: responses_requests(c.upstream), timeout=60)
    wait_until(lambda: c.states(sid) and c.states(sid)[-1] == ("running", None), timeout=10)
    time.sleep(0.2)  # let the stream's first events reach Codex; the cancel must still win
    began = time.monotonic()
    r = c.cancel(sid)
    assert r.status_code == 200, r.text
    wait_until(lambda: ("idle", "cancelled") in c.states(sid), timeout=2, message=lambda: c.states(sid))
    assert time.monotonic() - began < 2
    # Codex ended the turn itself: its completion says "interrupted".
    wait_until(lambda: any(e["method"] == "_codex/turn/completed" for e in c.live(sid)), timeout=5)
    [done] = [e for e in c.live(sid) if e["method"] == "_codex/turn/completed"]
    assert done["params"]["data"]["turn"]["status"] == "interrupted"


def permission_requests(c, sid):
    """The permission requests shown, each once (its decision comes as a
    second event of the same id)."""
    out = {}
    for e in c.live(sid):
        if e["method"] == "session/request_permission":
            out.setdefault(e["id"], e)
    return list(out.values())


def decide(c, sid, ask, decision):
    r = c.request("POST", f"/sessions/{sid}/approvals/{ask['params']['_meta']['requestId']}", json={"decision": decision})
    assert r.status_code == 200, r.text


def escalated(cmd):
    return json.dumps({"cmd": cmd, "sandbox_permissions": "require_escalated", "justification": "the test asks"})


def test_approvals_of_a_real_codex(real):
    c = real([{"tool_calls": [{"id": "call_a", "name": "exec_command", "arguments": escalated("echo accepted-$((40+2))")}]},
              "ran it",
              {"tool_calls": [{"id": "call_d", "name": "exec_command",
                               "arguments": escalated("echo never > declined.txt")}]},
              "did not run it"])
    s = c.create("run a command", permissionMode="ask-for-approval")
    sid = s["id"]
    ask = wait_until(lambda: permission_requests(c, sid), timeout=60,
                     message=lambda: (c.states(sid), c.system_texts(sid)))[0]
    assert ask["params"]["_meta"]["agent"] == "codex"
    wait_until(lambda: c.session(sid)["state"] == "requires_action", timeout=10)
    decide(c, sid, ask, "accept")
    assert c.wait_idle(sid, timeout=60) == ("idle", "end_turn"), c.system_texts(sid)
    outputs = [i for i in responses_requests(c.upstream)[1]["json"]["input"] if i.get("type") == "function_call_output"]
    assert "accepted-42" in json.dumps(outputs)

    c.input(sid, "run another")
    ask = wait_until(lambda: permission_requests(c, sid)[1:], timeout=60)[0]
    decide(c, sid, ask, "decline")
    wait_until(lambda: c.states(sid).count(("idle", "end_turn")) >= 2, timeout=60,
               message=lambda: (c.states(sid), c.system_texts(sid)))
    assert not (Path(s["workdir"]) / "declined.txt").exists()
    ended = [e["params"]["update"] for e in c.stored(s) if e["id"].endswith(":update")
             and e["params"].get("update", {}).get("kind") == "execute"]
    assert ended[-1]["status"] == "failed"
    assert ended[-1]["_meta"]["protocol"]["params"]["item"]["status"] == "declined"


def tool_names(request):
    return sorted(t.get("name", "") for t in request["json"].get("tools", []))


def test_a_real_codex_calls_the_host_tools(real):
    c = real([{"tool_calls": [{"id": "call_t", "name": "list_group_tools",
                               "arguments": json.dumps({"groupName": "session"})}]},
              "listed"])
    s = c.create("what tools are there")
    sid = s["id"]
    assert c.wait_idle(sid, timeout=60) == ("idle", "end_turn"), c.system_texts(sid)
    first, second = responses_requests(c.upstream)
    assert {"call_group_tool", "list_group_tools"} <= set(tool_names(first)), tool_names(first)
    outputs = [i for i in second["json"]["input"] if i.get("type") == "function_call_output"]
    assert outputs and outputs[-1]["call_id"] == "call_t"
    assert "session_list" in json.dumps(outputs[-1])
    calls = [e["params"]["update"] for e in c.stored(s) if e["params"].get("update", {}).get("sessionUpdate")
             == "tool_call_update" and e["params"]["update"]["_meta"].get("protocol", {}).get("params", {})
             .get("item", {}).get("type") == "dynamicToolCall"]
    assert calls and calls[-1]["status"] == "completed"


def test_a_kernel_session_handed_to_a_real_codex(real, tmp_path):
    kernel_script = tmp_path / "kernel_script.json"
    kernel_script.write_text(json.dumps({"default": [{"chunk": "the kernel said seven"}]}))
    fakes = Path(__file__).parent / "fakes"
    c = real(["codex goes on", "codex after the restart"],
             env={"TULM_KERNEL_COMMAND": str(fakes / "fake_kernel.py"), "FAKE_KERNEL_SCRIPT": str(kernel_script),
                  "FAKE_KERNEL_LOG": str(tmp_path / "kernel.jsonl")})
    r = c.request("POST", "/sessions", json={"agent": "tulm", "instruction": "an earlier question"})
    assert r.status_code == 201, r.text
    sid = r.json()["session"]["id"]
    c.wait_idle(sid)
    r = c.request("POST", f"/sessions/{sid}/handoff", json={"agent": "codex"})
    assert r.status_code == 200, r.text
    c.input(sid, "go on")
    wait_until(lambda: any("codex goes on" == m for m in agent_messages(c, sid)), timeout=60,
               message=lambda: (c.states(sid), c.system_texts(sid)))
    [first] = responses_requests(c.upstream)
    sent = json.dumps(first["json"]["input"])
    assert "the kernel said seven" in sent and "an earlier question" in sent
    thread = c.session(sid)["addition"]["codexThreadId"]

    # After a restart the thread is resumed by its id, the host's tools
    # still offered.
    assert c.stop() == 0
    c.start()
    c.input(sid, "and again")
    wait_until(lambda: any("codex after the restart" == m for m in agent_messages(c, sid)), timeout=60,
               message=lambda: (c.states(sid), c.system_texts(sid)))
    second = responses_requests(c.upstream)[1]
    assert {"call_group_tool", "list_group_tools"} <= set(tool_names(second)), tool_names(second)
    assert "the kernel said seven" in json.dumps(second["json"]["input"])
    assert c.session(sid)["addition"]["codexThreadId"] == thread
