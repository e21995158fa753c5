"""A session's tools: registration in order, their schemas for the model, and
one round's calls run as a batch."""

import asyncio
import inspect
import logging
from typing import Any, Iterable

from tulm_kernel.core.messages import ToolCall
from tulm_kernel.tools.base import Tool, ToolCallKind, ToolContext, ToolResult

logger = logging.getLogger(__name__)

DUPLICATE_TEXT = "重复的工具调用ID，已被跳过。"
CANCELLED_TEXT = "任务已取消，停止执行剩余工具调用。"
SKIPPED_TEXT = "因前序任务完成工具(finish)执行，此调用已被跳过。"


def _kind_of(tool: Tool | None) -> str:
    return str(tool.kind) if tool is not None else str(ToolCallKind.EXECUTE)


def _arguments(call: ToolCall) -> dict:
    args = call.raw_input
    return args if isinstance(args, dict) else {"value": args}


class ToolRegistry:
    def __init__(self) -> None:
        self._tools: dict[str, Tool] = {}

    @classmethod
    def create_default(cls, config: Any = None) -> "ToolRegistry":
        """The ten built-in tools in their fixed order; the bash tool takes
        the ``bash`` settings of ``config`` (the defaults without one)."""
        from tulm_kernel.config import BashConfig
        from tulm_kernel.tools.builtin import (
            AskUserTool,
            BashTool,
            FileEditTool,
            FinishTool,
            GlobTool,
            MemoryTool,
            ReadTool,
            SkillTool,
            SubTaskTool,
            WriteTool,
        )

        bash = getattr(config, "bash", None) or BashConfig()
        registry = cls()
        registry.register_many([
            GlobTool(), ReadTool(), WriteTool(), FileEditTool(),
            BashTool(bash.default_timeout, bash.progress_interval, bash.progress_bytes),
            SubTaskTool(), AskUserTool(), SkillTool(), MemoryTool(), FinishTool(),
        ])
        return registry

    def register(self, tool: Tool) -> None:
        if tool.name in self._tools:
            logger.warning("工具名 '%s' 重复注册，后注册者已覆盖前者", tool.name)
        self._tools[tool.name] = tool

    def register_many(self, tools: Iterable[Tool]) -> None:
        for tool in tools:
            self.register(tool)

    def unregister_prefix(self, prefix: str) -> int:
        names = [name for name in self._tools if name.startswith(prefix)]
        for name in names:
            del self._tools[name]
        return len(names)

    def get(self, name: str) -> Tool | None:
        return self._tools.get(name)

    def list_tools(self) -> list[Tool]:
        return list(self._tools.values())

    def get_schemas(self) -> list[dict]:
        return [tool.to_schema() for tool in self._tools.values()]

    async def _execute_single(self, call: ToolCall, tool: Tool | None, ctx: ToolContext) -> ToolResult:
        """One call with its permission check; never raises."""
        name = call.title
        if tool is None:
            return ToolResult(call.tool_call_id, f"错误: 未知工具 '{name}'", is_error=True)
        args = _arguments(call)
        if str(tool.kind) != ToolCallKind.READ and ctx.permission_checker is not None:
            try:
                allowed = ctx.permission_checker(name, args)
                if inspect.isawaitable(allowed):
                    allowed = await allowed
            except Exception as e:
                return ToolResult(call.tool_call_id, f"权限检查异常: {e}", is_error=True)
            if not allowed:
                return ToolResult(call.tool_call_id, f"权限拒绝: 用户或策略未允许执行敏感操作 '{name}'",
                                  is_error=True, metadata={"permission_denied": True})
        try:
            result = await tool.execute(call.tool_call_id, args, ctx)
        except Exception as e:
            return ToolResult(call.tool_call_id, f"工具执行异常 ({name}): {e}", is_error=True)
        if not isinstance(result, ToolResult):
            return ToolResult(call.tool_call_id, f"工具执行异常 ({name}): invalid result {type(result).__name__}",
                              is_error=True)
        if not result.tool_call_id:
            result.tool_call_id = call.tool_call_id
        return result

    async def execute_batch(self, tool_calls: list[ToolCall], ctx: ToolContext) -> list[ToolResult]:
        """One result per call: consecutive reads run together, everything else
        alone and in order; "finish" goes last; duplicates are answered last."""
        if not tool_calls:
            return []
        seen: set[str] = set()
        unique: list[ToolCall] = []
        duplicates: list[ToolResult] = []
        for call in tool_calls:
            if call.tool_call_id in seen:
                duplicates.append(ToolResult(call.tool_call_id, DUPLICATE_TEXT, is_error=True,
                                             metadata={"status": "duplicate"}))
                continue
            seen.add(call.tool_call_id)
            unique.append(call)
        ordered = [c for c in unique if c.title != "finish"] + [c for c in unique if c.title == "finish"]

        results: list[ToolResult] = []
        i = 0
        while i < len(ordered):
            if ctx.cancel_event is not None and ctx.cancel_event.is_set():
                results.extend(ToolResult(c.tool_call_id, CANCELLED_TEXT, is_error=True,
                                          metadata={"status": "cancelled"}) for c in ordered[i:])
                break
            tool = self.get(ordered[i].title)
            if _kind_of(tool) == ToolCallKind.READ:
                j = i
                while j < len(ordered) and _kind_of(self.get(ordered[j].title)) == ToolCallKind.READ:
                    j += 1
                run = ordered[i:j]
                results.extend(await asyncio.gather(*(self._execute_single(c, self.get(c.title), ctx)
                                                      for c in run)))
                i = j
                continue
            result = await self._execute_single(ordered[i], tool, ctx)
            results.append(result)
            i += 1
            if result.metadata.get("is_finish") is True:
                results.extend(ToolResult(c.tool_call_id, SKIPPED_TEXT, metadata={"status": "skipped"})
                               for c in ordered[i:])
                break
        return results + duplicates
