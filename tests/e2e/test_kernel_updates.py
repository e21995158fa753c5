"""What the kernel reports, through serve: its updates as live and stored
session events, its permission questions through the approval broker, and
the history seed with which a session is re-created in a new kernel.

"stored" is GET /sessions/{id}/events, "live" is GET /events; the kernel is
fakes/fake_kernel.py under protocol 1."""

import json
import os
import signal

import pytest

from conftest import log_records, wait_until
from kernelfix import kernel_serve, wait_gone  # noqa: F401 (fixture)

LINE_LIMIT = 10 * 1024 * 1024
HISTORY_EVENT_LIMIT = 6 * 1024 * 1024

KERNEL_OPTIONS = [
    {"optionId": "allow_once", "name": "Allow once", "kind": "allow_once"},
    {"optionId": "allow_always", "name": "Allow for session", "kind": "allow_always"},
    {"optionId": "reject_once", "name": "Deny", "kind": "reject_once"},
    {"optionId": "reject_always", "name": "Deny always", "kind": "reject_always"},
]
SHOWN_OPTIONS = [
    {"optionId": "accept", "name": "Accept", "kind": "allow_once"},
    {"optionId": "acceptForSession", "name": "Accept for Session", "kind": "allow_always"},
    {"optionId": "decline", "name": "Decline", "kind": "reject_once"},
    {"optionId": "cancel", "name": "Cancel", "kind": "reject_always"},
]


def update(session_update, **fields):
    """A script step sending one session/update of that kind."""
    body = {"sessionUpdate": session_update}
    body.update(fields)
    return {"update": body}


def text(t):
    return {"type": "text", "text": t}


def message(message_id, t, meta=None, kind="agent_message"):
    fields = {"messageId": message_id, "content": [text(t)]}
    if meta is not None:
        fields["_meta"] = meta
    return update(kind, **fields)


def permission(session_id, call_id, title="Request permission for bash", command="rm -rf build"):
    return {"sessionId": session_id,
            "toolCall": {"toolCallId": call_id, "title": title, "rawInput": {"command": command}},
            "options": KERNEL_OPTIONS}


def update_of(event):
    return (event.get("params") or {}).get("update") or {}


def meta_of(event):
    params = event.get("params") or {}
    if "update" in params:
        return update_of(event).get("_meta") or {}
    return params.get("_meta") or {}


def by_id(events):
    return {e["id"]: e for e in events}


def view_state(k, sid):
    return k.session(sid)["state"]


def stored_states(k, sid):
    return [(u.get("state"), u.get("stopReason")) for u in map(update_of, k.stored(sid))
            if u.get("sessionUpdate") == "state_update"]


def requests_of(events):
    return [e for e in events if e["method"] == "session/request_permission"]


def pending_requests(k, sid):
    return [e for e in requests_of(k.stored(sid)) if "decision" not in e["params"]["_meta"]]


def decide(k, sid, request_id, decision):
    return k.request("POST", f"/sessions/{sid}/approvals/{request_id}", json={"decision": decision})


def raw_answer(k, msg_id, pid=None):
    """The line the fake read in answer to its request `msg_id`."""
    def found():
        for line in k.raw_read_lines(pid):
            try:
                m = json.loads(line)
            except ValueError:
                continue
            if isinstance(m, dict) and m.get("id") == msg_id and "method" not in m:
                return line
        return None
    return wait_until(found, timeout=10, message=lambda: k.raw_read_lines(pid)[-5:])


def kill_kernel(k):
    """SIGKILLs the running kernel; returns every kernel started so far."""
    known = k.pids()
    os.kill(known[-1], signal.SIGKILL)
    wait_gone(known[-1])
    return known


def restart_serve(k):
    """Stops serve and starts it on the same directories; returns every
    kernel started so far."""
    known = k.pids()
    k.stop()
    k.start()
    return known


def loaded_history(k, pid):
    """The history seed of the session/load that kernel `pid` read."""
    [load] = wait_until(lambda: [m for m in k.read_lines(pid) if isinstance(m, dict)
                                 and m.get("method") == "session/load"], timeout=10)
    return load["params"]["_meta"]["tulm"]["history"]


