"""The chat-completions client against the scripted upstream, the request
shape, fault classification and the recovery decisions."""

import asyncio

import pytest

from tulm_kernel.config import LLMModelConfig
from tulm_kernel.core.messages import ImageContentBlock, Message, TextContentBlock, ToolCall
from tulm_kernel.llm import client as client_module
from tulm_kernel.llm.client import (
    LLMAPIError,
    LLMClient,
    LLMStreamError,
    LLMTransportError,
    convert_message,
    is_loopback_url,
)
from tulm_kernel.llm.recovery import (
    CONTINUATION_PROMPT,
    build_continuation_messages,
    classify_error,
    decide_recovery,
    deduplicate_continuation,
    find_overlap_length,
)


def client_for(fake, **kw):
    return LLMClient(LLMModelConfig(base_url=fake.base_url + "/", model="m", api_key="k", **kw), "gw")


def collect(client, messages=None, tools=None):
    async def run():
        return [c async for c in client.chat_stream(messages or [Message.user("hi")], tools=tools)]
    return asyncio.run(run())


def test_stream_of_text_reasoning_calls_and_usage(fake):
    fake.script([{"reasoning": ["th", "ink"], "text": ["a", "b"],
                  "tool_calls": [{"id": "c1", "name": "read", "arguments": '{"path": "x"}'}], "usage": True}])
    chunks = collect(client_for(fake), tools=[{"name": "read", "parameters": {}}])
    assert "".join(c.delta_thought for c in chunks) == "think"
    assert "".join(c.delta_text for c in chunks) == "ab"
    usage_only = [c for c in chunks if c.usage is not None]
    assert len(usage_only) == 1 and usage_only[0].delta_text == "" and usage_only[0].usage.total_tokens == 12
    assert usage_only[0].usage.cached_tokens == 2
    assert {(c.model, c.provider) for c in chunks} == {("m", "gw")}
    [request] = fake.chat_requests()
    assert request["tools"] == [{"type": "function", "function": {"name": "read", "parameters": {}}}]
    headers = fake.records("request")[-1]["headers"]
    assert headers["Authorization"] == ["Bearer k"]


def test_chat_drains_into_one_message(fake):
    fake.script([{"text": ["t"], "tool_calls": [{"id": "", "name": "n", "arguments": "{bad"}], "usage": True}])
    message, usage = asyncio.run(client_for(fake).chat([Message.user("x")]))
    assert (message.get_text_content(), message.tool_calls[0].tool_call_id) == ("t", "call_0")
    assert message.tool_calls[0].raw_input == {"raw": "{bad"} and usage.total_tokens == 12


def test_malformed_lines_are_skipped(fake):
    fake.script([{"chunks": ["data:[DONE]", "event: x", "data: {not json", "data: [1]",
                             {"choices": "nope"}, {"choices": [{"delta": {"content": "kept"}}]}],
                  "end": "eof"}])
    assert [c.delta_text for c in collect(client_for(fake))] == ["kept"]


@pytest.mark.parametrize("reply,error,text", [
    ({"status": 401, "body": {"error": {"message": "upstream timeout"}}}, LLMAPIError,
     'LLM API 错误 (401): {"error": {"message": "upstream timeout"}}'),
    ({"text": ["partial"], "end": "error", "error": "overloaded"}, LLMStreamError, "LLM stream error: overloaded"),
    ({"text": ["partial"], "end": "cut"}, LLMStreamError, "LLM stream interrupted: "),
])
def test_failures_raise_with_a_readable_text(fake, reply, error, text):
    fake.script([reply])
    with pytest.raises(error) as info:
        collect(client_for(fake))
    assert str(info.value).startswith(text)


def test_failure_categories_drive_recovery(fake):
    fake.script([{"status": 401, "body": "gateway timeout"}, {"text": ["p"], "end": "cut"},
                 {"text": ["p"], "end": "error", "error": "x"}])
    categories = []
    for _ in range(3):
        with pytest.raises(Exception) as info:
            collect(client_for(fake))
        categories.append(str(classify_error(info.value)))
    assert categories == ["timeout", "stream_interrupted", "stream_interrupted"]
    dead = LLMClient(LLMModelConfig(base_url="http://127.0.0.1:9/v1"), "x")
    with pytest.raises(LLMTransportError) as info:
        collect(dead)
    assert str(info.value).startswith("ConnectError: ") and str(classify_error(info.value)) == "connection_error"


