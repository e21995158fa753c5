"""Orchestrations through /mcp: the "handoff" tool starts one on the calling
session, the test plays the planner by naming its hidden actor session in
X-Tulm-Session-ID (or the scripted kernel plays it in the host's planner
turns), and the record in meta.json is checked after every step. No upstream
is called: the provider set only routes the agents' models."""

import json
import random
import signal
import threading
import time
from pathlib import Path

import pytest

from conftest import wait_until
from sessionfix import read_meta, write_session
from test_events import Reader
from test_mcp import Mcp, text_of

HANDOFF = "Start a prompt-defined orchestration for the current conversation."
GROUP_TOOLS = {
    "orchestrator_commit": "Atomically commit one planner turn's decisions (dispatch, resume, accept, cancel, "
                           "update_plan, ask_user, wait, finish). Planner only; requires expected_revision for "
                           "optimistic concurrency.",
    "orchestrator_get_state": "Get the current orchestration state: goal, policy, runs, signals, effects, and "
                              "decision history. Planner only.",
    "orchestrator_list_agents": "List registered agent profiles available for dispatch. Planner only.",
    "orchestrator_submit_result": "Submit the authoritative result of the calling worker's current run. This is a "
                                  "proposal, not automatic acceptance — the planner must accept it. Worker only.",
    "orchestrator_yield": "Return control to the planner without submitting a result, e.g. blocked or needs planner "
                          "input. Worker only.",
}
REQUEST = {"complexity": " Complex ", "objective": "Build X", "planner_agent": "tulm",
           "completion_criteria": ["a", "b"]}
ENDED = "This orchestration has already ended; start a new session to continue."


class Orchestration:
    """One parent session with a provider set, and an MCP client."""

    def __init__(self, serve):
        self.serve = serve
        r = serve.request("PUT", "/providers", json={"providers": [
            {"name": "p1", "baseUrl": "http://127.0.0.1:9/v1", "models": [{"id": "m1"}]}]})
        assert r.status_code == 200, r.text
        session = serve.request("POST", "/sessions", json={}).json()["session"]
        self.id = session["id"]
        self.workdir = Path(session["workdir"])
        self.m = Mcp(serve)

    def handoff(self, args=None, caller=None):
        return self.m.call("handoff", args or REQUEST, headers={"X-Tulm-Session-ID": caller or self.id})

    def start(self):
        result = self.handoff()
        assert not result.get("isError"), result
        return result["structuredContent"]

    def record(self):
        return read_meta(self.workdir)["orchestration"]

    def meta_text(self):
        return (self.workdir / ".tulm" / "meta.json").read_text()

    def planner(self):
        return self.record()["planner"]["runtimeSessionId"]

    def tool(self, name, params=None, caller=None, meta=None):
        headers = {"X-Tulm-Session-ID": caller} if caller else None
        args = {"groupName": "orchestrator", "toolName": name, "params": params or {}}
        return self.m.call("call_group_tool", args, headers=headers, meta=meta)

    def commit(self, revision, actions, handled=None):
        params = {"expected_revision": revision, "actions": actions}
        if handled:
            params["handled_signal_ids"] = handled
        return self.tool("orchestrator_commit", params, caller=self.planner())

    def events(self, session_id=None):
        r = self.serve.request("GET", f"/sessions/{session_id or self.id}/events")
        assert r.status_code == 200, r.text
        body = r.json()
        return body["events"] if isinstance(body, dict) else body


def error_of(result):
    assert result.get("isError") is True, result
    return text_of(result)


def test_tool_list_descriptions_follow_the_agents(serve):
    m = Mcp(serve)
    tools = {t["name"]: t for t in m.request("tools/list")["result"]["tools"]}
    assert tools["handoff"]["description"] == HANDOFF + " Available agent ids: codex, tulm."
    schema = tools["handoff"]["inputSchema"]
    assert schema["required"] == ["complexity", "objective"]
    assert schema["properties"]["complexity"]["description"] == "simple or complex"
    listed = m.call("list_group_tools", {"groupName": "orchestrator"})["structuredContent"]
    assert listed["group"] == {"name": "orchestrator", "description": "Orchestrator v1 planner/worker coordination tools"}
    assert {t["name"]: t["description"] for t in listed["tools"]} == GROUP_TOOLS
    assert [t["name"] for t in listed["tools"]] == sorted(GROUP_TOOLS)

    r = serve.request("PUT", "/agents/helper", json={"name": "Helper", "executor": "tulm", "enabled": True})
    assert r.status_code == 200, r.text
    tools = {t["name"]: t for t in m.request("tools/list")["result"]["tools"]}
    assert tools["handoff"]["description"] == HANDOFF + " Available agent ids: codex, helper, tulm."
    m.close()


