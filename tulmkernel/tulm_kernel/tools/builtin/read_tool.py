"""``read``: a window of a text file with line numbers."""

import asyncio
import codecs
from pathlib import Path

from tulm_kernel.tools.base import Tool, ToolCallKind, ToolContext, ToolResult
from tulm_kernel.tools.builtin._common import LINE_CHARS, cap_line, int_arg, resolve_path, text_arg

DEFAULT_LIMIT = 500
MAX_LIMIT = 2000
CHUNK_BYTES = 1 << 20
# Line boundaries of str.splitlines.
_BOUNDARIES = frozenset("\n\r\x0b\x0c\x1c\x1d\x1e\x85\u2028\u2029")


class _Window:
    """The lines ``offset`` to ``offset + limit - 1`` of a text fed in
    pieces, each cut at ``LINE_CHARS`` characters, and the count of all
    lines. Only the head of the current line is held, however long it
    runs, and lines outside the window are only counted."""

    def __init__(self, offset: int, limit: int):
        self.first = offset
        self.end = offset + limit  # one past the last line shown
        self.total = 0
        self.selected: list[str] = []
        self._head: list[str] = []  # of the unfinished line, up to LINE_CHARS characters
        self._head_len = 0
        self._length = 0  # of the unfinished line, in characters
        self._after_cr = False  # a "\n" that opens the next piece ends the "\r\n" already counted

    def _wanted(self, number: int) -> bool:
        return self.first <= number < self.end

    def _add(self, text: str) -> None:
        self._length += len(text)
        if self._head_len < LINE_CHARS and self._wanted(self.total + 1):
            part = text[:LINE_CHARS - self._head_len]
            self._head.append(part)
            self._head_len += len(part)

    def _end_line(self) -> None:
        self.total += 1
        if self._wanted(self.total):
            self.selected.append(cap_line("".join(self._head), self._length))
        self._head, self._head_len, self._length = [], 0, 0

    def feed(self, piece: str) -> None:
        if self._after_cr and piece[:1] == "\n":
            piece = piece[1:]
            self._after_cr = False
        if not piece:
            return
        self._after_cr = piece[-1] == "\r"
        lines = piece.splitlines(keepends=True)
        unfinished = lines.pop() if lines[-1][-1] not in _BOUNDARIES else None
        if lines:
            self._add(lines[0].splitlines()[0] if lines[0].splitlines() else "")
            self._end_line()
            rest = lines[1:]
            first = self.total + 1
            if first + len(rest) <= self.first or first >= self.end:
                self.total += len(rest)  # none of them is shown
            else:
                for line in rest:
                    self._add(line.splitlines()[0] if line.splitlines() else "")
                    self._end_line()
        if unfinished is not None:
            self._add(unfinished)

    def close(self) -> None:
        if self._length or self._head_len:
            self._end_line()


def _scan(path: Path, encoding: str, offset: int, limit: int) -> tuple[int, list[str]]:
    """(line count, the selected lines) of the file read as ``encoding`` in
    pieces of ``CHUNK_BYTES``, so that any file costs about one piece of
    memory."""
    decoder = codecs.getincrementaldecoder(encoding)("strict")
    window = _Window(offset, limit)
    with open(path, "rb") as f:
        while True:
            chunk = f.read(CHUNK_BYTES)
            window.feed(decoder.decode(chunk, final=not chunk))
            if not chunk:
                window.close()
                return window.total, window.selected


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
