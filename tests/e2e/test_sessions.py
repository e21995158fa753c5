"""The sessions API over a real `tulmpro serve`: creation with its files,
refusals, listing, changes, restarts, the start-up scan, event logs, the
index lock held by another process, orchestrator actor sessions and the
start-up failures."""

import json
import os
import subprocess
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from conftest import run_tulmpro, wait_until
from sessionfix import META_KEYS, meta, mode, read_meta, tree, write_session
from test_events import Reader


def frames_of(reader, kind):
    return reader.events(kind)


def files_only(*roots):
    return {p: size for p, size in tree(*roots).items() if size is not None}


# --- creation ---------------------------------------------------------------

def test_empty_root_index_and_default_creation(serve):
    assert (serve.work_root / "sessions.json").read_bytes() == b"{\n}\n"
    reader = Reader(serve)
    r = serve.request("POST", "/sessions", json={})
    assert r.status_code == 201, r.text
    view = r.json()["session"]
    assert list(view) == META_KEYS + ["state"]
    workdir = serve.work_root / "1"
    assert view["agent"] == "codex" and view["type"] == "task" and view["source"] == "local"
    assert view["taskKind"] == "manual" and view["permissionMode"] == "full-access"
    assert view["bookmark"] is False and view["state"] == "_exit"
    assert view["workdir"] == str(workdir)
    sid = view["id"]

    data = workdir / ".tulm"
    text = (data / "meta.json").read_text()
    assert text.endswith("}\n") and text.startswith('{\n  "id": ')
    record = json.loads(text)
    assert list(record) == META_KEYS
    assert record == {k: v for k, v in view.items() if k != "state"}
    assert (data / "session.jsonl").read_bytes() == b""
    assert mode(data / "meta.json") == 0o600 and mode(data / "session.jsonl") == 0o600
    assert mode(workdir) == 0o700 and mode(data) == 0o700
    assert (workdir / ".tulm-managed-workdir").read_text() == sid + "\n"
    assert mode(workdir / ".tulm-managed-workdir") == 0o600
    assert (serve.tulm_home / ".locks" / f"{sid}.created").read_text() == str(workdir) + "\n"

    wait_until(lambda: frames_of(reader, "session:update"), message=lambda: reader.frames)
    assert frames_of(reader, "session:update")[0]["data"] == view
    assert serve.request("GET", f"/sessions/{sid}").json() == view


def test_created_values_are_trimmed_and_checked(serve):
    r = serve.request("POST", "/sessions", json={"agent": " CODEX ", "permissionMode": " ask-for-approval ",
                                                 "title": "t", "instruction": "do it"})
    assert r.status_code == 201, r.text
    view = r.json()["session"]
    assert view["agent"] == "codex" and view["permissionMode"] == "ask-for-approval"
    assert view["instruction"] == "do it"
    assert "agent selection completed" in serve.stderr()
    assert "reason=explicit_request" in serve.stderr()


def test_refusals_write_nothing(serve, tmp_path):
    first = serve.request("POST", "/sessions", json={"id": "taken"})
    assert first.status_code == 201
    a_file = tmp_path / "plain-file"
    a_file.write_text("x")
    deleting = "being-deleted"
    deletions = serve.tulm_home / ".deletions"
    deletions.mkdir(exist_ok=True)
    (deletions / f"{deleting}.json").write_text(json.dumps(
        {"sessionId": deleting, "deleteWorkdir": False, "phase": "prepared", "updatedAt": 1}))

    cases = [
        ({"id": "taken"}, 500, "session taken already exists"),
        ({"id": deleting}, 500, f"session deletion is in progress: {deleting}"),
        ({"workdir": str(a_file)}, 400, "workdir must be an existing absolute directory"),
        ({"workdir": str(tmp_path / "missing")}, 400, "workdir must be an existing absolute directory"),
        # serve runs in tmp_path, where "work" exists: relative is refused all the same.
        ({"workdir": "work"}, 400, "workdir must be an existing absolute directory"),
        ({"permissionMode": "Full-Access"}, 500, 'invalid permissionMode "Full-Access"'),
        ({"agent": "nope"}, 400, 'agent "nope" is not enabled'),
        ({"provider": "p"}, 400, 'provider switching is not supported; agent "codex" uses ""'),
        ({"source": " orchestrator-actor "}, 400, 'source "orchestrator-actor" is reserved'),
        ({"id": " .. "}, 400, 'invalid session id ".."'),
        ({"id": "."}, 400, 'invalid session id "."'),
        ({"id": "a/b"}, 400, 'invalid session id "a/b"'),
        ({"id": "a\\b"}, 400, 'invalid session id "a\\\\b"'),
        ({"id": "a\u0000b"}, 400, 'invalid session id "a\\x00b"'),
        (None, 400, "EOF"),
        ([], 400, None),
        ({"title": 5}, 400, None),
    ]
    # The index is written by the store's periodic flush, under a lock file:
    # once that flush is over, nothing but a refused creation could change
    # the files.
    index = serve.work_root / "sessions.json"
    wait_until(lambda: b'"taken"' in index.read_bytes() and not (serve.work_root / "sessions.json.lock").exists(),
               timeout=15)
    before = files_only(serve.work_root, serve.tulm_home)
    dirs_before = sorted(p.name for p in serve.work_root.iterdir())
    for body, status, message in cases:
        r = serve.request("POST", "/sessions", content=b"" if body is None else json.dumps(body).encode())
        assert r.status_code == status, (body, r.text)
        if message is not None:
            assert r.json() == {"message": message}, body
        else:
            assert list(r.json()) == ["message"]
    assert files_only(serve.work_root, serve.tulm_home) == before
    assert sorted(p.name for p in serve.work_root.iterdir()) == dirs_before
    assert serve.request("GET", "/sessions").json()["total"] == 1


