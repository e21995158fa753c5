"""The chat-completions client: one streamed POST per call, server-sent events
read delta by delta. httpx is imported on first use (it costs about 160 ms),
and one TLS context is built per process and shared by every client."""

import ipaddress
import json
import re
import urllib.parse
from dataclasses import dataclass, field
from typing import Any, AsyncIterator

from tulm_kernel.config import DEFAULT_BASE_URL, LLMModelConfig
from tulm_kernel.core.messages import (
    ContentBlock,
    ImageContentBlock,
    Message,
    Role,
    TextContentBlock,
    ThoughtContentBlock,
    ToolCall,
)
from tulm_kernel.errors import KernelError
from tulm_kernel.httputil import read_error_body, split_line_batches

REQUEST_TIMEOUT = 120.0
MAX_LINE_BYTES = 16 * 1024 * 1024
MAX_STREAM_BYTES = 256 * 1024 * 1024
MAX_ERROR_BODY_BYTES = 64 * 1024
_SURROGATE = re.compile("[\ud800-\udfff]")


class LLMAPIError(KernelError):
    """The endpoint refused the request with an HTTP status of 400 or above."""

    def __init__(self, status: int, body: str):
        super().__init__(f"LLM API 错误 ({status}): {body}")
        self.status = status
        self.body = body


class LLMStreamError(KernelError):
    """The stream broke after the response began: an error frame, a cut
    connection or a line beyond the limit."""


class LLMTransportError(KernelError):
    """The request did not get a response (connect, TLS, time-out)."""


@dataclass
class LLMUsage:
    prompt_tokens: int = 0
    completion_tokens: int = 0
    total_tokens: int = 0
    cached_tokens: int = 0

    def to_dict(self) -> dict:
        return {"promptTokens": self.prompt_tokens, "completionTokens": self.completion_tokens,
                "totalTokens": self.total_tokens, "cachedTokens": self.cached_tokens}


@dataclass
class StreamChunk:
    delta_text: str = ""
    delta_thought: str = ""
    delta_tool_calls: list[dict] = field(default_factory=list)
    finish_reason: str | None = None
    usage: LLMUsage | None = None
    model: str | None = None
    provider: str | None = None
    _meta: dict = field(default_factory=dict)


@dataclass
class UsageTracker:
    prompt_tokens: int = 0
    completion_tokens: int = 0
    total_tokens: int = 0
    cached_tokens: int = 0
    request_count: int = 0

    def add(self, usage: LLMUsage) -> None:
        self.prompt_tokens += usage.prompt_tokens
        self.completion_tokens += usage.completion_tokens
        self.total_tokens += usage.total_tokens
        self.cached_tokens += usage.cached_tokens
        self.request_count += 1

    def to_dict(self) -> dict:
        return {"promptTokens": self.prompt_tokens, "completionTokens": self.completion_tokens,
                "totalTokens": self.total_tokens, "cachedTokens": self.cached_tokens,
                "requestCount": self.request_count}


# -- shared transport state ----------------------------------------------------------

_httpx_module: Any = None
_ssl_context: Any = None


def _httpx() -> Any:
    global _httpx_module
    if _httpx_module is None:
        import httpx

        _httpx_module = httpx
    return _httpx_module


def _tls_context() -> Any:
    global _ssl_context
    if _ssl_context is None:
        _ssl_context = _httpx().create_ssl_context()
    return _ssl_context


def is_loopback_url(url: str) -> bool:
    host = (urllib.parse.urlsplit(url).hostname or "").lower()
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


# -- request --------------------------------------------------------------------------

def _arguments_text(value: Any) -> str:
    if isinstance(value, dict):
        return json.dumps(value, ensure_ascii=False, default=str)
    return "" if value is None else str(value)


def _convert_block(block: Any) -> dict | None:
    if isinstance(block, ImageContentBlock):
        url = block.uri or f"data:{block.mimeType};base64,{block.data}"
        return {"type": "image_url", "image_url": {"url": url}}
    if isinstance(block, TextContentBlock):
        return {"type": "text", "text": block.text}
    if isinstance(block, ThoughtContentBlock):
        if not block.thought:
            return None
        return {"type": "text", "text": f"<thought>\n{block.thought}\n</thought>"}
    if isinstance(block, ContentBlock):
        return {"type": "text", "text": repr(block.to_dict())}
    if isinstance(block, dict):
        return block
    return {"type": "text", "text": repr(block)}


