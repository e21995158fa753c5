"""Size estimates, the compacted history, the model summary with its
fallback, and the local trimmer."""

import asyncio

import pytest

from tulm_kernel.core import compact as compact_module
from tulm_kernel.core.compact import (
    OmissionTracker,
    SmartContextManager,
    build_compacted_history,
    build_summary_fallback_text,
    compact_context,
    run_compaction,
)
from tulm_kernel.core.context import estimate_message_tokens, estimate_tokens
from tulm_kernel.core.messages import Message, ToolCall
from tulm_kernel.llm.client import LLMAPIError, LLMUsage

PREFIX = "Below is a concise summary of the earlier conversation history:"


@pytest.mark.parametrize("text,tokens", [
    ("", 0),
    ("a" * 38, 11),
    ("中" * 38, 26),
    ("ab中", 2),
])
def test_estimates(text, tokens):
    assert estimate_tokens(text) == tokens


def pinned(text):
    message = Message.user(text)
    message.is_pinned = True
    return message


def tool_rounds(count):
    messages = []
    for i in range(count):
        call = ToolCall(f"c{i}", "read", raw_input={"path": f"f{i}"})
        messages.append(Message.assistant(f"reading {i}", tool_calls=[call]))
        messages.append(Message.tool_result(f"c{i}", f"content {i} " * 20))
    return messages


@pytest.mark.parametrize("count,first", [
    (13, "- [user]: message 0"),
    (14, "...[omitted 1 earlier messages]..."),
    (0, "No prior context to summarize."),
])
def test_local_summary(count, first):
    messages = [pinned("the task")] + [Message.user(f"message {i}") for i in range(count)]
    lines = build_summary_fallback_text(messages).split("\n")
    assert lines[0] == first
    if count:
        assert lines[-1] == f"- [user]: message {count - 1}"
        assert len(lines) == min(count, 13) + (1 if count > 13 else 0)


def test_local_summary_lines_are_flat_and_short():
    text = build_summary_fallback_text([Message.assistant("line one\nline two " + "x" * 60)])
    assert text == "- [assistant]: line one line two " + "x" * 32 + "..."


def test_history_keeps_pinned_and_user_messages_only():
    history = [pinned("the task")] + tool_rounds(30)
    history.insert(5, Message.user("a later instruction"))
    old_summary = Message.user(f"{PREFIX}\nold")
    old_summary.is_summary_message = True
    history.append(old_summary)
    compacted = build_compacted_history(history, "  new summary  ")
    assert [m.get_text_content() for m in compacted] == [
        "the task", "a later instruction", f"{PREFIX}\nnew summary"]
    assert compacted[0].is_pinned and compacted[-1].is_summary_message and compacted[-1].id
    assert all(m.role == "user" for m in compacted)


def test_user_messages_fill_the_budget_newest_first():
    messages = [pinned("p" * 38)] + [Message.user(f"{i}" * 380) for i in range(5)]
    # Each user message costs 4 + 101 tokens, the pinned one 4 + 11 off the top.
    kept = build_compacted_history(messages, "s", max_user_tokens=15 + 2 * 105 + 50)
    texts = [m.get_text_content() for m in kept]
    assert texts[0] == "p" * 38 and texts[-1] == f"{PREFIX}\ns"
    # The first that does not fit is cut to its last 3.5 x 50 characters.
    assert texts[1:-1] == ["2" * 175, "3" * 380, "4" * 380]
    none_left = build_compacted_history(messages, "s", max_user_tokens=15 + 2 * 105 + 20)
    assert [m.get_text_content()[0] for m in none_left[1:-1]] == ["3", "4"]


class SummaryClient:
    def __init__(self, answers):
        self.answers = list(answers)
        self.requests = []

    async def chat(self, messages, tools=None, temperature=None, max_tokens=None):
        self.requests.append(messages)
        answer = self.answers.pop(0)
        if isinstance(answer, BaseException):
            raise answer
        return Message.assistant(answer), LLMUsage()


@pytest.fixture
def waits(monkeypatch):
    seen = []

    async def no_wait(seconds):
        seen.append(seconds)

    monkeypatch.setattr(compact_module, "_sleep", no_wait)
    return seen


def history():
    return [pinned("the task"), Message.user("first"), Message.assistant("answer"), Message.user("second")]


