"""The gateway adapting requests to what a provider can do, end to end:
capability checks and degradation, Responses served over chat completions
with custom and Codex tools, Anthropic providers, and the npm `openai`
client driving all of it. The upstream is fakes/fake_upstream.py; its model
"tool" calls the first declared tool with the last user text as arguments."""

import json
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from test_gateway import data_frames, header, sse_frames, upstreams  # noqa: F401 (upstreams is a fixture)

E2E = Path(__file__).parent

# p1's models: no reasoning, JSON mode only, text input only.
CAPS = {"reasoning": False, "json_object_output": True, "modalities": {"input": ["text"]}}
JSON_INSTRUCTION = "Return valid JSON."
CUSTOM_DESCRIPTION = "Execute the custom tool with its raw input in the input field."
CUSTOM_SCHEMA = {"type": "object",
                 "properties": {"input": {"type": "string", "description": "Raw input for the custom tool"}},
                 "required": ["input"], "additionalProperties": False}
ANTHROPIC_OUTPUT_LIMIT = 333


def providers(up):
    """p1: chat fallback with listed models; p2: native Responses, no model
    list; a: Anthropic with key "k"."""
    return {"default": "p1", "providers": [
        {"name": "p1", "kind": "openai-compatible", "baseUrl": up.base_url + "/v1", "nativeResponses": False,
         "models": [dict(CAPS, id="m1"), dict(CAPS, id="tool"), dict(CAPS, id="thinker", reasoning=True)]},
        {"name": "p2", "kind": "openai-compatible", "baseUrl": up.base_url + "/v1", "nativeResponses": True},
        {"name": "a", "kind": "anthropic", "baseUrl": up.base_url, "apiKey": "k",
         "models": [{"id": "claude", "limit": {"output": ANTHROPIC_OUTPUT_LIMIT}}, {"id": "tool"}]},
    ]}


class Gateway:
    def __init__(self, serve, up):
        self.serve = serve
        self.up = up

    def post(self, path, body):
        if isinstance(body, (bytes, str)):
            return self.serve.request("POST", path, content=body, headers={"Content-Type": "application/json"})
        return self.serve.request("POST", path, json=body)

    def stream(self, path, body):
        """The frames of a streamed reply, as lists of lines."""
        with self.serve.client() as c, c.stream("POST", path, json=dict(body, stream=True)) as r:
            assert r.status_code == 200, r.read()
            assert r.headers["content-type"].startswith("text/event-stream")
            return list(sse_frames(r))

    def chat_chunks(self, body):
        with self.serve.client() as c, c.stream("POST", "/v1/chat/completions", json=dict(body, stream=True)) as r:
            assert r.status_code == 200, r.read()
            return data_frames(r)

    def events(self, body):
        """A Responses stream's events, checked to be named frames numbered
        0, 1, 2, ... in the order written."""
        events = []
        for frame in self.stream("/v1/responses", body):
            assert len(frame) == 2 and frame[0].startswith("event: ") and frame[1].startswith("data: "), frame
            event = json.loads(frame[1][len("data: "):])
            assert frame[0] == "event: " + event["type"]
            events.append(event)
        assert [e["sequence_number"] for e in events] == list(range(len(events)))
        return events

    def requests(self):
        return self.up.requests()

    def last(self):
        return self.requests()[-1]


@pytest.fixture
def gw(serve, upstreams):
    up = upstreams()
    r = serve.request("PUT", "/providers", json=providers(up))
    assert r.status_code == 200, r.text
    return Gateway(serve, up)


def member_spans(text):
    """Where the value of each top-level member of a JSON object text lies."""
    decoder = json.JSONDecoder()
    blank = re.compile(r"[ \t\n\r]*")
    i = blank.match(text).end()
    assert text[i] == "{"
    spans = {}
    i = blank.match(text, i + 1).end()
    while text[i] != "}":
        name, i = decoder.raw_decode(text, i)
        i = blank.match(text, i).end()
        assert text[i] == ":"
        start = blank.match(text, i + 1).end()
        _, end = decoder.raw_decode(text, start)
        spans[name] = (start, end)
        i = blank.match(text, end).end()
        if text[i] == ",":
            i = blank.match(text, i + 1).end()
    return spans