def test_concurrent_creations_of_one_id_make_one_session(serve):
    def create(_):
        return serve.request("POST", "/sessions", json={"id": "same"}).status_code

    with ThreadPoolExecutor(4) as pool:
        codes = sorted(pool.map(create, range(4)))
    assert codes == [201, 500, 500, 500]
    assert serve.request("GET", "/sessions").json()["total"] == 1
    assert sorted(p.name for p in serve.work_root.iterdir() if p.is_dir()) == ["1"]


def test_an_id_stays_taken_after_its_files_are_removed(start_serve):
    s = start_serve()
    assert s.request("POST", "/sessions", json={"id": "gone"}).status_code == 201
    assert s.stop() == 0
    subprocess.run(["rm", "-rf", str(s.work_root / "1")], check=True)
    s = start_serve()
    assert s.request("GET", "/sessions/gone").status_code == 404
    r = s.request("POST", "/sessions", json={"id": "gone"})
    assert (r.status_code, r.json()) == (500, {"message": "session gone already exists"})


# --- listing and reading ----------------------------------------------------

def test_listing_order_and_paging(start_serve, tulm_env):
    root = Path(tulm_env["TULM_WORKDIR"])
    # updateTime desc, then createTime desc, then id asc.
    write_session(root, "1", "c", create=100, update=500)
    write_session(root, "2", "b", create=200, update=300)
    write_session(root, "3", "a", create=200, update=300)
    write_session(root, "4", "d", create=300, update=300)
    write_session(root, "5", "e", create=50, update=50)
    order = ["c", "d", "a", "b", "e"]
    s = start_serve()

    def ids(query):
        body = s.request("GET", "/sessions" + query).json()
        return [v["id"] for v in body["sessions"]], body["total"], body["limit"], body["offset"]

    assert ids("") == (order, 5, 0, 0)
    assert ids("?limit=2&offset=1") == (order[1:3], 5, 2, 1)
    assert ids("?offset=4") == (order[4:], 5, 0, 4)
    assert ids("?offset=5") == ([], 5, 0, 5)
    assert ids("?offset=-3") == (order, 5, 0, -3)
    assert ids("?limit=abc") == (order, 5, 0, 0)
    assert ids("?limit=0&offset=2") == (order[2:], 5, 0, 2)

    for method, path in [("GET", "/sessions/nope"), ("PATCH", "/sessions/nope"),
                         ("GET", "/sessions/nope/events"), ("GET", "/sessions/nope/actor-events")]:
        r = s.request(method, path, json={"title": "x"} if method == "PATCH" else None)
        assert (r.status_code, r.json()) == (404, {"message": "not found"}), path


# --- changes ----------------------------------------------------------------

