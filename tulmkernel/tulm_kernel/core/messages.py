"""The kernel's message model: roles, content blocks, tool calls and messages,
each with a JSON-ready mapping form. Every attribute beyond the ACP-aligned
fields lives in the free map ``_meta``."""

import json
from enum import Enum
from typing import Any, Iterable, TypedDict

# Texts longer than a frame or role item allows keep their two ends around
# this marker.
TRUNCATION_MARKER = "\n...[truncated]...\n"


def clip_utf8(text: str, max_bytes: int, marker: str = TRUNCATION_MARKER) -> tuple[str, bool, int]:
    """(text, truncated, byte count before clipping): within ``max_bytes`` the
    text as it is, else its first and last ``max_bytes // 2`` bytes around the
    marker; a character cut at either seam is dropped."""
    # surrogatepass: text from argv or hostile JSON may hold lone surrogates.
    data = text.encode("utf-8", "surrogatepass")
    if len(data) <= max_bytes:
        return text, False, len(data)
    half = max(0, max_bytes) // 2
    head = data[:half].decode("utf-8", "ignore")
    tail = data[len(data) - half:].decode("utf-8", "ignore") if half else ""
    return head + marker + tail, True, len(data)


class Role(str, Enum):
    SYSTEM = "system"
    USER = "user"
    ASSISTANT = "assistant"
    TOOL = "tool"

    def __str__(self) -> str:
        return self.value


_ATOMS = frozenset({str, int, float, bool, type(None)})


def copy_value(value: Any) -> Any:
    """A deep copy of JSON-like data and of the model's records, much cheaper
    than ``copy.deepcopy`` on the per-round request path."""
    kind = type(value)
    if kind in _ATOMS:
        return value
    if kind is dict:
        return {k: v if type(v) in _ATOMS else copy_value(v) for k, v in value.items()}
    if kind is list:
        return [v if type(v) in _ATOMS else copy_value(v) for v in value]
    if kind is ToolCall:
        return value.clone()
    if isinstance(value, dict):
        return {k: copy_value(v) for k, v in value.items()}
    if isinstance(value, list):
        return [copy_value(v) for v in value]
    clone = getattr(value, "clone", None)
    if clone is not None and not isinstance(value, type):
        return clone()
    return value


def _to_mapping(value: Any) -> Any:
    to_dict = getattr(value, "to_dict", None)
    if to_dict is not None and not isinstance(value, type):
        return to_dict()
    if isinstance(value, dict):
        return {k: _to_mapping(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_to_mapping(v) for v in value]
    return value


# -- content blocks --------------------------------------------------------------

class ContentBlock:
    """Base of the content blocks: ``type``, optional ``annotations`` and the
    free map ``_meta``, which also takes any extra keyword values."""

    type = "text"

    def __init__(self, *, annotations: dict | None = None, _meta: dict | None = None, **extra: Any):
        self.annotations = annotations
        self._meta = dict(_meta or {})
        self._meta.update(extra)

    def _own(self) -> dict:
        return {}

    def to_dict(self) -> dict:
        d = {"type": self.type}
        d.update(self._own())
        if self.annotations is not None:
            d["annotations"] = copy_value(self.annotations)
        if self._meta:
            d["_meta"] = _to_mapping(self._meta)
        return d

    def clone(self) -> "ContentBlock":
        dup = object.__new__(type(self))
        dup.__dict__.update({k: v if type(v) in _ATOMS else copy_value(v) for k, v in self.__dict__.items()})
        return dup

    def __eq__(self, other: object) -> bool:
        return isinstance(other, ContentBlock) and self.to_dict() == other.to_dict()

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.to_dict()!r})"


class TextContentBlock(ContentBlock):
    type = "text"

    def __init__(self, text: str = "", **kw: Any):
        super().__init__(**kw)
        self.text = text

    def _own(self) -> dict:
        return {"text": self.text}


class ImageContentBlock(ContentBlock):
    type = "image"

    def __init__(self, data: str = "", mimeType: str = "image/png", uri: str | None = None, **kw: Any):
        super().__init__(**kw)
        self.data = data
        self.mimeType = mimeType
        self.uri = uri

    def _own(self) -> dict:
        d = {"data": self.data, "mimeType": self.mimeType}
        if self.uri:
            d["uri"] = self.uri
        return d


class AudioContentBlock(ContentBlock):
    type = "audio"

    def __init__(self, data: str = "", mimeType: str = "audio/wav", **kw: Any):
        super().__init__(**kw)
        self.data = data
        self.mimeType = mimeType

    def _own(self) -> dict:
        return {"data": self.data, "mimeType": self.mimeType}


