"""Ways into the kernel: the in-process ``Kernel`` and the ACP server
``ACPServer``. Both load on first access, so serving ACP does not pull in
the step loop before a session needs it, and the in-process interface works
without the protocol and WebSocket libraries."""

import importlib
from typing import Any

_EXPORTS = {"ACPServer": "tulm_kernel.server.acp", "Kernel": "tulm_kernel.server.sdk"}

__all__ = ["ACPServer", "Kernel"]


def __getattr__(name: str) -> Any:
    module = _EXPORTS.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(module), name)
    globals()[name] = value
    return value
