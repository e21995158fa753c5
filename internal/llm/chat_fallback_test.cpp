/*
 * Checks the conversions by comparing JSON written in the tests with what the functions return.
 * The request tests compare the whole chat request, so an extra or leftover key fails them as well
 * as a missing one. The message test sends chat messages to Responses items and back. The stream
 * tests feed chunks through Convert and look at the order, numbering, ids and content of the
 * events, then at the ways a stream can end.
 */
#include "internal/llm/chat_fallback.h"
#include "base/testutil/json.h"

#include <gtest/gtest.h>

#include <set>

namespace tulm::llm {
namespace {

using testutil::J;

// The smallest useful request. Whole-object equality also shows that settings absent from the
// request add no keys, such as tools, stream or max_tokens.
TEST(ResponsesRequestToChatTest, InstructionsAndTextInput) {
  auto chat = ResponsesRequestToChat(J(R"({"model":"m1","input":"hi","instructions":"be nice"})"));
  ASSERT_TRUE(chat.has_value());
  EXPECT_EQ(*chat, J(R"({"model":"m1","messages":[{"role":"system","content":"be nice"},
                                                  {"role":"user","content":"hi"}]})"));
}

// Puts most of the conversion rules into one request. The empty instructions must add no system
// message, the developer message becomes a system one, and the second user item has no type and is
// recognised by its role. The image known only by file id, the reasoning item and the item
// reference must vanish without a trace.
TEST(ResponsesRequestToChatTest, FullRequest) {
  auto chat = ResponsesRequestToChat(J(R"({
    "model": "m1",
    "instructions": "",
    "input": [
      {"type": "message", "role": "developer", "content": [{"type": "input_text", "text": "rules"}]},
      {"role": "user", "content": [{"type": "input_text", "text": "look"},
                                   {"type": "input_image", "image_url": "data:image/png;base64,AA", "detail": "low"},
                                   {"type": "input_image", "file_id": "file-1"}]},
      {"type": "reasoning", "id": "rs_1", "summary": []},
      {"type": "message", "role": "assistant", "content": [{"type": "output_text", "text": "calling"}]},
      {"type": "function_call", "call_id": "c1", "name": "f", "arguments": "{\"a\":1}"},
      {"type": "function_call", "call_id": "c2", "name": "g", "arguments": "{}"},
      {"type": "function_call_output", "call_id": "c1", "output": "one"},
      {"type": "function_call_output", "call_id": "c2", "output": [{"type": "input_text", "text": "two"}]},
      {"type": "item_reference", "id": "x"},
      {"type": "function_call", "call_id": "c3", "name": "f", "arguments": "{}"}
    ],
    "tools": [{"type": "function", "name": "f", "description": "d", "parameters": {"type": "object"}, "strict": true},
              {"type": "function", "name": "g", "parameters": null},
              {"type": "web_search"}],
    "tool_choice": {"type": "function", "name": "f"},
    "parallel_tool_calls": false,
    "text": {"format": {"type": "json_schema", "name": "out", "schema": {"type": "object"}, "strict": true},
             "verbosity": "low"},
    "reasoning": {"effort": "high", "summary": "auto"},
    "max_output_tokens": 100,
    "temperature": 0.5,
    "stream": true,
    "store": true,
    "previous_response_id": "resp_1"
  })"));
  // Stops the test here with the error text, since reading the value of a failed result below
  // would not be valid.
  ASSERT_TRUE(chat.has_value()) << chat.error().Message();
  // Ten input items become six messages. The text "calling" and the calls c1 and c2 share one
  // assistant message, while c3 comes after tool outputs and so gets its own with null content. Of
  // the three tools web_search is gone, and g has lost its null parameters. Neither verbosity,
  // store nor previous_response_id may show up.
  EXPECT_EQ(*chat, J(R"({
    "model": "m1",
    "messages": [
      {"role": "system", "content": [{"type": "text", "text": "rules"}]},
      {"role": "user", "content": [{"type": "text", "text": "look"},
                                   {"type": "image_url", "image_url": {"url": "data:image/png;base64,AA", "detail": "low"}}]},
      {"role": "assistant", "content": "calling", "tool_calls": [
        {"id": "c1", "type": "function", "function": {"name": "f", "arguments": "{\"a\":1}"}},
        {"id": "c2", "type": "function", "function": {"name": "g", "arguments": "{}"}}]},
      {"role": "tool", "tool_call_id": "c1", "content": "one"},
      {"role": "tool", "tool_call_id": "c2", "content": "two"},
      {"role": "assistant", "content": null, "tool_calls": [
        {"id": "c3", "type": "function", "function": {"name": "f", "arguments": "{}"}}]}
    ],
    "tools": [{"type": "function", "function": {"name": "f", "description": "d", "parameters": {"type": "object"}, "strict": true}},
              {"type": "function", "function": {"name": "g"}}],
    "tool_choice": {"type": "function", "function": {"name": "f"}},
    "parallel_tool_calls": false,
    "response_format": {"type": "json_schema", "json_schema": {"name": "out", "schema": {"type": "object"}, "strict": true}},
    "reasoning_effort": "high",
    "max_tokens": 100,
    "temperature": 0.5,
    "stream": true,
    "stream_options": {"include_usage": true}
  })"));
}

// A hosted tool alone leaves the filtered tool list empty, so tool_choice and parallel_tool_calls
// must go too. The empty input list is valid and gives an empty message list; the number 5 is
// refused.
TEST(ResponsesRequestToChatTest, ToolSettingsNeedToolsAndInputMustBeAList) {
  auto chat = ResponsesRequestToChat(
      J(R"({"input":[],"tools":[{"type":"web_search"}],"tool_choice":"required","parallel_tool_calls":true})"));
  ASSERT_TRUE(chat.has_value());
  EXPECT_EQ(*chat, J(R"({"messages":[]})"));
  EXPECT_FALSE(ResponsesRequestToChat(J(R"({"input":5})")).has_value());
}

// Holds only for messages in the form the converters themselves produce. The image therefore names
// its detail, because a missing one would come back as "auto", and the message with calls but no
// text has null content and not an empty string.
TEST(ChatMessageConversionTest, RoundTripsThroughResponsesItems) {
  const char* cases[] = {
      R"({"role":"user","content":"hi"})",
      R"({"role":"system","content":"be nice"})",
      R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"u","detail":"auto"}},
                                   {"type":"file","file":{"file_data":"data:application/pdf;base64,AA","filename":"a.pdf"}},
                                   {"type":"input_audio","input_audio":{"data":"AA","format":"wav"}}]})",
      R"({"role":"assistant","content":"ok","tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}},
                                                         {"id":"c2","type":"function","function":{"name":"g","arguments":"{\"x\":1}"}}]})",
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}]})",
      R"({"role":"tool","tool_call_id":"c1","content":"result"})",
  };
  for (const char* c : cases) {
    Json message = J(c);
    Json items = ChatMessageToResponsesInput(message);
    // The expected value is a list with exactly one message: the assistant case with text and two
    // calls becomes three items on the way, and these must join into one message again. Case and
    // items are printed on failure, as the loop would not show which one broke.
    EXPECT_EQ(ResponsesInputToChatMessages(items), Json::array({message})) << c << "\nitems: " << items;
  }
}

