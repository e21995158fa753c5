"""Shared fixtures of the end-to-end suite.

The suite runs the built ``tulmpro`` (path in ``TULMPRO_BIN``). Every test
gets its own temporary HOME, configuration directory (``TULM_HOME``) and work
root (``TULM_WORKDIR``); nothing outside the test's temporary directory and
127.0.0.0/8 is touched.

Fixtures and helpers other tests reuse:

``serve``
    A started ``tulmpro serve`` on 127.0.0.1 with a random token, stopped with
    SIGTERM at the end of the test. See :class:`Serve`.
``start_serve``
    A factory for servers with extra environment or arguments:
    ``start_serve(env={"TULM_KERNEL_COMMAND": "..."}, args=["-listen", "[::1]:0"])``;
    ``preexec_fn`` runs in the child before it starts (to set limits, say).
    Each is stopped at the end of the test unless the test stopped it already.
``tulm_env``
    The environment of one test (a dict), for running ``tulmpro`` directly
    with :func:`run_tulmpro`.
"""

import json
import os
import secrets
import select
import signal
import subprocess
import time
from pathlib import Path

import httpx
import pytest

READY_TIMEOUT = 20.0
STOP_TIMEOUT = 10.0


def tulmpro_bin() -> str:
    path = os.environ.get("TULMPRO_BIN")
    if not path:
        pytest.fail("TULMPRO_BIN must name the built tulmpro")
    return path


def wait_until(condition, timeout=5.0, interval=0.01, message="condition not met"):
    """Polls ``condition`` until it returns a true value or ``timeout`` passes.

    ``message`` may be a callable, evaluated only on failure.
    """
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(message() if callable(message) else message)
        time.sleep(interval)


def log_records(text: str):
    """The structured log records (lines starting with ``time=``) of a stderr text."""
    return [line for line in text.splitlines() if line.startswith("time=")]


class Serve:
    """One running ``tulmpro serve``.

    Attributes: ``proc``, ``address`` ("127.0.0.1:PORT"), ``port`` (text),
    ``base_url``, ``token``, ``home``, ``tulm_home``, ``work_root``, ``env``,
    ``ready_line`` (the first stdout line, as read).
    """

    def __init__(self, proc, env, stderr_path, ready_line):
        self.proc = proc
        self.env = env
        self.stderr_path = stderr_path
        self.ready_line = ready_line
        ready = json.loads(ready_line)
        self.address = ready["address"]
        self.port = ready["port"]
        self.base_url = "http://" + self.address
        self.token = env["TULM_LOCAL_API_TOKEN"]
        self.home = Path(env["HOME"])
        self.tulm_home = Path(env["TULM_HOME"])
        self.work_root = Path(env["TULM_WORKDIR"])

    def client(self, token=True, **kwargs) -> httpx.Client:
        """An HTTP client for this server, sending the token unless told not to."""
        headers = {"X-Tulm-Token": self.token} if token else {}
        headers.update(kwargs.pop("headers", {}))
        return httpx.Client(base_url=self.base_url, headers=headers, trust_env=False,
                            timeout=kwargs.pop("timeout", 10.0), **kwargs)

    def request(self, method, path, token=True, **kwargs) -> httpx.Response:
        with self.client(token=token) as c:
            return c.request(method, path, **kwargs)

    def stderr(self) -> str:
        return self.stderr_path.read_text(encoding="utf-8", errors="replace")

    def records(self):
        return log_records(self.stderr())

    def stop(self, sig=signal.SIGTERM, timeout=STOP_TIMEOUT) -> int:
        """Sends ``sig`` (when still running) and returns the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError(f"tulmpro did not exit within {timeout}s after {sig!r}")

    def stdout_rest(self) -> bytes:
        """Everything written to stdout after the ready line (call after stop)."""
        return self.proc.stdout.read()


def read_ready_line(proc, timeout=READY_TIMEOUT) -> str:
    """Reads the first stdout line byte by byte, so nothing after it is consumed."""
    deadline = time.monotonic() + timeout
    line = b""
    fd = proc.stdout.fileno()
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"no ready line within {timeout}s; got {line!r}")
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            continue
        chunk = os.read(fd, 1)
        if not chunk:
            raise AssertionError(f"tulmpro closed stdout before the ready line; got {line!r}")
        line += chunk
    return line.decode()


@pytest.fixture
def tulm_env(tmp_path):
    home = tmp_path / "home"
    tulm_home = tmp_path / "tulm-home"
    work_root = tmp_path / "work"
    for d in (home, tulm_home, work_root):
        d.mkdir()
    # XDG_CONFIG_HOME would place the desktop application's user data
    # directory (its database, installed extensions) outside the test's HOME.
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("TULM_", "PELMAROOK_")) and k != "XDG_CONFIG_HOME"
           and k.lower() not in ("http_proxy", "https_proxy", "all_proxy")}
    env.update({
        "HOME": str(home),
        "TULM_HOME": str(tulm_home),
        "TULM_WORKDIR": str(work_root),
        "TULM_LOCAL_API_TOKEN": secrets.token_hex(16),
        "NO_PROXY": "*",
    })
    return env


def spawn_tulmpro(args, env, cwd=None, stderr_path=None, preexec_fn=None):
    stderr = open(stderr_path, "wb") if stderr_path else subprocess.PIPE
    try:
        return subprocess.Popen([tulmpro_bin(), *args], env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=stderr, preexec_fn=preexec_fn)
    finally:
        if stderr_path:
            stderr.close()


def run_tulmpro(args, env, cwd=None, timeout=20.0) -> subprocess.CompletedProcess:
    """Runs tulmpro to its end and returns its status, stdout and stderr (bytes)."""
    return subprocess.run([tulmpro_bin(), *args], env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=timeout)


@pytest.fixture
def start_serve(tulm_env, tmp_path):
    started = []

    def start(env=None, args=(), wait_ready=True, preexec_fn=None):
        full_env = dict(tulm_env)
        full_env.update(env or {})
        stderr_path = tmp_path / f"serve-{len(started)}.stderr"
        proc = spawn_tulmpro(["serve", *args], full_env, cwd=tmp_path, stderr_path=stderr_path,
                             preexec_fn=preexec_fn)
        started.append(proc)
        if not wait_ready:
            return proc
        return Serve(proc, full_env, stderr_path, read_ready_line(proc))

    yield start
    for proc in started:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


@pytest.fixture
def serve(start_serve) -> Serve:
    return start_serve()
