"""Flat domain events (schema version 4), one per session update, and the
in-process event bus that broadcasts them."""

import inspect
import logging
import time
from typing import Any, Callable, Iterable, TypedDict

from tulm_kernel import jsonrpc, wirejson
from tulm_kernel.core.id import generate_uuid7
from tulm_kernel.core.messages import ContentBlock, TextContentBlock, _deserialize_content_block

logger = logging.getLogger(__name__)

EVENT_SCHEMA_VERSION = 4

SKELETON_KEYS = frozenset({"v", "id", "seq", "timestamp", "sessionId", "session_id", "sessionUpdate",
                           "session_update", "_meta"})

ACP_STANDARD_UPDATES = frozenset({
    "user_message_chunk", "agent_message_chunk", "agent_thought_chunk", "tool_call_update", "plan",
    "plan_update", "plan_removed", "available_commands_update", "current_mode_update",
    "config_option_update", "session_info_update", "usage_update",
})

# Kernel attributes kept in _meta: (camel-case key, snake-case alias).
_META_IDS = (("taskId", "task_id"), ("parentSessionId", "parent_session_id"),
             ("parentTaskId", "parent_task_id"), ("model", "model"), ("provider", "provider"))
_META_PARAMS = frozenset(name for pair in _META_IDS for name in pair)


def _camel(key: Any) -> Any:
    if not isinstance(key, str) or key == "_meta" or "_" not in key:
        return key
    prefix = "_" if key.startswith("_") and not key.startswith("__") else ""
    parts = key[len(prefix):].split("_")
    return prefix + parts[0] + "".join(p[:1].upper() + p[1:].lower() for p in parts[1:])


def camelize(value: Any) -> Any:
    """Map keys from snake case to camel case, recursively through maps."""
    if isinstance(value, dict):
        return {_camel(k): camelize(v) for k, v in value.items()}
    return value


def clean_meta(meta: dict | None) -> dict:
    cleaned = camelize(meta) if isinstance(meta, dict) else {}
    for key in ("eventId", "id", "seq", "timestamp"):
        cleaned.pop(key, None)
    return cleaned


def _mapping(value: Any) -> Any:
    if isinstance(value, list):
        return [_mapping(v) for v in value]
    to_dict = getattr(value, "to_dict", None)
    if to_dict is not None and not isinstance(value, type):
        return to_dict()
    return value


def dumps_line(value: Any) -> bytes:
    """One compact JSON line as UTF-8, non-ASCII as it is. Characters that
    cannot be encoded (lone surrogates from argv or hostile JSON) are
    replaced rather than failing the write."""
    return wirejson.dumps(value).encode("utf-8", "replace") + b"\n"


class _Skeleton(TypedDict):
    """The checked skeleton fields of a journal row, as ``Event`` takes them."""
    id: str
    seq: int
    timestamp: float
    session_id: str


