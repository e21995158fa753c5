"""``read``: a window of a text file with line numbers."""

import asyncio
import codecs
import re
from pathlib import Path

from tulm_kernel.tools.base import Tool, ToolCallKind, ToolContext, ToolResult
from tulm_kernel.tools.builtin._common import int_arg, resolve_path, text_arg

DEFAULT_LIMIT = 500
MAX_LIMIT = 2000
CHUNK_BYTES = 1 << 20
# Line boundaries of str.splitlines; a trailing "\r" may still gain its "\n".
_BOUNDARIES = frozenset("\n\r\x0b\x0c\x1c\x1d\x1e\x85\u2028\u2029")
_BOUNDARY = re.compile("[\n\r\x0b\x0c\x1c\x1d\x1e\x85\u2028\u2029]")


def _scan(path: Path, encoding: str, offset: int, limit: int) -> tuple[int, list[str]]:
    """(line count, the selected lines) of the file read as ``encoding``,
    streamed so that a large file costs only the lines shown."""
    decoder = codecs.getincrementaldecoder(encoding)("strict")
    total = 0
    selected: list[str] = []
    pending: list[str] = []  # the unfinished last line, in pieces
    last = offset + limit

    def take(lines: list[str]) -> None:
        nonlocal total
        for line in lines:
            total += 1
            if offset <= total < last:
                stripped = line.splitlines()
                selected.append(stripped[0] if stripped else "")

    with open(path, "rb") as f:
        while True:
            chunk = f.read(CHUNK_BYTES)
            piece = decoder.decode(chunk, final=not chunk)
            if chunk and not _BOUNDARY.search(piece) and not (pending and pending[-1].endswith("\r")):
                if piece:
                    pending.append(piece)
                continue
            lines = ("".join(pending) + piece).splitlines(keepends=True)
            pending = []
            if not chunk:
                take(lines)
                return total, selected
            if lines and (lines[-1][-1] not in _BOUNDARIES or lines[-1].endswith("\r")):
                pending.append(lines.pop())
            take(lines)


def read_window(path: Path, offset: int, limit: int) -> tuple[int, list[str]]:
    try:
        return _scan(path, "utf-8", offset, limit)
    except UnicodeDecodeError:
        return _scan(path, "latin-1", offset, limit)


class ReadTool(Tool):
    name = "read"
    description = "Read file content from the workspace with line numbers."
    kind = ToolCallKind.READ
    parameters = {
        "type": "object",
        "properties": {
            "path": {"type": "string", "description": "File path to read (relative to workspace or absolute)."},
            "offset": {"type": "integer", "description": "Starting line number (1-indexed, default 1)."},
            "limit": {"type": "integer", "description": "Number of lines to read (default 500, max 2000)."},
        },
        "required": ["path"],
    }

    async def execute(self, tool_call_id: str, args: dict, ctx: ToolContext) -> ToolResult:
        given = text_arg(args, "path")
        if not given:
            return ToolResult(tool_call_id, "错误: path 不能为空", is_error=True)
        path = resolve_path(ctx.workspace_root, given)
        if not path.exists():
            return ToolResult(tool_call_id, f"错误: 文件不存在: {path}", is_error=True)
        if not path.is_file():
            return ToolResult(tool_call_id, f"错误: 目标路径不是常规文件: {path}", is_error=True)
        offset = max(1, int_arg(args, "offset", 1) or 0)
        limit = min(MAX_LIMIT, max(1, int_arg(args, "limit", DEFAULT_LIMIT) or 0))
        try:
            total, lines = await asyncio.to_thread(read_window, path, offset, limit)
        except Exception as e:
            return ToolResult(tool_call_id, f"读取文件失败: {e}", is_error=True)
        if offset > total:
            return ToolResult(tool_call_id, f"文件共有 {total} 行，起始行 {offset} 超出范围。")
        end = offset + len(lines) - 1
        body = "\n".join(f"{number:>6}: {line}" for number, line in enumerate(lines, offset))
        return ToolResult(tool_call_id, f"File: {given} (Showing lines {offset}-{end} of {total})\n{body}")
