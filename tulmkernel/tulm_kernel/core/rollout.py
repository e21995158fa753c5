"""Which events the session journal keeps: a record type per event kind, or
none for events that are only broadcast."""

ROLLOUT_SCHEMA_VERSION = 4

_NOT_WRITTEN = frozenset({"agent_message_chunk", "agent_thought_chunk", "user_message_chunk",
                          "tool_call_content_chunk"})
_ACP_UPDATES = frozenset({"agent_message", "agent_thought", "user_message", "tool_call_update"})


def rollout_type_of(kind: str | None) -> str | None:
    """The record type of an event kind; None means the event is not written."""
    if not kind or kind in _NOT_WRITTEN:
        return None
    if kind == "_tulm/history/compacted":
        return "compacted"
    if kind == "_session_new":
        return "session_meta"
    if kind == "turn_context":
        return "turn_context"
    if kind in _ACP_UPDATES:
        return "acp_update"
    if kind.startswith("_"):
        return "ui_event"
    return "acp_update"
