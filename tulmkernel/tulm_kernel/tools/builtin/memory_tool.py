"""``memory``: the session's long-term workspace facts and user
preferences."""

import asyncio

from tulm_kernel.tools.base import Tool, ToolCallKind, ToolContext, ToolResult
from tulm_kernel.tools.builtin._common import text_arg


class MemoryTool(Tool):
    name = "memory"
    description = "Read or persist long-term workspace facts and user preferences (memories.json)."
    kind = ToolCallKind.EXECUTE
    parameters = {
        "type": "object",
        "properties": {
            "action": {"type": "string", "enum": ["read", "set_fact", "set_user_pref"],
                       "description": "Memory operation to perform."},
            "key": {"type": "string", "description": "Fact or preference key name."},
            "value": {"type": "string", "description": "Fact or preference value string."},
        },
        "required": ["action"],
    }

    async def execute(self, tool_call_id: str, args: dict, ctx: ToolContext) -> ToolResult:
        action = text_arg(args, "action", "read") or "read"
        key = text_arg(args, "key").strip()
        value = text_arg(args, "value")
        memory = ctx.memory_manager
        if memory is None:
            return ToolResult(tool_call_id, "错误: MemoryManager 未初始化", is_error=True)
        if action == "read":
            summary = await asyncio.to_thread(memory.get_prompt_summary)
            return ToolResult(tool_call_id, summary or "当前工作区无已记录记忆。")
        if action == "set_fact":
            if not key:
                return ToolResult(tool_call_id, "错误: set_fact 需要提供 key", is_error=True)
            await asyncio.to_thread(memory.update, {key: value}, None)
            return ToolResult(tool_call_id, f"已成功更新工作区事实: {key} = {value}")
        if action == "set_user_pref":
            if not key:
                return ToolResult(tool_call_id, "错误: set_user_pref 需要提供 key", is_error=True)
            await asyncio.to_thread(memory.update, None, {key: value})
            return ToolResult(tool_call_id, f"已成功更新用户偏好: {key} = {value}")
        return ToolResult(tool_call_id, f"未知动作: {action}", is_error=True)