class Event:
    """The base event record: skeleton fields, a cleaned ``_meta`` and any
    further named values as payload fields."""

    KIND = "event"
    _registry: dict[str, type["Event"]] = {}

    def __init_subclass__(cls, **kwargs: Any):
        super().__init_subclass__(**kwargs)
        if "KIND" in cls.__dict__:
            Event._registry[cls.KIND] = cls

    def __init__(self, *, v: int = EVENT_SCHEMA_VERSION, id: str | None = None, seq: int = 0,
                 timestamp: float | None = None, session_id: str | None = None, sessionId: str | None = None,
                 session_update: str | None = None, sessionUpdate: str | None = None, type: str | None = None,
                 _meta: dict | None = None, **fields: Any):
        self.v = v
        self._id = id or None
        self.seq = seq if isinstance(seq, int) and not isinstance(seq, bool) and seq > 0 else 0
        self.timestamp = float(timestamp) if timestamp is not None else time.time()
        self.session_id = session_id or sessionId or ""
        self.session_update = session_update or sessionUpdate or type or self.KIND
        self._meta = clean_meta(_meta) if _meta else {}
        if fields:
            for camel, snake in _META_IDS:
                value = fields.pop(camel, None)
                alias = fields.pop(snake, None) if snake != camel else None
                value = value if value is not None else alias
                if value is not None:
                    self._set_meta(camel, value)
        self._fields: dict[str, Any] = fields

    @property
    def id(self) -> str:
        # Made when first asked for: a streamed chunk is never stored or
        # sent with its id, and thousands of them pass per second.
        if self._id is None:
            self._id = generate_uuid7(int(self.timestamp * 1000))
        return self._id

    @id.setter
    def id(self, value: str) -> None:
        self._id = value

    def __getattr__(self, name: str) -> Any:
        fields = self.__dict__.get("_fields")
        if fields is not None and name in fields:
            return fields[name]
        raise AttributeError(name)

    def _set_meta(self, key: str, value: Any) -> None:
        if value:
            self._meta[key] = value
        else:
            self._meta.pop(key, None)

    task_id = property(lambda self: self._meta.get("taskId"), lambda self, v: self._set_meta("taskId", v))
    parent_session_id = property(lambda self: self._meta.get("parentSessionId"),
                                 lambda self, v: self._set_meta("parentSessionId", v))
    parent_task_id = property(lambda self: self._meta.get("parentTaskId"),
                              lambda self, v: self._set_meta("parentTaskId", v))
    model = property(lambda self: self._meta.get("model"), lambda self, v: self._set_meta("model", v))
    provider = property(lambda self: self._meta.get("provider"), lambda self, v: self._set_meta("provider", v))

    @property
    def method(self) -> str:
        return "session/update"

    @property
    def kind(self) -> str:
        return self.session_update

    # -- forms ------------------------------------------------------------------
    def get_payload_dict(self) -> dict:
        return {k: _mapping(v) for k, v in self._fields.items()
                if k not in SKELETON_KEYS and not k.startswith("_")}

    def to_dict(self) -> dict:
        d = self.get_payload_dict()
        d.update({"v": self.v, "id": self.id, "seq": self.seq, "timestamp": self.timestamp,
                  "sessionId": self.session_id, "sessionUpdate": self.session_update, "_meta": self._meta})
        return d

    def to_acp_update(self) -> dict | None:
        if self.session_update not in ACP_STANDARD_UPDATES:
            return None
        return {"sessionUpdate": self.session_update, **self.get_payload_dict()}

    def to_acp_updates(self) -> list[dict]:
        update = self.to_acp_update()
        return [update] if update is not None else []

    def _notification(self, update: dict) -> dict:
        update = dict(update)
        update["_meta"] = {"tulm": {**self._meta, "id": self.id, "seq": self.seq, "timestamp": self.timestamp}}
        return jsonrpc.notification("session/update", {"sessionId": self.session_id, "update": update})

    def to_acp_notifications(self) -> list[dict]:
        return [self._notification(u) for u in self.to_acp_updates()]

    def to_acp_notification(self) -> dict:
        frames = self.to_acp_notifications()
        if frames:
            return frames[0]
        return jsonrpc.notification("session/update", {"sessionId": self.session_id, "update": {}})

    # -- reading a journal row ------------------------------------------------------
    @classmethod
    def from_dict(cls, row: Any) -> "Event":
        if not isinstance(row, dict) or row.get("v") != EVENT_SCHEMA_VERSION or isinstance(row.get("v"), bool):
            version = row.get("v") if isinstance(row, dict) else None
            raise ValueError(f"Unsupported event schema version: {version}, only explicit v=4 is supported")
        event_id = row.get("id")
        if not isinstance(event_id, str) or not event_id:
            raise ValueError("Event id is required and must be a non-empty string")
        seq = row.get("seq")
        if not isinstance(seq, int) or isinstance(seq, bool) or seq < 0:
            raise ValueError("Event seq is required and must be a non-negative integer")
        timestamp = row.get("timestamp")
        if not isinstance(timestamp, (int, float)) or isinstance(timestamp, bool):
            raise ValueError("Event timestamp is required and must be a number")
        session_id = row.get("sessionId")
        if not isinstance(session_id, str) or not session_id:
            raise ValueError("Event sessionId is required and must be a non-empty string")
        kind = row.get("sessionUpdate")
        if not isinstance(kind, str) or not kind:
            raise ValueError("Event sessionUpdate is required and must be a non-empty string")
        payload = {k: v for k, v in row.items() if k not in SKELETON_KEYS}
        meta = row.get("_meta")
        record = Event._registry.get(kind)
        skeleton: _Skeleton = {"id": event_id, "seq": seq, "timestamp": timestamp, "session_id": session_id}
        if record is None:
            event = Event(session_update=kind, **skeleton, **payload)
        else:
            event = record._from_payload(payload, skeleton)
        event._meta = dict(meta) if isinstance(meta, dict) else {}
        return event

    @classmethod
    def _from_payload(cls, payload: dict, skeleton: _Skeleton) -> "Event":
        return cls(**skeleton, **payload)

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.session_update!r}, seq={self.seq})"