def convert_message(msg: Message) -> dict:
    """One chat message per kernel message; ``_meta`` is never sent."""
    if msg.role == Role.TOOL or msg.tool_call_id:
        return {"role": "tool", "tool_call_id": msg.tool_call_id or "", "content": msg.get_text_content()}
    if msg.role == Role.ASSISTANT and msg.tool_calls:
        text = msg.get_text_content()
        return {"role": "assistant", "content": text or None,
                "tool_calls": [{"id": c.tool_call_id, "type": "function",
                                "function": {"name": c.title, "arguments": _arguments_text(c.raw_input)}}
                               for c in msg.tool_calls]}
    if isinstance(msg.content, list):
        blocks = [b for b in (_convert_block(x) for x in msg.content) if b is not None]
        return {"role": msg.role, "content": blocks}
    return {"role": msg.role, "content": msg.get_text_content()}


def _convert_tools(tools: list | None) -> list:
    out = []
    for entry in tools or []:
        if isinstance(entry, dict) and entry.get("type") == "function":
            out.append(entry)
        else:
            out.append({"type": "function", "function": entry})
    return out


# -- response -------------------------------------------------------------------------

def _int(value: Any) -> int:
    if isinstance(value, bool):
        return 0
    if isinstance(value, int):
        return value
    if isinstance(value, float):
        return int(value)
    return 0


def parse_usage(value: Any) -> LLMUsage | None:
    if not isinstance(value, dict):
        return None
    details = value.get("prompt_tokens_details")
    cached = details.get("cached_tokens") if isinstance(details, dict) else None
    if cached is None:
        cached = value.get("cached_tokens")
    return LLMUsage(_int(value.get("prompt_tokens")), _int(value.get("completion_tokens")),
                    _int(value.get("total_tokens")), _int(cached))


def _clean(text: Any) -> str:
    """Text of a delta; lone surrogates from JSON escapes become U+FFFD so the
    text can be written anywhere later."""
    if not isinstance(text, str):
        return ""
    if text.isascii():
        return text
    try:
        text.encode("utf-8")
        return text
    except UnicodeEncodeError:
        return _SURROGATE.sub("\ufffd", text)


_frame_decoder = json.JSONDecoder()


def _parse_frame(data: bytes) -> dict | None:
    """The JSON object of one data line (stripped), None for anything else."""
    try:
        text = data.decode("utf-8")
        value, end = _frame_decoder.raw_decode(text)
    except (ValueError, RecursionError):
        return None
    return value if end == len(text) and isinstance(value, dict) else None


def _error_frame_text(error: Any) -> str:
    if isinstance(error, dict):
        message = error.get("message")
        if isinstance(message, str) and message:
            return message
        return json.dumps(error, ensure_ascii=False, default=str)
    return str(error)


def _clean_tool_deltas(deltas: Any) -> list[dict]:
    out = []
    for delta in deltas if isinstance(deltas, list) else []:
        if not isinstance(delta, dict):
            continue
        function = delta.get("function")
        if isinstance(function, dict):
            delta = dict(delta, function={k: _clean(v) if isinstance(v, str) else v for k, v in function.items()})
        out.append(delta)
    return out


