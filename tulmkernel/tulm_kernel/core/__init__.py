"""The kernel's core: events and journal, messages and codec, the step loop,
tasks, hooks, the size estimate and the system prompt. Names are loaded on
first access."""

import importlib

_EXPORTS = {
    "Event": "tulm_kernel.core.events",
    "TypedEventBus": "tulm_kernel.core.events",
    "HookManager": "tulm_kernel.core.hooks",
    "HookResult": "tulm_kernel.core.hooks",
    "ContentBlock": "tulm_kernel.core.messages",
    "Message": "tulm_kernel.core.messages",
    "Role": "tulm_kernel.core.messages",
    "ToolCall": "tulm_kernel.core.messages",
    "ToolResultBlock": "tulm_kernel.core.messages",
    "PromptAssembler": "tulm_kernel.core.prompts",
    "MemoryManager": "tulm_kernel.core.session",
    "Session": "tulm_kernel.core.session",
    "SessionJournal": "tulm_kernel.core.session",
    "SessionManager": "tulm_kernel.core.session",
    "StepRunner": "tulm_kernel.core.step",
    "Task": "tulm_kernel.core.task",
    "TaskManager": "tulm_kernel.core.task",
    "TaskStatus": "tulm_kernel.core.task",
}

__all__ = sorted(_EXPORTS)


def __getattr__(name: str):
    module = _EXPORTS.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(module), name)
    globals()[name] = value
    return value
