/*
 * Checks the rewrite of custom tools in both directions. One Codex-style request runs through
 * normalization and on into the chat conversion, and the tool rules and the decoding of arguments
 * are also tested alone. For the way back, whole replies go through RestoreJSON, and events made
 * by the real chat stream converter go through ResponsesStreamRestorer one at a time, as a reply
 * writer would feed them. The providers come from TestConfig, where the kind and the
 * native_responses flag decide whether a rewrite happens.
 */
#include "internal/gateway/tooladapt.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/testutil/json.h"
#include "internal/gateway/transforms_testing.h"
#include "internal/llm/chat_fallback.h"

namespace tulm::gateway {
namespace {

using testutil::J;

// Each entry exercises one rule: a blank custom name, a namespace in a namespace, web_search both
// as an own tool and as an additional one, a reasoning item without a chat form, and an
// additional-tools item whose tools are no list.
const char* kCodexRequest = R"({
  "model": "p1/m1",
  "instructions": "be nice",
  "tools": [
    {"type": "custom", "name": "apply_patch", "format": {"type": "grammar"}},
    {"type": "function", "name": "f0", "parameters": {"type": "object"}},
    {"type": "web_search"},
    {"type": "custom", "name": "  "},
    {"type": "namespace", "name": "ns", "description": "group", "tools": [
      {"type": "function", "name": "a"},
      {"type": "namespace", "name": "inner", "tools": [{"type": "custom", "name": "b", "description": "B"}]}]}
  ],
  "input": [
    {"type": "additional_tools", "tools": [
      {"type": "function", "name": "f"}, {"type": "custom", "name": "g"}, {"type": "web_search"}]},
    {"type": "message", "role": "user", "content": [{"type": "input_text", "text": "patch it"}]},
    {"type": "reasoning", "id": "rs_1", "summary": []},
    {"type": "custom_tool_call", "id": "ctc_1", "call_id": "c1", "name": "apply_patch", "input": "ab"},
    {"type": "custom_tool_call_output", "call_id": "c1", "output": "done"},
    {"type": "additional_tools", "tools": "not a list"}
  ]
})";

// The schema is spelled out here rather than taken from the code under test, so a change to what
// the upstream sees fails the test.
Json FunctionForm(const char* name, const char* description) {
  return Json{{"type", "function"},
              {"name", name},
              {"description", description},
              {"parameters", J(R"({"type":"object","properties":{"input":{"type":"string","description":"Raw input for the custom tool"}},
                                   "required":["input"],"additionalProperties":false})")},
              {"strict", false}};
}

TEST(ChatFallbackRewriteTest, CodexRequest) {
  Config config = TestConfig();
  // p1 and a1 cover the two ways to be a fallback provider: openai-compatible without native
  // Responses, and anthropic.
  for (const char* provider : {"p1", "a1"}) {
    auto request = ResponsesFromRaw(provider, "m1", kCodexRequest);
    auto got = NormalizeResponsesForChatFallback(config, request);
    // Compares pointers: a rewritten request has to be a new record.
    ASSERT_NE(got, request) << provider;

    const char* kDefault = "Execute the custom tool with its raw input in the input field.";
    // Own tools come first, then hoisted ones. The blank custom tool is gone, and web_search
    // appears once, because the request's own is kept while the one from the additional-tools item
    // is dropped.
    Json want_tools = Json::array({FunctionForm("apply_patch", kDefault), J(R"({"type":"function","name":"f0","parameters":{"type":"object"}})"),
                                   J(R"({"type":"web_search"})"), J(R"({"type":"function","name":"a"})"),
                                   FunctionForm("b", "B"), J(R"({"type":"function","name":"f"})"), FunctionForm("g", kDefault)});
    EXPECT_EQ((*got->params)["tools"], want_tools) << provider;
    EXPECT_FALSE(got->params->contains("instructions"));

    Json input = *got->input;
    // Six items less two additional-tools items and one reasoning item leave three; the system
    // item made from the instructions brings them to four.
    ASSERT_EQ(input.size(), 4u) << input;
    EXPECT_EQ(input[0], J(R"({"type":"message","role":"system","content":"be nice"})"));
    EXPECT_EQ(input[1]["role"], "user");
    EXPECT_EQ(input[2]["type"], "function_call");
    EXPECT_EQ(input[2]["call_id"], "c1");
    EXPECT_EQ(input[2]["name"], "apply_patch");
    EXPECT_FALSE(input[2].contains("input"));
    // The arguments are parsed before comparing, so the test does not depend on how the encoder
    // spaces its output.
    EXPECT_EQ(J(input[2]["arguments"].get<std::string>()), J(R"({"input":"ab"})"));
    EXPECT_EQ(input[3], J(R"({"type":"function_call_output","call_id":"c1","output":"done"})"));

    // The request passed in and the raw body are left alone.
    EXPECT_EQ(got->raw_body, kCodexRequest);
    // The rewrite moves items around internally, so this guards against moving them out of the
    // caller's record.
    EXPECT_EQ(request->input->size(), 6u);
    EXPECT_EQ((*request->params)["instructions"], "be nice");
  }
}

