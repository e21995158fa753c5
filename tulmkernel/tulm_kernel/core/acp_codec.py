"""Messages as ACP "final" update frames: how a conversation crosses the host
boundary and is kept in the journal."""

import json
from typing import Any

from tulm_kernel.core.id import generate_uuid7
from tulm_kernel.core.messages import ContentBlock, Message, Role, ToolCall, clip_utf8, copy_value

DEFAULT_TEXT_MAX_BYTES = 12288
DEFAULT_TOOL_OUTPUT_MAX_BYTES = 65536


def utf8_length(text: str) -> int:
    # surrogatepass: text from argv or hostile JSON may hold lone surrogates.
    return len(text.encode("utf-8", "surrogatepass"))


def _content_blocks(content: Any) -> list:
    """User content as block mappings: mapping items as they are, text items
    as text blocks."""
    if isinstance(content, list):
        blocks = []
        for item in content:
            if isinstance(item, ContentBlock):
                blocks.append(item.to_dict())
            elif isinstance(item, dict):
                blocks.append(copy_value(item))
            else:
                blocks.append({"type": "text", "text": "" if item is None else str(item)})
        return blocks
    return [{"type": "text", "text": "" if content is None else str(content)}]


def message_to_acp_updates(msg: Message, seq: int = 0, default_message_id: str | None = None,
                           text_max_bytes: int = DEFAULT_TEXT_MAX_BYTES,
                           tool_output_max_bytes: int = DEFAULT_TOOL_OUTPUT_MAX_BYTES) -> list[dict]:
    """The final frames of one message; every frame carries ``_meta.tulm.seq``."""
    message_id = msg.id or default_message_id or generate_uuid7()
    meta = msg._meta

    def tulm(**extra: Any) -> dict:
        return {"tulm": {"seq": seq, **extra}}

    if msg.role == Role.USER:
        flags = {}
        if msg.is_pinned:
            flags["pinned"] = True
        if msg.is_summary_message:
            flags["summary"] = True
        return [{"sessionUpdate": "user_message", "messageId": message_id,
                 "content": _content_blocks(msg.content), "_meta": tulm(**flags)}]

    if msg.role == Role.ASSISTANT:
        frames = []
        thought = msg.thought or (meta.get("thought") if isinstance(meta.get("thought"), str) else "")
        if thought:
            frames.append({"sessionUpdate": "agent_thought", "messageId": generate_uuid7(),
                           "content": [{"type": "text", "text": thought}],
                           "_meta": tulm(ownerMessageId=message_id)})
        calls = msg.tool_calls
        text = msg.get_text_content()
        if text:
            clipped, _, _ = clip_utf8(text, text_max_bytes)
            frames.append({"sessionUpdate": "agent_message", "messageId": message_id,
                           "content": [{"type": "text", "text": clipped}],
                           "_meta": tulm(toolCallCount=len(calls))})
        for index, call in enumerate(calls):
            raw_input: Any = call.raw_input
            if isinstance(raw_input, str):
                raw_input, _, _ = clip_utf8(raw_input, text_max_bytes)
            else:
                raw_input = copy_value(raw_input)
            frames.append({"sessionUpdate": "tool_call_update",
                           "toolCallId": call.tool_call_id or generate_uuid7(),
                           "title": call.title, "kind": call.kind or "execute", "status": "in_progress",
                           "rawInput": raw_input,
                           "_meta": tulm(messageId=message_id, callIndex=index)})
        return frames

    if msg.role == Role.TOOL:
        is_error = bool(msg.is_error or meta.get("is_error") or meta.get("isError"))
        output, truncated, original = clip_utf8(msg.get_text_content(), tool_output_max_bytes)
        extra: dict[str, Any] = {"isError": is_error, "truncated": truncated, "originalBytes": original}
        owner = meta.get("messageId") or meta.get("ownerMessageId") or default_message_id
        if owner:
            extra["messageId"] = owner
        duration = meta.get("durationMs", meta.get("duration_ms"))
        if duration is not None:
            extra["durationMs"] = duration
        return [{"sessionUpdate": "tool_call_update", "toolCallId": msg.tool_call_id or "",
                 "status": "failed" if is_error else "completed",
                 "content": [{"type": "content", "content": {"type": "text", "text": output}}],
                 "rawOutput": output, "_meta": tulm(**extra)}]

    return [{"sessionUpdate": "user_message", "messageId": message_id,
             "content": [{"type": "text", "text": msg.get_text_content()}], "_meta": tulm()}]