def masked(text, names):
    """The text with the values of the named top-level members cut out."""
    for start, end in sorted((s for n, s in member_spans(text).items() if n in names), reverse=True):
        text = text[:start] + "@" + text[end:]
    return text


def member_texts(text):
    return {name: text[start:end] for name, (start, end) in member_spans(text).items()}


def events_of(events, type_):
    return [e for e in events if e["type"] == type_]


def custom_tool_request(model, user_text, **extra):
    body = {"model": model, "input": [{"role": "user", "content": user_text}],
            "tools": [{"type": "custom", "name": "apply_patch"}]}
    body.update(extra)
    return body


# -- capability checks ---------------------------------------------------------

def test_reasoning_is_stripped_for_a_model_without_it(gw):
    r = gw.post("/v1/chat/completions", {
        "model": "p1/m1", "messages": [{"role": "user", "content": "hi"}],
        "reasoning_effort": "high", "temperature": 0.5})
    assert r.status_code == 200, r.text
    sent = gw.last()["json"]
    for name in ("reasoning", "reasoning_effort", "reasoning_max_tokens", "reasoning_display"):
        assert name not in sent
    assert sent == {"model": "m1", "messages": [{"role": "user", "content": "hi"}], "temperature": 0.5}

    # Through the chat fallback the effort survives only for a model with
    # reasoning.
    for model, effort in (("p1/m1", None), ("p1/thinker", "high")):
        r = gw.post("/v1/responses", {"model": model, "input": "hi", "reasoning": {"effort": "high"}})
        assert r.status_code == 200, r.text
        assert gw.last()["json"].get("reasoning_effort") == effort


@pytest.mark.parametrize("path, body, modality", [
    ("/v1/chat/completions",
     {"messages": [{"role": "user", "content": [
         {"type": "text", "text": "what is this?"},
         {"type": "image_url", "image_url": {"url": "data:image/png;base64,AAAA"}}]}]},
     "image"),
    ("/v1/chat/completions",
     {"messages": [{"role": "user", "content": [{"type": "file", "file": {"file_id": "file-1"}}]}]},
     "attachment"),
    ("/v1/chat/completions",
     {"messages": [{"role": "user", "content": [
         {"type": "input_audio", "input_audio": {"data": "AAAA", "format": "wav"}}]}]},
     "audio"),
    ("/v1/responses",
     {"input": [{"type": "message", "role": "user", "content": [
         {"type": "input_image", "image_url": "data:image/png;base64,AAAA"}]}]},
     "image"),
])
def test_missing_input_modality_is_refused_before_the_upstream(gw, path, body, modality):
    r = gw.post(path, dict(body, model="p1/m1"))
    assert r.status_code == 400
    assert r.json() == {"error": {"type": "unsupported_capability",
                                  "message": f'provider "p1" model "m1" does not support {modality} input'}}
    assert gw.requests() == []

    # A provider that lists no models is never examined.
    r = gw.post(path, dict(body, model="p2/anything"))
    assert r.status_code == 200, r.text
    assert len(gw.requests()) == 1


JSON_SCHEMA_FORMAT = '{"type": "json_schema", "json_schema": {"name": "x", "schema": {"type": "object"}}}'