PATCH_CASES = [
    ({"bookmark": " Yes "}, 200, ("bookmark", True)),
    ({"title": 5}, 200, ("title", "5")),
    ({"title": None}, 200, ("title", "")),
    ({"permissionMode": "  "}, 200, ("permissionMode", "full-access")),
    ({"permissionMode": "approve-for-me"}, 200, ("permissionMode", "approve-for-me")),
    ({"agent": "x"}, 400, 'session field "agent" cannot be updated'),
    ({"permissionMode": 5}, 400, "permissionMode must be a string"),
    ({"permissionMode": "bad"}, 400, 'invalid permissionMode "bad"'),
    ({"model": 7}, 400, "model must be a string"),
    ({"source": "orchestrator-actor"}, 400, 'source "orchestrator-actor" is reserved'),
    ([], 400, None),
    (None, 400, "EOF"),
]


@pytest.fixture
def one_session(serve):
    r = serve.request("POST", "/sessions", json={"title": "start"})
    assert r.status_code == 201
    return r.json()["session"]


def test_patch_table(serve, one_session):
    sid = one_session["id"]
    reader = Reader(serve)
    workdir = Path(one_session["workdir"])
    updates = 0
    last_update = one_session["updateTime"]
    for body, status, expect in PATCH_CASES:
        r = serve.request("PATCH", f"/sessions/{sid}", content=b"" if body is None else json.dumps(body).encode())
        assert r.status_code == status, (body, r.text)
        if status == 200:
            updates += 1
            view = r.json()["session"]
            key, value = expect
            assert view[key] == value, body
            assert view["updateTime"] >= last_update
            last_update = view["updateTime"]
            assert read_meta(workdir) == {k: v for k, v in view.items() if k != "state"}, "written before the reply"
            wait_until(lambda: len(frames_of(reader, "session:update")) == updates)
            assert frames_of(reader, "session:update")[-1]["data"] == view
        elif expect is not None:
            assert r.json() == {"message": expect}, body
    r = serve.request("PATCH", f"/sessions/{sid}", json={"model": "m"})
    assert r.status_code == 400 and r.json()["message"], "no provider routes the model"


def test_concurrent_patches_never_show_a_partial_file(serve, one_session):
    sid = one_session["id"]
    path = Path(one_session["workdir"]) / ".tulm" / "meta.json"
    stop = threading.Event()
    bad = []
    reads = [0]

    def poll():
        while not stop.is_set():
            try:
                json.loads(path.read_text())
                reads[0] += 1
            except FileNotFoundError:
                bad.append("missing")
            except json.JSONDecodeError as err:
                bad.append(str(err))

    poller = threading.Thread(target=poll)
    poller.start()

    def patch(i):
        r = serve.request("PATCH", f"/sessions/{sid}", json={"title": f"title {i}", "bookmark": i % 2 == 0})
        return r.status_code

    try:
        with ThreadPoolExecutor(8) as pool:
            codes = list(pool.map(patch, range(40)))
    finally:
        stop.set()
        poller.join()
    assert codes == [200] * 40
    assert bad == [] and reads[0] > 0
    memory = serve.request("GET", f"/sessions/{sid}").json()
    assert json.loads(path.read_text()) == {k: v for k, v in memory.items() if k != "state"}


# --- restarts and the start-up scan -----------------------------------------

def test_restart_keeps_sessions_order_and_index_bytes(start_serve, tulm_env, tmp_path):
    root = Path(tulm_env["TULM_WORKDIR"])
    outside = tmp_path / "outside"
    outside.mkdir()
    s = start_serve()
    ids = []
    for body in ({"title": "one"}, {"title": "two"}, {"workdir": str(outside)}, {"title": "three"}):
        r = s.request("POST", "/sessions", json=body)
        assert r.status_code == 201, r.text
        ids.append(r.json()["session"]["id"])
    assert s.request("PATCH", f"/sessions/{ids[0]}", json={"bookmark": True}).status_code == 200
    listing = s.request("GET", "/sessions").json()
    assert s.stop() == 0
    index = (root / "sessions.json").read_bytes()

    s = start_serve()
    assert s.request("GET", "/sessions").json() == listing, "same sessions, same order, same views"
    assert (root / "sessions.json").read_bytes() == index
    assert s.stop() == 0
    assert (root / "sessions.json").read_bytes() == index

    # What turns of the earlier process left behind.
    for sid, state in ((ids[1], "idle"), (ids[3], "running")):
        workdir = next(v["workdir"] for v in listing["sessions"] if v["id"] == sid)
        record = read_meta(workdir)
        record["addition"] = {"state": state}
        Path(workdir, ".tulm", "meta.json").write_text(json.dumps(record, indent=2) + "\n")
    s = start_serve()
    states = {v["id"]: v["state"] for v in s.request("GET", "/sessions").json()["sessions"]}
    assert states == {ids[0]: "_exit", ids[1]: "idle", ids[2]: "_exit", ids[3]: "_exit"}
    assert s.request("GET", f"/sessions/{ids[2]}").json()["workdir"] == str(outside), \
        "a caller-named workdir is found again"
    r = s.request("POST", "/sessions", json={})
    assert r.json()["session"]["workdir"] == str(root / "4")


