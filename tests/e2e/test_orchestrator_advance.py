"""Orchestrations that run by themselves: a scripted kernel
(fakes/fake_actor_kernel.py) plays the parent, the planner and the workers
through real tool calls to /mcp, and the host's loop starts their turns,
times them out, nudges the planner, resumes after a crash and stops when
told. Every test waits on conditions with deadlines."""

import json
import signal
import sys
import time
from pathlib import Path

import httpx

from conftest import wait_until
from sessionfix import read_meta
from test_deletion import delete, index_ids
from test_kernel_session import create_session, kernel_env, put_provider, upstream  # noqa: F401 (a fixture)
from test_sessions_crash import age_leases

FAKES = Path(__file__).parent / "fakes"
sys.path.insert(0, str(FAKES))
import fake_kernel  # noqa: E402

PROVIDERS = {"providers": [{"name": "p1", "baseUrl": "http://127.0.0.1:9/v1", "models": [{"id": "m1"}]}]}
HANDOFF = {"complexity": "simple", "objective": "Build X", "planner_agent": "tulm", "preferred_worker": "tulm"}
DISPATCH = {"type": "dispatch", "payload": {"agentId": "tulm", "objective": "Build X", "acceptanceCriteria": ["works"]}}
FINISH = {"type": "finish", "payload": {"status": "completed", "summary": "All done"}}
GIVE_UP = [{"type": "cancel", "payload": {"runId": "$run0", "reason": "stop"}},
           {"type": "finish", "payload": {"status": "failed", "summary": "Gave up"}}]
WORKER_PROMPT = ("Objective: Build X\nAcceptance criteria: works\nWhen finished, call orchestrator_submit_result with "
                 "outcome succeeded, blocked, or failed (include a fresh operation_id — see your tool contract). If you "
                 "need to hand control back without a result, call orchestrator_yield instead (also requires "
                 "operation_id).")


def accept(run="$run0"):
    return {"type": "accept", "payload": {"runId": run, "summary": "ok"}}


def submit(op, summary="built"):
    return {"submit": {"operation_id": op, "outcome": "succeeded", "summary": summary}}


SIMPLE = {
    "parent": [[{"handoff": HANDOFF}]],
    "planner": [[{"commit": [DISPATCH]}], [{"commit": [accept(), FINISH]}]],
    "worker": [[submit("op-1")]],
}


class Stage:
    """serve with the scripted kernel as its "tulm" executor."""

    def __init__(self, start_serve, tmp_path, scenario, env=None):
        self.start_serve = start_serve
        self.log_path = tmp_path / "actors.jsonl"
        self.scenario_path = tmp_path / "scenario.json"
        self.scenario_path.write_text(json.dumps(scenario))
        self.env = {"TULM_KERNEL_COMMAND": str(FAKES / "fake_actor_kernel.py"),
                    "FAKE_ACTOR_LOG": str(self.log_path), "FAKE_ACTOR_SCENARIO": str(self.scenario_path)}
        self.env.update(env or {})
        self.start()

    def start(self):
        self.serve = self.start_serve(env=self.env)
        r = self.serve.request("PUT", "/providers", json=PROVIDERS)
        assert r.status_code == 200, r.text

    def create(self):
        r = self.serve.request("POST", "/sessions", json={"agent": "tulm", "instruction": "delegate"})
        assert r.status_code == 201, r.text
        session = r.json()["session"]
        self.id = session["id"]
        self.workdir = Path(session["workdir"])
        return session

    def record(self):
        return read_meta(self.workdir).get("orchestration") or {}

    def log(self, kind=None, role=None):
        return [r for r in fake_kernel.read_log(self.log_path)
                if (kind is None or r["kind"] == kind) and (role is None or r.get("role") == role)]

    def prompts(self, role):
        return [r["text"] for r in self.log("prompt", role)]

    def tools(self, name):
        return [r["result"] for r in self.log("tool") if r["tool"] == name]

    def events(self):
        r = self.serve.request("GET", f"/sessions/{self.id}/events")
        assert r.status_code == 200, r.text
        body = r.json()
        return body["events"] if isinstance(body, dict) else body

    def system_texts(self):
        return [e["params"].get("data") or e["params"].get("text") or json.dumps(e["params"])
                for e in self.events() if e["method"] == "_tulm/system/text"]

    def wait_status(self, *statuses, timeout=20):
        return wait_until(lambda: self.record().get("status") in statuses, timeout=timeout,
                          message=lambda: json.dumps(self.record(), indent=1)[-3000:])

    def wait_prompts(self, role, count, timeout=20):
        return wait_until(lambda: len(self.prompts(role)) >= count, timeout=timeout,
                          message=lambda: self.log()[-8:])

    def input(self, text):
        return self.serve.request("POST", f"/sessions/{self.id}/input", json={"input": text})