@pytest.mark.parametrize("messages, expected", [
    ('[{"role":"system","content":"Be brief.  \\n"}, {"role":"user","content":"hi"}]',
     [{"role": "system", "content": "Be brief.\n" + JSON_INSTRUCTION}, {"role": "user", "content": "hi"}]),
    ('[{"role":"user","content":"hi"}]',
     [{"role": "system", "content": JSON_INSTRUCTION}, {"role": "user", "content": "hi"}]),
])
def test_json_schema_steps_down_to_json_mode(gw, messages, expected):
    # Odd spacing and escapes show whether the rest of the body went upstream
    # byte for byte.
    body = ('{ "model" : "p1/m1",\n  "messages": ' + messages + ',\n  "response_format":' + JSON_SCHEMA_FORMAT
            + ',\n  "temperature" :0.50, "metadata": {"z": "\\u00e9\\/", "a": [1,  2]}\n}')
    r = gw.post("/v1/chat/completions", body.encode())
    assert r.status_code == 200, r.text
    sent = gw.last()
    assert sent["json"]["response_format"] == {"type": "json_object"}
    assert sent["json"]["messages"] == expected
    assert sent["json"]["model"] == "m1"
    edited = {"model", "messages", "response_format"}
    assert masked(sent["body"], edited) == masked(body, edited)


# -- Responses over chat completions -------------------------------------------

def test_responses_request_is_served_through_chat(gw):
    r = gw.post("/v1/responses", {"model": "p1/m1", "input": "hi", "instructions": "be nice",
                                  "store": True, "previous_response_id": "resp_1"})
    assert r.status_code == 200, r.text
    sent = gw.last()
    assert sent["path"] == "/v1/chat/completions"
    assert sent["json"]["model"] == "m1"
    assert sent["json"]["messages"] == [{"role": "system", "content": "be nice"}, {"role": "user", "content": "hi"}]
    # Chat has no place for these; the fallback keeps no state to honour them.
    for name in ("input", "instructions", "store", "previous_response_id"):
        assert name not in sent["json"]

    reply = r.json()
    assert reply["object"] == "response" and reply["status"] == "completed"
    [item] = reply["output"]
    assert item["type"] == "message" and item["role"] == "assistant"
    assert [(c["type"], c["text"]) for c in item["content"]] == [("output_text", "echo: hi")]
    assert {k: reply["usage"][k] for k in ("input_tokens", "output_tokens", "total_tokens")} == \
        {"input_tokens": 1, "output_tokens": 2, "total_tokens": 3}


def test_custom_and_codex_tools_round_trip(gw):
    additional = {"type": "additional_tools", "tools": [
        {"type": "function", "name": "f", "description": "F", "parameters": {"type": "object", "properties": {}},
         "strict": True},
        {"type": "custom", "name": "g"},
        {"type": "web_search"},
    ]}
    body = custom_tool_request("p1/tool", '{"input":"ab"}')
    body["input"].append(additional)
    r = gw.post("/v1/responses", body)
    assert r.status_code == 200, r.text

    sent = gw.last()["json"]
    assert sent["tools"] == [
        {"type": "function", "function": {"name": "apply_patch", "description": CUSTOM_DESCRIPTION,
                                          "parameters": CUSTOM_SCHEMA, "strict": False}},
        {"type": "function", "function": {"name": "f", "description": "F",
                                          "parameters": {"type": "object", "properties": {}}, "strict": True}},
        {"type": "function", "function": {"name": "g", "description": CUSTOM_DESCRIPTION,
                                          "parameters": CUSTOM_SCHEMA, "strict": False}},
    ]
    assert sent["messages"] == [{"role": "user", "content": '{"input":"ab"}'}]

    [item] = r.json()["output"]
    assert item["type"] == "custom_tool_call"
    assert (item["name"], item["input"], item["call_id"]) == ("apply_patch", "ab", "call_fake")
    assert "arguments" not in item


@pytest.mark.parametrize("arguments, message", [
    ("not json", re.compile(r"decode custom tool input: .+")),
    ('{"other": 1}', "custom tool arguments missing input"),
])
def test_custom_tool_call_with_bad_arguments(gw, arguments, message):
    r = gw.post("/v1/responses", custom_tool_request("p1/tool", arguments))
    assert r.status_code == 502
    error = r.json()["error"]
    assert error["type"] == "invalid_tool_call"
    assert message.fullmatch(error["message"]) if isinstance(message, re.Pattern) else error["message"] == message

    # A stream ends with one error event in place of the arguments.
    events = gw.events(custom_tool_request("p1/tool", arguments))
    last = events[-1]
    assert (last["type"], last["code"]) == ("error", "invalid_tool_call")
    assert last["message"] == error["message"]
    assert not events_of(events, "response.completed")


