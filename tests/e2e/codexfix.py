"""serve with a Codex program in the configuration directory's runtime
(`<config>/runtime/node_modules/.bin/codex`), where the executor finds it:
by default the scripted fake (fakes/fake_codex.py). Sessions of the "codex"
agent, input, and readers of what the fake read and what went live.

    def test_x(codex_serve):
        c = codex_serve(script={"default": [{"delta": "hi"}]})
        s = c.create("hello")
        c.wait_idle(s["id"])
"""

import json
import os
import sys
from pathlib import Path

import pytest

from conftest import wait_until
from test_events import Reader

FAKES = Path(__file__).parent / "fakes"
FAKE_CODEX = FAKES / "fake_codex.py"
sys.path.insert(0, str(FAKES))
import fake_codex  # noqa: E402

# Never answers: the fake never calls it.
PROVIDERS = {"providers": [{"name": "p1", "baseUrl": "http://127.0.0.1:9/v1",
                            "models": [{"id": "m1", "name": "Model One",
                                        "modalities": {"input": ["text", "pdf"], "output": ["text"]},
                                        "limit": {"context": 64000, "output": 4000}},
                                       {"id": "m2"},
                                       {"id": "docs", "modalities": {"input": ["pdf"], "output": ["text"]}}]}]}


def install_codex(config_dir, program=FAKE_CODEX):
    """Links `program` in as the runtime's codex."""
    bin_dir = Path(config_dir) / "runtime" / "node_modules" / ".bin"
    bin_dir.mkdir(parents=True, exist_ok=True)
    link = bin_dir / "codex"
    if link.is_symlink() or link.exists():
        link.unlink()
    link.symlink_to(program)
    return link


class CodexServe:
    def __init__(self, start_serve, tulm_env, tmp_path, script, env, providers, codex=True):
        self.tmp_path = tmp_path
        self.log_path = tmp_path / "fake_codex.jsonl"
        self.script_path = tmp_path / "fake_codex_script.json"
        self.set_script(script or {})
        self.config_dir = Path(tulm_env["TULM_HOME"])
        if codex:
            install_codex(self.config_dir)
        self.extra_env = {"FAKE_CODEX_LOG": str(self.log_path), "FAKE_CODEX_SCRIPT": str(self.script_path)}
        self.extra_env.update(env or {})
        self.providers = providers or PROVIDERS
        self._start_serve = start_serve
        self.serve = None
        self.reader = None
        self.start()

    def start(self, env=None):
        """Starts (or, after stop, restarts) serve on the same directories."""
        full = dict(self.extra_env)
        full.update(env or {})
        self.serve = self._start_serve(env=full)
        r = self.serve.request("PUT", "/providers", json=self.providers)
        assert r.status_code == 200, r.text
        self.reader = Reader(self.serve)
        return self.serve

    def stop(self, **kwargs):
        return self.serve.stop(**kwargs)

    def set_script(self, script):
        self.script_path.write_text(json.dumps(script))

    def request(self, method, path, **kwargs):
        return self.serve.request(method, path, **kwargs)

    def create(self, instruction="hi", **body):
        payload = {"agent": "codex", "instruction": instruction, "model": "p1/m1", "permissionMode": "full-access"}
        payload.update(body)
        r = self.request("POST", "/sessions", json=payload)
        assert r.status_code == 201, r.text
        return r.json()["session"]

    def input(self, session_id, text):
        r = self.request("POST", f"/sessions/{session_id}/input", json={"input": text})
        assert r.status_code < 300, r.text

    def cancel(self, session_id):
        return self.request("POST", f"/sessions/{session_id}/cancel")

    def session(self, session_id):
        r = self.request("GET", f"/sessions/{session_id}")
        assert r.status_code == 200, r.text
        return r.json()

    def stored(self, session):
        """The lines of the session's session.jsonl."""
        path = Path(session["workdir"]) / ".tulm" / "session.jsonl"
        return [json.loads(line) for line in path.read_text().splitlines() if line.strip()]

    def live(self, session_id=None):
        return [e["data"] for e in self.reader.events("session:event")
                if session_id is None or e["data"].get("params", {}).get("sessionId") == session_id]

    def updates(self, session_id):
        return [e for e in self.live(session_id) if e.get("method") == "session/update"]

    def states(self, session_id):
        out = []
        for e in self.live(session_id):
            update = (e.get("params") or {}).get("update") or {}
            if update.get("sessionUpdate") == "state_update" and update.get("_meta", {}).get("agent") == "tulm":
                out.append((update.get("state"), update.get("stopReason")))
        return out

    def system_texts(self, session_id):
        return [e["params"]["data"] for e in self.live(session_id) if e.get("method") == "_tulm/system/text"]

    def wait_idle(self, session_id, count=1, timeout=30):
        """Waits for the `count`-th idle state with a stop reason; returns it."""
        def ended():
            done = [s for s in self.states(session_id) if s[0] == "idle" and s[1]]
            return done[count - 1] if len(done) >= count else None
        return wait_until(ended, timeout=timeout,
                          message=lambda: (self.states(session_id), self.system_texts(session_id)))

    # The fake's side.
    def records(self):
        return fake_codex.read_log(self.log_path)

    def starts(self):
        return [r for r in self.records() if r["kind"] == "start" and r["argv"][-1] == "app-server"]

    def read(self, pid=None):
        out = []
        for line in fake_codex.lines(self.records(), "in", pid):
            try:
                out.append(json.loads(line))
            except ValueError:
                out.append(line)
        return out

    def raw_read(self, pid=None):
        return fake_codex.lines(self.records(), "in", pid)

    def read_of(self, method, pid=None):
        return [m for m in self.read(pid) if isinstance(m, dict) and m.get("method") == method]

    def answers(self):
        return [r for r in self.records() if r["kind"] == "answer"]

    def wait_read(self, method, count=1, timeout=10):
        return wait_until(lambda: len(self.read_of(method)) >= count and self.read_of(method), timeout=timeout,
                          message=lambda: self.raw_read()[-5:])


@pytest.fixture
def codex_serve(start_serve, tulm_env, tmp_path):
    """codex_serve(script=None, env=None, providers=None, codex=True) -> CodexServe

    Without `codex` the runtime holds no Codex: the executor installs one."""
    def make(script=None, env=None, providers=None, codex=True):
        return CodexServe(start_serve, tulm_env, tmp_path, script, env, providers, codex)
    yield make


def failing_npm_env(tmp_path):
    """Environment for a serve whose Codex sessions must not install Codex:
    npm, first on PATH, is the fake one that fails (nothing is fetched)."""
    bin_dir = tmp_path / "failing-npm"
    bin_dir.mkdir(exist_ok=True)
    npm = bin_dir / "npm"
    if not npm.exists():
        npm.symlink_to(FAKES / "fake_npm.py")
    return {"PATH": f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}", "FAKE_NPM_FAIL": "1"}


def process_argv(pid):
    try:
        return Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
    except OSError:
        return []


def children_of(pid):
    out = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
            out.append(int(entry.name))
    return out


def mode(path):
    return os.stat(path).st_mode & 0o777
