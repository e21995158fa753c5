"""``glob``: finds paths below the workspace (or a folder of it)."""

import asyncio
import glob
import os
from pathlib import Path

from tulm_kernel.tools.base import Tool, ToolCallKind, ToolContext, ToolResult
from tulm_kernel.tools.builtin._common import cap_line, text_arg

MAX_MATCHES = 300


def find_matches(pattern: str, base: Path, root: Path, limit: int = MAX_MATCHES) -> list[str]:
    """Matches in the order of the directory walk, relative to ``root``
    (absolute when outside it), folders with a trailing "/". The lazy walk
    stops at ``limit``, so a huge tree costs no more than it must."""
    matches: list[str] = []
    for match in glob.iglob(pattern, root_dir=base, recursive=True, include_hidden=True):
        full = os.path.normpath(os.path.join(base, match))
        is_dir = os.path.isdir(full)
        if not is_dir and not os.path.isfile(full):
            continue
        rel = os.path.relpath(full, root)
        shown = full if rel == ".." or rel.startswith(".." + os.sep) else rel
        matches.append(cap_line(shown + "/" if is_dir and not shown.endswith("/") else shown))
        if len(matches) >= limit:
            break
    return matches


class GlobTool(Tool):
    name = "glob"
    description = "Fast file pattern matching tool to find files in workspace using glob syntax."
    kind = ToolCallKind.READ
    parameters = {
        "type": "object",
        "properties": {
            "pattern": {"type": "string", "description": "Glob pattern (e.g., '**/*.py', 'src/**/*.ts', '*.json')"},
            "directory": {"type": "string",
                          "description": "Optional subdirectory to search in, defaults to workspace root."},
        },
        "required": ["pattern"],
    }

    async def execute(self, tool_call_id: str, args: dict, ctx: ToolContext) -> ToolResult:
        pattern = text_arg(args, "pattern")
        if not pattern:
            return ToolResult(tool_call_id, "错误: pattern 不能为空", is_error=True)
        root = Path(ctx.workspace_root).resolve()
        directory = text_arg(args, "directory")
        base = (root / directory).resolve() if directory else root
        if not base.is_dir():
            return ToolResult(tool_call_id, f"错误: 目录不存在: {base}", is_error=True)
        try:
            matches = await asyncio.to_thread(find_matches, pattern, base, root)
        except Exception as e:
            return ToolResult(tool_call_id, f"Glob 搜索失败: {e}", is_error=True)
        if not matches:
            return ToolResult(tool_call_id, "未找到匹配的文件。")
        return ToolResult(tool_call_id, f"共匹配到 {len(matches)} 个文件/目录:\n" + "\n".join(matches))