def test_custom_tool_call_streamed(gw):
    events = gw.events(custom_tool_request("p1/tool", '{"input":"ab"}'))
    types = [e["type"] for e in events]
    assert types[:2] == ["response.created", "response.in_progress"]
    assert types[-1] == "response.completed"
    assert not [t for t in types if t.startswith("response.function_call_arguments")]

    [added] = events_of(events, "response.output_item.added")
    assert added["item"]["type"] == "custom_tool_call"
    assert (added["item"]["name"], added["item"]["input"]) == ("apply_patch", "")
    assert "arguments" not in added["item"]
    item_id = added["item"]["id"]

    [delta] = events_of(events, "response.custom_tool_call_input.delta")
    [done] = events_of(events, "response.custom_tool_call_input.done")
    assert types.index(delta["type"]) + 1 == types.index(done["type"])
    assert (delta["item_id"], delta["delta"]) == (item_id, "ab")
    assert (done["item_id"], done["input"]) == (item_id, "ab")
    assert "arguments" not in done

    [item_done] = events_of(events, "response.output_item.done")
    assert types.index(added["type"]) < types.index(delta["type"]) < types.index(item_done["type"])
    assert (item_done["item"]["type"], item_done["item"]["input"]) == ("custom_tool_call", "ab")
    [final] = events[-1]["response"]["output"]
    assert (final["type"], final["name"], final["input"]) == ("custom_tool_call", "apply_patch", "ab")


def test_function_tool_call_streamed_beside_a_custom_tool(gw):
    body = custom_tool_request("p1/tool", '{"x":1}')
    body["tools"].insert(0, {"type": "function", "name": "f", "parameters": {"type": "object", "properties": {}}})
    events = gw.events(body)
    [added] = events_of(events, "response.output_item.added")
    assert (added["item"]["type"], added["item"]["name"]) == ("function_call", "f")
    deltas = events_of(events, "response.function_call_arguments.delta")
    assert deltas and "".join(d["delta"] for d in deltas) == '{"x":1}'
    [done] = events_of(events, "response.function_call_arguments.done")
    assert done["arguments"] == '{"x":1}'
    assert not [e for e in events if e["type"].startswith("response.custom_tool_call")]
    [final] = events[-1]["response"]["output"]
    assert (final["type"], final["arguments"]) == ("function_call", '{"x":1}')


def test_history_is_rewritten_for_chat(gw):
    r = gw.post("/v1/responses", {"model": "p1/m1", "tools": [{"type": "custom", "name": "apply_patch"}], "input": [
        {"type": "message", "role": "developer", "content": "rules"},
        {"type": "message", "role": "user", "content": [{"type": "input_text", "text": "patch it"}]},
        {"type": "reasoning", "id": "rs_1", "summary": [{"type": "summary_text", "text": "thinking"}]},
        {"type": "custom_tool_call", "call_id": "call_1", "name": "apply_patch", "input": "ab"},
        {"type": "custom_tool_call_output", "call_id": "call_1", "output": "patched"},
        {"type": "message", "role": "user", "content": "next"},
    ]})
    assert r.status_code == 200, r.text
    messages = gw.last()["json"]["messages"]
    assert [m["role"] for m in messages] == ["system", "user", "assistant", "tool", "user"]
    assert messages[0] == {"role": "system", "content": "rules"}
    [call] = messages[2]["tool_calls"]
    assert (call["id"], call["type"], call["function"]["name"]) == ("call_1", "function", "apply_patch")
    assert json.loads(call["function"]["arguments"]) == {"input": "ab"}
    assert messages[3] == {"role": "tool", "tool_call_id": "call_1", "content": "patched"}
    assert r.json()["output"][0]["content"][0]["text"] == "echo: next"


