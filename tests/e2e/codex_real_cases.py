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

    def make(replies):
        up = ScriptedUpstream(tmp_path, replies)
        made.append(up)
        providers = {"providers": [{"name": "p1", "baseUrl": up.base_url, "apiKey": UPSTREAM_KEY,
                                    "nativeResponses": True,
                                    "models": [{"id": "m1", "modalities": {"input": ["text"], "output": ["text"]},
                                                "limit": {"context": 128000, "output": 8000}}]}]}
        c = CodexServe(start_serve, tulm_env, tmp_path, {}, {"PATH": "/usr/bin:/bin"}, providers)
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
    command = {"cmd": "echo codex-ran-$((40+2))"}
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