def signals(record, kind):
    return [s for s in record.get("signals", []) if s["type"] == kind]


def test_a_simple_orchestration_runs_from_handoff_to_completed(start_serve, tmp_path):
    scenario = dict(SIMPLE, worker=[[submit("op-1"), submit("op-1"), submit("op-1", "other")]])
    st = Stage(start_serve, tmp_path, scenario)
    st.create()
    st.wait_status("completed")
    wait_until(lambda: len(st.tools("orchestrator_submit_result")) == 3, message=lambda: st.log()[-5:])

    record = st.record()
    run = record["runs"][0]
    assert (run["status"], run["attempt"], len(run["submissions"])) == ("accepted", 1, 1)
    assert [(e["type"], e["status"]) for e in record["effects"]] == [("dispatch_worker", "completed")]
    assert len(record["decisions"]) == 2
    assert st.prompts("worker") == [WORKER_PROMPT]
    assert st.prompts("planner")[0].startswith("Orchestration goal: Build X\nYou have 1 unhandled signal(s).")

    # The same submission twice is accepted once; the same id for another
    # request is refused.
    first, again, other = st.tools("orchestrator_submit_result")
    assert first["structuredContent"] == again["structuredContent"] == {"accepted": True, "run_id": run["id"]}
    assert other["isError"] is True
    assert other["content"][0]["text"] == 'operation_id "op-1" was already used for a different request'

    # The last commit is announced right after it is stored.
    wait_until(lambda: any("All done" in t for t in st.system_texts()), message=st.system_texts)
    methods = [e["method"] for e in st.events()]
    orchestrator = [m.rsplit("/", 1)[1] for m in methods if m.startswith("_tulm/orchestrator/")]
    assert orchestrator == ["started", "decision_committed", "result_submitted", "decision_committed"]
    listed = [s["id"] for s in st.serve.request("GET", "/sessions").json()["sessions"]]
    assert listed == [st.id]


def test_resume_delivers_the_planners_feedback(start_serve, tmp_path):
    resume = {"type": "resume", "payload": {"runId": "$run0", "feedback": "Retry"}}
    scenario = dict(SIMPLE, planner=[[{"commit": [DISPATCH]}], [{"commit": [resume]}],
                                     [{"commit": [accept(), FINISH]}]],
                    worker=[[submit("op-1")], [submit("op-2")]])
    st = Stage(start_serve, tmp_path, scenario)
    st.create()
    st.wait_status("completed")
    assert st.prompts("worker")[1] == ("Planner feedback: Retry\nWhen finished, call orchestrator_submit_result "
                                       "again with a fresh operation_id.")
    run = st.record()["runs"][0]
    assert run["attempt"] == 2
    assert [(f["message"], f["status"]) for f in run["feedback"]] == [("Retry", "delivered")]


def test_a_worker_without_result_times_out_for_the_planner(start_serve, tmp_path):
    scenario = dict(SIMPLE, planner=[[{"commit": [DISPATCH]}], [{"commit": GIVE_UP}]], worker=[[]])
    st = Stage(start_serve, tmp_path, scenario)
    st.create()
    st.wait_status("failed")
    timeouts = signals(st.record(), "run_timeout")
    assert [s["data"] for s in timeouts] == [
        {"reason": "worker ended its turn without calling orchestrator_submit_result or orchestrator_yield"}]
    assert "You have 1 unhandled signal(s)." in st.prompts("planner")[1]


def test_a_planner_that_never_commits_is_nudged_then_fails(start_serve, tmp_path):
    st = Stage(start_serve, tmp_path, dict(SIMPLE, planner=[[]]))
    st.create()
    st.wait_status("failed")
    prompts = st.prompts("planner")
    assert len(prompts) == 2
    assert prompts[1].startswith("Reminder: your previous turn ended without calling orchestrator_commit.")
    wait_until(lambda: any("planner protocol error" in t for t in st.system_texts()),
               message=lambda: st.system_texts())


