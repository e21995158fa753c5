"""kill -9 of `serve` at seeded random points while several clients create
and change sessions; after each restart every session is found again and
every file it left reads."""

import json
import os
import random
import signal
import threading
import time
from pathlib import Path

import httpx

from conftest import wait_until

SEED = 1313
ROUNDS = 4
CLIENTS = 3


def client_loop(serve, rng_seed, stop, created, ops):
    rng = random.Random(rng_seed)
    mine = []
    with serve.client(timeout=5.0) as c:
        while not stop.is_set():
            try:
                # Only sessions of this process are changed: a killed
                # process's execution leases stay taken until they are stale.
                if mine and rng.random() < 0.5:
                    sid = rng.choice(mine)
                    c.patch(f"/sessions/{sid}", json={"title": f"t{rng.random()}", "bookmark": rng.random() < 0.5})
                    ops.append(sid)
                else:
                    r = c.post("/sessions", json={"title": "crash", "instruction": "x" * rng.randrange(200)})
                    if r.status_code == 201:
                        mine.append(r.json()["session"]["id"])
                        created.append(mine[-1])
                    ops.append(r.status_code)
            except httpx.HTTPError:
                return


def age_leases(*roots):
    """Lease files of the killed process become stale only 30 s after its
    last heartbeat; moving their times back stands for that wait."""
    past = time.time() - 31
    for root in roots:
        for pattern in ("**/*.lock", "**/*.lease"):
            for p in Path(root).glob(pattern):
                os.utime(p, (past, past))


def check_files(root: Path):
    """Every record and the index parse; every log reads, with at most a
    torn last line. The ids of the records."""
    json.loads((root / "sessions.json").read_text())
    ids = set()
    for meta in root.glob("*/.tulm/meta.json"):
        ids.add(json.loads(meta.read_text())["id"])
        log = meta.parent / "session.jsonl"
        if log.exists():
            lines = log.read_bytes().split(b"\n")
            for line in lines[:-1]:
                if line.strip():
                    json.loads(line)
    return ids


def test_kill_9_during_creates_and_patches(start_serve, tulm_env):
    root = Path(tulm_env["TULM_WORKDIR"])
    rng = random.Random(SEED)
    acknowledged = []
    for round_no in range(ROUNDS):
        s = start_serve()
        listed = s.request("GET", "/sessions").json()
        on_disk = check_files(root)
        assert {v["id"] for v in listed["sessions"]} == on_disk, "every session with a meta.json is listed"
        assert set(acknowledged) <= on_disk, "an acknowledged creation survives"
        for sid in on_disk:
            assert s.request("GET", f"/sessions/{sid}/events").status_code == 200, sid

        stop = threading.Event()
        created, ops = [], []
        threads = [threading.Thread(target=client_loop, args=(s, rng.random(), stop, created, ops))
                   for _ in range(CLIENTS)]
        for t in threads:
            t.start()
        # About 100 operations over the rounds, the kill at a seeded point.
        kill_after = rng.randrange(15, 35)
        wait_until(lambda: len(ops) >= kill_after, timeout=20)
        s.proc.send_signal(signal.SIGKILL)
        s.proc.wait()
        stop.set()
        for t in threads:
            t.join()
        age_leases(root, tulm_env["TULM_HOME"])
        acknowledged += created
    s = start_serve()
    on_disk = check_files(root)
    assert {v["id"] for v in s.request("GET", "/sessions").json()["sessions"]} == on_disk
    assert set(acknowledged) <= on_disk
    assert len(on_disk) >= ROUNDS