class ResourceContentBlock(ContentBlock):
    type = "resource"
    _OPTIONAL = ("name", "mime_type", "size", "title", "description")

    def __init__(self, uri: str = "", name: str | None = None, mime_type: str | None = None,
                 size: int | None = None, title: str | None = None, description: str | None = None,
                 **kw: Any):
        super().__init__(**kw)
        self.uri = uri
        self.name = name
        self.mime_type = mime_type
        self.size = size
        self.title = title
        self.description = description

    def _own(self) -> dict:
        d = {"uri": self.uri}
        for key in self._OPTIONAL:
            value = getattr(self, key)
            if value is not None:
                d[key] = value
        return d


class EmbeddedResourceContentBlock(ContentBlock):
    type = "resource"

    def __init__(self, resource: dict | None = None, **kw: Any):
        super().__init__(**kw)
        self.resource = dict(resource or {})

    def _own(self) -> dict:
        return {"resource": copy_value(self.resource)}


class ThoughtContentBlock(ContentBlock):
    type = "thought"

    def __init__(self, thought: str = "", **kw: Any):
        super().__init__(**kw)
        self.thought = thought

    @property
    def text(self) -> str:
        return self.thought

    def _own(self) -> dict:
        return {"thought": self.thought}


class ToolCallBlock(ContentBlock):
    type = "tool_call"

    def __init__(self, tool_call_id: str = "", title: str = "", kind: str = "execute",
                 status: str = "in_progress", raw_input: dict | None = None, **kw: Any):
        super().__init__(**kw)
        self.tool_call_id = tool_call_id
        self.title = title
        self.kind = kind
        self.status = status
        self.raw_input = raw_input if raw_input is not None else {}

    def _own(self) -> dict:
        return {"tool_call_id": self.tool_call_id, "title": self.title, "kind": self.kind,
                "status": self.status, "raw_input": copy_value(self.raw_input)}


class ToolResultBlock(ContentBlock):
    type = "tool_result"

    def __init__(self, tool_call_id: str = "", content: Any = None, status: str | None = None,
                 raw_output: Any = None, is_error: bool = False, **kw: Any):
        super().__init__(**kw)
        self.tool_call_id = tool_call_id
        self.content = content if content is not None else []
        if is_error:
            self._meta["is_error"] = True
        self.status = status or ("failed" if is_error else "completed")
        self.raw_output = raw_output

    @property
    def text(self) -> str:
        if isinstance(self.content, str):
            return self.content
        return "\n".join(_block_text(b) for b in self.content if _block_text(b))

    def _own(self) -> dict:
        content = self.content if isinstance(self.content, str) else [_to_mapping(b) for b in self.content]
        d = {"tool_call_id": self.tool_call_id, "content": content, "status": self.status}
        if self.raw_output is not None:
            d["raw_output"] = copy_value(self.raw_output)
        return d


def _block_text(block: Any) -> str:
    if isinstance(block, (TextContentBlock, ToolResultBlock)):
        return block.text
    if isinstance(block, dict) and block.get("type", "text") == "text":
        text = block.get("text")
        return text if isinstance(text, str) else ""
    if isinstance(block, str):
        return block
    return ""


def _parse_input(value: Any) -> dict:
    """Tool input as a map: JSON text parsed ({"raw": text} when it does not
    parse), any other non-map value as {"value": value}."""
    if value is None:
        return {}
    if isinstance(value, str):
        try:
            value = json.loads(value)
        except ValueError:
            return {"raw": value}
    if isinstance(value, dict):
        return value
    return {"value": value}


# What every block takes besides its own fields.
_BlockCommon = TypedDict("_BlockCommon", {"annotations": dict | None, "_meta": dict | None})


