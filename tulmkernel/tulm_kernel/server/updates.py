"""Kernel events as the ACP session updates the host receives: every update
carries the kernel's own data under ``_meta.tulm``, a tool call is announced
once with "tool_call" and then followed by "tool_call_update"s, and the
kernel-only kinds are never sent."""

from typing import Any

from tulm_kernel.core.events import Event, SessionPromptEvent, ToolCallUpdateEvent, _mapping, _wrap_content
from tulm_kernel.core.messages import ContentBlock, TextContentBlock

COMPACTED = "_tulm/history/compacted"
_COPIED_META = ("messageId", "callIndex", "ownerMessageId", "pinned", "summary", "summaryKind", "isError",
                "status", "title", "kind")
_OWN_UPDATES = frozenset({"plan", "plan_update", "plan_removed", "available_commands_update", "current_mode_update",
                          "config_option_update", "session_info_update", "usage_update"})
_CHUNKS = frozenset({"agent_thought_chunk", "agent_message_chunk"})
_MESSAGES = frozenset({"agent_message", "agent_thought"})


def _field(event: Event, name: str) -> Any:
    fields = event.__dict__.get("_fields") or {}
    return fields.get(name)


def _tulm_meta(event: Event, tool_call: bool = False) -> dict:
    meta = event._meta if isinstance(event._meta, dict) else {}
    tulm: dict[str, Any] = {"seq": event.seq}
    inner = meta.get("tulm")
    if isinstance(inner, dict):
        for key, value in inner.items():
            if key == "seq":
                if not event.seq:
                    tulm["seq"] = value
                continue
            tulm[key] = value
    else:
        for key in _COPIED_META:
            if key in meta:
                tulm[key] = meta[key]
    if tool_call:
        error = meta.get("isError", meta.get("is_error"))
        if error is not None:
            tulm["isError"] = error
    return tulm


def _message_id(event: Event) -> str:
    return getattr(event, "message_id", None) or _field(event, "messageId") or event.id


def _block_mapping(block: Any) -> Any:
    if isinstance(block, ContentBlock):
        return block.to_dict()
    return block


def _text_form(value: Any) -> str:
    if isinstance(value, ContentBlock):
        return getattr(value, "text", "") or ""
    return "" if value is None else str(value)


def _message_blocks(content: Any) -> list:
    if isinstance(content, list):
        return [_block_mapping(b) for b in content]
    return [{"type": "text", "text": _text_form(content)}]


def _user_blocks(event: Event) -> list:
    fields = event.__dict__.get("_fields") or {}
    content = next((fields[k] for k in ("content", "text", "prompt") if fields.get(k) is not None), None)
    if content is None:
        content = event.__dict__.get("content")
    if isinstance(content, list) and content:
        return [_block_mapping(b) for b in content]
    if isinstance(content, str) and content:
        return [{"type": "text", "text": content}]
    if isinstance(content, ContentBlock):
        return [content.to_dict()]
    if isinstance(content, dict):
        return [content]
    fallback = fields.get("prompt") if fields.get("prompt") is not None else fields.get("text")
    return [{"type": "text", "text": _text_form(fallback)}]


def _chunk_text(event: Event) -> str:
    text = getattr(event, "text", None)
    if isinstance(text, str):
        return text
    content = _field(event, "content")
    if isinstance(content, dict):
        value = content.get("text")
        return value if isinstance(value, str) else ""
    return _text_form(content)


