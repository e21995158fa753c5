"""The message model, its ACP frames and the normalisation before a request."""

import pytest

from tulm_kernel.config import LLMModelConfig
from tulm_kernel.core.acp_codec import _clip_utf8, message_to_acp_updates, messages_to_acp_updates
from tulm_kernel.core.messages import (
    AudioContentBlock,
    EmbeddedResourceContentBlock,
    ImageContentBlock,
    Message,
    ResourceContentBlock,
    TextContentBlock,
    ThoughtContentBlock,
    ToolCall,
    ToolCallBlock,
    ToolResultBlock,
    _deserialize_content_block,
)
from tulm_kernel.core.normalize import normalize_for_prompt

MARK = "\n...[truncated]...\n"


@pytest.mark.parametrize("text,limit,head,tail,truncated", [
    ("abc", 3, "abc", "", False),
    ("a" * 20000, 12288, "a" * 6144, "a" * 6144, True),
    ("é" * 10, 9, "éé", "éé", True),  # 4 bytes each side: whole characters only
    ("xé" + "y" * 6, 6, "xé", "yyy", True),
])
def test_clip(text, limit, head, tail, truncated):
    clipped, was_cut, original = _clip_utf8(text, limit)
    assert original == len(text.encode())
    assert was_cut is truncated
    assert clipped == (head + MARK + tail if truncated else text)


def test_long_texts_are_clipped_in_frames():
    [frame] = message_to_acp_updates(Message.assistant("x" * 20000))
    text = frame["content"][0]["text"]
    assert len(text.encode()) == 6144 + len(MARK) + 6144 and MARK in text
    tool = Message.tool_result("c", "y" * 100000)
    [frame] = message_to_acp_updates(tool, default_message_id="owner")
    meta = frame["_meta"]["tulm"]
    assert (meta["truncated"], meta["originalBytes"], meta["messageId"]) == (True, 100000, "owner")
    assert frame["rawOutput"] == frame["content"][0]["content"]["text"]
    assert len(frame["rawOutput"].encode()) == 65536 + len(MARK)


def test_conversation_frames_and_seqs():
    assistant = Message.assistant("answer", thought="pondering",
                                  tool_calls=[ToolCall("a", "read", raw_input={"p": 1}), ToolCall("b", "glob")])
    assistant.id = "m1"
    user = Message.user("question")
    user.is_pinned = True
    error = Message.tool_result("b", "bad", is_error=True)
    frames = messages_to_acp_updates([user, assistant, Message.tool_result("a", "ok"), error])
    assert [(f["sessionUpdate"], f["_meta"]["tulm"]["seq"]) for f in frames] == [
        ("user_message", 1), ("agent_thought", 2), ("agent_message", 2), ("tool_call_update", 2),
        ("tool_call_update", 2), ("tool_call_update", 6), ("tool_call_update", 7)]
    assert frames[0]["_meta"]["tulm"]["pinned"] is True
    thought, message, call_a = frames[1], frames[2], frames[3]
    assert thought["messageId"] != "m1" and thought["_meta"]["tulm"]["ownerMessageId"] == "m1"
    assert message["_meta"]["tulm"]["toolCallCount"] == 2
    assert (call_a["toolCallId"], call_a["rawInput"], call_a["_meta"]["tulm"]["callIndex"]) == ("a", {"p": 1}, 0)
    assert (frames[6]["status"], frames[6]["_meta"]["tulm"]["isError"]) == ("failed", True)