def messages_to_acp_updates(messages: list[Message], start_seq: int = 1,
                            text_max_bytes: int = DEFAULT_TEXT_MAX_BYTES,
                            tool_output_max_bytes: int = DEFAULT_TOOL_OUTPUT_MAX_BYTES) -> list[dict]:
    """Frames of a whole conversation: a message's frames share one seq, which
    then grows by their number."""
    updates: list[dict] = []
    seq = start_seq
    for msg in messages:
        frames = message_to_acp_updates(msg, seq, text_max_bytes=text_max_bytes,
                                        tool_output_max_bytes=tool_output_max_bytes)
        updates.extend(frames)
        seq += len(frames)
    return updates


# -- frames back into messages ----------------------------------------------------------

CHUNK_KINDS = frozenset({"agent_message_chunk", "agent_thought_chunk", "user_message_chunk",
                         "tool_call_content_chunk"})
_FINAL_STATUSES = ("completed", "failed")
_DEFAULT_DRAFT = "default"


def _namespace(frame: dict) -> dict:
    """The frame's own parameters: ``_meta.tulm``, else ``_meta`` itself."""
    meta = frame.get("_meta")
    if not isinstance(meta, dict):
        return {}
    tulm = meta.get("tulm")
    return tulm if isinstance(tulm, dict) else meta


def _seq_of(frame: dict) -> int:
    meta = frame.get("_meta")
    value = None
    if isinstance(meta, dict):
        tulm = meta.get("tulm")
        if isinstance(tulm, dict) and tulm.get("seq") is not None:
            value = tulm.get("seq")
        elif meta.get("seq") is not None:
            value = meta.get("seq")
    if isinstance(value, bool):
        return 0
    try:
        return int(value) if value is not None else 0
    except (TypeError, ValueError, OverflowError):
        return 0


def _text_of(content: Any) -> str:
    """Text blocks (mappings or records) and plain texts of a list joined
    without separator; a block's or mapping's ``text``; a text itself."""
    if isinstance(content, str):
        return content
    if isinstance(content, ContentBlock):
        text = getattr(content, "text", "")
        return text if isinstance(text, str) else ""
    if isinstance(content, dict):
        if content.get("type") == "content" and isinstance(content.get("content"), dict):
            return _text_of(content["content"])
        text = content.get("text")
        return text if isinstance(text, str) else ""
    if isinstance(content, list):
        return "".join(_text_of(item) for item in content)
    return ""


def _output_text(value: Any) -> str:
    if isinstance(value, str):
        return value
    try:
        return json.dumps(value, ensure_ascii=False, default=str)
    except (TypeError, ValueError, RecursionError):
        return str(value)


def _arguments_of(raw: Any) -> dict:
    if isinstance(raw, dict):
        return raw
    if isinstance(raw, str):
        try:
            value = json.loads(raw)
        except (ValueError, RecursionError):
            return {}
        return value if isinstance(value, dict) else {}
    return {}


class _Draft:
    def __init__(self, message_id: str):
        self.message_id = message_id
        self.text = ""
        self.thought = ""
        self.calls: dict[int, ToolCall] = {}
        self.outputs: dict[str, dict] = {}

    def has_content(self) -> bool:
        return bool(self.text or self.thought or self.calls)