def next_kernel(k, known):
    return wait_until(lambda: [p for p in k.pids() if p not in known], timeout=10)[-1]


def test_chunks_are_live_only_and_the_turn_stores_the_whole_message(kernel_serve):
    k = kernel_serve(script={"prompts": {
        "chunks": [update("agent_message_chunk", messageId="m1", content=text(t)) for t in ("Hel", "lo", " world")],
        "boom": [update("agent_message_chunk", messageId="m3", content=text("lost")),
                 {"answer": {"stopReason": "end_turn", "_meta": {"error": "boom"}}}],
    }})
    sid = k.create("chunks")["id"]
    assert k.wait_idle(sid) == ("idle", "end_turn")

    live = k.live(sid)
    chunks = [update_of(e) for e in live if update_of(e).get("sessionUpdate") == "agent_message_chunk"]
    assert [(c["messageId"], c["content"]["text"]) for c in chunks] == [("m1", "Hel"), ("m1", "lo"), ("m1", " world")]
    stored = k.stored(sid)
    assert not [e for e in stored if update_of(e).get("sessionUpdate") == "agent_message_chunk"]
    [whole] = [e for e in stored if update_of(e).get("sessionUpdate") == "agent_message"]
    assert whole["id"] == "m1"
    assert update_of(whole)["content"] == [text("Hello world")]
    assert meta_of(whole)["agent"] == "tulm"
    # The whole message comes before the turn's end, stored and live.
    last_idle = max(i for i, e in enumerate(stored) if update_of(e).get("state") == "idle")
    assert stored.index(whole) < last_idle
    live_ids = [e["id"] for e in live]
    live_idle = [i for i, e in enumerate(live) if update_of(e).get("state") == "idle"]
    assert live_ids.index("m1") < live_idle[-1]

    # A turn that ends in the kernel's error keeps nothing of its stream.
    k.input(sid, "boom")
    assert k.wait_idle(sid, count=2) == ("idle", "refusal")
    stored = k.stored(sid)
    assert "m3" not in by_id(stored)
    assert "lost" not in json.dumps(stored)
    assert "tulm prompt error: boom" in k.system_texts(sid)


def test_tool_call_snapshots_replace_each_other_and_the_result_stands_apart(kernel_serve):
    snapshot = update("tool_call_update", toolCallId="c1", status="in_progress", rawOutput="a",
                      _meta={"tulm": {"seq": 0}})
    k = kernel_serve(script={"default": [
        update("tool_call", toolCallId="c1", title="Run ls", kind="execute", rawInput={"command": "ls"}),
        snapshot, snapshot,
        update("tool_call_update", toolCallId="c1", status="completed", rawOutput="a\nb"),
    ]})
    sid = k.create("run")["id"]
    k.wait_idle(sid)

    stored = k.stored(sid)
    calls = [e for e in stored if update_of(e).get("toolCallId") == "c1"]
    assert [e["id"] for e in calls] == ["c1", "c1:update"]
    progress, done = (update_of(e) for e in calls)
    assert (progress["sessionUpdate"], progress["status"], progress["title"], progress["rawOutput"]) == \
        ("tool_call_update", "in_progress", "Run ls", "a")
    assert (done["sessionUpdate"], done["status"], done["title"], done["kind"], done["rawOutput"]) == \
        ("tool_call_update", "completed", "Run ls", "execute", "a\nb")
    for e in calls:
        meta = meta_of(e)
        assert meta["agent"] == "tulm"
        protocol = meta["protocol"]
        assert protocol["method"] == "session/update"
        assert list(protocol["params"]) == ["update"]
        sent = protocol["params"]["update"]
        assert "sessionId" not in sent
        assert (sent["toolCallId"], sent["status"]) == ("c1", update_of(e)["status"])


