"""Makes a message list valid for a model request: media the model cannot take
become text markers, stray tool results are dropped and every declared tool
call gets exactly one result."""

from typing import Any

from tulm_kernel.core.messages import (
    AudioContentBlock,
    ImageContentBlock,
    Message,
    Role,
    TextContentBlock,
)


def _capabilities(model_config: Any) -> tuple[bool, bool]:
    if model_config is None:
        return True, False
    modalities = getattr(model_config, "modalities", None)
    inputs = modalities.get("input") if isinstance(modalities, dict) else None
    inputs = inputs if isinstance(inputs, list) else []
    images = not (getattr(model_config, "attachment", True) is False
                  or ("image" not in inputs and "vision" not in inputs))
    return images, "audio" in inputs


def _without_media(msg: Message, images: bool, audio: bool) -> Message:
    """The message itself, or a copy whose media the model cannot take are
    text markers."""
    if not isinstance(msg.content, list) or (images and audio):
        return msg
    if not any((not images and isinstance(b, ImageContentBlock)) or (not audio and isinstance(b, AudioContentBlock))
               for b in msg.content):
        return msg
    msg = msg.clone()
    blocks = []
    for block in msg.content:
        if not images and isinstance(block, ImageContentBlock):
            uri_info = f" ({block.uri})" if block.uri else ""
            block = TextContentBlock(f"[Image omitted{uri_info}]")
        elif not audio and isinstance(block, AudioContentBlock):
            block = TextContentBlock("[Audio omitted]")
        blocks.append(block)
    msg.content = blocks
    return msg


def _is_tool(msg: Message) -> bool:
    return msg.role == Role.TOOL


def _declared_ids(msg: Message) -> list[str]:
    return [c.tool_call_id for c in msg.tool_calls]


def normalize_for_prompt(messages: list[Message], model_config: Any = None) -> list[Message]:
    """A new, valid list for one request; the input is not changed. Messages
    that need no change are the input's own, not copies (a request is only
    read, and copying a long history for every model call would cost more
    than the rest of the round): callers must not change them."""
    images, audio = _capabilities(model_config)
    out: list[Message] = []
    i = 0
    n = len(messages)
    while i < n:
        msg = _without_media(messages[i], images, audio)
        i += 1
        if _is_tool(msg):
            if _owner_declares(out, msg.tool_call_id):
                out.append(msg)
            continue
        out.append(msg)
        if msg.role != Role.ASSISTANT or not msg.tool_calls:
            continue
        collected: dict[str, Message] = {}
        while i < n and _is_tool(messages[i]):
            collected[messages[i].tool_call_id or ""] = messages[i]
            i += 1
        for call_id in _declared_ids(msg):
            result = collected.get(call_id)
            if result is not None:
                out.append(_without_media(result, images, audio))
            else:
                aborted = Message.tool_result(call_id, "aborted", is_error=True)
                aborted._meta["messageId"] = msg.id
                out.append(aborted)
    return out


def _owner_declares(out: list[Message], call_id: str | None) -> bool:
    """Whether the nearest assistant message already output declares the id;
    the search passes tool and system messages and stops at a user message."""
    for prev in reversed(out):
        if prev.role in (Role.TOOL, Role.SYSTEM):
            continue
        if prev.role == Role.ASSISTANT:
            return call_id in _declared_ids(prev)
        return False
    return False