def messages_from_acp_updates(updates: Any) -> list[Message]:
    """A conversation from ACP final frames and role items, deterministically:
    frames in seq order, assistant frames gathered per message id, each tool
    output placed right behind the assistant message that declared its call."""
    if not updates or not isinstance(updates, list):
        return []
    items = [u for u in updates if isinstance(u, dict) and u.get("sessionUpdate") not in CHUNK_KINDS]
    items.sort(key=_seq_of)
    messages: list[Message] = []
    drafts: dict[str, _Draft] = {}

    def draft(message_id: str) -> _Draft:
        found = drafts.get(message_id)
        if found is None:
            found = drafts[message_id] = _Draft(message_id)
        return found

    def flush() -> None:
        for d in drafts.values():
            if not d.has_content():
                continue
            calls = [d.calls[i] for i in sorted(d.calls)]
            msg = Message.assistant(d.text, thought=d.thought or None, tool_calls=calls or None)
            if d.message_id != _DEFAULT_DRAFT:
                msg.id = d.message_id
            messages.append(msg)
            for call in calls:
                output = d.outputs.get(call.tool_call_id)
                if output is None:
                    continue
                tool = Message.tool_result(call.tool_call_id, output["text"], is_error=output["error"])
                tool._meta["messageId"] = d.message_id
                for key in ("truncated", "originalBytes", "durationMs"):
                    if output.get(key) is not None:
                        tool._meta[key] = output[key]
                messages.append(tool)
        drafts.clear()

    for item in items:
        if "role" in item:
            role = str(item.get("role") or "").lower()
            if role == Role.USER:
                flush()
                text = next((item[k] for k in ("text", "content") if item.get(k) is not None), "")
                msg = Message.user(text if isinstance(text, list) else str(text))
                if item.get("pinned") is True:
                    msg.is_pinned = True
                messages.append(msg)
            elif role == Role.ASSISTANT:
                flush()
                calls = item.get("toolCalls") if item.get("toolCalls") is not None else item.get("tool_calls")
                calls = [ToolCall.from_dict(c) for c in calls if isinstance(c, dict)] if isinstance(calls, list) else []
                text = item.get("text")
                messages.append(Message.assistant("" if text is None else str(text), tool_calls=calls or None))
            elif role == Role.TOOL:
                text = item.get("content") if item.get("content") is not None else item.get("rawOutput")
                messages.append(Message.tool_result(str(item.get("toolCallId") or item.get("tool_call_id") or ""),
                                                    "" if text is None else _output_text(text),
                                                    is_error=bool(item.get("isError"))))
            continue

        kind = item.get("sessionUpdate")
        ns = _namespace(item)
        if kind == "user_message":
            flush()
            content = item.get("content")
            if isinstance(content, list):
                blocks = [c for c in content if isinstance(c, (dict, str))]
            elif isinstance(content, dict):
                blocks = [content]
            else:
                blocks = ["" if content is None else str(content)]
            msg = Message.user(blocks)
            if isinstance(item.get("messageId"), str) and item["messageId"]:
                msg.id = item["messageId"]
            if ns.get("pinned") is True:
                msg.is_pinned = True
            if ns.get("summary") is True:
                msg.is_summary_message = True
            messages.append(msg)
        elif kind == "agent_thought":
            owner = ns.get("ownerMessageId") or item.get("messageId") or _DEFAULT_DRAFT
            draft(str(owner)).thought = _text_of(item.get("content"))
        elif kind == "agent_message":
            draft(str(item.get("messageId") or _DEFAULT_DRAFT)).text = _text_of(item.get("content"))
        elif kind in ("tool_call_update", "tool_call"):
            # "tool_call" is how a call is first announced (a journal replay
            # holds that form), so it defines the call like an update does.
            draft_id = str(ns.get("messageId") or "")
            call_id = str(item.get("toolCallId") or "") or generate_uuid7()
            status = item.get("status")
            if status not in _FINAL_STATUSES and (item.get("title") or "rawInput" in item
                                                  or status == "in_progress"):
                target = draft(draft_id or _DEFAULT_DRAFT)
                index = ns.get("callIndex")
                if not isinstance(index, int) or isinstance(index, bool):
                    index = len(target.calls)
                title = str(item.get("title") or "")
                target.calls[index] = ToolCall(call_id, title, kind=item.get("kind") or "execute",
                                               raw_input=_arguments_of(item.get("rawInput")))
            if status in _FINAL_STATUSES or "rawOutput" in item or "content" in item:
                raw = item.get("rawOutput")
                text = _output_text(raw) if raw is not None else _text_of(item.get("content"))
                error = ns.get("isError")
                output: dict[str, Any] = {
                    "text": text, "error": bool(error) if error is not None else status == "failed",
                    "truncated": ns.get("truncated"), "originalBytes": ns.get("originalBytes"),
                    "durationMs": ns.get("durationMs")}
                if draft_id and draft_id in drafts:
                    drafts[draft_id].outputs[call_id] = output
                elif drafts:
                    next(reversed(drafts.values())).outputs[call_id] = output
                else:
                    tool = Message.tool_result(call_id, text, is_error=output["error"])
                    for key in ("truncated", "originalBytes", "durationMs"):
                        if output[key] is not None:
                            tool._meta[key] = output[key]
                    messages.append(tool)
    flush()
    return messages


# -- pruning ----------------------------------------------------------------------------

def _prune_messages(messages: list[Message], max_messages: int = 1000) -> list[Message]:
    """At most ``max_messages`` of the newest messages, cut only between
    atomic blocks (an assistant message with its tool results); older blocks
    holding a pinned message stay in front. System messages are dropped."""
    kept = [m for m in messages if m.role != Role.SYSTEM]
    if len(kept) <= max_messages:
        return kept
    blocks: list[list[Message]] = []
    i = 0
    while i < len(kept):
        j = i + 1
        if kept[i].role == Role.ASSISTANT:
            while j < len(kept) and (kept[j].role == Role.TOOL or kept[j].tool_call_id):
                j += 1
        blocks.append(kept[i:j])
        i = j
    count = 0
    first = len(blocks)
    for index in range(len(blocks) - 1, -1, -1):
        size = len(blocks[index])
        if count + size > max_messages:
            if count == 0:
                first = index
            break
        count += size
        first = index
    pinned = [b for b in blocks[:first] if any(m.is_pinned for m in b)]
    return [m for b in pinned + blocks[first:] for m in b]


prune_messages = _prune_messages