def _deserialize_content_block(value: Any) -> ContentBlock:
    """A content block from its mapping form; any other value becomes a text
    block of its text form."""
    if isinstance(value, ContentBlock):
        return value
    if not isinstance(value, dict):
        return TextContentBlock(str(value))
    common: _BlockCommon = {"annotations": value.get("annotations"),
                            "_meta": value.get("_meta") if isinstance(value.get("_meta"), dict) else None}
    kind = value.get("type", "text")
    if kind == "text":
        return TextContentBlock(str(value.get("text", "")), **common)
    if kind == "image":
        return ImageContentBlock(value.get("data", ""),
                                 value.get("mimeType") or value.get("mime_type") or "image/png",
                                 value.get("uri"), **common)
    if kind == "audio":
        return AudioContentBlock(value.get("data", ""),
                                 value.get("mimeType") or value.get("mime_type") or "audio/wav", **common)
    if kind == "thought":
        thought = value.get("thought")
        if thought is None:
            thought = value.get("text", "")
        return ThoughtContentBlock(str(thought), **common)
    if kind == "resource":
        if "resource" in value:
            resource = value.get("resource")
            return EmbeddedResourceContentBlock(resource if isinstance(resource, dict) else {}, **common)
        return ResourceContentBlock(value.get("uri", ""), value.get("name"), value.get("mime_type"),
                                    value.get("size"), value.get("title"), value.get("description"), **common)
    if kind == "tool_call":
        raw = value.get("raw_input")
        if raw is None:
            raw = value.get("arguments")
        return ToolCallBlock(value.get("tool_call_id") or value.get("id") or "",
                             value.get("title") or value.get("name") or "",
                             value.get("kind") or "execute", value.get("status") or "in_progress",
                             _parse_input(raw), **common)
    if kind == "tool_result":
        content = value.get("content")
        if isinstance(content, list):
            content = [_deserialize_content_block(b) for b in content]
        elif content is None:
            content = []
        else:
            content = str(content)
        is_error = bool(value.get("is_error"))
        block = ToolResultBlock(value.get("tool_call_id") or value.get("id") or "", content,
                                value.get("status") or ("failed" if is_error else "completed"),
                                value.get("raw_output"), **common)
        if is_error:
            block._meta["is_error"] = True
        return block
    text = value.get("text")
    return TextContentBlock(text if isinstance(text, str) else str(value), **common)


# -- tool calls -------------------------------------------------------------------

class ToolCall:
    """One tool call of an assistant message; ``id``, ``name`` and
    ``arguments`` are aliases of ``tool_call_id``, ``title`` and
    ``raw_input``."""

    def __init__(self, tool_call_id: str = "", title: str = "", kind: str = "execute",
                 status: str = "in_progress", raw_input: dict | None = None, raw_output: Any = None,
                 content: list | None = None, locations: list | None = None, _meta: dict | None = None,
                 *, id: str | None = None, name: str | None = None, arguments: dict | None = None,
                 is_error: bool | None = None, duration_ms: float | None = None):
        self.tool_call_id = tool_call_id or id or ""
        self.title = title or name or ""
        self.kind = kind or "execute"
        self.status = status or "in_progress"
        self.raw_input = raw_input if raw_input is not None else (arguments if arguments is not None else {})
        self.raw_output = raw_output
        self.content = content
        self.locations = locations
        self._meta = dict(_meta or {})
        if duration_ms is not None:
            self._meta["duration_ms"] = duration_ms
        if is_error is not None:
            self.is_error = is_error

    id = property(lambda self: self.tool_call_id, lambda self, v: setattr(self, "tool_call_id", v))
    name = property(lambda self: self.title, lambda self, v: setattr(self, "title", v))
    arguments = property(lambda self: self.raw_input, lambda self, v: setattr(self, "raw_input", v))

    @property
    def is_error(self) -> bool:
        return bool(self._meta.get("is_error"))

    @is_error.setter
    def is_error(self, value: bool) -> None:
        self._meta["is_error"] = bool(value)
        if value:
            self.status = "failed"

    @property
    def duration_ms(self) -> float | None:
        return self._meta.get("duration_ms")

    def to_dict(self) -> dict:
        d = {"tool_call_id": self.tool_call_id, "title": self.title, "kind": self.kind,
             "status": self.status, "raw_input": copy_value(self.raw_input),
             "id": self.tool_call_id, "name": self.title, "arguments": copy_value(self.raw_input)}
        if self.raw_output is not None:
            d["raw_output"] = copy_value(self.raw_output)
        if self.content is not None:
            d["content"] = [_to_mapping(b) for b in self.content]
        if self.locations is not None:
            d["locations"] = copy_value(self.locations)
        if self._meta:
            d["_meta"] = copy_value(self._meta)
        return d

    @classmethod
    def from_dict(cls, data: dict) -> "ToolCall":
        raw = data.get("raw_input")
        if raw is None:
            raw = data.get("arguments")
        meta = dict(data.get("_meta") or {}) if isinstance(data.get("_meta"), dict) else {}
        for key in ("is_error", "duration_ms"):
            if key in data:
                meta[key] = data[key]
        call = cls(data.get("tool_call_id") or data.get("toolCallId") or data.get("id") or "",
                   data.get("title") or data.get("name") or "", data.get("kind") or "execute",
                   data.get("status") or "in_progress", _parse_input(raw), data.get("raw_output"),
                   data.get("content"), data.get("locations"), meta)
        if meta.get("is_error"):
            call.status = "failed"
        return call

    def clone(self) -> "ToolCall":
        dup = object.__new__(ToolCall)
        dup.__dict__.update({k: v if type(v) in _ATOMS else copy_value(v) for k, v in self.__dict__.items()})
        return dup

    def __eq__(self, other: object) -> bool:
        return isinstance(other, ToolCall) and self.to_dict() == other.to_dict()

    def __repr__(self) -> str:
        return f"ToolCall({self.tool_call_id!r}, {self.title!r}, {self.raw_input!r})"