// Takes the rewritten request one step further, to show that its result is a form the chat
// converter accepts and keeps the meaning of.
TEST(ChatFallbackRewriteTest, UpstreamChatForm) {
  auto request = ResponsesFromRaw("p1", "m1", kCodexRequest);
  auto rewritten = NormalizeResponsesForChatFallback(TestConfig(), request);
  // Model and input are held apart from params in the request record, so the body is put together
  // again for the converter.
  Json body = *rewritten->params;
  body["model"] = "m1";
  body["input"] = *rewritten->input;
  auto chat = llm::ResponsesRequestToChat(body);
  ASSERT_TRUE(chat.has_value());

  std::vector<std::string> names;
  for (const Json& tool : (*chat)["tools"]) {
    EXPECT_EQ(tool["type"], "function");
    names.push_back(tool["function"]["name"]);
  }
  // The rewritten request still had seven tools; web_search has no function form and is missing
  // from the chat tools.
  EXPECT_EQ(names, (std::vector<std::string>{"apply_patch", "f0", "a", "b", "f", "g"}));
  EXPECT_EQ((*chat)["tools"][0]["function"]["parameters"]["required"], J(R"(["input"])"));

  Json messages = (*chat)["messages"];
  // System, user, assistant with the tool call, and tool result. The last one is tied to the call
  // by c1.
  ASSERT_EQ(messages.size(), 4u) << messages;
  EXPECT_EQ(messages[0], J(R"({"role":"system","content":"be nice"})"));
  EXPECT_EQ(messages[2]["role"], "assistant");
  EXPECT_EQ(J(messages[2]["tool_calls"][0]["function"]["arguments"].get<std::string>()), J(R"({"input":"ab"})"));
  EXPECT_EQ(messages[3], J(R"({"role":"tool","tool_call_id":"c1","content":"done"})"));
}

TEST(ChatFallbackRewriteTest, OtherProvidersAndPlainRequests) {
  Config config = TestConfig();
  // Native Responses, other kinds and unknown providers pass untouched.
  for (const char* provider : {"p2", "o1", "nope"}) {
    auto request = ResponsesFromRaw(provider, "m1", kCodexRequest);
    // The same pointer must come back, not merely an equal record.
    EXPECT_EQ(NormalizeResponsesForChatFallback(config, request), request) << provider;
    EXPECT_EQ(NewCustomToolAdapter(config, request.get()), nullptr) << provider;
  }
  // Empty instructions add no system item and stay in params. With no own or hoisted tools, no
  // tools member may appear either.
  auto empty_instructions = ResponsesFromRaw("p1", "m1", R"({"instructions":"","input":[{"role":"user","content":"hi"}]})");
  auto got = NormalizeResponsesForChatFallback(config, empty_instructions);
  EXPECT_EQ((*got->params)["instructions"], "");
  EXPECT_FALSE(got->params->contains("tools"));
  EXPECT_EQ(*got->input, J(R"([{"role":"user","content":"hi"}])"));
}

