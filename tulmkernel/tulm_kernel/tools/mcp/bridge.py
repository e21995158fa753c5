"""The bridge between a session and its MCP servers: the server entries (from
the settings or inline from the ACP session request), one client per
server, and the tools that became available; plus the lazy loading of those
tools into a session's registry."""

import asyncio
import hashlib
import json
import logging
import os
import re
import time
import urllib.parse
from typing import Any

from tulm_kernel.tools.mcp.client import MCPClient
from tulm_kernel.tools.mcp.tool import MCPTool
from tulm_kernel.tools.mcp.transport import StreamableHTTPTransport

logger = logging.getLogger(__name__)

MCP_RETRY_INTERVAL = 60.0
_ENV_REF = re.compile(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}|\$([A-Za-z_][A-Za-z0-9_]*)")


def _record(value: Any) -> Any:
    """A typed ACP record as its mapping, a mapping as it is."""
    if isinstance(value, dict):
        return value
    for name in ("model_dump", "to_dict"):
        method = getattr(value, name, None)
        if callable(method):
            try:
                return method()
            except Exception:
                return None
    return None


def _number(value: Any) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _inline_mcp_servers(mcp_servers: Any) -> dict[str, dict]:
    """Bridge entries from the ``mcpServers`` list of an ACP session request;
    only "http" servers with a URL are taken."""
    servers: dict[str, dict] = {}
    for raw in mcp_servers if isinstance(mcp_servers, list) else []:
        entry = _record(raw)
        if not isinstance(entry, dict):
            continue
        name = str(entry.get("name") or "mcp")
        kind = entry.get("type")
        url = entry.get("url")
        if (kind is not None and kind != "http") or not isinstance(url, str) or not url:
            logger.warning("内联 MCP 服务器 '%s' 传输类型 '%s' 暂不受支持或缺少 url，已跳过", name, kind)
            continue
        headers: dict[str, str] = {}
        given = entry.get("headers")
        if isinstance(given, list):
            for pair in given:
                pair = _record(pair)
                if isinstance(pair, dict) and pair.get("name") is not None:
                    headers[str(pair["name"])] = "" if pair.get("value") is None else str(pair["value"])
        elif isinstance(given, dict):
            headers = {str(k): "" if v is None else str(v) for k, v in given.items()}
        server: dict[str, Any] = {"url": url, "headers": headers, "is_inline": True}
        for key in ("timeout", "retry_cooldown"):
            if _number(entry.get(key)):
                server[key] = entry[key]
        servers[name] = server
    return servers


def mcp_fingerprint(mcp_servers: Any) -> str:
    """SHA-256 (hex) of the inline entries as canonical JSON, "" for none."""
    servers = _inline_mcp_servers(mcp_servers)
    if not servers:
        return ""
    canonical = [dict(entry, name=name) for name, entry in sorted(servers.items())]
    text = json.dumps(canonical, ensure_ascii=False, sort_keys=True, separators=(",", ":"))
    return hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest()


def _expand(name: str, field: str, text: str) -> str:
    missing: list[str] = []

    def replace(match: re.Match) -> str:
        var = match.group(1) or match.group(2)
        value = os.environ.get(var)
        if value is None:
            missing.append(var)
            return match.group(0)
        return value

    out = _ENV_REF.sub(replace, text)
    if missing:
        logger.warning("MCP 服务器 '%s' 的 %s 引用了未定义的环境变量: %s", name, field, ", ".join(missing))
    return out


def _without_query(url: str) -> str:
    parts = urllib.parse.urlsplit(url)
    return urllib.parse.urlunsplit((parts.scheme, parts.netloc, parts.path, "", ""))


