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
``acp_kernel``
    Starts ``python3 -m tulm_kernel acp`` as a scripted ACP client would:
    ``k = acp_kernel()``, then ``k.request(method, params)``; see
    :class:`AcpKernel`.
``fake_mcp``
    A running tests/e2e/fakes/fake_mcp.py: ``url``, ``records()``, ``control``.
"""

import json
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

import httpx
import pytest

KERNEL_SRC = Path(__file__).resolve().parents[1]
REPO = KERNEL_SRC.parent
FAKE = REPO / "tests" / "e2e" / "fakes" / "fake_upstream.py"
FAKE_MCP = REPO / "tests" / "e2e" / "fakes" / "fake_mcp.py"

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


_AUTO = object()


class AcpKernel:
    """One kernel serving ACP on its standard streams. Everything it writes
    is recorded in order in ``received`` (with the monotonic time each line
    was read in ``received_at``); a stdout line that is not JSON lands in
    ``bad_lines``. Requests of the kernel are answered by
    ``answers[method](message)`` (the whole reply, or None to hold it)."""

    def __init__(self, env: dict, cwd: Path, stderr_path: Path, args=("acp",)):
        self.stderr_path = stderr_path
        self.tulm_home = Path(env["TULM_HOME"])
        with open(stderr_path, "wb") as err:
            self.proc = subprocess.Popen([sys.executable, "-m", "tulm_kernel", *args], env=env, cwd=cwd,
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err)
        self.received: list[dict] = []
        self.received_at: list[float] = []
        self.bad_lines: list[bytes] = []
        self.answers: dict = {}
        self.eof = False
        self._cond = threading.Condition()
        self._write_lock = threading.Lock()
        self._next_id = 1000
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                message = json.loads(line)
            except ValueError:
                self.bad_lines.append(line)
                continue
            with self._cond:
                self.received.append(message)
                self.received_at.append(time.monotonic())
                self._cond.notify_all()
            if isinstance(message, dict) and "method" in message and "id" in message:
                handler = self.answers.get(message["method"])
                reply = handler(message) if handler is not None else None
                if reply is not None:
                    self.send(reply)
        with self._cond:
            self.eof = True
            self._cond.notify_all()

    def send_raw(self, data: bytes) -> None:
        with self._write_lock:
            self.proc.stdin.write(data)
            self.proc.stdin.flush()

    def send(self, message: dict) -> None:
        self.send_raw(json.dumps(message, ensure_ascii=False).encode() + b"\n")

    def wait(self, predicate, timeout=10.0, message="condition not met"):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                value = predicate()
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0 or self.eof:
                    raise AssertionError(f"{message}; received {self.received[-5:]}; stderr {self.stderr()[-2000:]}")
                self._cond.wait(left)

    def answer_to(self, request_id, timeout=10.0) -> dict:
        def find():
            return next((m for m in self.received if isinstance(m, dict) and "method" not in m
                         and m.get("id") == request_id and type(m.get("id")) is type(request_id)), None)

        return self.wait(find, timeout, f"no answer to {request_id!r}")

    def start_request(self, method: str, params: dict | None = None, request_id=_AUTO):
        if request_id is _AUTO:
            request_id = self._next_id
            self._next_id += 1
        message = {"jsonrpc": "2.0", "id": request_id, "method": method}
        if params is not None:
            message["params"] = params
        self.send(message)
        return request_id

    def request(self, method: str, params: dict | None = None, request_id=_AUTO, timeout=10.0) -> dict:
        return self.answer_to(self.start_request(method, params, request_id), timeout)

    def notify(self, method: str, params: dict) -> None:
        self.send({"jsonrpc": "2.0", "method": method, "params": params})

    def initialize(self, timeout=10.0) -> dict:
        answer = self.request("initialize", {"protocolVersion": 2, "_meta": {"tulm": {"historySchema": 3}}},
                              timeout=timeout)
        assert "result" in answer, answer
        return answer["result"]

    def updates(self, session_id=None) -> list[dict]:
        with self._cond:
            return [m["params"]["update"] for m in self.received if m.get("method") == "session/update"
                    and (session_id is None or m["params"].get("sessionId") == session_id)]

    def index_of(self, message: dict) -> int:
        with self._cond:
            return next(i for i, m in enumerate(self.received) if m is message)

    def stderr(self) -> str:
        return self.stderr_path.read_text(encoding="utf-8", errors="replace")

    def close(self, timeout=10.0) -> int:
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise AssertionError("the kernel did not end after its input closed")
        self._reader.join(timeout)
        return self.proc.returncode


@pytest.fixture
def acp_kernel(kernel_env, tmp_path):
    started = []

    def start(env=None, args=("acp",), cwd=None) -> AcpKernel:
        full = dict(kernel_env, **(env or {}))
        kernel = AcpKernel(full, cwd or tmp_path / "ws", tmp_path / f"kernel-{len(started)}.stderr", args)
        started.append(kernel)
        return kernel

    yield start
    for kernel in started:
        if kernel.proc.poll() is None:
            kernel.proc.kill()
            kernel.proc.wait()
        assert not kernel.bad_lines, kernel.bad_lines


class FakeMcp:
    def __init__(self, tmp_path: Path):
        self.log_path = tmp_path / "mcp.jsonl"
        self.log_path.touch()
        self.proc = subprocess.Popen([sys.executable, str(FAKE_MCP), "--log", str(self.log_path)],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.port = json.loads(self.proc.stdout.readline())["port"]
        self.url = f"http://127.0.0.1:{self.port}/mcp"

    def records(self, method=None):
        rows = [json.loads(line) for line in self.log_path.read_text(encoding="utf-8").splitlines() if line]
        return [r for r in rows if r["path"] == "/mcp"
                and (method is None or (r["json"] or {}).get("method") == method)]

    def control(self, **body):
        with httpx.Client(trust_env=False, timeout=5) as c:
            c.post(f"http://127.0.0.1:{self.port}/_control", json=body).raise_for_status()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=5)


@pytest.fixture
def fake_mcp(tmp_path):
    f = FakeMcp(tmp_path)
    yield f
    f.stop()