TEST(ToolRulesTest, AdditionalToolsAreStricterThanRequestTools) {
  // Only x passes the strict rule. The lenient one also keeps the nameless functions, web_search
  // and file_search, but both drop the nameless custom tool and the namespace without tools.
  Json tools = J(R"([{"type":"function","name":" "},{"type":"function"},{"type":"web_search"},
                     {"type":"custom"},{"type":"namespace","name":"empty"},
                     {"type":"namespace","tools":[{"type":"file_search"},{"type":"function","name":"x"}]}])");
  EXPECT_EQ(CodexToolsForChatFallback(tools), J(R"([{"type":"function","name":"x"}])"));
  EXPECT_EQ(CustomToolsForChat(tools),
            J(R"([{"type":"function","name":" "},{"type":"function"},{"type":"web_search"},
                  {"type":"file_search"},{"type":"function","name":"x"}])"));
  // The second item has no tools at all: it must vanish from the kept items without adding
  // anything.
  auto hoisted = HoistCodexAdditionalTools(J(R"([{"type":"additional_tools","tools":[{"type":"custom","name":"c"}]},
                                                 {"type":"additional_tools"},{"role":"user","content":"x"}])"));
  EXPECT_EQ(hoisted.kept, J(R"([{"role":"user","content":"x"}])"));
  ASSERT_EQ(hoisted.tools.size(), 1u);
  EXPECT_EQ(hoisted.tools[0]["name"], "c");
}

TEST(CustomToolAdapterTest, CollectsNamesFromToolsAndItems) {
  // The request is a temporary that is gone after this statement; the adapter holds its own copies
  // of the names.
  auto adapter = NewCustomToolAdapter(TestConfig(), ResponsesFromRaw("p1", "m1", kCodexRequest).get());
  ASSERT_NE(adapter, nullptr);
  // A blank name still counts: such a tool never reaches the upstream anyway.
  EXPECT_EQ(adapter->names(), (std::set<std::string>{"  ", "apply_patch", "b", "g"}));
  // With function tools alone there is nothing to restore, so no adapter is made, even for a
  // fallback provider.
  auto plain = ResponsesFromRaw("p1", "m1", R"({"tools":[{"type":"function","name":"f"}],"input":[]})");
  EXPECT_EQ(NewCustomToolAdapter(TestConfig(), plain.get()), nullptr);
  EXPECT_EQ(NewCustomToolAdapter(TestConfig(), nullptr), nullptr);
}

TEST(CustomInputTest, Table) {
  struct Case {
    // Text here becomes a JSON string and is not parsed, so "null" is a string whose content
    // decodes to null, whereas Json() is null itself and fails earlier.
    Json arguments;
    std::string want;  // the input, or the start of the error text
    bool ok;
  } cases[] = {
      {R"({"input":"ab"})", "ab", true},
      {R"({"input":"","other":1})", "", true},
      {Json(), "custom tool arguments must be a JSON string", false},
      {Json::object(), "custom tool arguments must be a JSON string", false},
      {"not json", "decode custom tool input: ", false},
      {"[1]", "decode custom tool input: ", false},
      {R"({"input":5})", "decode custom tool input: ", false},
      {"null", "custom tool arguments missing input", false},
      {"{}", "custom tool arguments missing input", false},
      {R"({"input":null})", "custom tool arguments missing input", false},
  };
  for (const auto& c : cases) {
    auto got = CustomInput(c.arguments);
    ASSERT_EQ(got.has_value(), c.ok) << c.arguments;
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      // Only the start is compared, as the rest of a parse error is worded by the JSON library.
      EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
    }
  }
}

