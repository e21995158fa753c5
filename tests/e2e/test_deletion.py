"""Deleting sessions: the route's checks and replies, the archive, the
journal in `.deletions`, quarantine and discard, retries and the resumption
of unfinished deletions at start-up."""

import json
import os
import shutil
import tempfile
import threading
from pathlib import Path

import pytest

from conftest import wait_until
from kernelfix import kernel_serve  # noqa: F401
from sessionfix import write_session
from test_events import Reader

NOT_FOUND = {"message": "not found"}


def events_of(reader, kind):
    return [e["data"] for e in reader.events(kind)]


def create(serve, **body):
    r = serve.request("POST", "/sessions", json=body)
    assert r.status_code == 201, r.text
    return r.json()["session"]


def delete(serve, session_id, query="", timeout=40.0):
    with serve.client(timeout=timeout) as c:
        return c.delete(f"/sessions/{session_id}{query}")


def archive(serve):
    root = serve.work_root / ".archive"
    return sorted(p.name for p in root.iterdir()) if root.exists() else []


def record_path(serve, session_id):
    return serve.tulm_home / ".deletions" / f"{session_id}.json"


def index_ids(serve):
    data = json.loads((serve.work_root / "sessions.json").read_text())
    return list(data)  # keyed by session id


def write_record(tulm_home, file_id, **record):
    d = Path(tulm_home) / ".deletions"
    d.mkdir(mode=0o700, exist_ok=True)
    body = {"sessionId": file_id, "deleteWorkdir": False, "phase": "prepared", "updatedAt": 1}
    body.update(record)
    (d / f"{file_id}.json").write_text(json.dumps(body))
    return d / f"{file_id}.json"


def hold_lease(path):
    """A fresh lease file of a live process (this one): the server waits."""
    path.parent.mkdir(mode=0o700, exist_ok=True)
    path.write_text(json.dumps({"pid": os.getpid(), "processStart": "0001-01-01T00:00:00Z",
                                "instanceId": "test", "acquiredAt": "2026-01-01T00:00:00Z"}) + "\n")


def test_refusals_before_anything_is_stopped_or_written(serve, tmp_path):
    assert delete(serve, "nope").json() == NOT_FOUND
    assert delete(serve, "nope").status_code == 404
    assert not record_path(serve, "nope").exists()

    named = tmp_path / "mine"
    named.mkdir()
    create(serve, id="named", workdir=str(named))
    managed = create(serve, id="unmarked")
    (Path(managed["workdir"]) / ".tulm-managed-workdir").unlink()
    cases = [("named", str(named), "unmanaged"), ("unmarked", managed["workdir"], "unmarked")]
    for session_id, workdir, kind in cases:
        r = delete(serve, session_id, "?deleteWorkdir=true")
        assert (r.status_code, r.json()) == (
            400, {"message": f"unsafe managed workdir: refuse to delete {kind} workdir {workdir}"})
        assert serve.request("GET", f"/sessions/{session_id}").status_code == 200
        assert (Path(workdir) / ".tulm" / "meta.json").exists()
        assert not record_path(serve, session_id).exists()
    assert archive(serve) == []


def test_delete_archives_the_session_and_frees_its_id(serve):
    reader = Reader(serve)
    s = create(serve, id="a1")
    workdir = Path(s["workdir"])
    (workdir / "notes.txt").write_text("keep me")
    r = delete(serve, "a1", "?deleteWorkdir=yes")
    assert (r.status_code, r.text.rstrip("\n")) == (200, '{"ok":true,"sessionId":"a1"}')

    names = archive(serve)
    assert len(names) == 2
    data = next(n for n in names if f"{workdir.name}..tulm." in n)
    moved = next(n for n in names if n != data)
    assert moved.startswith(workdir.name + ".") and moved.split(".")[-1].isdigit()
    root = serve.work_root / ".archive"
    assert {p.name for p in (root / data).iterdir()} == {"meta.json", "session.jsonl"}
    assert (root / moved / "notes.txt").read_text() == "keep me"
    assert (root / moved / ".tulm-managed-workdir").read_text().strip() == "a1"
    assert not workdir.exists()

    wait_until(lambda: events_of(reader, "session:delete"), message=lambda: reader.frames)
    assert events_of(reader, "session:delete") == [{"id": "a1"}]
    assert serve.request("GET", "/sessions/a1").status_code == 404
    assert "a1" not in index_ids(serve)
    assert not (serve.tulm_home / ".locks" / "a1.created").exists()
    assert not record_path(serve, "a1").exists()
    assert create(serve, id="a1")["id"] == "a1"


@pytest.mark.parametrize("query, workdir_archived", [("?deleteWorkdir=ON", True), ("?deleteWorkdir=2", False),
                                                      ("", False)])
def test_delete_workdir_flag(serve, query, workdir_archived):
    s = create(serve, id="f")
    workdir = Path(s["workdir"])
    assert delete(serve, "f", query).status_code == 200
    assert workdir.exists() != workdir_archived
    assert len(archive(serve)) == (2 if workdir_archived else 1)
    if not workdir_archived:
        assert (workdir / ".tulm-managed-workdir").read_text().strip() == "f"
        assert not (workdir / ".tulm").exists()


