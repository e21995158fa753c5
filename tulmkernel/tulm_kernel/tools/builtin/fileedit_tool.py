"""``fileedit``: replaces one unique snippet of a text file."""

import asyncio
from pathlib import Path

from tulm_kernel.core.change_tracker import MAX_FILE_SIZE_BYTES, FileTooLarge, read_bounded
from tulm_kernel.tools.base import Tool, ToolCallKind, ToolContext, ToolResult
from tulm_kernel.tools.builtin._common import resolve_path, text_arg

NOT_FOUND = "错误: old_str 在目标文件中未找到匹配项。请先使用 read 工具确认当前文件内容。"


def _crlf(text: str) -> str:
    return text.replace("\r\n", "\n").replace("\n", "\r\n")


def plan_edit(text: str, old: str, new: str) -> tuple[int, str]:
    """(occurrences, edited text). The file keeps its own line endings: the
    snippet is matched as given and, in a file with "\\r\\n" endings where
    that fails, with its line feeds written as "\\r\\n" (the model usually
    sees and sends line feeds); the replacement takes the same form."""
    count = text.count(old)
    if count == 0 and "\r\n" in text:
        old, new = _crlf(old), _crlf(new)
        count = text.count(old)
    return count, text.replace(old, new, 1) if count == 1 else text


def _write_plain(path: Path, content: str) -> None:
    path.write_bytes(content.encode("utf-8"))


class FileEditTool(Tool):
    name = "fileedit"
    description = ("Perform a precise targeted text replacement in an existing file. Requires unique old_str "
                   "match.")
    kind = ToolCallKind.MUTATE
    parameters = {
        "type": "object",
        "properties": {
            "path": {"type": "string", "description": "File path to edit (relative to workspace or absolute)."},
            "old_str": {"type": "string", "description": "The exact unique snippet of text to be replaced."},
            "new_str": {"type": "string", "description": "The replacement text string."},
        },
        "required": ["path", "old_str", "new_str"],
    }

    async def execute(self, tool_call_id: str, args: dict, ctx: ToolContext) -> ToolResult:
        given = text_arg(args, "path")
        if not given:
            return ToolResult(tool_call_id, "错误: path 不能为空", is_error=True)
        path = resolve_path(ctx.workspace_root, given)
        if not path.exists():
            return ToolResult(tool_call_id, f"错误: 目标文件不存在: {path}", is_error=True)
        if not path.is_file():
            return ToolResult(tool_call_id, f"错误: 目标不是常规文件: {path}", is_error=True)
        try:
            too_big = path.stat().st_size > MAX_FILE_SIZE_BYTES
        except OSError as e:
            return ToolResult(tool_call_id, f"读取文件内容失败: {e}", is_error=True)
        if too_big:
            return ToolResult(tool_call_id, "错误: 文件大小超过 10MB 保护上限", is_error=True)
        old = text_arg(args, "old_str")
        if not old:
            return ToolResult(tool_call_id, "错误: old_str 不能为空", is_error=True)
        new = text_arg(args, "new_str")
        try:
            text = (await asyncio.to_thread(read_bounded, path)).decode("utf-8")
        except FileTooLarge:
            return ToolResult(tool_call_id, "错误: 文件大小超过 10MB 保护上限", is_error=True)
        except Exception as e:
            return ToolResult(tool_call_id, f"读取文件内容失败: {e}", is_error=True)
        count, edited = plan_edit(text, old, new)
        if count == 0:
            return ToolResult(tool_call_id, NOT_FOUND, is_error=True)
        if count > 1:
            return ToolResult(tool_call_id, f"错误: old_str 在目标文件中出现了 {count} 次，无法精确定位。"
                                            "请提供更多上下文行使其具有唯一性。", is_error=True)
        try:
            if ctx.change_tracker is None:
                await asyncio.to_thread(_write_plain, path, edited)
                return ToolResult(tool_call_id, f"成功编辑文件: {given}")
            record = await asyncio.to_thread(ctx.change_tracker.atomic_write, path, edited)
        except Exception as e:
            return ToolResult(tool_call_id, f"保存修改失败: {e}", is_error=True)
        return ToolResult(tool_call_id, f"成功编辑文件: {given}", metadata={"diff": record.diff})