# -- Anthropic providers --------------------------------------------------------

def test_anthropic_chat_stream(gw):
    chunks_text = gw.chat_chunks({
        "model": "a/claude", "stream_options": {"include_usage": True},
        "messages": [{"role": "system", "content": "Be kind."}, {"role": "user", "content": "hello"}]})
    sent = gw.last()
    assert (sent["method"], sent["path"]) == ("POST", "/v1/messages")
    assert header(sent, "x-api-key") == "k"
    assert header(sent, "anthropic-version") == "2023-06-01"
    assert header(sent, "Authorization") is None
    assert sent["json"]["system"] == "Be kind."
    assert sent["json"]["max_tokens"] == ANTHROPIC_OUTPUT_LIMIT
    assert sent["json"]["messages"] == [{"role": "user", "content": [{"type": "text", "text": "hello"}]}]
    assert sent["json"]["stream"] is True

    assert chunks_text[-1] == "[DONE]"
    chunks = [json.loads(c) for c in chunks_text[:-1]]
    deltas = [c["choices"][0]["delta"] for c in chunks if c["choices"]]
    assert deltas[0]["role"] == "assistant"
    assert "".join(d.get("content") or "" for d in deltas) == "echo: hello"
    assert [c["choices"][0]["finish_reason"] for c in chunks if c["choices"] and c["choices"][0]["finish_reason"]] \
        == ["stop"]
    usage = [c for c in chunks if not c["choices"]]
    assert len(usage) == 1 and chunks[-1] is usage[0]
    assert {k: usage[0]["usage"][k] for k in ("prompt_tokens", "completion_tokens", "total_tokens")} == \
        {"prompt_tokens": 1, "completion_tokens": 2, "total_tokens": 3}


def test_anthropic_tool_use_stream(gw):
    chunks_text = gw.chat_chunks({
        "model": "a/tool", "messages": [{"role": "user", "content": '{"q": "x"}'}],
        "tools": [{"type": "function", "function": {"name": "lookup", "parameters": {"type": "object"}}}]})
    sent = gw.last()["json"]
    assert sent["tools"] == [{"name": "lookup", "input_schema": {"type": "object"}}]
    # No output limit for this model: the fixed default, not another model's.
    assert isinstance(sent["max_tokens"], int) and sent["max_tokens"] > 0
    assert sent["max_tokens"] != ANTHROPIC_OUTPUT_LIMIT

    assert chunks_text[-1] == "[DONE]"
    calls = [tc for c in map(json.loads, chunks_text[:-1]) if c["choices"]
             for tc in c["choices"][0]["delta"].get("tool_calls") or []]
    assert (calls[0]["index"], calls[0]["id"], calls[0]["function"]["name"]) == (0, "toolu_fake", "lookup")
    assert all(tc["index"] == 0 for tc in calls)
    assert json.loads("".join(tc["function"].get("arguments") or "" for tc in calls)) == {"q": "x"}
    last = json.loads(chunks_text[-2])
    assert last["choices"][0]["finish_reason"] == "tool_calls"


def test_anthropic_custom_tool_round_trip(gw):
    r = gw.post("/v1/responses", custom_tool_request("a/tool", '{"input":"ab"}', instructions="be nice"))
    assert r.status_code == 200, r.text
    sent = gw.last()
    assert sent["path"] == "/v1/messages"
    assert sent["json"]["tools"] == [
        {"name": "apply_patch", "description": CUSTOM_DESCRIPTION, "input_schema": CUSTOM_SCHEMA}]
    assert sent["json"]["system"] == "be nice"
    [item] = r.json()["output"]
    assert (item["type"], item["name"], item["input"]) == ("custom_tool_call", "apply_patch", "ab")
    assert "arguments" not in item

    events = gw.events(custom_tool_request("a/tool", '{"input":"ab"}'))
    assert not [e for e in events if e["type"].startswith("response.function_call_arguments")]
    [done] = events_of(events, "response.custom_tool_call_input.done")
    assert done["input"] == "ab"
    assert events[-1]["type"] == "response.completed"


