"""An MCP client over one server: the handshake (retried only after a
cool-down), the paged tool list and tool calls, each surviving one expired
server session."""

import asyncio
import json
import logging
import time
from typing import Any

from tulm_kernel.tools.mcp.transport import MCPError, MCPSessionExpired, MCPTransportError, StreamableHTTPTransport
from tulm_kernel.version import __version__

logger = logging.getLogger(__name__)

MCP_PROTOCOL_VERSION = "2025-06-18"
DEFAULT_RETRY_COOLDOWN = 60.0
# A server that keeps handing out cursors must not keep a prompt waiting.
MAX_LIST_PAGES = 1000
_MEDIA = ("image", "audio", "resource")


def flatten_content(content: Any) -> str:
    """Content blocks as text, parts joined by line breaks, empty ones left out."""
    if not isinstance(content, list):
        return ""
    parts = []
    for block in content:
        if not isinstance(block, dict):
            parts.append(str(block))
            continue
        kind = block.get("type")
        if kind == "text":
            text = block.get("text")
            parts.append(text if isinstance(text, str) else "")
        elif kind in ("image", "audio"):
            data = block.get("data")
            size = len(data) if isinstance(data, str) else 0
            parts.append(f"[{kind}: {block.get('mimeType') or 'unknown'}, {size} bytes base64]")
        elif kind == "resource_link":
            parts.append(f"[resource_link: {block.get('uri')}]")
        elif kind == "resource":
            resource = block.get("resource")
            if not isinstance(resource, dict):
                resource = {}
            text = resource.get("text")
            parts.append(text if isinstance(text, str) else f"[resource: {resource.get('uri')}]")
        else:
            parts.append(json.dumps(block, ensure_ascii=False, default=str))
    return "\n".join(p for p in parts if p)


class MCPClient:
    def __init__(self, name: str, transport: StreamableHTTPTransport, retry_cooldown: float | None = None):
        self.name = name
        self.transport = transport
        self.retry_cooldown = float(retry_cooldown) if retry_cooldown is not None else DEFAULT_RETRY_COOLDOWN
        self.connected = False
        self.last_failure: float | None = None
        self._lock = asyncio.Lock()

    async def _ensure_connected(self) -> bool:
        if self.connected:
            return True
        async with self._lock:
            if self.connected:
                return True
            if self.last_failure is not None and time.monotonic() - self.last_failure < self.retry_cooldown:
                return False
            try:
                result = await self.transport.request("initialize", {
                    "protocolVersion": MCP_PROTOCOL_VERSION, "capabilities": {},
                    "clientInfo": {"name": "tulm-kernel", "version": __version__}})
                version = result.get("protocolVersion")
                self.transport.protocol_version = version if isinstance(version, str) and version \
                    else MCP_PROTOCOL_VERSION
                await self.transport.notify("notifications/initialized")
            except Exception as e:
                self.last_failure = time.monotonic()
                logger.warning("MCP 服务器 '%s' 握手失败，%ds 内跳过重试: %s", self.name, int(self.retry_cooldown), e)
                return False
            self.connected = True
            self.last_failure = None
            return True

    def _reset(self) -> None:
        self.connected = False
        self.transport.session_id = None
        self.transport.protocol_version = None

    async def list_tools(self) -> list[dict]:
        if not await self._ensure_connected():
            return []
        tools: list[dict] = []
        cursor: Any = None
        for _ in range(MAX_LIST_PAGES):
            params = {"cursor": cursor} if cursor is not None else {}
            try:
                page = await self.transport.request("tools/list", params)
            except MCPSessionExpired:
                self._reset()
                if not await self._ensure_connected():
                    return tools
                page = await self.transport.request("tools/list", params)
            listed = page.get("tools")
            if isinstance(listed, list):
                tools.extend(t for t in listed if isinstance(t, dict))
            cursor = page.get("nextCursor")
            if not cursor:
                break
        return tools

    async def call_tool(self, tool_name: str, arguments: dict) -> tuple[str, bool, dict]:
        """(text, is error, metadata); never raises."""
        if not await self._ensure_connected():
            return f"MCP 服务器 '{self.name}' 不可用", True, {}
        params = {"name": tool_name, "arguments": arguments}
        try:
            try:
                result = await self.transport.request("tools/call", params)
            except MCPSessionExpired:
                self._reset()
                if not await self._ensure_connected():
                    return f"MCP 服务器 '{self.name}' 会话已过期且重新握手失败", True, {}
                try:
                    result = await self.transport.request("tools/call", params)
                except Exception as e:
                    return f"MCP 调用重试异常 ({tool_name}): {e}", True, {}
        except MCPError as e:
            return f"MCP 调用错误 ({e.code}): {e.message}", True, {}
        except MCPTransportError as e:
            return f"MCP 传输错误 ({tool_name}): {e}", True, {}
        except Exception as e:
            return f"MCP 未知异常 ({tool_name}): {e}", True, {}
        content = result.get("content")
        text = flatten_content(content)
        if not text and isinstance(result.get("structuredContent"), dict):
            text = json.dumps(result["structuredContent"], ensure_ascii=False, default=str)
        metadata: dict = {}
        if isinstance(content, list):
            types = [b.get("type") if isinstance(b, dict) else type(b).__name__ for b in content]
            if any(t in _MEDIA for t in types):
                metadata["content_types"] = types
        return text, bool(result.get("isError")), metadata

    async def aclose(self) -> None:
        self.connected = False
        await self.transport.aclose()