TEST(RestoreJSONTest, WholeReply) {
  CustomToolAdapter adapter({"apply_patch"});
  // Of the three items only fc_1 names a custom tool. The message and the call of f have to come
  // out exactly as they went in.
  Json reply = J(R"({"object":"response","output":[
      {"type":"message","id":"m","content":[]},
      {"type":"function_call","id":"fc_1","call_id":"c1","name":"apply_patch","arguments":"{\"input\":\"ab\"}","status":"completed"},
      {"type":"function_call","id":"fc_2","call_id":"c2","name":"f","arguments":"{}"}]})");
  auto got = RestoreJSON(&adapter, reply);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  Json output = (*got)[0]["output"];
  // RestoreJSON got a copy, so reply still holds the original items to compare with.
  EXPECT_EQ(output[0], reply["output"][0]);
  EXPECT_EQ(output[1], J(R"({"type":"custom_tool_call","id":"fc_1","call_id":"c1","name":"apply_patch","input":"ab","status":"completed"})"));
  EXPECT_EQ(output[2], reply["output"][2]);

  // One undecodable custom call fails the whole reply, with no partial result.
  Json bad = J(R"({"output":[{"type":"function_call","name":"apply_patch","arguments":"not json"}]})");
  auto refused = RestoreJSON(&adapter, bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Message().starts_with("decode custom tool input: "));

  // No adapter, or no object: the value alone.
  auto alone = RestoreJSON(nullptr, bad);
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(*alone, std::vector<Json>{bad});
  EXPECT_EQ(*RestoreJSON(&adapter, Json("text")), std::vector<Json>{Json("text")});
}

// Responses events of a chat stream that calls the custom tool apply_patch
// and the function tool f.
std::vector<Json> FallbackEvents(const char* apply_patch_arguments) {
  // The events come from the real converter, so the restorer is tested against the event types and
  // item ids it meets in use.
  llm::ChatStreamToResponses conv(J(R"({"model":"m1"})"));
  std::vector<Json> events;
  auto add = [&](std::vector<Json> more) {
    for (Json& e : more) events.push_back(std::move(e));
  };
  // The first chunk names the call and leaves its arguments empty, so the item is added before any
  // argument text exists.
  Json first = J(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"apply_patch","arguments":""}}]}}]})");
  add(conv.Feed(J(R"({"choices":[{"index":0,"delta":{"content":"ok"}}]})")));
  add(conv.Feed(first));
  std::string args = apply_patch_arguments;
  // Slices of five characters force several argument deltas: {"input":"ab"} has 14 characters and
  // arrives in pieces of 5, 5 and 4.
  for (size_t i = 0; i < args.size(); i += 5) {
    Json chunk = first;
    // Replaces the whole tool call entry, so later chunks have no id or name and belong to the
    // call by index alone.
    chunk["choices"][0]["delta"]["tool_calls"][0] = {{"index", 0}, {"function", {{"arguments", args.substr(i, 5)}}}};
    add(conv.Feed(chunk));
  }
  // The second call gets its name and full arguments in one chunk, which gives f a single argument
  // delta.
  add(conv.Feed(J(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"id":"c2","function":{"name":"f","arguments":"{}"}}]}}]})")));
  add(conv.Finish());
  return events;
}