def test_scan_fixtures(start_serve, tulm_env):
    root = Path(tulm_env["TULM_WORKDIR"])
    write_session(root, "3", "s3")
    write_session(root, "x", "sx")
    (root / "7").mkdir()
    write_session(root, ".cache", "hidden-cache")
    write_session(root, "chat", "hidden-chat")
    write_session(root, "2", "twice", update=10)
    write_session(root, "5", "twice", update=20)
    write_session(root, "6", "broken", raw_meta="{not json")
    write_session(root, "4", "other", type="other")
    s = start_serve()
    listed = {v["id"]: v["workdir"] for v in s.request("GET", "/sessions").json()["sessions"]}
    assert set(listed) == {"s3", "sx", "twice"}
    assert listed["twice"] == str(root / "2")
    records = s.records()
    dup = [line for line in records if "sessionstore duplicate session id" in line]
    assert len(dup) == 1 and "sessionId=twice" in dup[0] and f"chosen={root / '2'}" in dup[0], dup
    assert any("sessionstore skip invalid meta" in line for line in records)
    assert any("sessionstore skip invalid session" in line for line in records)
    r = s.request("POST", "/sessions", json={})
    assert r.json()["session"]["workdir"] == str(root / "8")
    assert s.stop() == 0

    # An index member that points at 5 makes 5 the chosen one.
    index = json.loads((root / "sessions.json").read_text())
    index["twice"]["workdir"] = str(root / "5")
    (root / "sessions.json").write_text(json.dumps(index, indent=2) + "\n")
    s = start_serve()
    assert s.request("GET", "/sessions/twice").json()["workdir"] == str(root / "5")


# --- event logs -------------------------------------------------------------

def event(eid, ordinal, t=1000, text="x", method="_tulm/system/text"):
    return {"id": eid, "method": method, "params": {"text": text}, "time": t, "ordinal": ordinal, "track": "system"}


def test_event_logs_through_the_routes(start_serve, tulm_env):
    root = Path(tulm_env["TULM_WORKDIR"])
    write_session(root, "1", "dups", events=[event("a", 2, text="old"), "\n", event("b", 1), event("a", 2, text="new")])
    write_session(root, "2", "noid", events=[event("a", 1), "\n", '{"method":"m","params":{}}\n'])
    write_session(root, "3", "torn", events=[event("a", 1), '{"id":"b","meth'])
    s = start_serve()

    got = s.request("GET", "/sessions/dups/events").json()
    assert [(e["id"], e["params"]["text"]) for e in got] == [("b", "x"), ("a", "new")]

    r = s.request("GET", "/sessions/noid/events")
    assert (r.status_code, r.json()) == (404, {"message": "not found"}), "an unreadable log"

    assert [e["id"] for e in s.request("GET", "/sessions/torn/events").json()] == ["a"]
    assert "sessionstore skip torn event line" in s.stderr()


# --- the index lock held by another process ---------------------------------

def leasetool():
    path = os.environ.get("TULM_LEASETOOL_BIN")
    if not path:
        pytest.skip("TULM_LEASETOOL_BIN is not set")
    return path


def test_patch_while_another_process_holds_the_index_lock(serve, one_session):
    sid = one_session["id"]
    index = serve.work_root / "sessions.json"
    wait_until(lambda: sid in json.loads(index.read_text()), timeout=10, message="the flush task indexes it")
    holder = subprocess.Popen([leasetool(), str(index) + ".lock", "8000"], stdout=subprocess.PIPE)
    try:
        assert holder.stdout.readline() == b"held\n"
        started = time.monotonic()
        r = serve.request("PATCH", f"/sessions/{sid}", json={"title": "while locked"}, timeout=20)
        took = time.monotonic() - started
        assert r.status_code == 200, r.text
        assert 4.5 < took < 12, took
        assert read_meta(one_session["workdir"])["title"] == "while locked"
        assert "skip sessions index update" in serve.stderr()
        assert json.loads(index.read_text())[sid]["title"] == "start"
        assert holder.wait(timeout=10) == 0
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.wait()
    # Once the lock is free the next flush writes the index.
    wait_until(lambda: json.loads(index.read_text())[sid]["title"] == "while locked", timeout=10)

    index.unlink()
    assert serve.request("PATCH", f"/sessions/{sid}", json={"title": "rebuilt"}).status_code == 200
    assert json.loads(index.read_text())[sid]["title"] == "rebuilt"