# -- typed events -------------------------------------------------------------------

def _text_of(value: Any) -> str:
    if isinstance(value, ContentBlock):
        return getattr(value, "text", "") or ""
    if isinstance(value, dict):
        text = value.get("text")
        return text if isinstance(text, str) else ""
    if isinstance(value, str):
        return value
    return ""


def _blocks(value: Any) -> list[ContentBlock]:
    if value is None:
        return []
    if isinstance(value, str):
        return [TextContentBlock(value)]
    if isinstance(value, list):
        return [_deserialize_content_block(b) for b in value]
    return [_deserialize_content_block(value)]


class SessionNewEvent(Event):
    KIND = "_session_new"

    def __init__(self, *, prompt: str = "", depth: int = 0, cwd: str | None = None, **kw: Any):
        super().__init__(**kw)
        self.prompt = prompt
        self.depth = depth
        self.cwd = cwd

    def get_payload_dict(self) -> dict:
        d = {"prompt": self.prompt, "depth": self.depth}
        if self.cwd:
            d["cwd"] = str(self.cwd)
        return d


class SessionPromptEvent(Event):
    KIND = "user_message_chunk"

    def __init__(self, *, content: Any = None, prompt: Any = None, messageId: str | None = None,
                 message_id: str | None = None, **kw: Any):
        super().__init__(**kw)
        self.content = _blocks(content if content is not None else prompt)
        self.message_id = messageId or message_id

    @property
    def prompt(self) -> list[ContentBlock]:
        return self.content

    def get_payload_dict(self) -> dict:
        d: dict[str, Any] = {}
        if self.message_id:
            d["messageId"] = self.message_id
        blocks = [b.to_dict() for b in self.content]
        d["content"] = blocks[0] if len(blocks) == 1 else blocks
        return d

    def to_acp_updates(self) -> list[dict]:
        blocks = [b.to_dict() for b in self.content] or [{"type": "text", "text": ""}]
        updates = []
        for block in blocks:
            update = {"sessionUpdate": self.KIND, "content": block}
            if self.message_id:
                update["messageId"] = self.message_id
            updates.append(update)
        return updates

    def to_acp_update(self) -> dict | None:
        return self.to_acp_updates()[0]


class UserMessageEvent(Event):
    KIND = "user_message"

    def __init__(self, *, content: Any = None, messageId: str | None = None, message_id: str | None = None,
                 **kw: Any):
        super().__init__(**kw)
        self.content = _blocks(content)
        self.message_id = messageId or message_id

    def get_payload_dict(self) -> dict:
        d: dict[str, Any] = {}
        if self.message_id:
            d["messageId"] = self.message_id
        d["content"] = [b.to_dict() for b in self.content]
        return d


_STATUS_STOP_REASONS = {"completed": "end_turn", "success": "end_turn", "cancelled": "cancelled",
                        "failed": "refusal"}


