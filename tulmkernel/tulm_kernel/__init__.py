"""tulm-kernel: the local LLM task-execution agent.

The public names are loaded on first access, so importing the package (or
its command line) pulls in only what is used.
"""

import importlib
from typing import Any

from tulm_kernel.version import __version__

_EXPORTS = {
    "AppConfig": "tulm_kernel.config",
    "load_config": "tulm_kernel.config",
    "Event": "tulm_kernel.core.events",
    "TypedEventBus": "tulm_kernel.core.events",
    "HookHandler": "tulm_kernel.core.hooks",
    "HookManager": "tulm_kernel.core.hooks",
    "HookResult": "tulm_kernel.core.hooks",
    "Message": "tulm_kernel.core.messages",
    "Role": "tulm_kernel.core.messages",
    "ToolCall": "tulm_kernel.core.messages",
    "Task": "tulm_kernel.core.task",
    "TaskManager": "tulm_kernel.core.task",
    "TaskStatus": "tulm_kernel.core.task",
    "Tool": "tulm_kernel.tools.base",
    "ToolCallKind": "tulm_kernel.tools.base",
    "ToolResult": "tulm_kernel.tools.base",
    "Kernel": "tulm_kernel.server.sdk",
    "KernelError": "tulm_kernel.errors",
}

__all__ = ["AppConfig", "Event", "HookHandler", "HookManager", "HookResult", "Kernel", "KernelError", "Message",
           "Role", "Task", "TaskManager", "TaskStatus", "Tool", "ToolCall", "ToolCallKind", "ToolResult", "TypedEventBus",
           "load_config", "__version__"]


def __getattr__(name: str) -> Any:
    module = _EXPORTS.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(module), name)
    globals()[name] = value
    return value