def test_the_active_run_budget_holds_back_the_second_worker(start_serve, tmp_path):
    two = [dict(DISPATCH, payload={"agentId": "tulm", "objective": "A"}),
           dict(DISPATCH, payload={"agentId": "tulm", "objective": "B"})]
    scenario = dict(SIMPLE, planner=[[{"commit": two}], [{"commit": [{"type": "wait"}]}]],
                    worker=[[{"sleep": 1}, submit("op-a")], [submit("op-b")]])
    st = Stage(start_serve, tmp_path, scenario, env={"TULM_ORCHESTRATOR_MAX_ACTIVE_RUNS": "1"})
    st.create()
    st.wait_prompts("worker", 2)
    wait_until(lambda: len(st.tools("orchestrator_submit_result")) == 2, message=lambda: st.log()[-5:])
    log = st.log()
    first_submit = next(r for r in log if r["kind"] == "call" and r["tool"] == "orchestrator_submit_result")
    second_prompt = [r for r in log if r["kind"] == "prompt" and r["role"] == "worker"][1]
    assert second_prompt["t"] >= first_submit["t"]
    assert second_prompt["text"].startswith("Objective: B\n")


def test_a_turn_past_the_time_out_is_cancelled_and_reported(start_serve, tmp_path):
    scenario = dict(SIMPLE, planner=[[{"commit": [DISPATCH]}], [{"commit": GIVE_UP}]], worker=[[{"sleep": 30}]])
    st = Stage(start_serve, tmp_path, scenario, env={"TULM_ORCHESTRATOR_TURN_TIMEOUT": "2s"})
    st.create()
    st.wait_prompts("worker", 1)
    began = time.monotonic()
    wait_until(lambda: st.log("cancel"), timeout=15, message=lambda: st.log()[-5:])
    assert time.monotonic() - began < 10
    st.wait_status("failed")
    record = st.record()
    assert record["effects"][0]["status"] == "failed"
    failed = signals(record, "effect_failed")
    assert len(failed) == 1 and failed[0]["data"]["effectType"] == "dispatch_worker"
    assert "deadline exceeded" in failed[0]["data"]["error"]


def test_a_crash_during_a_worker_turn_leaves_its_outcome_uncertain(start_serve, tmp_path):
    scenario = dict(SIMPLE, planner=[[{"commit": [DISPATCH]}], [{"commit": GIVE_UP}]], worker=[[{"sleep": 30}]])
    st = Stage(start_serve, tmp_path, scenario)
    st.create()
    st.wait_prompts("worker", 1)
    st.serve.stop(sig=signal.SIGKILL)
    age_leases(st.serve.work_root, st.serve.tulm_home)
    st.start()
    # Nothing asks for it: the start-up resumption gives the planner a turn.
    st.wait_status("failed", timeout=30)
    record = st.record()
    assert record["effects"][0]["status"] == "outcome_uncertain"
    failed = signals(record, "effect_failed")
    assert [s["data"]["reason"] for s in failed] == [
        "effect was still running when the process restarted; its real outcome is unknown and it will not be "
        "retried automatically"]
    assert len(st.prompts("planner")) == 2
    assert len(st.prompts("worker")) == 1


def test_user_input_and_cancel(start_serve, tmp_path):
    ask = {"type": "ask_user", "payload": {"question": "Which?"}}
    scenario = dict(SIMPLE, planner=[[{"commit": [ask]}], [{"commit": [DISPATCH]}]], worker=[[{"sleep": 30}]])
    st = Stage(start_serve, tmp_path, scenario)
    st.create()
    st.wait_status("waiting_user")
    r = st.input("the blue one")
    assert r.status_code == 202, r.text
    st.wait_prompts("worker", 1)
    assert [s["data"] for s in signals(st.record(), "user_message")] == ["the blue one"]
    assert "You have 1 unhandled signal(s)." in st.prompts("planner")[1]
    assert st.record()["status"] == "running"
    assert st.input("more").status_code == 409

    r = st.serve.request("POST", f"/sessions/{st.id}/cancel")
    assert r.status_code < 300, r.text
    worker_session = st.record()["runs"][0]["actor"]["runtimeSessionId"]
    wait_until(lambda: any(c["session"] == worker_session for c in st.log("cancel")), message=lambda: st.log()[-5:])
    st.wait_status("cancelled")
    wait_until(lambda: st.log("end", "worker"), message=lambda: st.log()[-5:])
    prompts = len(st.log("prompt"))
    time.sleep(1)
    assert len(st.log("prompt")) == prompts, "no further prompt"