def test_untyped_updates_fall_back_and_meta_is_decorated(kernel_serve):
    mode = {"sessionUpdate": "current_mode_update", "currentModeId": "plan"}
    no_kind = {"content": "no kind at all"}
    bad_status = {"sessionUpdate": "tool_call_update", "toolCallId": "c9", "status": 7}
    k = kernel_serve(script={"default": [
        {"update": mode},
        update("plan", entries=[{"content": "first plan", "priority": "high", "status": "pending"}]),
        update("plan", entries=[{"content": "second plan", "priority": "low", "status": "in_progress"}]),
        update("user_message_chunk", content=text("echoed-input")),
        update("terminal_output_chunk", terminalId="t1", data="hi"),
        {"update": no_kind},
        {"update": bad_status},
        message("mm", "decorated", meta={"agent": "x", "tulm": {"seq": 42}, "foo": {"bar": 1}}),
    ]})
    sid = k.create("go")["id"]
    k.wait_idle(sid)
    stored = k.stored(sid)
    methods = [e["method"] for e in stored]

    [custom] = [e for e in stored if e["method"] == "_tulm/current_mode_update"]
    assert custom["params"]["data"] == mode
    [plan] = [e for e in stored if e["id"].startswith("tulm-plan:")]
    assert plan["id"] == "tulm-plan:default"
    assert "second plan" in json.dumps(plan) and "first plan" not in json.dumps(plan)
    assert "_tulm/" in methods
    assert [e for e in stored if e["method"] == "_tulm/"][0]["params"]["data"] == no_kind
    [bad] = [e for e in stored if e["method"] == "_tulm/tool_call_update"]
    assert bad["params"]["data"] == bad_status

    # The user's echo is nowhere; terminal output is live only, in Base64.
    assert "echoed-input" not in json.dumps(stored) + json.dumps(k.live())
    terminal = [update_of(e) for e in k.live(sid) if update_of(e).get("sessionUpdate") == "terminal_output_chunk"]
    assert [t["data"] for t in terminal] == ["aGk="]
    assert "terminal_output_chunk" not in json.dumps(stored)

    decorated = by_id(stored)["mm"]
    meta = meta_of(decorated)
    assert (meta["agent"], meta["tulm"]["seq"], meta["foo"]) == ("tulm", 42, {"bar": 1})
    assert decorated["seq"] == 42


def test_permission_requests_are_shown_decided_and_answered(kernel_serve):
    k = kernel_serve()

    def script(sid):
        return {"prompts": {
            "ask": [{"permission": permission(sid, "p1"), "id": 12}],
            "ask again": [{"permission": permission(sid, "p1b"), "id": 13}],
            "two": [{"permissions": [permission(sid, "p2"), permission(sid, "p3")]}],
            "elicit": [{"elicitation": {"sessionId": sid, "message": "Your name?"}, "id": 9}],
        }}

    sid = k.create()["id"]  # the first turn answers "hello" with nothing
    k.wait_idle(sid)
    k.set_script(script(sid))

    # One request: shown as "requires_action" with the host's four options.
    k.input(sid, "ask")
    wait_until(lambda: view_state(k, sid) == "requires_action", timeout=10)
    [shown] = wait_until(lambda: pending_requests(k, sid), timeout=10)
    params = shown["params"]
    assert params["options"] == SHOWN_OPTIONS
    assert params["title"] == "Request permission for bash"
    assert params["subject"] == {"type": "tool_call", "toolCall": {
        "toolCallId": "p1", "title": "Request permission for bash", "rawInput": {"command": "rm -rf build"}}}
    request_id = params["_meta"]["requestId"]
    assert request_id and params["sessionId"] == sid
    assert any(e.get("method") == "session/request_permission" for e in k.live(sid))

    r = decide(k, sid, request_id, "acceptForSession")
    assert r.status_code == 200, r.text
    assert raw_answer(k, 12) == \
        '{"id":12,"jsonrpc":"2.0","result":{"outcome":{"optionId":"allow_always","outcome":"selected"}}}'
    k.wait_idle(sid, count=2)
    decided = [e for e in requests_of(k.stored(sid)) if e["params"]["_meta"]["requestId"] == request_id]
    assert decided[-1]["params"]["_meta"]["decision"] == "acceptForSession"

    k.input(sid, "ask again")
    [shown] = wait_until(lambda: pending_requests(k, sid), timeout=10)
    assert decide(k, sid, shown["params"]["_meta"]["requestId"], "decline").status_code == 200
    assert raw_answer(k, 13) == '{"id":13,"jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}}'
    k.wait_idle(sid, count=3)

    # Two at once, decided in reverse: each answer its own id, "running"
    # only once the last is decided.
    k.input(sid, "two")
    pending = wait_until(lambda: len(pending_requests(k, sid)) == 2 and pending_requests(k, sid), timeout=10)
    asked = {m["params"]["toolCall"]["toolCallId"]: m["id"] for m in k.written_lines()
             if isinstance(m, dict) and m.get("method") == "session/request_permission"}
    by_call = {e["params"]["subject"]["toolCall"]["toolCallId"]: e["params"]["_meta"]["requestId"] for e in pending}
    states_before = stored_states(k, sid)
    assert states_before[-1][0] == "requires_action"

    assert decide(k, sid, by_call["p3"], "accept").status_code == 200
    assert json.loads(raw_answer(k, asked["p3"]))["result"] == {"outcome": {"outcome": "selected", "optionId": "allow_once"}}
    assert stored_states(k, sid)[len(states_before):] == []
    assert view_state(k, sid) == "requires_action"

    assert decide(k, sid, by_call["p2"], "cancel").status_code == 200
    assert json.loads(raw_answer(k, asked["p2"]))["result"] == {"outcome": {"outcome": "cancelled"}}
    assert stored_states(k, sid)[len(states_before)][0] == "running"
    k.wait_idle(sid, count=4)

    # An elicitation is declined at once and never shown.
    k.input(sid, "elicit")
    assert raw_answer(k, 9) == '{"id":9,"jsonrpc":"2.0","result":{"action":"decline"}}'
    k.wait_idle(sid, count=5)
    assert "elicitation" not in json.dumps(k.stored(sid)) + json.dumps(k.live())
    assert "Your name?" not in json.dumps(k.stored(sid)) + json.dumps(k.live())


