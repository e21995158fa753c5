"""The Streamable HTTP transport of MCP: one POST per message, answers as
JSON or as a server-sent event stream, the server's session id kept and
sent back."""

import json
import logging
from typing import Any, AsyncIterator

from tulm_kernel import jsonrpc
from tulm_kernel.errors import KernelError
from tulm_kernel.httputil import read_error_body, split_lines
from tulm_kernel.llm.client import is_loopback_url

logger = logging.getLogger(__name__)

DEFAULT_TIMEOUT = 120.0
CONNECT_TIMEOUT = 10.0
# Limits on what a server may send: one answer (or event frame), and one
# whole event stream.
MAX_MESSAGE_BYTES = 64 * 1024 * 1024
MAX_STREAM_BYTES = 256 * 1024 * 1024
ERROR_BODY_CHARS = 500
_OWN_HEADERS = frozenset({"content-type", "accept", "mcp-session-id", "mcp-protocol-version"})


class MCPError(KernelError):
    """A JSON-RPC error answer of the server."""

    def __init__(self, code: int, message: str, data: Any = None):
        super().__init__(f"[{code}] {message}")
        self.code = code
        self.message = message
        self.data = data


class MCPTransportError(KernelError):
    """An HTTP or stream failure."""


class MCPSessionExpired(MCPTransportError):
    """The server no longer knows the session id it gave."""


def _httpx() -> Any:
    import httpx

    return httpx


def _too_big() -> MCPTransportError:
    return MCPTransportError(f"MCP 响应超过 {MAX_MESSAGE_BYTES} 字节")