class StateUpdateEvent(Event):
    KIND = "_state_update"

    def __init__(self, *, state: str = "running", stop_reason: str | None = None, stopReason: str | None = None,
                 result: Any = None, error: Any = None, status: str | None = None, **kw: Any):
        super().__init__(**kw)
        self.state = state
        self.stop_reason = stop_reason or stopReason
        if status is not None:
            self.state = "idle"
            if not self.stop_reason:
                self.stop_reason = _STATUS_STOP_REASONS.get(status)
        self.result = result if result is not None else self._meta.pop("result", None)
        self.error = error if error is not None else self._meta.pop("error", None)

    @property
    def status(self) -> str:
        if self.state == "idle":
            return "cancelled" if self.stop_reason == "cancelled" else "completed"
        return "running"

    def get_payload_dict(self) -> dict:
        d: dict[str, Any] = {"state": self.state}
        if self.stop_reason:
            d["stopReason"] = self.stop_reason
        if self.result is not None:
            d["result"] = self.result
        if self.error is not None:
            d["error"] = self.error
        return d

    @classmethod
    def _from_payload(cls, payload: dict, skeleton: _Skeleton) -> "Event":
        return cls(**skeleton, state=payload.get("state", "running"), stopReason=payload.get("stopReason"),
                   result=payload.get("result"), error=payload.get("error"))


class _ChunkEvent(Event):
    DELTA = "delta_text"

    def __init__(self, *, content: Any = None, messageId: str | None = None, message_id: str | None = None,
                 **kw: Any):
        delta = kw.pop(self.DELTA, None)
        super().__init__(**kw)
        self.message_id = messageId or message_id or generate_uuid7()
        self.text = _text_of(content) if content is not None else (delta or "")

    def get_payload_dict(self) -> dict:
        return {"messageId": self.message_id, "content": {"type": "text", "text": self.text}}

    @classmethod
    def streamed(cls, message_id: str, text: str, session_id: str, meta: dict) -> "_ChunkEvent":
        """The event that ``cls(messageId=..., delta_...=text, **ids)`` makes,
        without the general constructor's sorting of names: a streamed
        answer makes thousands per second. ``meta`` is the ``_meta`` that
        those ids give (``Event(**ids)._meta``); it is copied."""
        event = object.__new__(cls)
        event.v = EVENT_SCHEMA_VERSION
        event._id = None
        event.seq = 0
        event.timestamp = time.time()
        event.session_id = session_id
        event.session_update = cls.KIND
        event._meta = dict(meta)
        event._fields = {}
        event.message_id = message_id
        event.text = text
        return event

    @classmethod
    def _from_payload(cls, payload: dict, skeleton: _Skeleton) -> "Event":
        message_id = payload.get("messageId")
        if not isinstance(message_id, str) or not message_id:
            raise ValueError(f"{cls.__name__} messageId is required and must be a non-empty string")
        return cls(**skeleton, messageId=message_id, content=payload.get("content"))


class AgentMessageChunkEvent(_ChunkEvent):
    KIND = "agent_message_chunk"
    DELTA = "delta_text"


class AgentThoughtChunkEvent(_ChunkEvent):
    KIND = "agent_thought_chunk"
    DELTA = "delta_thought"


_KEPT_CONTENT_TYPES = ("content", "file_edit", "terminal")


def _wrap_content(item: Any) -> dict:
    if isinstance(item, dict) and item.get("type") in _KEPT_CONTENT_TYPES:
        return item
    if isinstance(item, ContentBlock):
        return {"type": "content", "content": item.to_dict()}
    if isinstance(item, dict):
        return {"type": "content", "content": item}
    return {"type": "content", "content": {"type": "text", "text": "" if item is None else str(item)}}