def test_a_killed_kernel_cancels_its_open_request(kernel_serve):
    k = kernel_serve()
    sid = k.create()["id"]
    k.wait_idle(sid)
    k.set_script({"prompts": {"ask": [{"permission": permission(sid, "p1"), "id": 5}]}})
    k.input(sid, "ask")
    [shown] = wait_until(lambda: pending_requests(k, sid), timeout=10)
    request_id = shown["params"]["_meta"]["requestId"]
    wait_until(lambda: view_state(k, sid) == "requires_action", timeout=10)

    kill_kernel(k)
    decided = wait_until(lambda: [e for e in requests_of(k.stored(sid))
                                  if e["params"]["_meta"].get("decision")], timeout=10)
    meta = decided[-1]["params"]["_meta"]
    assert (meta["requestId"], meta["decision"]) == (request_id, "cancel")
    r = decide(k, sid, request_id, "accept")
    assert r.status_code == 404
    assert r.json() == {"message": "approval request not found or already resolved"}
    wait_until(lambda: view_state(k, sid) == "idle", timeout=10,
               message=lambda: (view_state(k, sid), stored_states(k, sid)))
    # The turn ends once: between the "running" of the cancelled answer and
    # the next turn's, one idle state.
    k.input(sid, "next")
    wait_until(lambda: stored_states(k, sid)[-1] == ("idle", "end_turn"), timeout=20,
               message=lambda: stored_states(k, sid))
    states = stored_states(k, sid)
    cancelled = len(states) - 1 - states[::-1].index(("requires_action", None))
    assert states[cancelled:] == [("requires_action", None), ("running", None), ("idle", "refusal"),
                                  ("running", None), ("idle", "end_turn")], states


