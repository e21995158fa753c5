"""Kernel events as the session updates the host receives."""

from tulm_kernel.core.events import (
    AgentMessageChunkEvent,
    Event,
    HistoryCompactedEvent,
    LogMessageEvent,
    SessionPromptEvent,
    StateUpdateEvent,
    ToolCallUpdateEvent,
    UsageUpdateEvent,
)
from tulm_kernel.server.updates import compacted_params, map_event_to_acp_updates


def kinds(updates):
    return [u["sessionUpdate"] for u in updates]


def test_a_tool_call_is_announced_once_then_updated():
    seen = set()
    meta = {"tulm": {"messageId": "m", "callIndex": 0}}
    start = ToolCallUpdateEvent(call_id="c", title="bash", kind="execute", arguments={"command": "ls"}, seq=4,
                                _meta=meta)
    out = map_event_to_acp_updates(start, seen)
    assert out == [{"sessionUpdate": "tool_call", "toolCallId": "c", "title": "bash", "kind": "execute",
                    "rawInput": {"command": "ls"}, "_meta": {"tulm": {"seq": 4, "messageId": "m", "callIndex": 0}}}]
    # Running without output, already announced: nothing.
    assert map_event_to_acp_updates(ToolCallUpdateEvent(call_id="c"), seen) == []
    snapshots = [map_event_to_acp_updates(ToolCallUpdateEvent(call_id="c", raw_output=text), seen)
                 for text in ("a", "ab")]
    assert [(u["status"], u["rawOutput"], u["content"]) for [u] in snapshots] == [
        ("in_progress", "a", [{"type": "content", "content": {"type": "text", "text": "a"}}]),
        ("in_progress", "ab", [{"type": "content", "content": {"type": "text", "text": "ab"}}])]
    [done] = map_event_to_acp_updates(ToolCallUpdateEvent(call_id="c", status="completed", result="abc", seq=5,
                                                           is_error=False, _meta=meta), seen)
    assert done == {"sessionUpdate": "tool_call_update", "toolCallId": "c", "status": "completed", "rawOutput": "abc",
                    "content": [{"type": "content", "content": {"type": "text", "text": "abc"}}],
                    "_meta": {"tulm": {"seq": 5, "messageId": "m", "callIndex": 0, "isError": False}}}
    # A fresh seen set (a new prompt, a replay) announces the call again.
    assert kinds(map_event_to_acp_updates(ToolCallUpdateEvent(call_id="c", status="failed"), set())) == [
        "tool_call", "tool_call_update"]


def test_messages_chunks_and_the_prompt_echo():
    assert map_event_to_acp_updates(AgentMessageChunkEvent(delta_text="", messageId="m"), set()) == []
    [chunk] = map_event_to_acp_updates(AgentMessageChunkEvent(delta_text="hi", messageId="m"), set())
    assert chunk == {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "hi"},
                     "messageId": "m", "_meta": {"tulm": {"seq": 0}}}
    root = SessionPromptEvent(content=[{"type": "text", "text": "a"}, {"type": "text", "text": "b"}], task_id="t")
    echo = map_event_to_acp_updates(root, set())
    assert [(u["content"]["text"], u["_meta"]["tulm"]["seq"]) for u in echo] == [("a", 0), ("b", 0)]
    subtask = SessionPromptEvent(content="child", parent_task_id="t")
    assert map_event_to_acp_updates(subtask, set()) == []

    stored = Event(session_update="user_message", messageId="u", content=[{"type": "text", "text": "q"}], seq=7,
                   _meta={"tulm": {"seq": 0, "pinned": True}})
    assert map_event_to_acp_updates(stored, set()) == [
        {"sessionUpdate": "user_message", "messageId": "u", "content": [{"type": "text", "text": "q"}],
         "_meta": {"tulm": {"seq": 7, "pinned": True}}}]
    unstored = Event(session_update="agent_message", messageId="a", content="plain", _meta={"tulm": {"seq": 3}})
    [message] = map_event_to_acp_updates(unstored, set())
    assert message["content"] == [{"type": "text", "text": "plain"}] and message["_meta"]["tulm"]["seq"] == 3
    # Without a tulm map, the listed keys of _meta are copied.
    flat = Event(session_update="agent_thought", content=[], seq=2, _meta={"ownerMessageId": "a", "other": 1})
    [thought] = map_event_to_acp_updates(flat, set())
    assert thought["_meta"] == {"tulm": {"seq": 2, "ownerMessageId": "a"}} and thought["messageId"] == flat.id


def test_usage_goes_out_bare_and_kernel_kinds_not_at_all():
    usage = UsageUpdateEvent(used=12, size=100, round=1, tool_count=2, usage={"total_tokens": 12}, seq=9,
                             task_id="t", model="m")
    assert map_event_to_acp_updates(usage, set()) == [
        {"sessionUpdate": "usage_update", "used": 12, "size": 100, "_meta": {"tulm": {"seq": 9}}}]
    for event in (StateUpdateEvent(state="idle"), LogMessageEvent(message="x"), HistoryCompactedEvent(),
                  Event(session_update="_session_new")):
        assert map_event_to_acp_updates(event, set()) == []


def test_the_compaction_notification():
    event = HistoryCompactedEvent(session_id="s", seq=3, message="summary", before_tokens=10, after_tokens=2,
                                  window_id="w", previous_window_id="p", replacement_history=[])
    assert compacted_params(event) == {
        "sessionId": "s", "seq": 3, "reason": "auto_compaction", "message": "summary", "summarySource": "llm",
        "beforeTokens": 10, "afterTokens": 2, "windowNumber": 1, "windowId": "w", "previousWindowId": "p",
        "replacementHistory": []}
