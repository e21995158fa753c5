"""The message model, its ACP frames and the normalisation before a request."""

import pytest

from tulm_kernel.config import LLMModelConfig
from tulm_kernel.core.acp_codec import (
    _prune_messages,
    message_to_acp_updates,
    messages_from_acp_updates,
    messages_to_acp_updates,
)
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
    clip_utf8,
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
    clipped, was_cut, original = clip_utf8(text, limit)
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
    before = [m.to_dict() for m in messages]
    out = normalize_for_prompt(messages)
    assert [(m.role, m.tool_call_id, m.get_text_content()) for m in out] == [
        ("user", None, "go"), ("assistant", None, ""), ("tool", "a", "aborted"), ("tool", "b", "second b"),
        ("user", None, "next")]
    assert out[2].is_error and out[2]._meta["messageId"] == "m"
    assert [m.to_dict() for m in messages] == before


@pytest.mark.parametrize("config,image,audio", [
    (None, True, False),
    (LLMModelConfig(), False, False),
    (LLMModelConfig(attachment=True, modalities={"input": ["text", "image", "audio"]}), True, True),
    (LLMModelConfig(attachment=False, modalities={"input": ["image"]}), False, False),
])
def test_normalize_media(config, image, audio):
    msg = Message.user([ImageContentBlock("d", uri="file:///p.png"), ImageContentBlock("d"), AudioContentBlock("a")])
    [out] = normalize_for_prompt([msg], config)
    assert [b.type for b in msg.content] == ["image", "image", "audio"]
    kinds = [b.type for b in out.content]
    assert kinds == ["image" if image else "text"] * 2 + ["audio" if audio else "text"]
    if not image:
        assert [b.text for b in out.content[:2]] == ["[Image omitted (file:///p.png)]", "[Image omitted]"]
    if not audio:
        assert out.content[2].text == "[Audio omitted]"
    assert isinstance(msg.content[0], ImageContentBlock)


# -- frames back into messages ------------------------------------------------------------

def shape(messages):
    return [(m.role, m.get_text_content(), m.thought, [(c.tool_call_id, c.title, c.raw_input) for c in m.tool_calls],
             m.tool_call_id, m.is_error) for m in messages]


def test_frames_roundtrip_into_the_same_conversation():
    assistant = Message.assistant("answer", thought="pondering",
                                  tool_calls=[ToolCall("a", "read", raw_input={"p": 1}), ToolCall("b", "glob")])
    assistant.id = "m1"
    user = Message.user("question")
    user.is_pinned = True
    original = [user, assistant, Message.tool_result("b", "globbed", is_error=True), Message.tool_result("a", "read")]
    frames = messages_to_acp_updates(original)
    # Chunks are ignored; the order comes from seq, not from the list.
    frames = list(reversed(frames)) + [{"sessionUpdate": "agent_message_chunk", "content": {"text": "x"}}]
    back = messages_from_acp_updates(frames)
    assert shape(back) == [
        ("user", "question", "", [], None, False),
        ("assistant", "answer", "pondering", [("a", "read", {"p": 1}), ("b", "glob", {})], None, False),
        ("tool", "read", "", [], "a", False),
        ("tool", "globbed", "", [], "b", True)]
    assert back[0].is_pinned and back[1].id == "m1"
    assert [type(b).__name__ for b in back[1].content] == ["ThoughtContentBlock", "TextContentBlock"]
    assert back[2]._meta["messageId"] == "m1" and back[2]._meta["truncated"] is False