def test_updates_and_questions_for_other_sessions_are_dropped(kernel_serve):
    k = kernel_serve()
    other = k.create(instruction="")["id"]
    sid = k.create()["id"]
    k.wait_idle(sid)
    before = k.stored(other)
    steps = []
    for target in (other, "no-such-session"):
        steps += [{"update": {"sessionUpdate": "agent_message", "messageId": "stray-" + target,
                              "content": [text("not yours")]}, "sessionId": target},
                  {"compaction": {"sessionId": target, "seq": 3, "message": "stray summary"}}]
    steps += [{"permission": permission(other, "px"), "id": 21},
              {"permission": permission("no-such-session", "py"), "id": 22},
              message("mine", "done")]
    k.set_script({"default": steps})
    k.input(sid, "go")
    cancelled = {"outcome": {"outcome": "cancelled"}}
    assert json.loads(raw_answer(k, 21))["result"] == cancelled
    assert json.loads(raw_answer(k, 22))["result"] == cancelled
    k.wait_idle(sid, count=2, timeout=5)

    assert k.stored(other) == before
    assert not [s for s in k.states(other) if s[0] == "requires_action"]
    assert view_state(k, other) != "requires_action"
    assert "not yours" not in json.dumps(k.stored(sid))
    assert "stray summary" not in json.dumps(k.stored(sid))
    assert "mine" in by_id(k.stored(sid))
    assert not requests_of(k.stored(sid))


@pytest.mark.parametrize("count, whole", [(1_000_000, True), (1_500_000, False)])
def test_large_updates_keep_the_log_readable(kernel_serve, count, whole):
    k = kernel_serve(script={"default": [message("big", "<" * count)]})
    session = k.create("big")
    sid = session["id"]
    k.wait_idle(sid, timeout=30)

    def check(stored):
        event = by_id(stored)["big"]
        if whole:
            assert event["method"] == "session/update"
            assert update_of(event)["content"] == [text("<" * count)]
            assert meta_of(event)["protocol"] == {"method": "session/update", "truncated": True}
        else:
            assert event["method"] == "_tulm/agent_message"
            data = event["params"]["data"]
            assert data["sessionUpdate"] == "agent_message" and data["truncated"] is True
            assert data["messageId"] == "big" and data["originalBytes"] > 8 * 1024 * 1024

    check(k.stored(sid))
    log = os.path.join(session["workdir"], ".tulm", "session.jsonl")
    with open(log, "rb") as f:
        assert max(len(line) for line in f) <= LINE_LIMIT
    if not whole:
        assert any("tulm-kernel update too large, truncated" in r for r in k.serve.records())

    k.stop()
    k.start()
    check(k.stored(sid))


def seed_turn_steps():
    snapshot = update("tool_call_update", toolCallId="c1", status="in_progress", rawOutput="a",
                      _meta={"tulm": {"seq": 0}})
    return [
        message("m1", "Hi there", meta={"tulm": {"seq": 1, "messageId": "m1"}}),
        update("tool_call", toolCallId="c1", title="Run ls", kind="execute", rawInput={"command": "ls"},
               _meta={"tulm": {"seq": 2, "messageId": "m1", "callIndex": 0}}),
        snapshot, snapshot,
        update("tool_call_update", toolCallId="c1", status="completed", rawOutput="a\nb",
               _meta={"tulm": {"seq": 3, "messageId": "m1", "callIndex": 0}}),
    ]


def test_the_seed_survives_a_killed_kernel(kernel_serve):
    k = kernel_serve(script={"prompts": {"t1": seed_turn_steps()}})
    sid = k.create("t1")["id"]
    k.wait_idle(sid)
    known = kill_kernel(k)
    k.input(sid, "t2")
    pid = next_kernel(k, known)
    assert loaded_history(k, pid) == [
        {"role": "user", "text": "t1"},
        {"role": "assistant", "id": "m1", "text": "Hi there", "toolCalls": [
            {"id": "c1", "kind": "execute", "name": "Run ls", "rawInput": {"command": "ls"},
             "raw_input": {"command": "ls"}, "title": "Run ls", "toolCallId": "c1"}]},
        {"role": "tool", "content": "a\nb", "isError": False, "toolCallId": "c1"},
    ]
    k.wait_idle(sid, count=2)