def test_handoff_starts_one_orchestration(held_serve):
    serve = held_serve
    reader = Reader(serve)
    o = Orchestration(serve)
    started = o.start()
    assert started == {"accepted": True, "session_id": o.id, "mode": "orchestration",
                       "orchestration_id": started["orchestration_id"],
                       "instruction": "Finish the current response without doing the delegated work. "
                                      "The orchestrator will continue the task."}
    record = o.record()
    assert record["id"] == started["orchestration_id"]
    assert record["status"] == "planning" and record["revision"] == 1 and record["goal"] == "Build X"
    assert [(s["type"], s["handled"]) for s in record["signals"]] == [("orchestration_started", False)]
    assert record["policy"] == {"ref": {"id": ""},
                                "prompt": "This is a complex orchestration. Dynamically plan and coordinate the "
                                          "work using the persisted orchestration state.\n"
                                          "Overall completion criteria: a; b",
                                "maxActorTurns": 20, "maxActiveRuns": 4, "timeout": 1800000000000}
    assert list(record) == ["schemaVersion", "id", "status", "revision", "goal", "startOperationId", "policy",
                            "planner", "signals", "createdAt", "updatedAt"]
    planner = record["planner"]
    assert planner["role"] == "planner" and planner["agentId"] == "tulm" and planner["status"] == "idle"

    # The planner's shadow session is hidden and bound to the parent.
    listed = [s["id"] for s in serve.request("GET", "/sessions").json()["sessions"]]
    assert o.id in listed and planner["runtimeSessionId"] not in listed
    assert serve.request("GET", f"/sessions/{planner['runtimeSessionId']}").status_code == 404

    methods = [e["method"] for e in o.events()]
    assert "_tulm/orchestrator/started" in methods

    def streamed():
        return [e for e in reader.events("session:event")
                if e["data"].get("method") == "_tulm/orchestrator/started"]
    wait_until(lambda: streamed(), timeout=30, message=lambda: reader.frames)
    params = streamed()[0]["data"]["params"]
    assert params["data"] == {"goal": "Build X", "orchestrationId": record["id"]}
    assert params["_meta"] == {"agent": "tulm"}

    again = o.start()
    assert again["orchestration_id"] == started["orchestration_id"]
    assert o.record()["revision"] == 1
    other = dict(REQUEST, objective="Build Y")
    assert error_of(o.handoff(other)) == "session already has an active orchestration"
    o.m.close()


def test_handoff_refusals(held_serve):
    serve = held_serve
    o = Orchestration(serve)
    cases = [
        ({"complexity": "medium", "objective": "x"}, "objective and complexity simple or complex are required"),
        ({"complexity": "simple", "objective": "  "}, "objective and complexity simple or complex are required"),
        ({"complexity": "simple", "objective": "x", "preferred_worker": "nosuch"},
         'preferred worker agent "nosuch" is unavailable'),
        ({"complexity": "complex", "objective": "x", "planner_agent": "nosuch"},
         'planner agent "nosuch": agent "nosuch" is unavailable'),
    ]
    for args, text in cases:
        assert error_of(o.handoff(args)) == text, args
    assert "orchestration" not in read_meta(o.workdir)
    o.start()
    assert error_of(o.handoff(caller=o.planner())) == "session not found"
    o.m.close()


def actor_env(tmp_path, scenario):
    """The environment of a serve whose "tulm" agent is the scripted kernel:
    the host's own planner turns play `scenario` (see
    fakes/fake_actor_kernel.py)."""
    path = tmp_path / "scenario.json"
    path.write_text(json.dumps(scenario))
    return {"TULM_KERNEL_COMMAND": str(Path(__file__).parent / "fakes" / "fake_actor_kernel.py"),
            "FAKE_ACTOR_SCENARIO": str(path), "FAKE_ACTOR_LOG": str(tmp_path / "actors.jsonl")}


def actor_serve(start_serve, tmp_path, scenario):
    return start_serve(env=actor_env(tmp_path, scenario))


