"""The tool contract: what a tool is, what it gets and what it returns. A tool
never raises to its caller; every failure is a result with ``is_error``."""

import abc
import asyncio
from dataclasses import dataclass, field
from enum import Enum
from pathlib import Path
from typing import Any, Awaitable, Callable


class ToolCallKind(str, Enum):
    READ = "read"        # runs concurrently with neighbouring reads, never asks
    MUTATE = "mutate"    # one at a time, asks when a checker is set
    EXECUTE = "execute"  # one at a time, asks when a checker is set

    def __str__(self) -> str:
        return self.value


@dataclass
class ToolResult:
    tool_call_id: str
    content: str
    is_error: bool = False
    metadata: dict[str, Any] = field(default_factory=dict)

    def to_dict(self) -> dict:
        return {"tool_call_id": self.tool_call_id, "content": self.content, "is_error": self.is_error,
                "metadata": self.metadata}


AskUserHandler = Callable[[str, list[str]], Awaitable[str]]
PermissionChecker = Callable[[str, dict], Awaitable[bool]]


@dataclass
class ToolContext:
    workspace_root: Path
    task_id: str = ""
    session_id: str = ""
    change_tracker: Any = None
    process_manager: Any = None
    task_manager: Any = None
    skill_manager: Any = None
    memory_manager: Any = None
    ask_user_handler: AskUserHandler | None = None
    permission_checker: PermissionChecker | None = None
    cancel_event: asyncio.Event | None = None
    script_env: dict[str, str] = field(default_factory=dict)
    emit_event: Callable[[Any], Awaitable[None]] | None = None


class Tool(abc.ABC):
    name: str = ""
    description: str = ""
    kind: ToolCallKind = ToolCallKind.EXECUTE
    parameters: dict[str, Any] = {"type": "object", "properties": {}}

    @abc.abstractmethod
    async def execute(self, tool_call_id: str, args: dict, ctx: ToolContext) -> ToolResult:
        ...

    def to_schema(self) -> dict:
        return {"type": "function",
                "function": {"name": self.name, "description": self.description, "parameters": self.parameters}}
