"""History compaction: a summary of the conversation by the model (or a
local one when the model cannot give it), and the short history that
replaces the task's messages: pinned prompts, the latest user messages
that fit a budget, and the summary."""

import asyncio
import functools
import json
import logging
from dataclasses import dataclass
from typing import Any

from tulm_kernel.core.acp_codec import messages_to_acp_updates
from tulm_kernel.core.context import estimate_message_tokens, estimate_messages_tokens
from tulm_kernel.core.events import HistoryCompactedEvent
from tulm_kernel.core.id import generate_uuid7
from tulm_kernel.core.messages import Message, Role
from tulm_kernel.core.normalize import normalize_for_prompt
from tulm_kernel.core.prompts import read_prompt_resource

logger = logging.getLogger(__name__)

PROMPT_RESOURCE = "res/prompts/compact/prompt.md"
SUMMARY_PREFIX_RESOURCE = "res/prompts/compact/summary_prefix.md"
FALLBACK_PROMPT = ("Provide a concise, comprehensive summary of the conversation history above. Focus on core "
                   "requests, key files inspected/modified, important tool results, and pending actions.")
FALLBACK_SUMMARY_PREFIX = "Below is a concise summary of the earlier conversation history:"
NO_PRIOR_CONTEXT = "No prior context to summarize."
SUMMARY_ATTEMPTS = 3
MAX_USER_TOKENS = 20000
MAX_REPLACEMENT_BYTES = 4 * 1024 * 1024
_CONTEXT_ERRORS = ("context_length_exceeded", "context_window", "maximum context length")

# Waits between summary attempts go through here so tests can skip them.
_sleep = asyncio.sleep


@functools.lru_cache(maxsize=1)
def compaction_prompt() -> str:
    return read_prompt_resource(PROMPT_RESOURCE) or FALLBACK_PROMPT


@functools.lru_cache(maxsize=1)
def summary_prefix() -> str:
    return read_prompt_resource(SUMMARY_PREFIX_RESOURCE) or FALLBACK_SUMMARY_PREFIX


def _summarised(message: Message) -> bool:
    return message.is_pinned or message.is_summary_message


def build_summary_fallback_text(messages: list[Message], target_tokens: int = 150) -> str:
    """One line per message that is neither pinned nor a summary, newest
    first until about ``target_tokens`` (12 a line), shown oldest first;
    older messages left out are counted in a first line."""
    considered = [m for m in messages if not _summarised(m)]
    if not considered:
        return NO_PRIOR_CONTEXT
    lines: list[str] = []
    index = len(considered)
    while index > 0:
        index -= 1
        message = considered[index]
        text = message.get_text_content().replace("\r\n", " ").replace("\n", " ").replace("\r", " ").strip()
        if len(text) > 50:
            text = text[:50] + "..."
        lines.append(f"- [{message.role}]: {text}")
        if len(lines) * 12 >= target_tokens:
            break
    lines.reverse()
    if index > 0:
        lines.insert(0, f"...[omitted {index} earlier messages]...")
    return "\n".join(lines)


def summary_message(summary: str) -> Message:
    message = Message.user(f"{summary_prefix()}\n{summary.strip()}")
    message.id = generate_uuid7()
    message.is_summary_message = True
    return message


def build_compacted_history(messages: list[Message], summary: str, max_user_tokens: int = MAX_USER_TOKENS
                            ) -> list[Message]:
    """Pinned messages (off the budget), then the newest user messages that
    fit the rest of ``max_user_tokens`` (the first that does not fit cut to
    its end when enough budget is left), then the summary message.
    Assistant, tool and earlier summary messages are not carried over."""
    pinned = [m.clone() for m in messages if m.is_pinned]
    remaining = max(0, max_user_tokens - estimate_messages_tokens(pinned))
    kept: list[Message] = []
    for message in reversed([m for m in messages if m.role == Role.USER and not _summarised(m)]):
        tokens = estimate_message_tokens(message)
        if tokens <= remaining:
            kept.append(message.clone())
            remaining -= tokens
            continue
        if remaining > 20:
            keep_chars = int(3.5 * remaining)
            text = message.get_text_content()
            if len(text) > keep_chars:
                cut = message.clone()
                cut.content = text[-keep_chars:]
                kept.append(cut)
        break
    kept.reverse()
    return pinned + kept + [summary_message(summary)]