TEST(ResponsesStreamRestorerTest, CustomCallsInAStream) {
  ResponsesStreamRestorer restorer(std::make_unique<CustomToolAdapter>(std::set<std::string>{"apply_patch"}));
  std::vector<Json> written;
  for (Json& e : FallbackEvents(R"({"input":"ab"})")) {
    auto out = restorer.Next(std::move(e));
    ASSERT_FALSE(out.stop);
    for (Json& w : out.events) written.push_back(std::move(w));
  }

  std::string custom_id;
  std::vector<std::string> custom_events;
  for (size_t i = 0; i < written.size(); ++i) {
    const Json& e = written[i];
    // The numbers must match the position in the written stream although events were dropped and
    // one was split.
    EXPECT_EQ(e["sequence_number"], i);
    // The added event comes before the item's argument events, so the id is known in time to
    // collect them.
    if (e["type"] == "response.output_item.added" && e["item"]["type"] == "custom_tool_call") {
      custom_id = e["item"]["id"];
      EXPECT_EQ(e["item"]["input"], "");
      EXPECT_FALSE(e["item"].contains("arguments"));
    }
    if (!custom_id.empty() && e.value("item_id", "") == custom_id) custom_events.push_back(e["type"]);
  }
  ASSERT_FALSE(custom_id.empty());
  // The argument deltas of the pieces were dropped, and the one done event became this pair.
  EXPECT_EQ(custom_events,
            (std::vector<std::string>{"response.custom_tool_call_input.delta", "response.custom_tool_call_input.done"}));
  for (const Json& e : written) {
    if (e["type"] == "response.custom_tool_call_input.delta") {
      EXPECT_EQ(e["delta"], "ab");
      EXPECT_FALSE(e.contains("input"));
    }
    if (e["type"] == "response.custom_tool_call_input.done") {
      EXPECT_EQ(e["input"], "ab");
      EXPECT_FALSE(e.contains("arguments"));
    }
  }
  // The function tool f keeps its argument events.
  int function_events = 0;
  for (const Json& e : written) {
    if (e["type"] == "response.function_call_arguments.delta" || e["type"] == "response.function_call_arguments.done") {
      EXPECT_NE(e["item_id"], custom_id);
      ++function_events;
    }
  }
  // One delta and one done, both for f.
  EXPECT_EQ(function_events, 2);
  Json completed = written.back();
  ASSERT_EQ(completed["type"], "response.completed");
  Json output = completed["response"]["output"];
  // The text message, the custom call and the call of f. The first and the last are there to show
  // that their neighbour is restored in place.
  ASSERT_EQ(output.size(), 3u);
  EXPECT_EQ(output[1]["type"], "custom_tool_call");
  EXPECT_EQ(output[1]["input"], "ab");
  EXPECT_EQ(output[2]["type"], "function_call");
}

// The added event still passes, as its arguments are not decoded; the failure comes later, once
// the complete text "not json" is read.
TEST(ResponsesStreamRestorerTest, BadArgumentsEndTheStreamWithAnErrorEvent) {
  ResponsesStreamRestorer restorer(std::make_unique<CustomToolAdapter>(std::set<std::string>{"apply_patch"}));
  int64_t written = 0;
  for (Json& e : FallbackEvents("not json")) {
    auto out = restorer.Next(std::move(e));
    if (!out.stop) {
      // Dropped events add zero, so this equals the next sequence number, which the error event
      // must carry.
      written += static_cast<int64_t>(out.events.size());
      continue;
    }
    ASSERT_EQ(out.events.size(), 1u);
    EXPECT_EQ(out.events[0]["type"], "error");
    EXPECT_EQ(out.events[0]["code"], "invalid_tool_call");
    EXPECT_TRUE(out.events[0]["message"].get<std::string>().starts_with("decode custom tool input: "));
    EXPECT_EQ(out.events[0]["sequence_number"], written);
    return;
  }
  // Reached only if each event was restored without an error.
  FAIL() << "the stream never stopped";
}

TEST(ResponsesStreamRestorerTest, WithoutAdapterEventsPassUnchanged) {
  ResponsesStreamRestorer restorer(nullptr);
  // With an adapter that knew item x this event would be dropped, and any other event renumbered;
  // here even the number 41 has to survive.
  Json event = J(R"({"type":"response.function_call_arguments.delta","item_id":"x","sequence_number":41})");
  auto out = restorer.Next(event);
  EXPECT_FALSE(out.stop);
  EXPECT_EQ(out.events, std::vector<Json>{event});
}

}  // namespace
}  // namespace tulm::gateway