# -- native Responses ------------------------------------------------------------

def test_native_responses_pass_through(gw):
    body = json.dumps({
        "model": "tool", "provider": "p2", "store": True, "instructions": "be nice",
        "input": [{"role": "user", "content": "abcdefgh"},
                  {"type": "additional_tools", "tools": [{"type": "custom", "name": "g"}]}],
        "tools": [{"type": "custom", "name": "apply_patch", "format": {"type": "grammar", "syntax": "lark"}}],
    }, indent=1)
    r = gw.post("/v1/responses", body.encode())
    assert r.status_code == 200, r.text
    sent = gw.last()
    assert sent["path"] == "/v1/responses"
    assert sent["json"]["model"] == "tool"
    untouched = {k: v for k, v in member_texts(body).items() if k not in ("model", "provider")}
    assert {k: v for k, v in member_texts(sent["body"]).items() if k != "model"} == untouched

    reply = r.json()
    assert isinstance(reply.pop("created_at"), int)
    assert reply == {
        "id": "resp_fake", "object": "response", "model": "tool", "status": "completed",
        "output": [{"type": "custom_tool_call", "id": "ctc_fake", "call_id": "call_fake", "name": "apply_patch",
                    "input": "abcdefgh", "status": "completed"}],
        "usage": {"input_tokens": 1, "output_tokens": 2, "total_tokens": 3}}

    # The upstream's own events, input deltas included, pass as they came.
    events = gw.events(json.loads(body))
    assert [e["type"] for e in events] == [
        "response.created", "response.output_item.added", "response.custom_tool_call_input.delta",
        "response.custom_tool_call_input.delta", "response.custom_tool_call_input.done",
        "response.output_item.done", "response.completed"]
    assert [e["delta"] for e in events_of(events, "response.custom_tool_call_input.delta")] == ["abcd", "efgh"]


# -- the npm client library -------------------------------------------------------

def test_openai_node_client_accepts_every_reply(gw, tmp_path):
    node = shutil.which("node")
    assert node, "node is missing: run scripts/setup"
    assert (E2E / "node_modules" / "openai").is_dir(), "the npm packages are missing: run scripts/setup"
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env.update({"HOME": str(tmp_path), "GATEWAY_URL": gw.serve.base_url + "/v1", "GATEWAY_TOKEN": gw.serve.token})
    done = subprocess.run([node, str(E2E / "js" / "openai_client.mjs")], env=env, cwd=E2E,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    results = json.loads(done.stdout)
    failed = {name: r["error"] for name, r in results.items() if "error" in r}
    assert not failed

    assert results["chat"] == {"content": "echo: hi", "finish_reason": "stop"}
    assert results["chat_stream"] == {"content": "echo: hello", "finish_reason": "stop"}
    assert results["chat_stream_tool"] == {"finish_reason": "tool_calls",
                                           "tool_calls": [["f", '{"a":1}']]}
    assert results["responses"] == {"output_text": "echo: hi", "output_types": ["message"]}
    assert results["responses_stream"]["output_text"] == "echo: hello"
    assert results["responses_stream"]["last_event"] == "response.completed"
    assert results["responses_custom_tool"] == {"output": [["custom_tool_call", "apply_patch", "ab"]]}
    assert results["responses_stream_custom_tool"]["output"] == [["custom_tool_call", "apply_patch", "ab"]]
    assert results["responses_stream_custom_tool"]["input_deltas"] == ["ab"]
    assert results["responses_native_stream"]["output_text"] == "echo: native"
    assert results["anthropic_chat_stream"] == {"content": "echo: hi there", "finish_reason": "stop",
                                                "total_tokens": 3}
    assert results["anthropic_responses_stream"]["output_text"] == "echo: hey"
