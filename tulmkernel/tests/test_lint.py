"""The package and its tests pass pyflakes without a single report."""

import subprocess
import sys

from conftest import KERNEL_SRC


def test_pyflakes_is_clean():
    proc = subprocess.run([sys.executable, "-m", "pyflakes", str(KERNEL_SRC)], capture_output=True, text=True,
                          timeout=60)
    assert proc.stdout + proc.stderr == ""
    assert proc.returncode == 0


def test_public_names_resolve():
    import tulm_kernel
    import tulm_kernel.core

    for module in (tulm_kernel, tulm_kernel.core):
        for name in module.__all__:
            assert getattr(module, name) is not None, name