def _tool_view(event: Event) -> dict:
    """The tool-call fields of an event, each falling back to its ``_meta``."""
    meta = event._meta if isinstance(event._meta, dict) else {}
    if isinstance(event, ToolCallUpdateEvent):
        view = {"toolCallId": event.tool_call_id, "title": event.title, "kind": event.tool_kind,
                "status": event.status, "rawInput": event.raw_input, "rawOutput": event.raw_output,
                "locations": event.locations, "content": event.content}
    else:
        fields = event.__dict__.get("_fields") or {}

        def pick(*names: str) -> Any:
            return next((fields[n] for n in names if fields.get(n) is not None), None)

        view = {"toolCallId": pick("toolCallId", "tool_call_id", "call_id"), "title": pick("title", "name"),
                "kind": pick("kind"), "status": pick("status"), "rawInput": pick("raw_input", "rawInput"),
                "rawOutput": pick("raw_output", "rawOutput"), "locations": pick("locations"),
                "content": pick("content")}
    fallbacks = {"toolCallId": ("toolCallId",), "title": ("title", "name"), "kind": ("kind",),
                 "status": ("status",), "rawInput": ("raw_input", "rawInput"),
                 "rawOutput": ("raw_output", "rawOutput"), "locations": ("locations",)}
    for key, names in fallbacks.items():
        if view.get(key) is None:
            view[key] = next((meta[n] for n in names if meta.get(n) is not None), None)
    view["toolCallId"] = view["toolCallId"] or ""
    view["status"] = view["status"] or "in_progress"
    return view


def _tool_updates(event: Event, seen: set[str], tulm: dict) -> list[dict]:
    view = _tool_view(event)
    call_id = view["toolCallId"]
    updates = []
    if call_id and call_id not in seen:
        seen.add(call_id)
        start: dict[str, Any] = {"sessionUpdate": "tool_call", "toolCallId": call_id}
        for key in ("title", "kind", "rawInput", "locations"):
            if view[key] is not None:
                start[key] = _mapping(view[key])
        start["_meta"] = {"tulm": dict(tulm)}
        updates.append(start)
    raw_output = view["rawOutput"]
    if view["status"] != "in_progress" or raw_output is not None:
        progress: dict[str, Any] = {"sessionUpdate": "tool_call_update", "toolCallId": call_id,
                                    "status": view["status"]}
        if raw_output is not None:
            progress["rawOutput"] = _mapping(raw_output)
        content = view["content"]
        if content:
            progress["content"] = [_wrap_content(item) for item in content]
        elif raw_output is not None:
            progress["content"] = [{"type": "content",
                                    "content": TextContentBlock(_text_form(raw_output)).to_dict()}]
        else:
            progress["content"] = []
        if view["locations"] is not None:
            progress["locations"] = _mapping(view["locations"])
        progress["_meta"] = {"tulm": dict(tulm)}
        updates.append(progress)
    return updates


def map_event_to_acp_updates(event: Event, seen_tool_calls: set[str]) -> list[dict]:
    """The session updates of one event, possibly none."""
    kind = event.session_update
    if kind == "tool_call_update":
        return _tool_updates(event, seen_tool_calls, _tulm_meta(event, tool_call=True))
    tulm = _tulm_meta(event)
    if kind in _CHUNKS:
        text = _chunk_text(event)
        if not text:
            return []
        return [{"sessionUpdate": kind, "content": {"type": "text", "text": text}, "messageId": _message_id(event),
                 "_meta": {"tulm": tulm}}]
    if kind in _MESSAGES:
        return [{"sessionUpdate": kind, "messageId": _message_id(event),
                 "content": _message_blocks(_field(event, "content")),
                 "_meta": {"tulm": tulm}}]
    if kind == "user_message":
        return [{"sessionUpdate": "user_message", "messageId": _message_id(event), "content": _user_blocks(event),
                 "_meta": {"tulm": tulm}}]
    if kind == "user_message_chunk":
        if event.parent_task_id:
            return []
        if isinstance(event, SessionPromptEvent):
            fan_out = event.to_acp_updates()
        else:
            fan_out = [{"sessionUpdate": kind, **event.get_payload_dict()}]
        return [dict(update, _meta={"tulm": dict(tulm)}) for update in fan_out]
    if kind in _OWN_UPDATES:
        return [{"sessionUpdate": kind, **event.get_payload_dict(), "_meta": {"tulm": tulm}}]
    return []


_map_event_to_acp_updates = map_event_to_acp_updates


def compacted_params(event: Event) -> dict:
    """The params of the "_tulm/history/compacted" notification."""
    return {"sessionId": event.session_id, "seq": event.seq, **event.get_payload_dict()}
