"""The real Codex (`@openai/codex`, pinned in package.json) as the "codex"
executor's child: the cases of codex_real_cases.py, run in a network
namespace whose only interface is loopback, so that the child can reach our
gateway and nothing else."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

E2E = Path(__file__).parent
REAL_CODEX = E2E / "node_modules" / ".bin" / "codex"
NETNS = ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"]


def why_not_runnable():
    """None when the real Codex runs in a loopback-only namespace here, else
    the reason it cannot."""
    if not REAL_CODEX.exists():
        return f"{REAL_CODEX} is missing: scripts/setup installs the end-to-end npm packages"
    try:
        probe = subprocess.run(NETNS + [str(REAL_CODEX), "--version"], capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as e:
        return f"cannot run codex in a network namespace: {e}"
    if probe.returncode != 0 or "0.169.0" not in probe.stdout:
        return f"cannot run codex in a network namespace (unshare -n needs root): {probe.stdout}{probe.stderr}".strip()
    return None


def test_real_codex_in_a_loopback_only_namespace():
    reason = why_not_runnable()
    if reason:
        pytest.skip(reason)
    env = dict(os.environ, TULM_E2E_NETNS="1")
    r = subprocess.run(NETNS + [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "codex_real_cases.py"],
                       cwd=E2E, env=env, capture_output=True, text=True, timeout=600)
    print(r.stdout[-20000:])
    print(r.stderr[-5000:], file=sys.stderr)
    assert r.returncode == 0, r.stdout[-5000:]
    assert " passed" in r.stdout and "skipped" not in r.stdout