def _is_context_error(error: BaseException) -> bool:
    text = str(error).lower()
    return any(marker in text for marker in _CONTEXT_ERRORS)


async def _model_summary(client: Any, messages: list[Message]) -> str | None:
    """The model's summary, or None after three failed or blank attempts.
    A request the model finds too long loses its earliest unpinned message
    and goes again at once; other errors wait 0.5 s, then 1 s."""
    prompt = Message.user(compaction_prompt())
    work = [m.clone() for m in messages] + [prompt]
    last_error: BaseException | None = None
    for attempt in range(SUMMARY_ATTEMPTS):
        try:
            reply, _ = await client.chat(normalize_for_prompt(work, None))
        except asyncio.CancelledError:
            raise
        except Exception as e:
            last_error = e
            if _is_context_error(e) and len(work) > 2:
                drop = next((i for i, m in enumerate(work) if m is not prompt and not m.is_pinned), None)
                if drop is not None:
                    del work[drop]
                    continue
            if attempt + 1 < SUMMARY_ATTEMPTS:
                await _sleep(0.5 * 2 ** attempt)
            continue
        text = reply.get_text_content().strip()
        if text:
            return text
    if last_error is not None:
        logger.warning("LLM 摘要生成失败，回落本地降级: %s", last_error)
    return None


def _replacement_history(messages: list[Message]) -> list[dict] | None:
    updates = messages_to_acp_updates(messages)
    size = len(json.dumps(updates, ensure_ascii=False, separators=(",", ":"), default=str)
               .encode("utf-8", "surrogatepass"))
    return updates if size <= MAX_REPLACEMENT_BYTES else None


async def run_compaction(client: Any, messages: list[Message], reason: str = "auto_compaction",
                         window_number: int = 1, window_id: str | None = None,
                         previous_window_id: str | None = None, max_user_tokens: int = MAX_USER_TOKENS
                         ) -> tuple[list[Message], HistoryCompactedEvent]:
    """(the new history, the event that announces it). The caller fills in
    the event's session, task and parent ids, emits it and replaces the
    task's messages."""
    before = estimate_messages_tokens(messages)
    summary = await _model_summary(client, messages) if client is not None else None
    source = "llm" if summary else "local_fallback"
    if not summary:
        summary = build_summary_fallback_text(messages)
    history = build_compacted_history(messages, summary, max_user_tokens)
    event = HistoryCompactedEvent(
        reason=reason, message=history[-1].get_text_content(), summary_source=source, before_tokens=before,
        after_tokens=estimate_messages_tokens(history), window_number=window_number,
        window_id=window_id or generate_uuid7(), previous_window_id=previous_window_id,
        replacement_history=_replacement_history(history))
    return history, event


# -- the local trimmer for embedding programs ------------------------------------------

class OmissionTracker:
    """What a trim shortened or summarised, for a one-line note."""

    def __init__(self) -> None:
        self.records: list[dict] = []

    def record_omission(self, kind: str, detail: str = "", original_length: int = 0) -> None:
        self.records.append({"kind": kind, "detail": detail, "original_length": original_length})

    def get_summary(self) -> str:
        if not self.records:
            return ""
        return f"[Context compaction: {len(self.records)} items summarized/omitted to preserve token budget]"


def _is_tool_message(message: Message) -> bool:
    return message.role == Role.TOOL or bool(message.tool_call_id)


def _shorten(message: Message, limit: int, tracker: OmissionTracker | None) -> Message:
    """A tool result beyond ``limit`` characters keeps both ends; any other
    message beyond twice ``limit`` keeps its start. Pinned messages stay."""
    if message.is_pinned:
        return message
    text = message.get_text_content()
    if _is_tool_message(message):
        if len(text) <= limit:
            return message
        half = limit // 2
        short = f"{text[:half]}\n...[omitted {len(text) - limit} chars]...\n{text[len(text) - half:]}"
        kind = "tool_result_truncated"
    else:
        if len(text) <= 2 * limit:
            return message
        short = f"{text[:limit]}\n...[earlier content summarized]..."
        kind = "dialogue_truncated"
    if tracker is not None:
        tracker.record_omission(kind, str(message.role), len(text))
    copy = message.clone()
    copy.content = short
    return copy