// The first reply sets every field that is read, with values that differ from the fallbacks. The
// second leaves out model, creation time and usage to show the fallbacks.
TEST(ChatCompletionToResponseTest, MapsOutputStatusAndUsage) {
  Json request = J(R"({"model":"m1","instructions":"x","tools":[{"type":"function","name":"f"}]})");
  Json response = ChatCompletionToResponse(J(R"({
    "id": "chatcmpl-1", "object": "chat.completion", "created": 7, "model": "m1-2024",
    "choices": [{"index": 0, "finish_reason": "length", "message": {"role": "assistant", "content": "hello",
      "tool_calls": [{"id": "call_1", "type": "function", "function": {"name": "f", "arguments": "{\"a\":1}"}}]}}],
    "usage": {"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15,
              "prompt_tokens_details": {"cached_tokens": 3}, "completion_tokens_details": {"reasoning_tokens": 2}}
  })"), request);

  // The response gets an id of its own with this prefix, and the upstream's "chatcmpl-1" is not
  // reused. The rest of the id is generated, so only its start can be checked.
  EXPECT_TRUE(response["id"].get<std::string>().starts_with("resp_"));
  EXPECT_EQ(response["object"], "response");
  EXPECT_EQ(response["created_at"], 7);
  // The reply's model wins over the "m1" of the request.
  EXPECT_EQ(response["model"], "m1-2024");
  // The finish reason "length" must turn the status to incomplete even though the reply has a full
  // message and a tool call.
  EXPECT_EQ(response["status"], "incomplete");
  EXPECT_EQ(response["incomplete_details"], J(R"({"reason":"max_output_tokens"})"));
  EXPECT_EQ(response["instructions"], "x");
  EXPECT_EQ(response["tools"], request["tools"]);
  // Text comes first and the call second. Stopping here on a wrong size protects the index
  // accesses that follow.
  ASSERT_EQ(response["output"].size(), 2u);
  Json message = response["output"][0];
  EXPECT_EQ(message["type"], "message");
  EXPECT_EQ(message["role"], "assistant");
  EXPECT_EQ(message["content"][0]["type"], "output_text");
  EXPECT_EQ(message["content"][0]["text"], "hello");
  Json call = response["output"][1];
  EXPECT_EQ(call["type"], "function_call");
  // The upstream's id goes into call_id, which the client sends back with the output; the item's
  // own id is a separate, generated one.
  EXPECT_EQ(call["call_id"], "call_1");
  EXPECT_EQ(call["name"], "f");
  EXPECT_EQ(call["arguments"], "{\"a\":1}");
  EXPECT_EQ(response["usage"], J(R"({"input_tokens":10,"input_tokens_details":{"cached_tokens":3},
                                     "output_tokens":5,"output_tokens_details":{"reasoning_tokens":2},
                                     "total_tokens":15})"));

  // Also checks that a plain "stop" means completed, and that missing usage stays null instead of
  // turning into zero counts.
  Json plain = ChatCompletionToResponse(
      J(R"({"choices":[{"finish_reason":"stop","message":{"role":"assistant","content":"hi"}}]})"), request);
  EXPECT_EQ(plain["status"], "completed");
  EXPECT_EQ(plain["model"], "m1");
  EXPECT_TRUE(plain["usage"].is_null());
}

