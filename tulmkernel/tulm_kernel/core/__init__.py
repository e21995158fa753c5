"""The kernel's core: events and journal, messages and codec, the step loop,
tasks, hooks, the size estimate and compaction, the system prompt, skills
and the file change tracker. Names are loaded on first access."""

import importlib
from typing import Any

_EXPORTS = {
    "ChangeTracker": "tulm_kernel.core.change_tracker",
    "FileChangeRecord": "tulm_kernel.core.change_tracker",
    "OmissionTracker": "tulm_kernel.core.compact",
    "SmartContextManager": "tulm_kernel.core.compact",
    "compact_context": "tulm_kernel.core.compact",
    "Skill": "tulm_kernel.core.skills",
    "SkillManager": "tulm_kernel.core.skills",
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


def __getattr__(name: str) -> Any:
    module = _EXPORTS.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(module), name)
    globals()[name] = value
    return value