# The host gives the planner its turns by itself; where the test plays the
# planner through /mcp, the host's planner turn just waits until it is
# cancelled (by the shutdown, a cancel or a deletion).
HOLD = {"planner": [[{"sleep": 120}]]}


@pytest.fixture
def held_serve(start_serve, tmp_path):
    return actor_serve(start_serve, tmp_path, HOLD)


PLAN_AND_ASK = [{"type": "update_plan", "payload": {"plan": {"id": "p", "items": [{"id": "i", "title": "T"}]}}},
                {"type": "ask_user", "payload": {"question": "Which?"}}]


def test_planner_commits_and_callers_are_checked(start_serve, tmp_path):
    # The handoff wakes the orchestration: the host gives the planner its
    # turns, in which the scripted planner plans and asks, then waits.
    serve = actor_serve(start_serve, tmp_path, {"planner": [[{"commit": PLAN_AND_ASK}], [{"commit": [{"type": "wait"}]}]]})
    o = Orchestration(serve)
    o.start()
    wait_until(lambda: o.record()["status"] == "waiting_user", timeout=30, message=lambda: o.record())
    # The commit is announced (event, then question) right after it is stored.
    wait_until(lambda: "Which?" in json.dumps(o.events()), timeout=30, message=lambda: o.events())
    planner = o.planner()
    state = o.tool("orchestrator_get_state", caller=planner)
    assert not state.get("isError"), state
    assert state["structuredContent"]["orchestration"] == o.record()
    record = o.record()
    assert record["revision"] == 2
    assert record["signals"][0]["handled"] is True
    assert record["decisions"][0]["revision"] == 2
    events = o.events()
    assert "_tulm/orchestrator/decision_committed" in [e["method"] for e in events]
    texts = [e["params"].get("text") or json.dumps(e["params"]) for e in events if e["method"] == "_tulm/system/text"]
    assert any("Which?" in t for t in texts), texts

    before = o.meta_text()
    for actions, text in [
        ([], "orchestrator commit requires at least one action; use wait when no other decision is needed"),
        ([{"type": "dispatch"}], 'action "dispatch" requires a payload'),
        ([{"type": "finish", "payload": {"status": "Completed", "summary": "s"}}],
         'unsupported finish status "Completed"'),
        ([{"type": "dispatch", "payload": {"agentId": "nope", "objective": "x"}}],
         'dispatch agent "nope": agent "nope" is unavailable'),
    ]:
        assert error_of(o.commit(2, actions)) == text, actions
    assert o.meta_text() == before, "refused commits store nothing"

    stale = error_of(o.commit(1, PLAN_AND_ASK, handled=[record["signals"][0]["id"]]))
    assert stale == ("orchestration revision conflict: expected 1, have 2: current revision is 2, "
                     "call orchestrator_get_state and retry")
    assert o.meta_text() == before

    # Waiting for the user: input becomes a signal for the planner, whose
    # next turn handles it.
    r = serve.request("POST", f"/sessions/{o.id}/input", json={"input": "the blue one"})
    assert r.status_code == 202, r.text
    wait_until(lambda: [(s["data"], s["handled"]) for s in o.record()["signals"] if s["type"] == "user_message"] ==
               [("the blue one", True)], timeout=30, message=lambda: o.record()["signals"])
    assert o.record()["revision"] == 4

    # Who may call.
    assert error_of(o.tool("orchestrator_get_state")) == "session tools require _meta.tulm.sessionId"
    assert error_of(o.tool("orchestrator_get_state", meta={"tulm": {"sessionId": 7}})) == \
        "session tools require _meta.tulm.sessionId"
    assert error_of(o.tool("orchestrator_get_state", caller=o.id)) == \
        "orchestrator tools can only be called by an orchestrator actor session"
    assert error_of(o.tool("orchestrator_yield", {"operation_id": "x", "reason": "r"}, caller=planner)) == \
        'this tool requires a worker actor; caller role is "planner"'
    # The header wins over _meta: an agent cannot name another actor.
    by_meta = o.tool("orchestrator_get_state", caller=o.id, meta={"tulm": {"sessionId": planner}})
    assert error_of(by_meta) == "orchestrator tools can only be called by an orchestrator actor session"
    by_meta = o.tool("orchestrator_get_state", meta={"tulm": {"sessionId": planner}})
    assert not by_meta.get("isError"), by_meta
    agents = o.tool("orchestrator_list_agents", caller=planner)["structuredContent"]["agents"]
    assert [a["id"] for a in agents] == ["codex", "tulm"]
    o.m.close()