class StreamableHTTPTransport:
    def __init__(self, url: str, headers: dict | None = None, timeout: float | None = None):
        self.url = url
        self.headers = {str(k): str(v) for k, v in (headers or {}).items() if str(k).lower() not in _OWN_HEADERS}
        self.timeout = float(timeout) if timeout else DEFAULT_TIMEOUT
        self.session_id: str | None = None
        self.protocol_version: str | None = None
        self._next_id = 1
        self._client: Any = None

    def _http(self) -> Any:
        if self._client is None:
            httpx = _httpx()
            # Loopback calls carry the local token in their headers: never
            # through a proxy of the environment.
            self._client = httpx.AsyncClient(timeout=httpx.Timeout(self.timeout, connect=CONNECT_TIMEOUT),
                                             follow_redirects=True, trust_env=not is_loopback_url(self.url))
        return self._client

    def _request_headers(self) -> dict:
        headers = dict(self.headers)
        headers["Content-Type"] = "application/json"
        headers["Accept"] = "application/json, text/event-stream"
        if self.session_id:
            headers["Mcp-Session-Id"] = self.session_id
        if self.protocol_version:
            headers["MCP-Protocol-Version"] = self.protocol_version
        return headers

    def _transport_errors(self) -> tuple:
        httpx = _httpx()
        return (httpx.HTTPError, httpx.StreamError, OSError)

    async def request(self, method: str, params: dict | None = None) -> dict:
        """The ``result`` of the server's answer (an empty map when it has
        none); an error answer raises ``MCPError``."""
        request_id = self._next_id
        self._next_id += 1
        message = jsonrpc.request(request_id, method, params)
        errors = self._transport_errors()
        try:
            answer = await self._exchange(method, message, request_id)
        except (MCPTransportError, MCPError):
            raise
        except errors as e:
            raise MCPTransportError(f"{type(e).__name__}: {e}") from e
        if answer is None:
            return {}
        error = answer.get("error")
        if error is not None:
            error = error if isinstance(error, dict) else {"message": str(error)}
            code = error.get("code")
            text = error.get("message")
            raise MCPError(code if isinstance(code, int) and not isinstance(code, bool) else jsonrpc.SERVER_ERROR,
                           text if isinstance(text, str) else "", error.get("data"))
        result = answer.get("result")
        return result if isinstance(result, dict) else {}

    async def _exchange(self, method: str, message: dict, request_id: int) -> dict | None:
        body = json.dumps(message, ensure_ascii=False, default=str).encode("utf-8", "replace")
        async with self._http().stream("POST", self.url, content=body, headers=self._request_headers()) as response:
            if response.status_code == 404 and self.session_id:
                self.session_id = None
                raise MCPSessionExpired(f"MCP 会话已过期: {method}")
            if response.status_code >= 400:
                text = await read_error_body(response, ERROR_BODY_CHARS * 4)
                raise MCPTransportError(f"MCP HTTP 错误 ({response.status_code}) {method}: {text[:ERROR_BODY_CHARS]}")
            session_id = response.headers.get("mcp-session-id")
            if session_id:
                self.session_id = session_id
            content_type = response.headers.get("content-type", "").split(";")[0].strip().lower()
            if content_type == "text/event-stream":
                return await self._read_events(response, request_id)
            data = await self._read_body(response, MAX_MESSAGE_BYTES, strict=True)
            if not data.strip():
                return None
            return self._pick_answer(self._parse(data), request_id)

    @staticmethod
    def _parse(data: bytes) -> Any:
        try:
            return json.loads(data)
        except (ValueError, RecursionError) as e:
            raise MCPTransportError(f"MCP 响应不是有效的 JSON: {e}") from e

    @staticmethod
    def _pick_answer(value: Any, request_id: int) -> dict:
        if isinstance(value, list):
            value = next((m for m in value if isinstance(m, dict) and m.get("id") == request_id), None)
        if not isinstance(value, dict):
            raise MCPTransportError("MCP 响应不是 JSON-RPC 对象")
        return value

    @staticmethod
    async def _read_body(response: Any, limit: int, strict: bool = False) -> bytes:
        data = bytearray()
        async for piece in response.aiter_bytes():
            data += piece
            if len(data) > limit:
                if strict:
                    raise _too_big()
                del data[limit:]
                break
        return bytes(data)

    @staticmethod
    async def _lines(response: Any) -> AsyncIterator[str]:
        async for line in split_lines(response.aiter_bytes(), MAX_MESSAGE_BYTES, MAX_STREAM_BYTES, _too_big,
                                      lambda: MCPTransportError(f"MCP 事件流超过 {MAX_STREAM_BYTES} 字节")):
            yield line.decode("utf-8", "replace")

    async def _read_events(self, response: Any, request_id: int) -> dict:
        data: list[str] = []
        size = 0
        async for line in self._lines(response):
            if line.endswith("\r"):
                line = line[:-1]
            if line == "":
                answer = await self._frame(data, request_id)
                data, size = [], 0
                if answer is not None:
                    return answer
                continue
            if line.startswith(":"):
                continue
            if line.startswith("data:"):
                value = line[5:]
                if value.startswith(" "):
                    value = value[1:]
                size += len(value)
                if size > MAX_MESSAGE_BYTES:
                    raise _too_big()
                data.append(value)
        answer = await self._frame(data, request_id)
        if answer is not None:
            return answer
        raise MCPTransportError(f"SSE 流提前结束，未收到 id={request_id} 的响应")

    async def _frame(self, data: list[str], request_id: int) -> dict | None:
        """The answer when the frame carries it; any other message is handled
        on the spot."""
        if not data:
            return None
        try:
            message = json.loads("\n".join(data))
        except (ValueError, RecursionError):
            return None
        if not isinstance(message, dict):
            return None
        if "method" not in message:
            if message.get("id") == request_id and ("result" in message or "error" in message):
                return message
            return None
        if "id" not in message:
            logger.debug("MCP notification: %s", message.get("method"))
            return None
        reply = jsonrpc.error(message.get("id"), jsonrpc.METHOD_NOT_FOUND, f"不支持的方法: {message.get('method')}")
        try:
            await self._post(reply)
        except Exception as e:
            logger.warning("响应 MCP 反向调用失败: %s", e)
        return None

    async def _post(self, message: dict) -> Any:
        body = json.dumps(message, ensure_ascii=False, default=str).encode("utf-8", "replace")
        async with self._http().stream("POST", self.url, content=body, headers=self._request_headers()) as response:
            await self._read_body(response, ERROR_BODY_CHARS)
            return response

    async def notify(self, method: str, params: dict | None = None) -> None:
        try:
            response = await self._post(jsonrpc.notification(method, params))
        except self._transport_errors() as e:
            raise MCPTransportError(f"{type(e).__name__}: {e}") from e
        if response.status_code >= 400:
            raise MCPTransportError(f"MCP 通知失败 ({response.status_code}) {method}")

    async def aclose(self) -> None:
        client = self._client
        if client is None:
            return
        try:
            if self.session_id:
                try:
                    async with client.stream("DELETE", self.url, headers=self._request_headers()) as response:
                        await self._read_body(response, ERROR_BODY_CHARS)
                except Exception:
                    logger.debug("MCP session end failed", exc_info=True)
                self.session_id = None
        finally:
            self._client = None
            await client.aclose()