@pytest.mark.parametrize("frames,expected", [
    # An output of b only: both calls, one tool message (normalisation adds "aborted" for a).
    ([{"sessionUpdate": "user_message", "content": "go", "_meta": {"tulm": {"seq": 1}}},
      {"sessionUpdate": "tool_call_update", "toolCallId": "a", "title": "read", "status": "in_progress",
       "_meta": {"tulm": {"seq": 2, "messageId": "m", "callIndex": 0}}},
      {"sessionUpdate": "tool_call_update", "toolCallId": "b", "title": "glob", "rawInput": "{\"x\": 1}",
       "_meta": {"tulm": {"seq": 2, "messageId": "m", "callIndex": 1}}},
      {"sessionUpdate": "tool_call_update", "toolCallId": "b", "status": "completed", "rawOutput": "B",
       "_meta": {"tulm": {"seq": 3, "messageId": "m"}}}],
     [("user", "go", "", [], None, False), ("assistant", "", "", [("a", "read", {}), ("b", "glob", {"x": 1})],
                                            None, False), ("tool", "B", "", [], "b", False)]),
    # An output before any assistant frame is a tool message at once; after
    # one it joins the last draft even when its message id names none.
    ([{"sessionUpdate": "tool_call_update", "toolCallId": "z", "status": "failed", "rawOutput": "early"},
      {"sessionUpdate": "agent_message", "messageId": "m", "content": [{"type": "text", "text": "hi"}]},
      {"sessionUpdate": "tool_call", "toolCallId": "c", "title": "bash", "_meta": {"tulm": {"messageId": "m"}}},
      {"sessionUpdate": "tool_call_update", "toolCallId": "c", "status": "completed",
       "content": [{"type": "content", "content": {"type": "text", "text": "out"}}],
       "_meta": {"tulm": {"messageId": "nope", "isError": True}}}],
     [("tool", "early", "", [], "z", True), ("assistant", "hi", "", [("c", "bash", {})], None, False),
      ("tool", "out", "", [], "c", True)]),
    # Role items: user and assistant flush, tool appends; unknown roles are skipped.
    ([{"role": "user", "text": "hi", "pinned": True}, {"role": "robot", "text": "?"},
      {"role": "assistant", "text": "calling", "toolCalls": [{"id": "t", "name": "read", "arguments": {"a": 1}}]},
      {"role": "tool", "toolCallId": "t", "content": "done", "isError": False},
      {"sessionUpdate": "user_message_chunk", "content": {"type": "text", "text": "skip"}}],
     [("user", "hi", "", [], None, False), ("assistant", "calling", "", [("t", "read", {"a": 1})], None, False),
      ("tool", "done", "", [], "t", False)]),
    # A thought belongs to its owner; an output for an undeclared call is dropped.
    ([{"sessionUpdate": "agent_thought", "messageId": "th", "content": [{"type": "text", "text": "hmm"}],
       "_meta": {"tulm": {"ownerMessageId": "m"}}},
      {"sessionUpdate": "agent_message", "messageId": "m", "content": "text"},
      {"sessionUpdate": "tool_call_update", "toolCallId": "ghost", "status": "completed", "rawOutput": "x",
       "_meta": {"tulm": {"messageId": "m"}}}],
     [("assistant", "text", "hmm", [], None, False)]),
    ([], []),
])
def test_frames_into_messages(frames, expected):
    assert shape(messages_from_acp_updates(frames)) == expected


def test_decoded_conversation_normalises():
    frames = [{"sessionUpdate": "user_message", "content": "go"},
              {"sessionUpdate": "tool_call_update", "toolCallId": "a", "title": "read", "status": "in_progress",
               "_meta": {"tulm": {"messageId": "m", "callIndex": 0}}},
              {"sessionUpdate": "tool_call_update", "toolCallId": "b", "title": "glob", "status": "in_progress",
               "_meta": {"tulm": {"messageId": "m", "callIndex": 1}}},
              {"sessionUpdate": "tool_call_update", "toolCallId": "b", "status": "completed", "rawOutput": "B",
               "_meta": {"tulm": {"messageId": "m"}}}]
    out = normalize_for_prompt(messages_from_acp_updates(frames))
    assert [(m.role, m.tool_call_id, m.get_text_content()) for m in out] == [
        ("user", None, "go"), ("assistant", None, ""), ("tool", "a", "aborted"), ("tool", "b", "B")]


# -- pruning -----------------------------------------------------------------------------

def numbered(n, prefix=""):
    return [Message.user(f"{prefix}{i}") for i in range(n)]


def test_pruning_keeps_the_newest_whole_blocks_and_pinned_ones():
    messages = numbered(1500)
    messages[0].is_pinned = True
    messages.insert(1, Message.system("sys"))
    kept = _prune_messages(messages, 1000)
    assert len(kept) == 1001 and kept[0] is messages[0]
    assert [m.get_text_content() for m in kept[1:3]] == ["500", "501"] and kept[-1].get_text_content() == "1499"
    assert all(m.role != "system" for m in kept)

    # An assistant message never loses its results: the block that does not
    # fit goes whole.
    calls = Message.assistant("", tool_calls=[ToolCall("a", "read"), ToolCall("b", "read")])
    block = [calls, Message.tool_result("a", "A"), Message.tool_result("b", "B")]
    messages = numbered(3, "head") + block + numbered(2, "tail")
    assert [m.get_text_content() for m in _prune_messages(messages, 4)] == ["tail0", "tail1"]
    assert _prune_messages(messages, 5) == block + messages[-2:]

    # A single newest block larger than the limit is kept whole.
    assert _prune_messages(numbered(1) + block, 2) == block
    few = numbered(3)
    assert _prune_messages(few, 3) == few