class LLMClient:
    """A client over one provider entry of the settings."""

    def __init__(self, config: LLMModelConfig | None = None, provider: str | None = None):
        self.config = config if config is not None else LLMModelConfig()
        self.provider = provider or "openai"
        self.base_url = (self.config.base_url or DEFAULT_BASE_URL).rstrip("/")
        self.api_key = self.config.api_key or ""
        self.model = self.config.model or "gpt-4o"
        self.temperature = self.config.temperature
        self.max_tokens = self.config.max_tokens

    def build_body(self, messages: list[Message], tools: list | None = None, temperature: float | None = None,
                   max_tokens: int | None = None) -> dict:
        body: dict[str, Any] = {
            "model": self.model,
            "messages": [convert_message(m) for m in messages],
            "stream": True,
            "stream_options": {"include_usage": True},
            "temperature": temperature if temperature is not None else self.temperature,
            "max_tokens": max_tokens if max_tokens is not None else self.max_tokens,
        }
        converted = _convert_tools(tools)
        if converted:
            body["tools"] = converted
        return body

    def _chunk(self, data: dict) -> StreamChunk | None:
        choices = data.get("choices")
        usage = data.get("usage")
        usage = parse_usage(usage) if usage is not None else None
        model = data.get("model")
        if not model or not isinstance(model, str):
            model = self.model
        if not choices or not isinstance(choices, list):
            if data.get("error") is not None:
                # The gateway ends such a stream without [DONE]: a failure, not a skipped line.
                raise LLMStreamError(f"LLM stream error: {_error_frame_text(data['error'])}")
            if usage is None:
                return None
            return StreamChunk(usage=usage, model=model, provider=self.provider)
        choice = choices[0]
        delta = choice.get("delta") if isinstance(choice, dict) else None
        if not isinstance(delta, dict):
            delta = {}
        reasoning = delta.get("reasoning_content")
        if reasoning is None:
            reasoning = delta.get("thought")
        finish = choice.get("finish_reason") if isinstance(choice, dict) else None
        tool_calls = delta.get("tool_calls")
        return StreamChunk(delta_text=_clean(delta.get("content")), delta_thought=_clean(reasoning),
                           delta_tool_calls=_clean_tool_deltas(tool_calls) if tool_calls else [],
                           finish_reason=finish if isinstance(finish, str) else None,
                           usage=usage, model=model, provider=self.provider)

    @staticmethod
    def _line_batches(response: Any) -> AsyncIterator[list[bytes]]:
        return split_line_batches(response.aiter_bytes(), MAX_LINE_BYTES, MAX_STREAM_BYTES,
                           lambda: LLMStreamError(f"LLM response line exceeds {MAX_LINE_BYTES} bytes"),
                           lambda: LLMStreamError(f"LLM response exceeds {MAX_STREAM_BYTES} bytes"))

    async def chat_stream(self, messages: list[Message], tools: list | None = None,
                          temperature: float | None = None, max_tokens: int | None = None
                          ) -> AsyncIterator[StreamChunk]:
        httpx = _httpx()
        url = self.base_url + "/chat/completions"
        headers = {"Content-Type": "application/json"}
        if self.api_key:
            headers["Authorization"] = "Bearer " + self.api_key
        payload = json.dumps(self.build_body(messages, tools, temperature, max_tokens), default=str).encode()
        transport_errors = (httpx.HTTPError, httpx.StreamError, OSError)
        # Loopback calls carry the local API token: never through a proxy.
        async with httpx.AsyncClient(timeout=httpx.Timeout(REQUEST_TIMEOUT), verify=_tls_context(),
                                     trust_env=not is_loopback_url(url)) as client:
            try:
                request = client.build_request("POST", url, content=payload, headers=headers)
                response = await client.send(request, stream=True)
            except transport_errors as e:
                raise LLMTransportError(f"{type(e).__name__}: {e}") from e
            try:
                if response.status_code >= 400:
                    body = await read_error_body(response, MAX_ERROR_BODY_BYTES)
                    raise LLMAPIError(response.status_code, body)
                try:
                    async for lines in self._line_batches(response):
                        for raw in lines:
                            line = raw.strip()
                            if not line.startswith(b"data: "):
                                continue
                            data = line[6:].strip()
                            if data == b"[DONE]":
                                return
                            parsed = _parse_frame(data)
                            if parsed is None:
                                continue
                            chunk = self._chunk(parsed)
                            if chunk is not None:
                                yield chunk
                except transport_errors as e:
                    raise LLMStreamError(f"LLM stream interrupted: {type(e).__name__}: {e}") from e
            finally:
                await response.aclose()

    async def chat(self, messages: list[Message], tools: list | None = None, temperature: float | None = None,
                   max_tokens: int | None = None) -> tuple[Message, LLMUsage]:
        """Drains the stream into one assistant message."""
        text: list[str] = []
        thought: list[str] = []
        fragments: dict[int, dict] = {}
        usage = LLMUsage()
        async for chunk in self.chat_stream(messages, tools, temperature, max_tokens):
            text.append(chunk.delta_text)
            thought.append(chunk.delta_thought)
            accumulate_tool_deltas(fragments, chunk.delta_tool_calls)
            if chunk.usage is not None:
                usage = chunk.usage
        calls = [ToolCall(frag["id"] or f"call_{index}", frag["name"], raw_input=parse_arguments(frag["arguments"]))
                 for index, frag in sorted(fragments.items())]
        return Message.assistant("".join(text), thought="".join(thought) or None, tool_calls=calls or None), usage


def accumulate_tool_deltas(fragments: dict[int, dict], deltas: list[dict]) -> None:
    """Tool-call pieces by ``index`` (0 when absent): a non-empty id replaces,
    name and argument pieces are appended."""
    for delta in deltas:
        index = delta.get("index")
        index = index if isinstance(index, int) and not isinstance(index, bool) else 0
        frag = fragments.setdefault(index, {"id": "", "name": "", "arguments": ""})
        call_id = delta.get("id")
        if isinstance(call_id, str) and call_id:
            frag["id"] = call_id
        function = delta.get("function")
        if isinstance(function, dict):
            if isinstance(function.get("name"), str):
                frag["name"] += function["name"]
            if isinstance(function.get("arguments"), str):
                frag["arguments"] += function["arguments"]


def parse_arguments(text: str) -> dict:
    """Streamed arguments as a map: empty gives {}, text that is not JSON
    {"raw": text}, JSON that is not an object {"value": value}."""
    if not text.strip():
        return {}
    try:
        value = json.loads(text)
    except (ValueError, RecursionError):
        return {"raw": text}
    return value if isinstance(value, dict) else {"value": value}