def test_policy_variables(start_serve, tmp_path):
    serve = start_serve(env=dict(actor_env(tmp_path, HOLD), TULM_ORCHESTRATOR_MAX_ACTIVE_RUNS=" 8 ",
                                 TULM_ORCHESTRATOR_TURN_TIMEOUT="90"))
    o = Orchestration(serve)
    o.start()
    policy = o.record()["policy"]
    assert policy["maxActiveRuns"] == 8 and policy["maxActorTurns"] == 20 and policy["timeout"] == 1800000000000
    warnings = [r for r in serve.records() if "invalid orchestrator policy env value" in r]
    assert len(warnings) == 1, warnings
    assert "TULM_ORCHESTRATOR_TURN_TIMEOUT" in warnings[0]
    o.m.close()


def test_cancel_stores_once(start_serve, tmp_path):
    # The host's planner turn is still running (and holds the loop back)
    # while the test commits; the cancel ends it.
    serve = actor_serve(start_serve, tmp_path, {"planner": [[{"sleep": 30}]]})
    o = Orchestration(serve)
    o.start()
    log = tmp_path / "actors.jsonl"
    wait_until(lambda: log.exists() and '"kind": "prompt"' in log.read_text(), timeout=30)
    committed = o.commit(1, [{"type": "dispatch", "payload": {"agentId": "codex", "objective": "do it"}}])
    assert committed["structuredContent"]["status"] == "running", committed
    record = o.record()
    assert record["runs"][0]["status"] == "queued" and record["effects"][0]["status"] == "pending"
    assert record["runs"][0]["actor"]["agentId"] == "codex"

    r = serve.request("POST", f"/sessions/{o.id}/cancel")
    assert r.status_code == 200, r.text
    assert '"kind": "cancel"' in log.read_text(), "the running planner turn was cancelled"
    record = o.record()
    assert (record["status"], record["runs"][0]["status"], record["effects"][0]["status"]) == \
        ("cancelled", "cancelled", "cancelled")
    before = o.meta_text()
    r = serve.request("POST", f"/sessions/{o.id}/cancel")
    assert r.status_code == 200, r.text
    assert o.meta_text() == before
    o.m.close()


def test_input_to_an_ended_orchestration_is_recorded_and_answered(start_serve, tmp_path):
    finish = {"type": "finish", "payload": {"status": "completed", "summary": "all done"}}
    serve = actor_serve(start_serve, tmp_path, {"planner": [[{"sleep": 2}, {"commit": [finish]}]]})
    o = Orchestration(serve)
    o.start()
    r = serve.request("POST", f"/sessions/{o.id}/input", json={"input": "more please"})
    assert r.status_code == 409, "a planning orchestration takes no input"
    wait_until(lambda: o.record()["status"] == "completed", timeout=30, message=lambda: o.record())
    signals = o.record()["signals"]

    r = serve.request("POST", f"/sessions/{o.id}/input", json={"input": "more please"})
    assert r.status_code == 202, r.text

    def answered():
        events = o.events()
        prompts = [e for e in events if e["method"] == "session/prompt"]
        texts = [json.dumps(e["params"]) for e in events if e["method"] == "_tulm/system/text"]
        return prompts and any(ENDED in t for t in texts)
    wait_until(answered, timeout=30, message=lambda: o.events())
    assert o.record()["signals"] == signals, "no signal added"
    o.m.close()


