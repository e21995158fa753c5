"""serve killed with SIGKILL at seeded random points while sessions are
being deleted: after a restart and the background resumption every
session is either whole or archived, every requested workdir is archived
with it, no file of a workdir is lost, and no deletion record is left."""

import json
import random
import signal
import threading
import time
from pathlib import Path

import httpx
import pytest

from conftest import wait_until

SESSIONS = 16


def parse_all(root: Path, tulm_home: Path):
    """Every meta.json below the work root (archive included) and the index
    parse; the ids of the live data directories."""
    json.loads((root / "sessions.json").read_text())
    live = {}
    for meta in root.glob("**/meta.json"):
        record = json.loads(meta.read_text())
        if meta.parent.name == ".tulm":
            live[record["id"]] = meta.parent
    return live


def archived_ids(root: Path):
    out = set()
    for meta in (root / ".archive").glob("*..tulm.*/meta.json"):
        out.add(json.loads(meta.read_text())["id"])
    return out


@pytest.mark.parametrize("seed", [17, 29, 41])
def test_kill_9_while_deleting(start_serve, tulm_env, seed):
    rng = random.Random(seed)
    root, home = Path(tulm_env["TULM_WORKDIR"]), Path(tulm_env["TULM_HOME"])
    s = start_serve()
    ids, workdirs = [], {}
    for i in range(SESSIONS):
        r = s.request("POST", "/sessions", json={"id": f"d{i}", "title": "x"})
        assert r.status_code == 201, r.text
        ids.append(f"d{i}")
        workdirs[f"d{i}"] = Path(r.json()["session"]["workdir"])
        (workdirs[f"d{i}"] / "notes.txt").write_text(f"notes of d{i}")

    replies = {}

    def delete(sid, with_workdir):
        query = "?deleteWorkdir=1" if with_workdir else ""
        try:
            with s.client(timeout=30) as c:
                replies[sid] = c.delete(f"/sessions/{sid}{query}").status_code
        except httpx.HTTPError:
            pass

    threads = [threading.Thread(target=delete, args=(sid, i % 2 == 0)) for i, sid in enumerate(ids)]
    for t in threads:
        t.start()
    time.sleep(rng.uniform(0.0, 0.25))  # the seeded kill point
    s.proc.send_signal(signal.SIGKILL)
    s.proc.wait()
    for t in threads:
        t.join()

    # No lease of the killed process is aged by hand: the restart takes
    # them over at once.
    s = start_serve()
    deletions = home / ".deletions"
    wait_until(lambda: not list(deletions.glob("*.json")), timeout=20,
               message=lambda: [p.name for p in deletions.glob("*.json")])
    # Once the records are gone the last flush may still be due.
    assert s.request("GET", "/sessions").status_code == 200
    live = parse_all(root, home)
    archived = archived_ids(root)
    for sid in ids:
        status = s.request("GET", f"/sessions/{sid}").status_code
        if status == 200:
            assert sid in live, f"{sid} is listed but its data directory is gone"
        else:
            assert status == 404 and sid not in live and sid in archived, sid
        if replies.get(sid) == 200:
            assert status == 404, f"{sid}: a deletion answered 200 came back"
    listed = {v["id"] for v in s.request("GET", "/sessions").json()["sessions"]}
    assert listed == set(live)
    notes = {p.read_text() for p in root.glob("**/notes.txt")}
    assert notes == {f"notes of {sid}" for sid in ids}, "no file of a workdir is lost"
    for i, sid in enumerate(ids):
        if sid in live:
            assert (workdirs[sid] / "notes.txt").exists(), sid
        elif i % 2 == 0:
            assert not workdirs[sid].exists(), f"{sid}: its requested workdir remains"
        else:
            assert (workdirs[sid] / "notes.txt").exists(), f"{sid}: its workdir was not to go"
