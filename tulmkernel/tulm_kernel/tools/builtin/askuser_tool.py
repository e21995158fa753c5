"""``askuser``: puts a question to the user, or says how to go on when
nobody can answer."""

import inspect

from tulm_kernel.tools.base import Tool, ToolCallKind, ToolContext, ToolResult
from tulm_kernel.tools.builtin._common import text_arg


class AskUserTool(Tool):
    name = "askuser"
    description = "Ask the user a clarifying question or request a choice. Does NOT block on stdin."
    kind = ToolCallKind.EXECUTE
    parameters = {
        "type": "object",
        "properties": {
            "question": {"type": "string", "description": "Question text to ask the user."},
            "options": {"type": "array", "items": {"type": "string"},
                        "description": "Optional list of selectable choices for the user."},
        },
        "required": ["question"],
    }

    async def execute(self, tool_call_id: str, args: dict, ctx: ToolContext) -> ToolResult:
        question = text_arg(args, "question").strip()
        if not question:
            return ToolResult(tool_call_id, "错误: question 不能为空", is_error=True)
        given = args.get("options")
        options = [o if isinstance(o, str) else str(o) for o in given] if isinstance(given, list) else []
        if ctx.ask_user_handler is None:
            return ToolResult(tool_call_id, "\n".join([
                "[Non-interactive environment / Elicitation unavailable]",
                f"Question was: '{question}'",
                f"Options: {options}",
                "Please proceed with the safest reasonable default or document the blocker.",
            ]))
        try:
            answer = ctx.ask_user_handler(question, options)
            if inspect.isawaitable(answer):
                answer = await answer
        except Exception as e:
            return ToolResult(tool_call_id, f"用户提问交互失败: {e}", is_error=True)
        return ToolResult(tool_call_id, f"用户回复: {answer}")