# --- orchestrator actors ----------------------------------------------------

def actor_session(root, dirname, sid, parent, role, state=None, events=None):
    addition = {"orchestrator": {"parentSessionId": parent, "role": role}}
    if state:
        addition["state"] = state
    write_session(root, dirname, sid, source="orchestrator-actor", addition=addition, events=events)


def orchestration(status):
    return {
        "schemaVersion": 1, "id": "o1", "status": status, "revision": 3, "goal": "ship it",
        "planner": {"id": "p", "agentId": "codex", "model": "m1", "runtimeSessionId": "planner-s"},
        "runs": [
            {"id": "r1", "objective": "write", "status": "running",
             "actor": {"id": "w", "agentId": "tulm", "runtimeSessionId": "worker-s"}},
            {"id": "r2", "objective": "stray", "status": "queued", "actor": {"id": "z", "runtimeSessionId": "stray-s"}},
        ],
        "createdAt": 1, "updatedAt": 2,
    }


def test_actor_sessions_are_hidden_and_shown_under_their_parent(start_serve, tulm_env):
    root = Path(tulm_env["TULM_WORKDIR"])
    write_session(root, "1", "parent", orchestration=orchestration("waiting_user"), update=100)
    write_session(root, "2", "busy", orchestration=orchestration("running"), update=90)
    actor_session(root, "3", "planner-s", "parent", "planner", state="idle", events=[event("e1", 1)])
    actor_session(root, "4", "worker-s", "parent", "worker")
    actor_session(root, "5", "stray-s", "someone-else", "worker")
    s = start_serve()

    body = s.request("GET", "/sessions").json()
    assert [v["id"] for v in body["sessions"]] == ["parent", "busy"] and body["total"] == 2
    assert [v["state"] for v in body["sessions"]] == ["idle", "running"]
    for sid in ("planner-s", "worker-s"):
        assert s.request("GET", f"/sessions/{sid}").status_code == 404
        assert s.request("PATCH", f"/sessions/{sid}", json={"title": "x"}).status_code == 404
        assert s.request("GET", f"/sessions/{sid}/events").status_code == 404

    actors = s.request("GET", "/sessions/parent/actor-events").json()["actors"]
    assert actors[0] == {"sessionId": "planner-s", "actorId": "p", "role": "planner", "agentId": "codex",
                         "model": "m1", "objective": "ship it", "status": "waiting_user", "state": "idle",
                         "events": [event("e1", 1)]}
    assert actors[1] == {"sessionId": "worker-s", "actorId": "w", "role": "worker", "runId": "r1",
                         "agentId": "tulm", "objective": "write", "status": "running", "state": "_exit",
                         "events": []}
    assert len(actors) == 2, "an actor whose context names another parent is left out"
    assert s.request("GET", "/sessions/busy/actor-events").json() == {"actors": []}


# --- start-up failures ------------------------------------------------------

def test_blank_token_fails_before_any_file_exists(tulm_env):
    env = dict(tulm_env, TULM_LOCAL_API_TOKEN="   ")
    done = run_tulmpro(["serve"], env)
    assert done.returncode == 1
    assert b"TULM_LOCAL_API_TOKEN is required" in done.stderr
    assert list(Path(env["TULM_WORKDIR"]).iterdir()) == [] and list(Path(env["TULM_HOME"]).iterdir()) == []


def test_a_failing_agent_registry_fails_serve_after_the_store_closed(tulm_env):
    root = Path(tulm_env["TULM_WORKDIR"])
    write_session(root, "1", "kept")
    (Path(tulm_env["TULM_HOME"]) / "tulmpro.toml").write_text("this is [not toml\n")
    done = run_tulmpro(["serve"], tulm_env)
    assert done.returncode == 1, done.stderr
    assert b"initialize local API handler failed" in done.stderr
    assert json.loads((root / "sessions.json").read_text())["kept"]["id"] == "kept"
    assert not (root / "sessions.json.lock").exists()
