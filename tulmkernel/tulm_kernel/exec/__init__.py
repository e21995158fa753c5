"""Programs the kernel runs for its tools, and the script bridge that lets
them call back into their task. Names are loaded on first access."""

import importlib
from typing import Any

_EXPORTS = {
    "JobInfo": "tulm_kernel.exec.process",
    "ProcessManager": "tulm_kernel.exec.process",
    "KernelRpcServer": "tulm_kernel.exec.rpc_server",
}

__all__ = sorted(_EXPORTS)


def __getattr__(name: str) -> Any:
    module = _EXPORTS.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(module), name)
    globals()[name] = value
    return value
