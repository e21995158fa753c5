"""Handing a session to another agent: the switch of a started kernel
session, the replies for bad targets and unknown sessions, and the wait
for a running turn."""

import json
import time

from conftest import wait_until
from kernelfix import kernel_serve  # noqa: F401
from sessionfix import read_meta


def handoff(k, session_id, body):
    with k.serve.client(timeout=30) as c:
        return c.post(f"/sessions/{session_id}/handoff", json=body)


def profile(k, agent_id):
    agents = k.request("GET", "/agents").json()["agents"]
    return next(a for a in agents if a["id"] == agent_id)


def live_order(k, session_id):
    """(type, method) of the live frames of one session, in order."""
    out = []
    for event in k.reader.events():
        data = event["data"]
        if session_id not in json.dumps(data):
            continue
        out.append((event["type"], data.get("method") if event["type"] == "session:event" else None, data))
    return out


def started_session(k):
    """A kernel session whose executor session is live, with Codex resume
    keys and one other key in its addition (written while serve was down)."""
    s = k.create("hello")
    k.wait_idle(s["id"])
    k.stop()
    meta = read_meta(s["workdir"])
    meta.setdefault("addition", {}).update(
        {"keep": 1, "codexThreadId": "t", "codexTurnId": "u", "codexStorageVersion": 2})
    (k.tmp_path / "meta.json").write_text(json.dumps(meta))
    (k.tmp_path / "meta.json").replace(f"{s['workdir']}/.tulm/meta.json")
    k.start()
    k.input(s["id"], "again")
    k.wait_idle(s["id"])
    return s


def test_handoff_to_codex_switches_a_started_kernel_session(kernel_serve):
    k = kernel_serve(script={"default": [{"chunk": "hi"}]})
    s = started_session(k)
    codex = profile(k, "codex")
    r = handoff(k, s["id"], {"agent": " CODEX "})
    assert r.status_code == 200, r.text
    view = r.json()["session"]
    assert view["agent"] == "codex" and view["provider"] == codex["provider"]
    addition = view.get("addition") or {}
    assert addition.get("keep") == 1
    assert not {"codexThreadId", "codexTurnId", "codexStorageVersion"} & set(addition)
    stored = read_meta(s["workdir"])
    assert stored["agent"] == "codex" and "codexThreadId" not in stored.get("addition", {})

    methods = k.methods_read()
    assert "session/cancel" in methods and "session/close" in methods
    wait_until(lambda: any(m == "_tulm/handoff" for _, m, _ in live_order(k, s["id"])),
               message=lambda: live_order(k, s["id"])[-3:])
    order = live_order(k, s["id"])
    update_at = max(i for i, (t, _, _) in enumerate(order) if t == "session:update")
    handoff_at = next(i for i, (_, m, _) in enumerate(order) if m == "_tulm/handoff")
    assert update_at < handoff_at
    assert order[handoff_at][2]["params"]["data"] == {"from": "tulm", "to": "codex"}
    assert [e for e in k.stored(s["id"]) if e["method"] == "_tulm/handoff"][0]["params"]["data"] == {
        "from": "tulm", "to": "codex"}


def test_same_kind_switches_own_agent_changes_nothing(kernel_serve):
    k = kernel_serve(script={"default": [{"chunk": "hi"}]})
    r = k.request("PUT", "/agents/helper", json={"name": "Helper", "executor": "tulm", "provider": "p1",
                                                 "enabled": True})
    assert r.status_code == 200, r.text
    s = k.create("hello")
    k.wait_idle(s["id"])
    before = k.session(s["id"])
    frames_before = len(k.reader.frames)
    r = handoff(k, s["id"], {"agent": "tulm"})
    assert (r.status_code, r.json()["session"]) == (200, before)
    assert "session/close" not in k.methods_read()

    r = handoff(k, s["id"], {"agent": "helper"})
    assert r.status_code == 200, r.text
    assert r.json()["session"]["agent"] == "helper"
    k.wait_read(lambda m: m.get("method") == "session/close")
    wait_until(lambda: any(m == "_tulm/handoff" for _, m, _ in live_order(k, s["id"])))
    handoffs = [d for _, m, d in live_order(k, s["id"]) if m == "_tulm/handoff"]
    assert [h["params"]["data"] for h in handoffs] == [{"from": "tulm", "to": "helper"}]
    # Only the switch to helper was broadcast, not the handoff to its own agent.
    updates = [f for f in k.reader.frames[frames_before:] if '"type":"session:update"' in f]
    assert len(updates) == 1 and '"agent":"helper"' in updates[0]


def test_handoff_refusals(kernel_serve):
    k = kernel_serve()
    r = k.request("POST", "/sessions", json={"id": "known", "agent": "tulm"})
    assert r.status_code == 201, r.text
    cases = [
        ("known", {}, 400, "agent is required"),
        ("known", {"agent": "  "}, 400, "agent is required"),
        ("unknown", {"agent": "nope"}, 400, 'agent "nope" is unavailable'),
        ("unknown", {"agent": "codex"}, 404, "not found"),
    ]
    for session_id, body, status, message in cases:
        r = handoff(k, session_id, body)
        assert (r.status_code, r.json()) == (status, {"message": message}), body
    r = k.request("POST", "/sessions/known/handoff", content=b"not json")
    assert r.status_code == 400


def test_handoff_during_a_turn_answers_after_it(kernel_serve):
    k = kernel_serve(script={"default": [{"sleep": 1.5}, {"chunk": "done"}]})
    s = k.create("slow")
    wait_until(lambda: any(st == "running" for st, _ in k.states(s["id"])), message=lambda: k.states(s["id"]))
    sent = time.monotonic()
    r = handoff(k, s["id"], {"agent": "codex"})
    waited = time.monotonic() - sent
    assert r.status_code == 200 and r.json()["session"]["agent"] == "codex"
    # The turn ran to its end: the handoff waited for it instead of cutting it.
    assert k.wait_idle(s["id"])[1] == "end_turn"
    assert waited >= 0.5
