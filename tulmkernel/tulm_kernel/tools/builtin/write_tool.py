"""``write``: replaces a whole file (creating it and its folders)."""

import asyncio
from pathlib import Path

from tulm_kernel.tools.base import Tool, ToolCallKind, ToolContext, ToolResult
from tulm_kernel.tools.builtin._common import resolve_path, text_arg


def _write_plain(path: Path, content: str) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(content.encode("utf-8"))


class WriteTool(Tool):
    name = "write"
    description = "Write full content to a file. Overwrites existing files atomically and records undo history."
    kind = ToolCallKind.MUTATE
    parameters = {
        "type": "object",
        "properties": {
            "path": {"type": "string", "description": "Destination file path (relative to workspace or absolute)."},
            "content": {"type": "string", "description": "Content to write into the file."},
        },
        "required": ["path", "content"],
    }

    async def execute(self, tool_call_id: str, args: dict, ctx: ToolContext) -> ToolResult:
        given = text_arg(args, "path")
        if not given:
            return ToolResult(tool_call_id, "错误: path 不能为空", is_error=True)
        content = text_arg(args, "content")
        try:
            if ctx.change_tracker is None:
                await asyncio.to_thread(_write_plain, resolve_path(ctx.workspace_root, given), content)
                return ToolResult(tool_call_id, f"成功写入文件: {given}")
            record = await asyncio.to_thread(ctx.change_tracker.atomic_write,
                                             resolve_path(ctx.workspace_root, given), content)
        except Exception as e:
            return ToolResult(tool_call_id, f"写入文件失败: {e}", is_error=True)
        action = "覆盖已存在文件" if record.existed_before else "创建新文件"
        return ToolResult(tool_call_id, f"成功{action}: {given} ({len(content)} 字符)", metadata={"diff": record.diff})
