"""kill -9 of `serve` at seeded random points while several clients create
and change sessions, and during its start; after each restart every session
is found again, every file it left reads, the restart is ready at once and
nothing the killed process left behind stays."""

import json
import os
import random
import signal
import subprocess
import threading
import time
from pathlib import Path

import httpx

from conftest import wait_until
from test_sessions import leasetool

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


def leftovers(root: Path, home: Path):
    """Temporary files of the index, the configuration and the leases, and
    lease files, that a start should have removed."""
    found = [p for p in list(root.glob(".*.tmp-*")) + list(home.glob(".*.tmp-*")) if p.is_file()]
    for sub in (".leases", ".locks", ".deletions"):
        found += [p for p in (home / sub).glob("*") if ".tmp-" in p.name or p.suffix in (".lease", ".lock")]
    return found


def test_30_kills_during_flushes_and_first_starts_restart_at_once(start_serve, tulm_env):
    """No lease of a killed process is aged by hand here: a restart takes
    over the leases of a dead owner at once and tidies what it left."""
    root, home = Path(tulm_env["TULM_WORKDIR"]), Path(tulm_env["TULM_HOME"])
    rng = random.Random(SEED + 30)
    ready_times = []
    for round_no in range(30):
        began = time.monotonic()
        s = start_serve()
        ready_times.append(time.monotonic() - began)
        assert leftovers(root, home) == [], f"round {round_no}"
        if round_no % 2:
            # Killed during the start that follows: its scan, its index write.
            s.proc.send_signal(signal.SIGKILL)
            s.proc.wait()
            proc = start_serve(wait_ready=False)
            time.sleep(rng.uniform(0.0, 0.03))  # the seeded kill point
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            continue
        # Killed while clients create and change sessions (every change
        # flushes its record and the index).
        stop = threading.Event()
        created, ops = [], []
        threads = [threading.Thread(target=client_loop, args=(s, rng.random(), stop, created, ops))
                   for _ in range(CLIENTS)]
        for t in threads:
            t.start()
        kill_after = len(ops) + rng.randrange(3, 12)
        wait_until(lambda: len(ops) >= kill_after, timeout=20)
        s.proc.send_signal(signal.SIGKILL)
        s.proc.wait()
        stop.set()
        for t in threads:
            t.join()
    s = start_serve()
    assert leftovers(root, home) == []
    check_files(root)
    # Far below the 30 s a lease of a dead owner used to cost.
    assert max(ready_times) < 3.0, ready_times
    s.stop()

    # A lease that a live process holds is still respected, however old its
    # file looks.
    lock = root / "sessions.json.lock"
    holder = subprocess.Popen([leasetool(), str(lock), "2500"], stdout=subprocess.PIPE)
    try:
        assert holder.stdout.readline() == b"held\n"
        past = time.time() - 120
        os.utime(lock, (past, past))
        began = time.monotonic()
        s = start_serve()
        assert time.monotonic() - began > 1.5, "the start waited for the holder"
        assert holder.wait(timeout=10) == 0
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.wait()