// Feeds all chunks and then ends the stream, returning the events as one list just as a client
// would receive them. The converter is passed by reference, so a test can go on using it after
// Finish.
std::vector<Json> Convert(ChatStreamToResponses& conv, const std::vector<const char*>& chunks) {
  std::vector<Json> events;
  for (const char* c : chunks) {
    for (Json& e : conv.Feed(J(c))) events.push_back(std::move(e));
  }
  for (Json& e : conv.Finish()) events.push_back(std::move(e));
  return events;
}

// Reduces events to their type names, so that a whole stream can be compared as one list.
std::vector<std::string> Types(const std::vector<Json>& events) {
  std::vector<std::string> types;
  for (const Json& e : events) types.push_back(e["type"]);
  return types;
}

// One stream with the awkward cases in a row: an opening chunk with empty text, text in two
// pieces, a call whose arguments start before its name, a second call announced with empty
// arguments, and usage that arrives after the finish reason in a chunk without choices.
TEST(ChatStreamToResponsesTest, TextThenToolCalls) {
  ChatStreamToResponses conv(J(R"({"model":"m1","stream":true})"));
  auto events = Convert(conv, {
      R"({"model":"m1","choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})",
      R"({"choices":[{"index":0,"delta":{"content":"Hel"}}]})",
      R"({"choices":[{"index":0,"delta":{"content":"lo"}}]})",
      // Arguments before the name: held back until the name is known.
      R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","function":{"arguments":"{\"a\""}}]}}]})",
      R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"name":"f","arguments":":1}"}}]}}]})",
      R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"id":"call_2","type":"function","function":{"name":"g","arguments":""}}]}}]})",
      R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"function":{"arguments":"{}"}}]}}]})",
      R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})",
      R"({"choices":[],"usage":{"prompt_tokens":4,"completion_tokens":6,"total_tokens":10}})",
  });

  // The empty first content must produce nothing, so the message item opens with "Hel". It is
  // closed before the first call is announced. Both calls stay open until the stream ends, which
  // is why their done events stand together in front of response.completed. Empty arguments give
  // no delta, so each call has exactly one.
  EXPECT_EQ(Types(events), (std::vector<std::string>{
                               "response.created",
                               "response.in_progress",
                               "response.output_item.added",
                               "response.content_part.added",
                               "response.output_text.delta",
                               "response.output_text.delta",
                               "response.output_text.done",
                               "response.content_part.done",
                               "response.output_item.done",
                               "response.output_item.added",
                               "response.function_call_arguments.delta",
                               "response.output_item.added",
                               "response.function_call_arguments.delta",
                               "response.function_call_arguments.done",
                               "response.output_item.done",
                               "response.function_call_arguments.done",
                               "response.output_item.done",
                               "response.completed",
                           }));
  // The numbers must run from 0 to 17 over the 18 events without a gap, across all the Feed calls
  // and the Finish.
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i]["sequence_number"], i);

  // Each item keeps one id and one output index from "added" to the end.
  Json final_response = events.back()["response"];
  // One message and two calls. The loop below indexes into this list, so the size must be right
  // first.
  ASSERT_EQ(final_response["output"].size(), 3u);
  std::set<std::string> ids;
  for (const Json& e : events) {
    // Events about the response as a whole, such as response.created, have no output index and are
    // skipped.
    if (!e.contains("output_index")) continue;
    size_t index = e["output_index"];
    // The added and done events of an item carry the whole item; the delta and part events carry
    // only its id.
    std::string id = e.contains("item") ? e["item"]["id"] : e["item_id"];
    EXPECT_EQ(id, final_response["output"][index]["id"]) << e;
    ids.insert(id);
  }
  // Three distinct ids show that the items do not share one, which the comparison in the loop
  // alone would not reveal.
  EXPECT_EQ(ids.size(), 3u);

  EXPECT_EQ(events[2]["item"]["type"], "message");
  EXPECT_EQ(events[6]["text"], "Hello");
  EXPECT_EQ(events[9]["item"]["type"], "function_call");
  EXPECT_EQ(events[9]["item"]["name"], "f");
  EXPECT_EQ(events[9]["item"]["call_id"], "call_1");
  // The announcement shows empty arguments although the pieces are already known at that point;
  // they follow in the delta checked next.
  EXPECT_EQ(events[9]["item"]["arguments"], "");
  // The held-back {"a" and the piece that came with the name arrive as one delta, not two, and
  // nothing is repeated.
  EXPECT_EQ(events[10]["delta"], "{\"a\":1}");
  EXPECT_EQ(events[13]["arguments"], "{\"a\":1}");
  // Event 15 is the arguments done event of the second call, whose text came one chunk after its
  // announcement.
  EXPECT_EQ(events[15]["arguments"], "{}");
  EXPECT_EQ(final_response["status"], "completed");
  EXPECT_EQ(final_response["output"][0]["content"][0]["text"], "Hello");
  EXPECT_EQ(final_response["output"][1]["arguments"], "{\"a\":1}");
  EXPECT_EQ(final_response["output"][2]["name"], "g");
  // Comes from the last chunk, so usage sent after the finish reason still reaches the final
  // response.
  EXPECT_EQ(final_response["usage"]["input_tokens"], 4);
  EXPECT_EQ(final_response["usage"]["output_tokens"], 6);
  // The response id is chosen once, so the first and the last event must agree on it.
  EXPECT_EQ(events[0]["response"]["id"], final_response["id"]);
  EXPECT_EQ(events[0]["response"]["status"], "in_progress");
}