@pytest.mark.parametrize("mapping,expected", [
    ({"type": "text", "text": "t"}, TextContentBlock("t")),
    ({"type": "image", "data": "d", "mime_type": "image/jpeg", "uri": "u"}, ImageContentBlock("d", "image/jpeg", "u")),
    ({"type": "audio", "data": "d"}, AudioContentBlock("d", "audio/wav")),
    ({"type": "thought", "text": "th"}, ThoughtContentBlock("th")),
    ({"type": "resource", "resource": {"uri": "x"}}, EmbeddedResourceContentBlock({"uri": "x"})),
    ({"type": "resource", "uri": "file:///a", "size": 3}, ResourceContentBlock("file:///a", size=3)),
    ({"type": "tool_call", "id": "c", "name": "n", "arguments": "{bad"}, ToolCallBlock("c", "n", raw_input={"raw": "{bad"})),
    ({"type": "tool_call", "id": "c", "arguments": "[1]"}, ToolCallBlock("c", "", raw_input={"value": [1]})),
    ({"type": "tool_result", "id": "c", "content": [{"type": "text", "text": "o"}], "is_error": True},
     ToolResultBlock("c", [TextContentBlock("o")], "failed", is_error=True)),
    ({"type": "widget", "text": "w"}, TextContentBlock("w")),
    ({"type": "widget"}, TextContentBlock("{'type': 'widget'}")),
    (42, TextContentBlock("42")),
])
def test_blocks_from_mappings(mapping, expected):
    assert _deserialize_content_block(mapping) == expected


def test_message_mapping_roundtrip():
    msg = Message.assistant("hi", thought="t", tool_calls=[{"id": "c", "name": "read", "arguments": {"a": 1}}])
    msg.id = "m"
    again = Message.from_dict(msg.to_dict())
    assert again.to_dict() == msg.to_dict()
    assert again.tool_calls[0] == ToolCall("c", "read", raw_input={"a": 1})
    assert (again.id, again.get_text_content(), again.thought) == ("m", "hi", "t")
    call = ToolCall.from_dict({"toolCallId": "c", "arguments": "{\"x\": 2}", "is_error": True, "duration_ms": 5})
    assert (call.raw_input, call.status, call._meta) == ({"x": 2}, "failed", {"is_error": True, "duration_ms": 5})


def test_message_text_views():
    msg = Message.user([TextContentBlock("a"), ThoughtContentBlock("hidden"), {"type": "text", "text": "b"},
                        ToolResultBlock("c", [TextContentBlock("c1"), TextContentBlock("c2")])])
    assert msg.get_text_content() == "a\nb\nc1\nc2"
    assert msg.get_thought_content() == "hidden"
    tool = Message.tool_result("c", [TextContentBlock("x")], is_error=True)
    assert tool.content[0].status == "failed" and tool.get_text_content() == "x"


def test_normalize_supplies_missing_results_and_drops_strays():
    calls = [ToolCall("a", "read"), ToolCall("b", "read")]
    assistant = Message.assistant("", tool_calls=calls)
    assistant.id = "m"
    messages = [Message.tool_result("zz", "orphan"), Message.user("go"), assistant,
                Message.tool_result("b", "first b"), Message.tool_result("x", "undeclared"),
                Message.tool_result("b", "second b"), Message.user("next"), Message.tool_result("b", "late")]
    out = normalize_for_prompt(messages)
    assert [(m.role, m.tool_call_id, m.get_text_content()) for m in out] == [
        ("user", None, "go"), ("assistant", None, ""), ("tool", "a", "aborted"), ("tool", "b", "second b"),
        ("user", None, "next")]
    assert out[2].is_error and out[2]._meta["messageId"] == "m"
    assert len(messages) == 8 and messages[3].get_text_content() == "first b"
    out[0].content = "changed"
    assert messages[1].content == "go"


@pytest.mark.parametrize("config,image,audio", [
    (None, True, False),
    (LLMModelConfig(), False, False),
    (LLMModelConfig(attachment=True, modalities={"input": ["text", "image", "audio"]}), True, True),
    (LLMModelConfig(attachment=False, modalities={"input": ["image"]}), False, False),
])
def test_normalize_media(config, image, audio):
    msg = Message.user([ImageContentBlock("d", uri="file:///p.png"), ImageContentBlock("d"), AudioContentBlock("a")])
    [out] = normalize_for_prompt([msg], config)
    kinds = [b.type for b in out.content]
    assert kinds == ["image" if image else "text"] * 2 + ["audio" if audio else "text"]
    if not image:
        assert [b.text for b in out.content[:2]] == ["[Image omitted (file:///p.png)]", "[Image omitted]"]
    if not audio:
        assert out.content[2].text == "[Audio omitted]"
    assert isinstance(msg.content[0], ImageContentBlock)