def _summarise_older(older: list[Message], tracker: OmissionTracker | None) -> list[Message]:
    pinned = [m for m in older if m.is_pinned]
    rest = [m for m in older if not m.is_pinned]
    if not rest:
        return pinned
    if tracker is not None:
        for message in rest:
            tracker.record_omission("summarized", str(message.role), len(message.get_text_content()))
    lines = build_summary_fallback_text(rest, target_tokens=120)
    return pinned + [Message.user(f"<historical_context_summary>\n{lines}\n</historical_context_summary>")]


def compact_context(messages: list[Message], max_tokens: int = 100000, preserve_recent_rounds: int = 3,
                    preserve_system: bool = True, summary_max_length: int = 200,
                    omission_tracker: OmissionTracker | None = None, return_token_counts: bool = False) -> Any:
    """A history within ``max_tokens`` without a model call: older messages
    shortened, then summarised in one message, then the recent ones
    shortened, never cutting between a tool call and its results."""
    before = estimate_messages_tokens(messages)

    def done(result: list[Message]) -> Any:
        return (result, before, estimate_messages_tokens(result)) if return_token_counts else result

    if before <= max_tokens:
        return done(list(messages))
    head = 0
    if preserve_system:
        while head < len(messages) and messages[head].role == Role.SYSTEM:
            head += 1
    system, others = list(messages[:head]), list(messages[head:])
    if not others:
        return done(system)

    def safe(pos: int) -> bool:
        if pos <= 0 or pos >= len(others):
            return True
        previous = others[pos - 1]
        return not _is_tool_message(others[pos]) and not (previous.role == Role.ASSISTANT and previous.tool_calls)

    def fits(candidate: list[Message]) -> bool:
        return estimate_messages_tokens(candidate) <= max_tokens

    limit = summary_max_length
    cut = max(0, len(others) - max(2, 2 * preserve_recent_rounds))
    while cut > 0 and not safe(cut):
        cut -= 1
    if cut == 0 and len(others) > 2:
        cut = next(p for p in range(1, len(others) + 1) if safe(p))
    older, recent = others[:cut], others[cut:]
    # Each attempt notes its omissions apart; only the one taken counts.
    notes = OmissionTracker()
    result = system + [_shorten(m, limit, notes) for m in older] + recent
    if not (older and fits(result)):
        while True:
            notes = OmissionTracker()
            summary = _summarise_older(older, notes)
            result = system + summary + recent
            if fits(result):
                break
            result = system + summary + [_shorten(m, limit, notes) for m in recent]
            if fits(result) or len(recent) <= 2:
                break
            following = next((p for p in range(cut + 1, len(others)) if safe(p)), None)
            if following is None:
                break
            cut = following
            older, recent = others[:cut], others[cut:]
    if omission_tracker is not None:
        omission_tracker.records.extend(notes.records)
    return done(result)


@dataclass
class CompactionInfo:
    changed: bool
    reason: str | None
    tokens_before: int
    tokens_after: int
    messages_before: int
    messages_after: int


class SmartContextManager:
    def __init__(self, max_tokens: int = 100000, preserve_recent: int = 3, preserve_system: bool = True,
                 summary_max_length: int = 200):
        self.max_tokens = max_tokens
        self.preserve_recent = preserve_recent
        self.preserve_system = preserve_system
        self.summary_max_length = summary_max_length
        self.omission_tracker = OmissionTracker()

    def compact(self, messages: list[Message]) -> list[Message]:
        return self.compact_with_info(messages)[0]

    def compact_with_info(self, messages: list[Message]) -> tuple[list[Message], CompactionInfo]:
        result, before, after = compact_context(messages, self.max_tokens, self.preserve_recent,
                                                self.preserve_system, self.summary_max_length,
                                                self.omission_tracker, return_token_counts=True)
        changed = (len(result) != len(messages) or before != after
                   or any(a.get_text_content() != b.get_text_content() for a, b in zip(result, messages)))
        return result, CompactionInfo(changed, "auto_compaction" if changed else None, before, after,
                                      len(messages), len(result))