class ToolCallUpdateEvent(Event):
    KIND = "tool_call_update"

    def __init__(self, *, call_id: str | None = None, toolCallId: str | None = None, tool_call_id: str | None = None,
                 name: str | None = None, title: str | None = None, kind: str | None = None,
                 status: str = "in_progress", arguments: Any = None, rawInput: Any = None, raw_input: Any = None,
                 result: Any = None, rawOutput: Any = None, raw_output: Any = None, locations: list | None = None,
                 isError: bool | None = None, is_error: bool | None = None, durationMs: float | None = None,
                 duration_ms: float | None = None, content: Any = None, **kw: Any):
        super().__init__(**kw)
        self.tool_call_id = call_id or toolCallId or tool_call_id or generate_uuid7()
        self.title = name or title
        self.tool_kind = kind
        self.status = status or "in_progress"
        self.raw_input = next((x for x in (arguments, rawInput, raw_input) if x is not None), None)
        self.raw_output = next((x for x in (result, rawOutput, raw_output) if x is not None), None)
        self.locations = locations
        error = isError if isError is not None else is_error
        if error is not None:
            self._meta["isError"] = bool(error)
            if error:
                self.status = "failed"
        duration = durationMs if durationMs is not None else duration_ms
        if duration is not None:
            self._meta["durationMs"] = float(duration)
        if isinstance(content, list):
            self.content: list | None = content
        elif isinstance(content, str):
            self.content = [TextContentBlock(content)]
        elif self.raw_output is not None:
            output = self.raw_output
            if isinstance(output, dict) and "content" in output:
                output = output["content"]
            self.content = [TextContentBlock(output if isinstance(output, str) else str(output))]
        else:
            self.content = None

    def get_payload_dict(self) -> dict:
        d: dict[str, Any] = {"toolCallId": self.tool_call_id, "status": self.status}
        if self.title is not None:
            d["title"] = self.title
        if self.tool_kind is not None:
            d["kind"] = self.tool_kind
        if self.raw_input is not None:
            d["rawInput"] = _mapping(self.raw_input)
        if self.raw_output is not None:
            d["rawOutput"] = _mapping(self.raw_output)
        if self.content is not None:
            d["content"] = [_wrap_content(item) for item in self.content]
        if self.locations is not None:
            d["locations"] = self.locations
        return d

    @classmethod
    def _from_payload(cls, payload: dict, skeleton: _Skeleton) -> "Event":
        return cls(**skeleton, toolCallId=payload.get("toolCallId"), title=payload.get("title"),
                   kind=payload.get("kind"), status=payload.get("status") or "in_progress",
                   rawInput=payload.get("rawInput"), rawOutput=payload.get("rawOutput"),
                   locations=payload.get("locations"), content=payload.get("content"))


class UsageUpdateEvent(Event):
    KIND = "usage_update"

    def __init__(self, *, used: int = 0, size: int = 128000, cost: dict | None = None, round: int | None = None,
                 tool_count: int | None = None, toolCount: int | None = None, cached_tokens: int | None = None,
                 cachedTokens: int | None = None, usage: dict | None = None, **kw: Any):
        super().__init__(**kw)
        self.used = used
        self.size = size
        self.cost = cost
        if round is not None:
            self._meta["round"] = round
        count = toolCount if toolCount is not None else tool_count
        if count is not None:
            self._meta["toolCount"] = count
        cached = cachedTokens if cachedTokens is not None else cached_tokens
        if isinstance(usage, dict):
            self._meta["usage"] = camelize(usage)
            if not self.used:
                self.used = usage.get("total_tokens") or usage.get("totalTokens") or 0
            if cached is None:
                cached = usage.get("cached_tokens") or usage.get("cachedTokens") or 0
        if cached is not None:
            self._meta["cachedTokens"] = cached

    def get_payload_dict(self) -> dict:
        d: dict[str, Any] = {"used": self.used, "size": self.size}
        if self.cost is not None:
            d["cost"] = self.cost
        return d

    @classmethod
    def _from_payload(cls, payload: dict, skeleton: _Skeleton) -> "Event":
        return cls(**skeleton, used=payload.get("used") or 0, size=payload.get("size", 128000),
                   cost=payload.get("cost"))


class PlanUpdateEvent(Event):
    KIND = "plan_update"

    def __init__(self, *, entries: list | None = None, plan_id: str | None = None, planId: str | None = None,
                 plan: dict | None = None, **kw: Any):
        super().__init__(**kw)
        if isinstance(plan, dict):
            entries = plan.get("entries") if entries is None else entries
            planId = planId or plan.get("planId")
        self.entries = list(entries or [])
        self.plan_id = plan_id or planId or "default_plan"

    def get_payload_dict(self) -> dict:
        return {"plan": {"type": "items", "planId": self.plan_id, "entries": _mapping(self.entries)}}


class LogMessageEvent(Event):
    KIND = "_log"

    def __init__(self, *, message: str = "", level: str = "info", **kw: Any):
        super().__init__(**kw)
        self.message = message
        self.level = level or "info"

    def get_payload_dict(self) -> dict:
        return {"message": self.message, "level": self.level}


