"""The package and the client package pass mypy with the settings of
pyproject.toml: the same run as ``python3 -m mypy`` in this folder."""

import os
import subprocess
import sys

from conftest import KERNEL_SRC


def test_mypy_is_clean():
    # No cache: the run leaves nothing behind in the source tree.
    proc = subprocess.run([sys.executable, "-m", "mypy", "--cache-dir", os.devnull], cwd=KERNEL_SRC,
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.startswith("Success: no issues found"), proc.stdout + proc.stderr
