"""``skill``: a skill's instructions, or one of its resource files."""

import asyncio

from tulm_kernel.tools.base import Tool, ToolCallKind, ToolContext, ToolResult
from tulm_kernel.tools.builtin._common import int_arg, text_arg


class SkillTool(Tool):
    name = "skill"
    description = ("Load and inspect specialized instructions for a skill from the catalog, or read an associated "
                   "resource file within the skill directory.")
    kind = ToolCallKind.READ
    parameters = {
        "type": "object",
        "properties": {
            "name": {"type": "string",
                     "description": "The exact name of the skill to load (as listed in <available_skills>)."},
            "location": {"type": "string",
                         "description": "Optional file path to the skill directory or SKILL.md for disambiguation."},
            "resource": {"type": "string",
                         "description": "Optional relative path to a resource/script file within the skill "
                                        "directory."},
            "offset": {"type": "integer", "description": "Optional byte offset to start reading from."},
            "limit": {"type": "integer", "description": "Optional max characters to read."},
        },
        "required": ["name"],
    }

    async def execute(self, tool_call_id: str, args: dict, ctx: ToolContext) -> ToolResult:
        name = text_arg(args, "name").strip()
        location = text_arg(args, "location").strip()
        if not name and not location:
            return ToolResult(tool_call_id, "Error: 'name' is required to load a skill.", is_error=True)
        if ctx.skill_manager is None:
            return ToolResult(tool_call_id, "Error: SkillManager not initialized in context.", is_error=True)
        text, is_error = await asyncio.to_thread(
            ctx.skill_manager.load_skill_content, name, location or None, text_arg(args, "resource") or None,
            int_arg(args, "offset", 0) or 0, int_arg(args, "limit", None))
        return ToolResult(tool_call_id, text, is_error=is_error)