class PermissionRequestEvent(Event):
    KIND = "_permission_request"

    def __init__(self, *, tool_name: str = "", toolName: str | None = None, arguments: dict | None = None,
                 options: list | None = None, **kw: Any):
        super().__init__(**kw)
        self.tool_name = toolName or tool_name
        self.arguments = arguments or {}
        self.options = options or []

    def get_payload_dict(self) -> dict:
        d: dict[str, Any] = {"toolName": self.tool_name}
        if self.arguments:
            d["arguments"] = self.arguments
        if self.options:
            d["options"] = self.options
        return d


class PermissionResponseEvent(Event):
    KIND = "_permission_response"

    def __init__(self, *, allowed: bool = False, **kw: Any):
        super().__init__(**kw)
        self.allowed = bool(allowed)

    def get_payload_dict(self) -> dict:
        return {"allowed": self.allowed}


class CancelEvent(Event):
    KIND = "_session_cancel"

    def get_payload_dict(self) -> dict:
        return {}


class MemoryUpdateEvent(Event):
    KIND = "_memory_update"

    def __init__(self, *, revision: int = 0, **kw: Any):
        super().__init__(**kw)
        self.revision = revision

    def get_payload_dict(self) -> dict:
        return {"revision": self.revision}


class HistoryCompactedEvent(Event):
    KIND = "_tulm/history/compacted"

    def __init__(self, *, reason: str = "auto_compaction", message: str = "", summary_source: str | None = None,
                 summarySource: str | None = None, before_tokens: int | None = None, beforeTokens: int | None = None,
                 after_tokens: int | None = None, afterTokens: int | None = None, window_number: int | None = None,
                 windowNumber: int | None = None, window_id: str | None = None, windowId: str | None = None,
                 previous_window_id: str | None = None, previousWindowId: str | None = None,
                 replacement_history: list | None = None, replacementHistory: list | None = None, **kw: Any):
        super().__init__(**kw)
        self.reason = reason or "auto_compaction"
        self.message = message or ""
        self.summary_source = summary_source or summarySource or "llm"
        self.before_tokens = _first(before_tokens, beforeTokens, 0)
        self.after_tokens = _first(after_tokens, afterTokens, 0)
        self.window_number = _first(window_number, windowNumber, 1)
        self.window_id = window_id or windowId or generate_uuid7()
        self.previous_window_id = previous_window_id or previousWindowId
        self.replacement_history = _first(replacement_history, replacementHistory, None)

    def get_payload_dict(self) -> dict:
        d: dict[str, Any] = {"reason": self.reason, "message": self.message, "summarySource": self.summary_source,
                             "beforeTokens": self.before_tokens, "afterTokens": self.after_tokens,
                             "windowNumber": self.window_number, "windowId": self.window_id}
        if self.previous_window_id:
            d["previousWindowId"] = self.previous_window_id
        if self.replacement_history is not None:
            d["replacementHistory"] = self.replacement_history
        return d


def _first(*values: Any) -> Any:
    for value in values[:-1]:
        if value is not None:
            return value
    return values[-1]


# -- event bus -------------------------------------------------------------------

Listener = Callable[[Event], Any]


class TypedEventBus:
    """Calls listeners in subscription order, each optionally limited to a set
    of kinds; a listener's failure never reaches the emitter."""

    def __init__(self) -> None:
        self._subscribers: list[tuple[Listener, frozenset[str] | None]] = []

    def subscribe(self, listener: Listener, event_types: Iterable[str] | None = None) -> None:
        kinds = frozenset(event_types) if event_types is not None else None
        self._subscribers.append((listener, kinds))

    def unsubscribe(self, listener: Listener) -> None:
        self._subscribers = [(l, k) for (l, k) in self._subscribers if l != listener]

    async def emit(self, event: Event) -> None:
        for listener, kinds in list(self._subscribers):
            if kinds is not None and event.session_update not in kinds:
                continue
            try:
                result = listener(event)
                if inspect.isawaitable(result):
                    await result
            except Exception:
                logger.debug("event listener failed", exc_info=True)