def test_a_failed_parent_turn_still_advances(start_serve, tmp_path):
    scenario = dict(SIMPLE, parent=[[{"handoff": HANDOFF}, {"error": "boom"}]])
    st = Stage(start_serve, tmp_path, scenario)
    st.create()
    st.wait_status("completed")
    assert any("boom" in t for t in st.system_texts())


def test_deleting_the_parent_during_a_worker_turn_removes_every_actor(start_serve, tmp_path):
    scenario = dict(SIMPLE, worker=[[{"sleep": 30}]])
    st = Stage(start_serve, tmp_path, scenario)
    st.create()
    st.wait_prompts("worker", 1)
    record = st.record()
    actors = [record["planner"]["runtimeSessionId"], record["runs"][0]["actor"]["runtimeSessionId"]]
    assert set(actors) <= set(index_ids(st.serve))
    began = time.monotonic()
    r = delete(st.serve, st.id)
    assert r.status_code == 200, r.text
    assert time.monotonic() - began < 15
    assert not set(actors + [st.id]) & set(index_ids(st.serve))
    assert any(c["session"] == actors[1] for c in st.log("cancel"))


def test_shutdown_during_a_worker_turn_ends_within_its_limit(start_serve, tmp_path):
    st = Stage(start_serve, tmp_path, dict(SIMPLE, worker=[[{"sleep": 30}]]))
    st.create()
    st.wait_prompts("worker", 1)
    began = time.monotonic()
    assert st.serve.stop(timeout=20) == 0
    assert time.monotonic() - began < 15


def tool_call(call_id, name, arguments):
    return {"tool_calls": [{"id": call_id, "name": name, "arguments": json.dumps(arguments)}]}


def group_call(call_id, tool, params):
    return tool_call(call_id, "mcp__tulm__call_group_tool",
                     {"groupName": "orchestrator", "toolName": tool, "params": params})


def test_the_real_kernel_plays_every_part_through_tool_calls(start_serve, upstream, tmp_path):
    up = upstream([])
    serve = start_serve(env=kernel_env())
    put_provider(serve, up)

    def queue(match, replies):
        r = httpx.post(f"http://127.0.0.1:{up.port}/_script", json={"replies": replies, "match": match}, timeout=10)
        assert r.status_code == 200, r.text

    # Each part's model answers are queued once the record shows what they
    # must name; until then its requests wait at the upstream.
    queue("general session agent", [tool_call("call_h", "mcp__tulm__handoff", HANDOFF), "Delegated."])
    # The planner's and the worker's requests wait from the start, however
    # soon they come: a part without a queue would get the default reply.
    queue("You are the Planner", [])
    queue("You are a Worker", [])
    session = create_session(serve, "delegate")
    workdir = Path(session["workdir"])

    def record():
        return read_meta(workdir).get("orchestration") or {}

    def unhandled():
        return [s["id"] for s in record()["signals"] if not s["handled"]]

    wait_until(lambda: record().get("signals"), timeout=60, message=lambda: up.chat_requests()[-1:])
    queue("You are the Planner", [
        group_call("call_d", "orchestrator_commit",
                   {"expected_revision": 1, "handled_signal_ids": unhandled(), "actions": [DISPATCH]}),
        "Dispatched."])
    wait_until(lambda: record().get("runs"), timeout=60, message=record)
    queue("You are a Worker", [
        group_call("call_s", "orchestrator_submit_result",
                   {"operation_id": "op-real", "outcome": "succeeded", "summary": "built it"}),
        "Submitted."])
    wait_until(lambda: record()["runs"][0]["status"] == "submitted" and unhandled(), timeout=60, message=record)
    run_id = record()["runs"][0]["id"]
    queue("You are the Planner", [
        group_call("call_f", "orchestrator_commit",
                   {"expected_revision": record()["revision"], "handled_signal_ids": unhandled(),
                    "actions": [accept(run_id), FINISH]}),
        "Finished."])
    wait_until(lambda: record()["status"] == "completed", timeout=60, message=record)
    final = record()
    assert final["runs"][0]["status"] == "accepted"
    assert len(final["decisions"]) == 2
    # The worker's model saw the turn prompt as its user text.
    texts = [part.get("text") for r in up.chat_requests() for m in r["messages"] if m.get("role") == "user"
             for part in (m["content"] if isinstance(m["content"], list) else [{"text": m["content"]}])]
    assert WORKER_PROMPT in texts