class MCPBridge:
    def __init__(self, servers: Any = None, inline_servers: Any = None):
        if isinstance(servers, list):
            servers = _inline_mcp_servers(servers)
        self.servers: dict[str, Any] = dict(servers) if isinstance(servers, dict) else {}
        if isinstance(inline_servers, list):
            inline_servers = _inline_mcp_servers(inline_servers)
        if isinstance(inline_servers, dict):
            self.servers.update(inline_servers)
        self.clients: dict[str, MCPClient] = {}
        self.bridged: dict[str, list[MCPTool]] = {}

    def load_mcp_servers(self) -> dict[str, dict]:
        valid: dict[str, dict] = {}
        for name, entry in self.servers.items():
            if not isinstance(entry, dict):
                continue
            if entry.get("enabled") is False or entry.get("enable") is False:
                continue
            if not entry.get("url"):
                logger.warning("MCP 服务器 '%s' 无 url，仅支持 Streamable HTTP，已跳过", name)
                continue
            transport = entry.get("transport")
            kind = transport.get("type", "streamable_http") if isinstance(transport, dict) else "streamable_http"
            if kind != "streamable_http":
                logger.warning("MCP 服务器 '%s' 传输类型 '%s' 不受支持，已跳过", name, kind)
                continue
            valid[name] = entry
        return valid

    def _client(self, name: str, entry: dict) -> MCPClient:
        client = self.clients.get(name)
        if client is None:
            url = str(entry["url"])
            headers = entry.get("headers")
            if not isinstance(headers, dict):
                headers = {}
            headers = {str(k): "" if v is None else str(v) for k, v in headers.items()}
            if not entry.get("is_inline"):
                url = _expand(name, "url", url)
                headers = {k: _expand(name, f"header {k}", v) for k, v in headers.items()}
            timeout = entry.get("timeout") if _number(entry.get("timeout")) else None
            cooldown = entry.get("retry_cooldown") if _number(entry.get("retry_cooldown")) else None
            client = MCPClient(name, StreamableHTTPTransport(url, headers, timeout), cooldown)
            self.clients[name] = client
        return client

    async def _sync(self, name: str, entry: dict) -> list[MCPTool]:
        client = self._client(name, entry)
        if name in self.bridged and client.connected:
            return []
        try:
            definitions = await client.list_tools()
        except Exception as e:
            logger.warning("加载 MCP 服务器 '%s' (%s) 的工具失败: %s", name, _without_query(str(entry.get("url"))), e)
            return []
        tools = [MCPTool(client, d) for d in definitions if d.get("name")]
        if tools:
            self.bridged[name] = tools
        return tools

    async def get_tools(self) -> list[MCPTool]:
        """The tools that became available with this call."""
        valid = self.load_mcp_servers()
        results = await asyncio.gather(*(self._sync(name, entry) for name, entry in valid.items()))
        new = [tool for tools in results for tool in tools]
        if new:
            connected = sum(1 for name in valid if name in self.bridged and self._connected(name))
            logger.info("MCP 已桥接 %d 个新工具（累计连通 %d/%d 个服务器）", len(new), connected, len(valid))
        return new

    def _connected(self, name: str) -> bool:
        client = self.clients.get(name)
        return client is not None and client.connected

    def is_fully_synced(self) -> bool:
        valid = self.load_mcp_servers()
        return all(name in self.bridged and self._connected(name) for name in valid)

    async def aclose(self) -> None:
        clients = list(self.clients.values())
        self.clients.clear()
        self.bridged.clear()
        errors = []
        for client in clients:
            try:
                await client.aclose()
            except Exception as e:
                errors.append(e)
        if errors:
            raise errors[0]


async def ensure_mcp_tools(holder: Any, registry: Any) -> None:
    """Loads the bridge's tools into ``registry`` until every server is synced,
    at most one attempt per minute. ``holder`` carries ``mcp_bridge``,
    ``mcp_ready``, ``mcp_last_attempt`` and ``mcp_lock``."""

    def due() -> bool:
        return not holder.mcp_ready and (not holder.mcp_last_attempt
                                         or time.monotonic() - holder.mcp_last_attempt >= MCP_RETRY_INTERVAL)

    if not due():
        return
    async with holder.mcp_lock:
        if not due():
            return
        holder.mcp_last_attempt = time.monotonic()
        try:
            bridge = holder.mcp_bridge
            for tool in await bridge.get_tools():
                registry.register(tool)
            holder.mcp_ready = bridge.is_fully_synced()
        except Exception as e:
            logger.warning("MCP 工具加载失败，已降级为仅内置工具: %s", e)