def test_a_restarted_serve_loads_the_history_in_turn_order(kernel_serve):
    k = kernel_serve(script={"prompts": {"r1": [message("a1", "A1")], "r2": [message("a2", "A2")]}})
    sid = k.create("r1")["id"]
    k.wait_idle(sid)
    k.input(sid, "r2")
    k.wait_idle(sid, count=2)
    known = restart_serve(k)
    k.input(sid, "r3")
    pid = next_kernel(k, known)
    k.wait_idle(sid)
    methods = [m for m in k.methods_read(pid) if m]
    assert methods[:3] == ["initialize", "session/load", "session/prompt"]
    assert "session/new" not in methods
    history = loaded_history(k, pid)
    assert [(h["role"], h.get("id"), h["text"]) for h in history] == [
        ("user", None, "r1"), ("assistant", "a1", "A1"), ("user", None, "r2"), ("assistant", "a2", "A2")]


def test_compaction_replaces_the_seed(kernel_serve):
    compacted = {"seq": 9, "message": "summary text", "replacementHistory": [
        {"sessionUpdate": "user_message", "content": [text("old question")]},
        {"sessionUpdate": "agent_message", "messageId": "r1", "content": [text("old answer")]},
    ]}
    k = kernel_serve(script={"prompts": {"u2": [{"compaction": compacted}],
                                         "u3": [{"compaction": {"seq": 12, "message": "summary text"}}]}})
    sid = k.create("u1")["id"]
    k.wait_idle(sid)
    k.input(sid, "u2")
    k.wait_idle(sid, count=2)
    [event] = [e for e in k.stored(sid) if e["method"] == "_tulm/history/compacted"]
    assert event["params"]["data"] == dict(compacted, sessionId=sid)
    assert event["params"]["_meta"] == {"agent": "tulm"}

    known = kill_kernel(k)
    k.input(sid, "u3")
    pid = next_kernel(k, known)
    assert loaded_history(k, pid) == [
        {"role": "user", "text": "old question"},
        {"role": "assistant", "id": "r1", "text": "old answer"},
        {"role": "user", "text": "u2"},
    ]
    k.wait_idle(sid, count=3)

    # Without a replacement history the summary leads the seed, live and
    # rebuilt from the log after a restart.
    known = kill_kernel(k)
    k.input(sid, "u4")
    pid = next_kernel(k, known)
    assert loaded_history(k, pid)[:2] == [{"role": "user", "text": "summary text", "summary": True},
                                          {"role": "user", "text": "u3"}]
    k.wait_idle(sid, count=4)
    known = restart_serve(k)
    k.input(sid, "u5")
    pid = next_kernel(k, known)
    assert loaded_history(k, pid)[0] == {"role": "user", "text": "summary text", "summary": True,
                                         "summaryKind": "llm"}
    k.wait_idle(sid)


@pytest.mark.parametrize("size, kept", [(HISTORY_EVENT_LIMIT, True), (HISTORY_EVENT_LIMIT + 1, False)])
def test_compaction_notices_over_six_mib_are_dropped(kernel_serve, size, kept):
    k = kernel_serve(script={"prompts": {"big": [{"compaction": {"paramsBytes": size}}]}})
    sid = k.create("big")["id"]
    k.wait_idle(sid, timeout=30)
    stored = [e for e in k.stored(sid) if e["method"] == "_tulm/history/compacted"]
    dropped = [r for r in log_records(k.serve.stderr()) if "history event exceeds 6MB, dropping" in r]
    if kept:
        assert len(stored) == 1 and not dropped
    else:
        assert not stored
        assert len(dropped) == 1 and "method=_tulm/history/compacted" in dropped[0]


MIB = 1024 * 1024


@pytest.mark.parametrize("size", [6 * MIB, 7 * MIB, int(7.9 * MIB)])
def test_a_large_message_ends_its_turn_and_is_stored_whole(kernel_serve, size):
    body = "abcdefghij" * (size // 10)
    k = kernel_serve(script={"default": [message("huge", body)]})
    session = k.create("huge")
    sid = session["id"]
    assert k.wait_idle(sid, timeout=60) == ("idle", "end_turn")
    event = by_id(k.stored(sid))["huge"]
    assert event["method"] == "session/update"
    assert update_of(event)["content"] == [text(body)]
