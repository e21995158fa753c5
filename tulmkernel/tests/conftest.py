"""Shared fixtures of the kernel suite. The kernel runs from this source tree;
nothing outside the test's temporary directory and 127.0.0.0/8 is touched.

``fake``
    A scripted upstream (tests/e2e/fakes/fake_upstream.py) with an empty reply
    queue: ``fake.script([...])`` queues replies, ``fake.chat_requests()``
    gives the chat-completions bodies it received, with ``time``.
``kernel_env``
    The environment of one kernel process: its own HOME and ``TULM_HOME``,
    the fake as provider entry "fake" with model "m", no proxy, Debian's
    interpreter directories first on PATH.
``run_kernel``
    Runs ``python3 -m tulm_kernel ARGS`` to its end: (exit code, stdout lines,
    stderr text).
"""

import json
import os
import subprocess
import sys
import time
from pathlib import Path

import httpx
import pytest

KERNEL_SRC = Path(__file__).resolve().parents[1]
REPO = KERNEL_SRC.parent
FAKE = REPO / "tests" / "e2e" / "fakes" / "fake_upstream.py"

if str(KERNEL_SRC) not in sys.path:
    sys.path.insert(0, str(KERNEL_SRC))


def wait_until(condition, timeout=5.0, interval=0.01, message="condition not met"):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(message() if callable(message) else message)
        time.sleep(interval)


@pytest.fixture(autouse=True)
def isolated_home(tmp_path, monkeypatch):
    """In-process code (and the git it runs) sees a home of the test's own and
    no TULM_* variable of the caller."""
    for key in list(os.environ):
        if key.startswith("TULM_"):
            monkeypatch.delenv(key)
    home = tmp_path / "isolated-home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setenv("TULM_HOME", str(home / ".dazazuz"))
    monkeypatch.setenv("GIT_CONFIG_NOSYSTEM", "1")
    return home


class Fake:
    def __init__(self, tmp_path: Path):
        self.log_path = tmp_path / "upstream.jsonl"
        self.log_path.touch()
        script = tmp_path / "script.json"
        script.write_text("[]")
        self.proc = subprocess.Popen(
            [sys.executable, str(FAKE), "--log", str(self.log_path), "--script", str(script)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        ready = json.loads(self.proc.stdout.readline())
        self.port = ready["port"]
        self.base_url = f"http://127.0.0.1:{self.port}/v1"

    def script(self, replies):
        # Scripts can be many MiB; a busy machine takes a while to send them.
        with httpx.Client(trust_env=False, timeout=30) as c:
            c.post(f"http://127.0.0.1:{self.port}/_script", json={"replies": replies}).raise_for_status()

    def records(self, kind=None):
        lines = self.log_path.read_text(encoding="utf-8").splitlines()
        return [r for r in (json.loads(line) for line in lines if line.strip())
                if kind is None or r["kind"] == kind]

    def chat_requests(self):
        return [dict(r["json"], time=r["time"]) for r in self.records("request")
                if r["path"].endswith("/chat/completions")]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=5)


@pytest.fixture
def fake(tmp_path):
    f = Fake(tmp_path)
    yield f
    f.stop()


@pytest.fixture
def kernel_env(tmp_path, fake):
    home = tmp_path / "user-home"
    tulm_home = tmp_path / "tulm-home"
    workspace = tmp_path / "ws"
    for d in (home, tulm_home, workspace):
        d.mkdir()
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("TULM_") and k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
    env.update({
        "HOME": str(home),
        "TULM_HOME": str(tulm_home),
        "PATH": "/usr/bin:/bin:" + os.environ.get("PATH", ""),
        "PYTHONPATH": str(KERNEL_SRC),
        "PYTHONDONTWRITEBYTECODE": "1",
        "TULM_LLM__FAKE__BASE_URL": fake.base_url,
        "TULM_LLM__FAKE__MODEL": "m",
    })
    return env


class Result:
    def __init__(self, proc: subprocess.CompletedProcess):
        self.code = proc.returncode
        self.stdout = proc.stdout.decode("utf-8")
        self.stderr = proc.stderr.decode("utf-8")
        self.lines = [json.loads(line) for line in self.stdout.splitlines()]

    def updates(self, kind=None):
        """The ``update`` of every notification line, optionally of one kind."""
        return [line["params"]["update"] for line in self.lines if line.get("method") == "session/update"
                and (kind is None or line["params"]["update"].get("sessionUpdate") == kind)]

    def flat(self, kind):
        return [line for line in self.lines if line.get("sessionUpdate") == kind]


@pytest.fixture
def run_kernel(kernel_env, tmp_path):
    def run(*args, env=None, timeout=30.0):
        full = dict(kernel_env, **(env or {}))
        proc = subprocess.run([sys.executable, "-m", "tulm_kernel", *args], env=full, cwd=tmp_path,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        return Result(proc)

    return run


def journal_rows(tulm_home: Path, session_id: str):
    path = tulm_home / "sessions" / session_id / "session.jsonl"
    return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines() if line.strip()]