@pytest.mark.parametrize("limit,chunks,message", [
    ("MAX_LINE_BYTES", ["data: " + "x" * 5000], "LLM response line exceeds 1000 bytes"),
    ("MAX_LINE_BYTES", [{"choices": [{"delta": {"content": "y" * 600}}]}, "x" * 3000], "line exceeds 1000"),
    ("MAX_STREAM_BYTES", [{"choices": [{"delta": {"content": "y" * 300}}]}] * 5, "LLM response exceeds 1000 bytes"),
])
def test_oversized_responses_are_refused(fake, monkeypatch, limit, chunks, message):
    monkeypatch.setattr(client_module, limit, 1000)
    fake.script([{"chunks": chunks, "end": "eof"}])
    with pytest.raises(LLMStreamError, match=message) as info:
        collect(client_for(fake))
    # Asking again would only repeat it: the task ends.
    assert str(classify_error(info.value)) == "invalid_request"


def test_lone_surrogates_become_replacement_characters(fake):
    fake.script([{"chunks": ['data: {"choices": [{"delta": {"content": "a\\ud800b"}}]}']}])
    [chunk] = collect(client_for(fake))
    assert chunk.delta_text == "a\ufffdb"


def test_request_conversion():
    calls = [ToolCall("c", "write", raw_input={"text": "日本"}), ToolCall("d", "odd", raw_input="plain")]
    assert convert_message(Message.assistant("", tool_calls=calls)) == {
        "role": "assistant", "content": None,
        "tool_calls": [{"id": "c", "type": "function", "function": {"name": "write", "arguments": '{"text": "日本"}'}},
                       {"id": "d", "type": "function", "function": {"name": "odd", "arguments": "plain"}}]}
    assert convert_message(Message.assistant("answer", thought="why")) == {
        "role": "assistant", "content": [{"type": "text", "text": "<thought>\nwhy\n</thought>"},
                                         {"type": "text", "text": "answer"}]}
    assert convert_message(Message.tool_result("c", "out")) == {"role": "tool", "tool_call_id": "c", "content": "out"}
    assert convert_message(Message.user([TextContentBlock("see"), ImageContentBlock("QUJD", "image/png")])) == {
        "role": "user", "content": [{"type": "text", "text": "see"},
                                    {"type": "image_url", "image_url": {"url": "data:image/png;base64,QUJD"}}]}
    assert convert_message(Message.system("rules")) == {"role": "system", "content": "rules"}
    body = LLMClient(LLMModelConfig(model="x", temperature=0.5, max_tokens=9)).build_body([Message.user("u")])
    assert body == {"model": "x", "messages": [{"role": "user", "content": "u"}], "stream": True,
                    "stream_options": {"include_usage": True}, "temperature": 0.5, "max_tokens": 9}


@pytest.mark.parametrize("url,loopback", [
    ("http://127.0.0.1:8/v1", True), ("http://127.9.9.9/v1", True), ("http://localhost/v1", True),
    ("http://[::1]:3/v1", True), ("https://api.openai.com/v1", False), ("http://10.0.0.1/v1", False),
])
def test_loopback_detection(url, loopback):
    assert is_loopback_url(url) is loopback


@pytest.mark.parametrize("text,category", [
    ("LLM API 错误 (429): slow down", "rate_limit"),
    ("LLM API 错误 (401): request timeout", "timeout"),
    ("LLM API 错误 (403): nope", "authentication_error"),
    ("LLM API 错误 (400): maximum context length is 8k", "context_length_exceeded"),
    ("LLM API 错误 (502): bad gateway", "server_error"),
    ("LLM stream interrupted: ReadError: ", "stream_interrupted"),
    ("ConnectError: All connection attempts failed", "connection_error"),
    ("LLM API 错误 (400): bad request", "invalid_request"),
])
def test_classification_order(text, category):
    assert str(classify_error(RuntimeError(text))) == category


@pytest.mark.parametrize("category,attempt,budget,decision,wait", [
    ("rate_limit", 0, 6, "retry_exponential_backoff", 1.5),
    ("rate_limit", 5, 6, "retry_exponential_backoff", 45.0),
    ("rate_limit", 6, 6, "terminate_with_error", 0.0),
    ("server_error", 3, 6, "retry_exponential_backoff", 8.0),
    ("context_length_exceeded", 0, 6, "compact_context_and_retry", 0.0),
    ("stream_interrupted", 1, 6, "continue_stream_deduplicated", 0.5),
    ("authentication_error", 0, 6, "terminate_with_error", 0.0),
])
def test_recovery_decisions(category, attempt, budget, decision, wait):
    got, seconds = decide_recovery(category, attempt, budget)
    assert (str(got), seconds) == (decision, wait)


def test_continuation_helpers():
    assert find_overlap_length("Hello wor", "world!") == 3
    assert deduplicate_continuation("Hello wor", "world!") == "ld!"
    assert deduplicate_continuation("Hello", "xyz") == "xyz"
    assert find_overlap_length("abc" * 200, "abc" * 200) == 255
    base = [Message.user("q")]
    assert build_continuation_messages(base, "  ") == base
    cont = build_continuation_messages(base, "part")
    assert [(m.role, m.content) for m in cont] == [("user", "q"), ("assistant", "part"), ("user", CONTINUATION_PROMPT)]