# -- messages ------------------------------------------------------------------

class Message:
    """A conversation message: ``role``, ``content`` (text or a list of
    blocks) and the free map ``_meta``, which also takes extra keywords."""

    def __init__(self, role: str | Role = Role.USER, content: Any = "", _meta: dict | None = None,
                 **extra: Any):
        self.role = str(role)
        self.content = content
        self._meta = dict(_meta or {})
        self._meta.update(extra)

    # -- properties over _meta --------------------------------------------------
    name = property(lambda self: self._meta.get("name"),
                    lambda self, v: self._meta.__setitem__("name", v))
    tool_call_id = property(lambda self: self._meta.get("tool_call_id"),
                            lambda self, v: self._meta.__setitem__("tool_call_id", v))
    is_pinned = property(lambda self: bool(self._meta.get("pinned")),
                         lambda self, v: self._meta.__setitem__("pinned", bool(v)))
    is_summary_message = property(lambda self: bool(self._meta.get("summary")),
                                  lambda self, v: self._meta.__setitem__("summary", bool(v)))

    @property
    def tool_calls(self) -> list[ToolCall]:
        return self._meta.get("tool_calls") or []

    @tool_calls.setter
    def tool_calls(self, calls: Iterable[ToolCall | dict] | None) -> None:
        if calls is None:
            self._meta.pop("tool_calls", None)
            return
        self._meta["tool_calls"] = [c if isinstance(c, ToolCall) else ToolCall.from_dict(c) for c in calls]

    @property
    def id(self) -> str | None:
        for key in ("id", "messageId", "message_id"):
            value = self._meta.get(key)
            if value:
                return value
        return None

    @id.setter
    def id(self, value: str) -> None:
        self._meta["id"] = value
        self._meta["messageId"] = value

    @property
    def thought(self) -> str:
        return self.get_thought_content()

    @thought.setter
    def thought(self, value: str) -> None:
        self._meta["thought"] = value

    @property
    def is_error(self) -> bool:
        return bool(self._meta.get("is_error") or self._meta.get("isError"))

    @is_error.setter
    def is_error(self, value: bool) -> None:
        self._meta["is_error"] = bool(value)
        self._meta["isError"] = bool(value)

    # -- text views ----------------------------------------------------------------
    def get_text_content(self) -> str:
        if isinstance(self.content, str):
            return self.content
        if not isinstance(self.content, list):
            return "" if self.content is None else str(self.content)
        parts = []
        for block in self.content:
            if isinstance(block, ThoughtContentBlock):
                continue
            text = _block_text(block)
            if text:
                parts.append(text)
        return "\n".join(parts)

    def get_thought_content(self) -> str:
        if isinstance(self.content, list):
            return "\n".join(b.thought for b in self.content if isinstance(b, ThoughtContentBlock))
        value = self._meta.get("thought")
        return value if isinstance(value, str) else ""

    def get_images(self) -> list[ImageContentBlock]:
        return [b for b in self.content if isinstance(b, ImageContentBlock)] if isinstance(self.content, list) else []

    def get_resources(self) -> list[ContentBlock]:
        if not isinstance(self.content, list):
            return []
        return [b for b in self.content if isinstance(b, (ResourceContentBlock, EmbeddedResourceContentBlock))]

    # -- mapping form --------------------------------------------------------------
    def to_dict(self) -> dict:
        d: dict[str, Any] = {"role": self.role}
        if isinstance(self.content, list):
            d["content"] = [_to_mapping(b) for b in self.content]
        else:
            d["content"] = self.content
        if self.name:
            d["name"] = self.name
        if self.tool_call_id:
            d["tool_call_id"] = self.tool_call_id
        if self.tool_calls:
            d["tool_calls"] = [c.to_dict() for c in self.tool_calls]
        if self._meta:
            d["_meta"] = _to_mapping(self._meta)
        return d

    @classmethod
    def from_dict(cls, data: dict) -> "Message":
        meta = dict(data.get("_meta") or {}) if isinstance(data.get("_meta"), dict) else {}
        for key in ("name", "tool_call_id", "tool_calls"):
            if data.get(key) is not None:
                meta[key] = data[key]
        content = data.get("content", "")
        if isinstance(content, list):
            content = [_deserialize_content_block(b) for b in content]
        msg = cls(data.get("role") or Role.USER, content, meta)
        if "tool_calls" in meta:
            msg.tool_calls = meta["tool_calls"] if isinstance(meta["tool_calls"], list) else []
        return msg

    def clone(self) -> "Message":
        dup = object.__new__(Message)
        dup.role = self.role
        content = self.content
        dup.content = content if type(content) is str else copy_value(content)
        dup._meta = {k: v if type(v) in _ATOMS else copy_value(v) for k, v in self._meta.items()}
        return dup

    def __repr__(self) -> str:
        return f"Message({self.role!r}, {self.content!r})"

    # -- role-item form ----------------------------------------------------------
    def to_wire(self, text_max_bytes: int = 12288, tool_output_max_bytes: int = 65536) -> dict:
        if self.role == Role.TOOL:
            text, truncated, original = clip_utf8(self.get_text_content(), tool_output_max_bytes)
            return {"role": "tool", "text": "", "toolCallId": self.tool_call_id or "", "content": text,
                    "isError": self.is_error, "truncated": truncated, "originalBytes": original}
        text, _, _ = clip_utf8(self.get_text_content(), text_max_bytes)
        item: dict[str, Any] = {"role": self.role, "text": text}
        if self.is_pinned:
            item["pinned"] = True
        if self.role == Role.ASSISTANT and self.tool_calls:
            item["toolCalls"] = [{"id": c.tool_call_id, "name": c.title, "arguments": copy_value(c.raw_input)}
                                 for c in self.tool_calls]
        return item

    @classmethod
    def from_wire(cls, item: dict) -> "Message":
        role = str(item.get("role") or Role.USER).lower()
        text = item.get("content") if item.get("content") is not None else item.get("text")
        text = "" if text is None else str(text)
        if role == Role.TOOL:
            msg = cls.tool_result(item.get("toolCallId") or item.get("tool_call_id") or "", text,
                                  is_error=bool(item.get("isError") or item.get("is_error")))
            for key in ("truncated", "originalBytes"):
                if key in item:
                    msg._meta[key] = item[key]
            return msg
        msg = cls(role, text)
        if item.get("pinned"):
            msg.is_pinned = True
        calls = item.get("toolCalls") if item.get("toolCalls") is not None else item.get("tool_calls")
        if isinstance(calls, list):
            msg.tool_calls = [ToolCall.from_dict(c) for c in calls if isinstance(c, dict)]
        return msg

    # -- makers --------------------------------------------------------------------
    @classmethod
    def system(cls, text: str) -> "Message":
        return cls(Role.SYSTEM, text)

    @classmethod
    def user(cls, content: Any) -> "Message":
        if isinstance(content, list):
            content = [_deserialize_content_block(b) for b in content]
        return cls(Role.USER, content)

    @classmethod
    def assistant(cls, text: str = "", thought: str | None = None, tool_calls: list | None = None,
                  content_blocks: list | None = None) -> "Message":
        if content_blocks:
            content: Any = [_deserialize_content_block(b) for b in content_blocks]
        elif thought:
            content = [ThoughtContentBlock(thought)]
            if text:
                content.append(TextContentBlock(text))
        else:
            content = text
        msg = cls(Role.ASSISTANT, content)
        if tool_calls:
            msg.tool_calls = tool_calls
        if thought:
            msg._meta["thought"] = thought
        return msg

    @classmethod
    def tool_result(cls, tool_call_id: str, content: Any, is_error: bool = False, raw_output: Any = None,
                    status: str | None = None) -> "Message":
        if isinstance(content, list):
            blocks = [_deserialize_content_block(b) for b in content]
            content = [ToolResultBlock(tool_call_id, blocks, status or ("failed" if is_error else "completed"),
                                       is_error=is_error)]
        meta: dict[str, Any] = {"tool_call_id": tool_call_id, "is_error": bool(is_error)}
        if raw_output is not None:
            meta["raw_output"] = raw_output
        return cls(Role.TOOL, content, meta)

    @classmethod
    def thought_message(cls, thought: str) -> "Message":
        return cls(Role.ASSISTANT, [ThoughtContentBlock(thought)])
