"""Fault classification of model-call errors, the recovery decision per
attempt, and the de-duplication of continued streams."""

from enum import Enum

from tulm_kernel.core.messages import Message

CONTINUATION_PROMPT = ("Continue generating your response precisely from the point where you left off, "
                       "without repeating prior content.")


class FaultCategory(str, Enum):
    RATE_LIMIT = "rate_limit"
    TIMEOUT = "timeout"
    CONNECTION_ERROR = "connection_error"
    SERVER_ERROR = "server_error"
    CONTEXT_LENGTH_EXCEEDED = "context_length_exceeded"
    AUTHENTICATION_ERROR = "authentication_error"
    INVALID_REQUEST = "invalid_request"
    STREAM_INTERRUPTED = "stream_interrupted"

    def __str__(self) -> str:
        return self.value


class RecoveryDecision(str, Enum):
    RETRY_EXPONENTIAL_BACKOFF = "retry_exponential_backoff"
    COMPACT_CONTEXT_AND_RETRY = "compact_context_and_retry"
    FALLBACK_MODEL = "fallback_model"
    CONTINUE_STREAM_DEDUPLICATED = "continue_stream_deduplicated"
    TERMINATE_WITH_ERROR = "terminate_with_error"
    REFRESH_AUTH_AND_RETRY = "refresh_auth_and_retry"
    REDUCE_MAX_TOKENS_AND_RETRY = "reduce_max_tokens_and_retry"

    def __str__(self) -> str:
        return self.value


def _has(text: str, *needles: str) -> bool:
    return any(n in text for n in needles)


def classify_error(error: BaseException) -> FaultCategory:
    """First matching rule wins; the order matters (a 401 body that mentions
    "timeout" is a timeout)."""
    text = str(error).lower()
    cls = type(error).__name__.lower()
    if _has(text, "429", "rate limit", "quota", "too many requests"):
        return FaultCategory.RATE_LIMIT
    if "timeout" in text or "timeout" in cls or "timed out" in text:
        return FaultCategory.TIMEOUT
    if _has(text, "401", "403", "unauthorized", "forbidden", "api key"):
        return FaultCategory.AUTHENTICATION_ERROR
    if _has(text, "context_length_exceeded", "maximum context length", "too many tokens", "prompt is too long",
            "token limit"):
        return FaultCategory.CONTEXT_LENGTH_EXCEEDED
    if _has(text, "500", "502", "503", "504", "bad gateway", "service unavailable"):
        return FaultCategory.SERVER_ERROR
    if _has(text, "stream", "eof", "connection closed", "chunk"):
        return FaultCategory.STREAM_INTERRUPTED
    if _has(text, "connect", "network", "dns"):
        return FaultCategory.CONNECTION_ERROR
    return FaultCategory.INVALID_REQUEST


def decide_recovery(category: FaultCategory | str, attempt: int, max_retries: int = 5
                    ) -> tuple[RecoveryDecision, float]:
    """(decision, seconds to wait) for the attempt counted from 0."""
    if attempt >= max_retries:
        return RecoveryDecision.TERMINATE_WITH_ERROR, 0.0
    backoff = float(min(30, 2 ** attempt))
    category = str(category)
    if category == FaultCategory.RATE_LIMIT:
        return RecoveryDecision.RETRY_EXPONENTIAL_BACKOFF, 1.5 * backoff
    if category in (FaultCategory.TIMEOUT, FaultCategory.CONNECTION_ERROR, FaultCategory.SERVER_ERROR):
        return RecoveryDecision.RETRY_EXPONENTIAL_BACKOFF, backoff
    if category == FaultCategory.CONTEXT_LENGTH_EXCEEDED:
        return RecoveryDecision.COMPACT_CONTEXT_AND_RETRY, 0.0
    if category == FaultCategory.STREAM_INTERRUPTED:
        return RecoveryDecision.CONTINUE_STREAM_DEDUPLICATED, 0.5
    return RecoveryDecision.TERMINATE_WITH_ERROR, 0.0


def find_overlap_length(s1: str, s2: str, max_check: int = 256) -> int:
    """The longest k such that the end of ``s1`` (its last ``max_check``
    characters) ends with the first k characters of ``s2``."""
    if not s1 or not s2:
        return 0
    tail = s1[-max_check:] if max_check > 0 else ""
    for k in range(min(len(tail), len(s2)), 0, -1):
        if tail.endswith(s2[:k]):
            return k
    return 0


def deduplicate_continuation(accumulated: str, incoming: str) -> str:
    return incoming[find_overlap_length(accumulated, incoming):]


def build_continuation_messages(base_messages: list[Message], accumulated_text: str,
                                prompt: str = CONTINUATION_PROMPT) -> list[Message]:
    messages = list(base_messages)
    if accumulated_text.strip():
        messages.append(Message.assistant(accumulated_text))
        messages.append(Message.user(prompt))
    return messages