def test_restart_keeps_the_record_byte_for_byte(start_serve, tulm_env, tmp_path):
    serve = actor_serve(start_serve, tmp_path, HOLD)
    o = Orchestration(serve)
    o.start()
    assert not o.commit(1, [{"type": "wait"}]).get("isError")
    planner = o.planner()
    before_text = json.dumps(o.record())
    before_state = text_of(o.tool("orchestrator_get_state", caller=planner))
    o.m.close()
    assert serve.stop() == 0

    # A record of the pass-through era: members in another order and one
    # this build does not know.
    old = {"status": "waiting_user", "id": "old-orch", "revision": 3, "schemaVersion": 1, "legacyNote": {"x": [1]},
           "planner": {"runtimeSessionId": "old-planner", "id": "a"}, "createdAt": 5, "updatedAt": 6}
    workdir = write_session(serve.work_root, "old", "old-session", orchestration=old)
    old_text = (workdir / ".tulm" / "meta.json").read_text()
    # One this build cannot read at all keeps its session too.
    odd = {"status": 5, "runs": "x"}
    odd_dir = write_session(serve.work_root, "odd", "odd-session", orchestration=odd)

    serve = actor_serve(start_serve, tmp_path, HOLD)
    o.serve, o.m = serve, Mcp(serve)
    assert json.dumps(o.record()) == before_text
    assert text_of(o.tool("orchestrator_get_state", caller=planner)) == before_state
    r = serve.request("GET", "/sessions/old-session")
    assert r.status_code == 200, r.text
    # A change of another member writes the record back as it was read.
    r = serve.request("PATCH", "/sessions/old-session", json={"title": "renamed"})
    assert r.status_code == 200, r.text
    wait_until(lambda: read_meta(workdir)["title"] == "renamed", timeout=30)
    assert json.dumps(read_meta(workdir)["orchestration"]) == json.dumps(json.loads(old_text)["orchestration"])
    assert serve.request("POST", "/sessions/old-session/input", json={"input": "x"}).status_code == 202

    assert serve.request("GET", "/sessions/odd-session").status_code == 200
    r = serve.request("PATCH", "/sessions/odd-session", json={"title": "renamed"})
    assert r.status_code == 200, r.text
    wait_until(lambda: read_meta(odd_dir)["title"] == "renamed", timeout=30)
    assert read_meta(odd_dir)["orchestration"] == odd
    refused = o.m.call("handoff", REQUEST, headers={"X-Tulm-Session-ID": "odd-session"})
    assert error_of(refused) == "session already has an active orchestration"
    o.m.close()


def test_kill_during_commits_loses_at_most_the_unacknowledged_one(start_serve, tmp_path):
    serve = actor_serve(start_serve, tmp_path, HOLD)
    o = Orchestration(serve)
    o.start()
    planner = o.planner()
    acked = 1
    halfway = threading.Event()

    def kill():
        # Lands while a later commit is on its way, at some point inside it.
        if halfway.wait(timeout=60):
            time.sleep(random.uniform(0, 0.005))
        serve.proc.send_signal(signal.SIGKILL)
    killer = threading.Thread(target=kill)
    killer.start()
    try:
        for n in range(50):
            if n == 25:
                halfway.set()
            try:
                result = o.commit(acked, [{"type": "wait"}])
            except Exception:  # noqa: BLE001 (the server died mid-call)
                break
            assert not result.get("isError"), result
            acked = result["structuredContent"]["revision"]
    finally:
        halfway.set()
        killer.join()
        serve.proc.wait()
    assert acked > 1
    revision = read_meta(o.workdir)["orchestration"]["revision"]
    assert revision in (acked, acked + 1), (revision, acked)

    serve = actor_serve(start_serve, tmp_path, HOLD)
    listed = [s["id"] for s in serve.request("GET", "/sessions").json()["sessions"]]
    assert listed == [o.id]
    o.serve, o.m = serve, Mcp(serve)
    state = o.tool("orchestrator_get_state", caller=planner)["structuredContent"]["orchestration"]
    assert state["revision"] == revision
    o.m.close()


def test_deleting_the_parent_deletes_its_actor_sessions(held_serve):
    serve = held_serve
    o = Orchestration(serve)
    o.start()
    assert not o.commit(1, [{"type": "dispatch", "payload": {"agentId": "codex", "objective": "x"}}]).get("isError")
    record = o.record()
    actors = [record["planner"]["runtimeSessionId"], record["runs"][0]["actor"]["runtimeSessionId"]]

    def actor_dirs():
        found = []
        for meta in serve.work_root.glob("*/.tulm/meta.json"):
            data = json.loads(meta.read_text())
            if data.get("source") == "orchestrator-actor":
                found.append(data["id"])
        return sorted(found)
    # The worker's session comes with its first dispatch; the planner's is there.
    assert actors[0] in actor_dirs()

    r = serve.request("DELETE", f"/sessions/{o.id}")
    assert r.status_code in (200, 202), r.text
    wait_until(lambda: not actor_dirs() and not (o.workdir / ".tulm" / "meta.json").exists(), timeout=30,
               message=actor_dirs)
    assert serve.request("GET", f"/sessions/{o.id}").status_code == 404
    o.m.close()
