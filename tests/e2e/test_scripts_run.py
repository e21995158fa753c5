"""scripts/run keeps the token a developer pasted: it reuses the one it
stored, takes TULM_LOCAL_API_TOKEN when set, and prints the lines that set
both address and token. The real script runs in a copy of the checkout's
layout whose setup, configure and cmake do nothing and whose
build/cmd/tulmpro is the built one, so that the test never builds."""

import os
import re
import shutil
import signal
import stat
import subprocess
import time
from pathlib import Path

import httpx

from conftest import tulmpro_bin

REPO = Path(__file__).resolve().parents[2]


def make_checkout(root: Path) -> Path:
    (root / "scripts").mkdir(parents=True)
    shutil.copy(REPO / "scripts" / "run", root / "scripts" / "run")
    (root / "build" / "cmd").mkdir(parents=True)
    (root / "build" / "cmd" / "tulmpro").symlink_to(tulmpro_bin())
    tools = root / "tools"
    tools.mkdir()
    for stub in (root / "scripts" / "setup", root / "scripts" / "configure", tools / "cmake"):
        stub.write_text("#!/bin/sh\nexit 0\n")
        stub.chmod(0o755)
    return tools


def run_once(root, tools, env):
    """Starts scripts/run, reads what it prints until the pasteable lines,
    checks that they reach the server, stops it; returns (url, token)."""
    proc = subprocess.Popen(["/bin/bash", str(root / "scripts" / "run")], env=dict(env, PATH=f"{tools}:/usr/bin:/bin"),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        printed = ""
        deadline = time.monotonic() + 20
        while "export TULM_TOKEN=" not in printed or not printed.endswith("\n"):
            assert time.monotonic() < deadline, printed
            line = proc.stdout.readline().decode()
            assert line, printed
            printed += line
        url = re.search(r"^  export TULM_URL=(\S+)$", printed, re.M).group(1)
        token = re.search(r"^  export TULM_TOKEN=(\S+)$", printed, re.M).group(1)
        assert f"local API token: {token} " in printed
        with httpx.Client(trust_env=False, timeout=10) as c:
            assert c.get(url + "/version", headers={"X-Tulm-Token": token}).status_code == 200
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=10) == 0
        return url, token
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        proc.stdout.close()


def test_the_token_stays_across_runs_unless_the_caller_sets_one(tulm_env, tmp_path):
    root = tmp_path / "checkout"
    tools = make_checkout(root)
    env = {k: v for k, v in tulm_env.items() if k != "TULM_LOCAL_API_TOKEN"}
    stored = root / "build" / "local-api-token"

    _, first = run_once(root, tools, env)
    assert re.fullmatch(r"[0-9a-f]{32}", first)
    assert stored.read_text() == first + "\n"
    assert stat.S_IMODE(stored.stat().st_mode) == 0o600
    _, second = run_once(root, tools, env)
    assert second == first

    _, mine = run_once(root, tools, dict(env, TULM_LOCAL_API_TOKEN=" set-by-me "))
    assert mine == "set-by-me"
    assert stored.read_text() == first + "\n"

    # A stored token that others could read is not used again.
    stored.chmod(0o644)
    _, fresh = run_once(root, tools, env)
    assert fresh != first and stored.read_text() == fresh + "\n"
    assert stat.S_IMODE(stored.stat().st_mode) == 0o600
