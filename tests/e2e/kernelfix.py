"""serve with the scripted fake kernel (fakes/fake_kernel.py) as its "tulm"
executor: start-up with a provider, sessions, input, and readers of what the
fake read and wrote, what was stored and what went live on /events.

Use the ``kernel_serve`` fixture (import it into the test module):

    def test_x(kernel_serve):
        k = kernel_serve(script={"default": [{"chunk": "hi"}]})
        s = k.create("hello")
        k.wait_idle(s["id"])
"""

import json
import sys
import time
from pathlib import Path

import pytest

from conftest import wait_until
from test_events import Reader

FAKES = Path(__file__).parent / "fakes"
FAKE_KERNEL = FAKES / "fake_kernel.py"
sys.path.insert(0, str(FAKES))
import fake_kernel  # noqa: E402

# Never answers: the provider only has to exist for the session's model.
PROVIDERS = {"providers": [{"name": "p1", "baseUrl": "http://127.0.0.1:9/v1", "models": [{"id": "m1"}]}]}


class KernelServe:
    def __init__(self, start_serve, tmp_path, script, env):
        self.tmp_path = tmp_path
        self.log_path = tmp_path / "fake_kernel.jsonl"
        self.script_path = tmp_path / "fake_kernel_script.json"
        self.set_script(script or {})
        self.extra_env = {"TULM_KERNEL_COMMAND": str(FAKE_KERNEL), "FAKE_KERNEL_LOG": str(self.log_path),
                          "FAKE_KERNEL_SCRIPT": str(self.script_path)}
        self.extra_env.update(env or {})
        self._start_serve = start_serve
        self.serve = None
        self.reader = None
        self.start()

    def start(self, env=None):
        """Starts (or, after stop, restarts) serve on the same directories."""
        full = dict(self.extra_env)
        full.update(env or {})
        self.serve = self._start_serve(env=full)
        r = self.serve.request("PUT", "/providers", json=PROVIDERS)
        assert r.status_code == 200, r.text
        self.reader = Reader(self.serve)
        return self.serve

    def stop(self, **kwargs):
        return self.serve.stop(**kwargs)

    def set_script(self, script):
        """The fake reads its script at initialize and at every prompt."""
        self.script_path.write_text(json.dumps(script))

    # Requests.
    def request(self, method, path, **kwargs):
        return self.serve.request(method, path, **kwargs)

    def create(self, instruction="hello", **body):
        payload = {"agent": "tulm", "instruction": instruction}
        payload.update(body)
        r = self.request("POST", "/sessions", json=payload)
        assert r.status_code == 201, r.text
        return r.json()["session"]

    def input(self, session_id, text):
        r = self.request("POST", f"/sessions/{session_id}/input", json={"input": text})
        assert r.status_code < 300, r.text
        return r

    def cancel(self, session_id):
        return self.request("POST", f"/sessions/{session_id}/cancel")

    def session(self, session_id):
        r = self.request("GET", f"/sessions/{session_id}")
        assert r.status_code == 200, r.text
        return r.json()

    def stored(self, session_id):
        """The stored events (GET /sessions/{id}/events), in order."""
        r = self.request("GET", f"/sessions/{session_id}/events")
        assert r.status_code == 200, r.text
        body = r.json()
        return body["events"] if isinstance(body, dict) else body

    # The live stream.
    def live(self, session_id=None, kind="session:event"):
        """The data of every live frame of `kind` so far (of one session)."""
        return [e["data"] for e in self.reader.events(kind)
                if session_id is None or session_id in json.dumps(e["data"])]

    def states(self, session_id):
        """(state, stopReason) of every live state_update of a session."""
        out = []
        for e in self.live(session_id):
            update = (e.get("params") or {}).get("update") or {}
            if update.get("sessionUpdate") == "state_update":
                out.append((update.get("state"), update.get("stopReason")))
        return out

    def system_texts(self, session_id):
        return [e["params"]["data"] for e in self.live(session_id) if e.get("method") == "_tulm/system/text"]

    def wait_idle(self, session_id, count=1, timeout=15):
        """Waits for the `count`-th idle state with a stop reason; returns it."""
        def ended():
            done = [s for s in self.states(session_id) if s[0] == "idle" and s[1]]
            return done[count - 1] if len(done) >= count else None
        return wait_until(ended, timeout=timeout, message=lambda: self.states(session_id))

    # The fake's side.
    def records(self):
        return fake_kernel.read_log(self.log_path)

    def read_lines(self, pid=None):
        """What the fake read, as parsed messages (non-JSON lines as text)."""
        return [_parse(line) for line in fake_kernel.lines(self.records(), "in", pid)]

    def written_lines(self, pid=None):
        return [_parse(line) for line in fake_kernel.lines(self.records(), "out", pid)]

    def raw_read_lines(self, pid=None):
        return fake_kernel.lines(self.records(), "in", pid)

    def starts(self):
        return [r for r in self.records() if r["kind"] == "start"]

    def pids(self):
        return [r["pid"] for r in self.starts()]

    def methods_read(self, pid=None):
        return [m.get("method") if isinstance(m, dict) and "method" in m else None for m in self.read_lines(pid)]

    def wait_read(self, predicate, timeout=10):
        """Waits until the fake read a message for which `predicate` holds."""
        def found():
            hits = [m for m in self.read_lines() if isinstance(m, dict) and predicate(m)]
            return hits or None
        return wait_until(found, timeout=timeout, message=lambda: self.raw_read_lines()[-5:])


def _parse(line):
    try:
        return json.loads(line)
    except ValueError:
        return line


@pytest.fixture
def kernel_serve(start_serve, tmp_path):
    """kernel_serve(script=None, env=None) -> KernelServe"""
    made = []

    def make(script=None, env=None):
        k = KernelServe(start_serve, tmp_path, script, env)
        made.append(k)
        return k

    yield make


def pid_alive(pid):
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] != "Z"


def group_alive(pgid):
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == pgid and fields[0] != "Z":
            return True
    return False


def wait_gone(pid, timeout=3):
    began = time.monotonic()
    wait_until(lambda: not pid_alive(pid), timeout=timeout, message=f"pid {pid} still alive")
    return time.monotonic() - began
