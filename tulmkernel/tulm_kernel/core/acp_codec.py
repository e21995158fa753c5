"""Messages as ACP "final" update frames: how a conversation crosses the host
boundary and is kept in the journal."""

from typing import Any

from tulm_kernel.core.id import generate_uuid7
from tulm_kernel.core.messages import ContentBlock, Message, Role, copy_value

DEFAULT_TEXT_MAX_BYTES = 12288
DEFAULT_TOOL_OUTPUT_MAX_BYTES = 65536
TRUNCATION_MARKER = "\n...[truncated]...\n"


def utf8_length(text: str) -> int:
    # surrogatepass: text from argv or hostile JSON may hold lone surrogates.
    return len(text.encode("utf-8", "surrogatepass"))


def _clip_utf8(text: str, max_bytes: int, marker: str = TRUNCATION_MARKER) -> tuple[str, bool, int]:
    """(text, truncated, byte count before clipping): within ``max_bytes`` the
    text as it is, else its first and last ``max_bytes // 2`` bytes around the
    marker; a character cut at either seam is dropped."""
    data = text.encode("utf-8", "surrogatepass")
    if len(data) <= max_bytes:
        return text, False, len(data)
    half = max(0, max_bytes) // 2
    head = data[:half].decode("utf-8", "ignore")
    tail = data[len(data) - half:].decode("utf-8", "ignore") if half else ""
    return head + marker + tail, True, len(data)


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
            clipped, _, _ = _clip_utf8(text, text_max_bytes)
            frames.append({"sessionUpdate": "agent_message", "messageId": message_id,
                           "content": [{"type": "text", "text": clipped}],
                           "_meta": tulm(toolCallCount=len(calls))})
        for index, call in enumerate(calls):
            raw_input = call.raw_input
            if isinstance(raw_input, str):
                raw_input, _, _ = _clip_utf8(raw_input, text_max_bytes)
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
        output, truncated, original = _clip_utf8(msg.get_text_content(), tool_output_max_bytes)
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