def test_delete_without_data_directory_and_concurrent_deletes(serve):
    s = create(serve, id="bare")
    shutil.rmtree(Path(s["workdir"]) / ".tulm")
    assert delete(serve, "bare").status_code == 200
    assert serve.request("GET", "/sessions/bare").status_code == 404

    create(serve, id="twice")
    results = []
    threads = [threading.Thread(target=lambda: results.append(delete(serve, "twice"))) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(r.status_code for r in results) == [200, 404]
    assert [r.json() for r in results if r.status_code == 404] == [NOT_FOUND]


def test_delete_during_a_turn_waiting_for_approval(kernel_serve):
    k = kernel_serve(script={"default": [{"permission": {}}, {"chunk": "after"}]})
    s = k.create("do it", permissionMode="ask-for-approval")
    wait_until(lambda: ("requires_action", None) in [(st, None) for st, _ in k.states(s["id"])],
               timeout=15, message=lambda: k.states(s["id"]))
    r = delete(k.serve, s["id"], timeout=30)
    assert r.status_code == 200, r.text
    methods = k.methods_read()
    assert "session/cancel" in methods and "session/close" in methods

    root = k.serve.work_root / ".archive"
    data = next(p for p in root.iterdir() if ".tulm." in p.name)
    events = [json.loads(line) for line in (data / "session.jsonl").read_text().splitlines()]
    asked = [e for e in events if e["method"] == "session/request_permission"]
    assert asked and asked[-1]["params"]["_meta"]["decision"] == "cancel"

    # The id is free again, and the new session carries nothing of the old
    # one's live state.
    fresh = k.request("POST", "/sessions", json={"agent": "tulm"})
    again = k.request("POST", "/sessions", json={"agent": "tulm", "id": s["id"]})
    assert fresh.status_code == 201 and again.status_code == 201, (fresh.text, again.text)
    assert k.session(s["id"])["state"] == k.session(fresh.json()["session"]["id"])["state"]


def test_startup_resumes_records_and_reports_broken_ones(start_serve, tulm_env):
    home, work = Path(tulm_env["TULM_HOME"]), Path(tulm_env["TULM_WORKDIR"])
    q_dir = write_session(work, "7", "q")
    (q_dir / ".tulm-managed-workdir").write_text("q")
    write_record(home, "q", phase="quiesced", deleteWorkdir=True)
    write_record(home, "gone", phase="completed")
    write_session(work, "8", "held")
    write_record(home, "held", phase="quarantined", quarantineReason="needs a person", lastError="needs a person",
                 quarantinedAt=5)
    write_record(home, "a", sessionId="b")
    # Held so that the stream is open before the deletions finish.
    held = [home / ".deletions" / f"{sid}.attempt.lease" for sid in ("q", "gone")]
    for lease in held:
        hold_lease(lease)

    serve = start_serve()
    reader = Reader(serve)
    for lease in held:
        lease.unlink()
    wait_until(lambda: len(events_of(reader, "session:delete")) == 2, timeout=15, message=lambda: reader.frames)
    assert sorted(d["id"] for d in events_of(reader, "session:delete")) == ["gone", "q"]
    assert serve.request("GET", "/sessions/q").status_code == 404
    assert not q_dir.exists()
    assert len(archive(serve)) == 2
    left = sorted(p.name for p in (home / ".deletions").iterdir() if p.suffix == ".json")
    assert left == ["a.json", "held.json"]
    assert serve.request("GET", "/sessions/held").status_code == 200

    def logged(message):
        return [line for line in serve.records() if f'msg="{message}"' in line or f"msg={message}" in line]
    skipped = logged("skipping quarantined deletion record during startup scan")
    assert len(skipped) == 1 and "sessionId=held" in skipped[0] and 'reason="needs a person"' in skipped[0]
    invalid = logged("invalid deletion record encountered during scan")
    assert len(invalid) == 1 and "level=ERROR" in invalid[0] and "file=a.json" in invalid[0]


def test_startup_finishes_the_workdir_step_of_a_deletion_cut_short(start_serve, tulm_env):
    """The state a kill leaves between the move of the session's data and
    of its workdir: the data is archived, the record still says quiesced."""
    home, work = Path(tulm_env["TULM_HOME"]), Path(tulm_env["TULM_WORKDIR"])
    cut = write_session(work, "5", "cut")
    (cut / ".tulm-managed-workdir").write_text("cut\n")
    (cut / "notes.txt").write_text("mine")
    (work / ".archive").mkdir(mode=0o700)
    (cut / ".tulm").rename(work / ".archive" / "5..tulm.1")
    write_record(home, "cut", phase="quiesced", deleteWorkdir=True, workdir=str(cut))

    serve = start_serve()
    wait_until(lambda: not record_path(serve, "cut").exists(), timeout=15)
    assert not cut.exists(), "the requested workdir went after all"
    moved = [p for p in (work / ".archive").iterdir() if p.name.startswith("5.") and p.name != "5..tulm.1"]
    assert len(moved) == 1 and (moved[0] / "notes.txt").read_text() == "mine", archive(serve)


def test_discard(serve):
    create(serve, id="live")
    before = serve.request("GET", "/sessions/live").json()
    write_record(serve.tulm_home, "live", phase="quarantined", quarantineReason="x", lastError="x", quarantinedAt=3)
    reader = Reader(serve)
    r = serve.request("POST", "/sessions/live/deletion/discard")
    assert (r.status_code, r.text.rstrip("\n")) == (200, '{"discarded":true,"ok":true,"sessionId":"live"}')
    assert not record_path(serve, "live").exists()
    assert serve.request("GET", "/sessions/live").json() == before
    create(serve, id="marker")  # a broadcast after the discard: nothing came before it
    wait_until(lambda: events_of(reader, "session:update"), message=lambda: reader.frames)
    assert [d["id"] for d in events_of(reader, "session:update")] == ["marker"]

    create(serve, id="prep")
    write_record(serve.tulm_home, "prep", phase="prepared")
    write_record(serve.tulm_home, "dead", phase="quarantined", quarantineReason="x", quarantinedAt=3)
    cases = [
        ("prep", 400, "only quarantined deletion records can be discarded (current phase: prepared)"),
        ("dead", 400, "cannot discard deletion record after parent session has been deleted; retry deletion instead"),
        ("marker", 404, "not found"),
    ]
    for session_id, status, message in cases:
        r = serve.request("POST", f"/sessions/{session_id}/deletion/discard")
        assert (r.status_code, r.json()) == (status, {"message": message}), session_id
    assert record_path(serve, "prep").exists() and record_path(serve, "dead").exists()


def test_a_record_that_conflicts_with_the_live_session_is_quarantined_then_taken_up(serve):
    create(serve, id="c")
    write_record(serve.tulm_home, "c", phase="parent_gone")
    r = delete(serve, "c")
    assert r.status_code == 500
    assert "deletion record conflicts with live session" in r.json()["message"]
    text = record_path(serve, "c").read_text()
    record = json.loads(text)
    assert list(record) == ["sessionId", "deleteWorkdir", "phase", "lastError", "quarantineReason", "quarantinedAt",
                            "updatedAt"]
    assert record["phase"] == "quarantined"
    assert "deletion record conflicts with live session" in record["quarantineReason"]
    assert serve.request("GET", "/sessions/c").status_code == 200

    assert delete(serve, "c").status_code == 200
    assert serve.request("GET", "/sessions/c").status_code == 404
    assert not record_path(serve, "c").exists()


def test_actor_cleanup_is_retried_until_it_succeeds(start_serve, tulm_env):
    home, work = Path(tulm_env["TULM_HOME"]), Path(tulm_env["TULM_WORKDIR"])
    actor_dir = write_session(work, "9", "actor-1", source="orchestrator-actor",
                              addition={"orchestrator": {"parentSessionId": "P", "role": "worker"}})
    serve = start_serve()
    write_record(home, "P", phase="parent_gone", actorSessionIds=["actor-1"])
    reader = Reader(serve)
    r = delete(serve, "P")
    assert r.status_code == 500
    assert r.json()["message"].startswith("cleanup actor shadow sessions failed: ")

    def warnings():
        return [line for line in serve.records() if "resume deletion attempt failed, will retry" in line]
    wait_until(lambda: len(warnings()) >= 2, timeout=10, message=lambda: serve.records()[-5:])
    assert "backoff=200ms" in warnings()[0] and "backoff=400ms" in warnings()[1]
    assert json.loads(record_path(serve, "P").read_text())["actorSessionIds"] == ["actor-1"]

    (actor_dir / ".tulm-managed-workdir").write_text("actor-1")
    wait_until(lambda: events_of(reader, "session:delete"), timeout=15, message=lambda: warnings()[-1:])
    assert events_of(reader, "session:delete") == [{"id": "P"}]
    assert not record_path(serve, "P").exists()
    assert not actor_dir.exists()
    assert any(".tulm." in name for name in archive(serve))


def test_archive_across_file_systems(serve):
    shm = Path("/dev/shm")
    if not shm.is_dir() or os.stat(shm).st_dev == os.stat(serve.work_root).st_dev:
        pytest.skip("no tmpfs apart from the work root's file system")
    workdir = Path(tempfile.mkdtemp(prefix="tulm-e2e-", dir=shm))
    try:
        create(serve, id="far", workdir=str(workdir))
        events = (workdir / ".tulm" / "session.jsonl").read_bytes()
        assert delete(serve, "far").status_code == 200
        assert not (workdir / ".tulm").exists()
        names = archive(serve)
        assert len(names) == 1 and names[0].startswith(f"{workdir.name}..tulm.")
        moved = serve.work_root / ".archive" / names[0]
        assert json.loads((moved / "meta.json").read_text())["id"] == "far"
        assert (moved / "session.jsonl").read_bytes() == events
        assert not [p for p in (serve.work_root / ".archive").iterdir() if p.name.startswith(".")]
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