@pytest.mark.parametrize("answers,source,waited,dropped", [
    (["  the summary  "], "llm", [], 0),
    (["", "the summary"], "llm", [], 0),
    ([LLMAPIError(500, "down"), LLMAPIError(500, "down"), "the summary"], "llm", [0.5, 1.0], 0),
    ([LLMAPIError(400, "context_length_exceeded"), LLMAPIError(400, "maximum context length"), "the summary"],
     "llm", [], 2),
    ([LLMAPIError(500, "down")] * 3, "local_fallback", [0.5, 1.0], 0),
])
def test_run_compaction(waits, caplog, answers, source, waited, dropped):
    client = SummaryClient(answers)
    messages = history()
    new, event = asyncio.run(run_compaction(client, messages, "context_window_exceeded", 3, "w-new", "w-old"))
    assert (event.summary_source, event.reason, event.window_number, event.window_id, event.previous_window_id) == (
        source, "context_window_exceeded", 3, "w-new", "w-old")
    assert waits == waited
    first = client.requests[0]
    assert first[-1].get_text_content() == compact_module.compaction_prompt()
    # Each refusal as too long drops the earliest unpinned message, never the pinned one.
    assert [m.get_text_content() for m in client.requests[-1]][:1] == ["the task"]
    assert len(client.requests[-1]) == len(first) - dropped
    summary = "the summary" if source == "llm" else build_summary_fallback_text(messages)
    assert event.message == f"{PREFIX}\n{summary}" == new[-1].get_text_content()
    assert event.before_tokens > 0 and event.after_tokens > 0
    assert [u["sessionUpdate"] for u in event.replacement_history] == ["user_message"] * 4
    assert ("LLM 摘要生成失败，回落本地降级" in caplog.text) == (source == "local_fallback")
    assert [m.get_text_content() for m in messages] == ["the task", "first", "answer", "second"]


def test_no_client_and_oversized_replacement(waits):
    big = [pinned("x" * 3_000_000), pinned("y" * 3_000_000)]
    new, event = asyncio.run(run_compaction(None, big))
    assert event.summary_source == "local_fallback" and event.window_number == 1 and event.window_id
    assert event.replacement_history is None
    assert "replacementHistory" not in event.get_payload_dict()
    assert len(new) == 3


# -- the local trimmer ---------------------------------------------------------------------

def test_trimmer_leaves_small_lists_alone():
    messages = [Message.system("s"), Message.user("hi")]
    assert compact_context(messages) == messages


def test_trimmer_shortens_older_then_summarises():
    system = Message.system("rules")
    older = [Message.user("u" * 1000)] + tool_rounds(3)
    recent = [Message.user("recent question"), Message.assistant("recent answer")]
    messages = [system] + older + recent
    tracker = OmissionTracker()
    result, before, after = compact_context(messages, max_tokens=400, preserve_recent_rounds=1,
                                            summary_max_length=40, omission_tracker=tracker,
                                            return_token_counts=True)
    assert result[0] is system and result[-2:] == recent
    assert before > 400 >= after
    assert result[1].get_text_content() == "u" * 40 + "\n...[earlier content summarized]..."
    assert result[3].get_text_content() == "content 0 " * 2 + "\n...[omitted 160 chars]...\n" + "content 0 " * 2
    assert tracker.get_summary() == "[Context compaction: 4 items summarized/omitted to preserve token budget]"

    result = compact_context(messages, max_tokens=60, preserve_recent_rounds=1, summary_max_length=40)
    summary = result[1].get_text_content()
    assert summary.startswith("<historical_context_summary>\n") and summary.endswith("</historical_context_summary>")
    assert result[-2:] == recent and len(result) == 4


def test_trimmer_never_cuts_between_a_call_and_its_result():
    messages = [Message.user("start " * 200)] + tool_rounds(4)
    result = compact_context(messages, max_tokens=200, preserve_recent_rounds=1)
    for index, message in enumerate(result):
        if message.role == "tool":
            assert result[index - 1].role in ("assistant", "tool")


def test_smart_context_manager_reports():
    manager = SmartContextManager(max_tokens=50, preserve_recent=1, summary_max_length=20)
    messages = [pinned("keep me"), Message.user("a" * 500), Message.assistant("b" * 500),
                Message.user("now"), Message.assistant("ok")]
    result, info = manager.compact_with_info(messages)
    assert info.changed and info.reason == "auto_compaction" and info.tokens_after < info.tokens_before
    assert result[0].get_text_content() == "keep me"
    same, info = manager.compact_with_info([Message.user("tiny")])
    assert not info.changed and info.reason is None and manager.compact([Message.user("tiny")])[0].content == "tiny"
    assert estimate_message_tokens(same[0]) == 6
