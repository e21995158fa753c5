"""Size estimate of messages in tokens, without a tokenizer: about 3.8 ASCII
characters or 1.5 other characters per token."""

from typing import Iterable

from tulm_kernel.core.messages import (
    AudioContentBlock,
    EmbeddedResourceContentBlock,
    ImageContentBlock,
    Message,
    ResourceContentBlock,
)


def estimate_tokens(text: str) -> int:
    if not text:
        return 0
    total = len(text)
    ascii_count = total if text.isascii() else len(text.encode("ascii", "ignore"))
    return int(ascii_count / 3.8 + (total - ascii_count) / 1.5) + 1


def estimate_message_tokens(message: Message) -> int:
    tokens = 4 + estimate_tokens(message.get_text_content()) + estimate_tokens(message.get_thought_content())
    if isinstance(message.content, list):
        for block in message.content:
            if isinstance(block, ImageContentBlock):
                tokens += 500
            elif isinstance(block, AudioContentBlock):
                tokens += 200
            elif isinstance(block, (ResourceContentBlock, EmbeddedResourceContentBlock)):
                tokens += 100 + estimate_tokens(str(block.to_dict()))
    for call in message.tool_calls:
        tokens += 10 + estimate_tokens(call.title or "") + estimate_tokens(str(call.raw_input))
    return tokens


def estimate_messages_tokens(messages: Iterable[Message]) -> int:
    return sum(estimate_message_tokens(m) for m in messages)