// Three streams, each with its own converter, because a converter serves a single response and
// gives no events once it is done.
TEST(ChatStreamToResponsesTest, EndingsAndFailures) {
  {
    ChatStreamToResponses conv(J(R"({"model":"m1"})"));
    // The text and the finish reason share one chunk. The text must still be taken, while the
    // reason takes effect only when Finish builds the last event.
    auto events = Convert(conv, {R"({"choices":[{"index":0,"delta":{"content":"x"},"finish_reason":"length"}]})"});
    EXPECT_EQ(events.back()["type"], "response.incomplete");
    EXPECT_EQ(events.back()["response"]["incomplete_details"]["reason"], "max_output_tokens");
  }
  {
    // A call whose name never came is left out; an empty stream still completes.
    ChatStreamToResponses conv(J(R"({"model":"m1"})"));
    // The arguments wait in the pending call for a name. As none comes, the call was never put
    // among the output items and Finish has nothing to close.
    auto events = Convert(conv, {R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{}"}}]}}]})"});
    EXPECT_EQ(Types(events), (std::vector<std::string>{"response.created", "response.in_progress", "response.completed"}));
    EXPECT_EQ(events.back()["response"]["output"], Json::array());
  }
  {
    ChatStreamToResponses conv(J(R"({"model":"m1"})"));
    auto events = conv.Feed(J(R"({"choices":[{"index":0,"delta":{"content":"x"}}]})"));
    // An error inside a chunk fails the response without a call to Fail. The code is taken from
    // the type, because this error has no code member.
    auto failed = conv.Feed(J(R"({"error":{"message":"boom","type":"server_error"}})"));
    // Exactly one event: the stream had already started, and the open message gets no done events
    // on failure.
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["type"], "response.failed");
    // The first Feed numbered its events from 0, so their count is the next free number.
    EXPECT_EQ(failed[0]["sequence_number"], events.size());
    EXPECT_EQ(failed[0]["response"]["status"], "failed");
    EXPECT_EQ(failed[0]["response"]["error"], J(R"({"code":"server_error","message":"boom"})"));
    EXPECT_TRUE(conv.Done());
    // After a failure neither Finish nor more chunks may add events, so the client sees a single
    // final event. A caller can thus call Finish at the end of the stream without checking for an
    // earlier failure.
    EXPECT_TRUE(conv.Finish().empty());
    EXPECT_TRUE(conv.Feed(J(R"({"choices":[{"index":0,"delta":{"content":"y"}}]})")).empty());
  }
}

}  // namespace
}  // namespace tulm::llm
