"""An MCP server's tool as a kernel tool."""

import hashlib
import re
from typing import Any

from tulm_kernel.tools.base import Tool, ToolCallKind, ToolContext, ToolResult

MAX_NAME_LENGTH = 64
_UNSAFE = re.compile(r"[^A-Za-z0-9_-]")


def sanitize_tool_name(server_name: str, tool_name: str) -> str:
    """"mcp__{server}__{tool}" with every other character than ASCII letters,
    digits, "_" and "-" replaced by "_"; beyond 64 characters the first 55
    are kept, then "_" and 8 hex digits of the uncut name's MD5."""
    name = f"mcp__{_UNSAFE.sub('_', server_name)}__{_UNSAFE.sub('_', tool_name)}"
    if len(name) <= MAX_NAME_LENGTH:
        return name
    digest = hashlib.md5(name.encode("utf-8", "surrogatepass")).hexdigest()[:8]
    return f"{name[:55]}_{digest}"


def _parameters(schema: Any) -> dict:
    if not isinstance(schema, dict):
        return {"type": "object", "properties": {}}
    params = {k: v for k, v in schema.items() if k not in ("$schema", "additionalProperties")}
    params.setdefault("type", "object")
    params.setdefault("properties", {})
    return params


class MCPTool(Tool):
    kind = ToolCallKind.EXECUTE

    def __init__(self, client: Any, definition: dict):
        self.client = client
        self.server_name = client.name
        self.tool_name = str(definition.get("name") or "")
        self.name = sanitize_tool_name(self.server_name, self.tool_name)
        description = definition.get("description")
        self.description = description if isinstance(description, str) and description \
            else f"{self.server_name} 提供的 MCP 工具"
        self.parameters = _parameters(definition.get("inputSchema"))

    async def execute(self, tool_call_id: str, args: dict, ctx: ToolContext) -> ToolResult:
        try:
            text, is_error, metadata = await self.client.call_tool(self.tool_name, args or {})
        except Exception as e:
            return ToolResult(tool_call_id, f"MCP 工具调用异常 ({self.name}): {e}", is_error=True)
        meta = {"mcp_server": self.server_name, "mcp_tool": self.tool_name}
        meta.update(metadata or {})
        return ToolResult(tool_call_id, text or "(空结果)", is_error=bool(is_error), metadata=meta)
