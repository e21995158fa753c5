/*
 * Pins the conversions in both directions against literal JSON, without any network. The request
 * tests mostly compare the whole result, so a member too many fails as surely as one missing. The
 * stream tests share one recorded list of events, run through a helper that gathers the resulting
 * chunks. Two of them also hand those chunks to ChatStreamToResponses, to check that the two
 * converters fit together.
 */
#include "internal/llm/anthropic.h"

#include <gtest/gtest.h>

#include <span>

#include "base/testutil/json.h"
#include "internal/llm/chat_fallback.h"

namespace tulm::llm {
namespace {

using testutil::J;

// Covers most request members in one conversation. No reasoning is asked for, so temperature must
// survive, and no token count is given, so the limit of 32000 becomes max_tokens.
TEST(ChatRequestToMessagesTest, FullRequest) {
  auto got = ChatRequestToMessages(J(R"({
    "model": "claude-x",
    "stream": true,
    "stream_options": {"include_usage": true},
    "temperature": 0.2,
    "stop": "END",
    "user": "u1",
    "messages": [
      {"role": "system", "content": "Be brief."},
      {"role": "developer", "content": [{"type": "text", "text": "Use tools."}]},
      {"role": "user", "content": [{"type": "text", "text": "look"},
                                   {"type": "image_url", "image_url": {"url": "data:image/png;base64,AAA"}},
                                   {"type": "image_url", "image_url": {"url": "https://x/y.png"}},
                                   {"type": "file", "file": {"file_data": "data:application/pdf;base64,PDF"}}]},
      {"role": "user", "content": "more"},
      {"role": "assistant", "content": "calling", "tool_calls": [
        {"id": "t1", "type": "function", "function": {"name": "f", "arguments": "{\"a\":1}"}},
        {"id": "t2", "type": "function", "function": {"name": "g", "arguments": ""}}]},
      {"role": "tool", "tool_call_id": "t1", "content": "one"},
      {"role": "tool", "tool_call_id": "t2", "content": ""},
      {"role": "user", "content": "thanks"},
      {"role": "assistant", "content": ""}
    ],
    "tools": [{"type": "function", "function": {"name": "f", "description": "d", "parameters": {"type": "object", "properties": {"a": {"type": "integer"}}}}},
              {"type": "function", "function": {"name": "g"}}],
    "tool_choice": "required",
    "parallel_tool_calls": false
  })"), 32000);
  // Stops the test on an error, because the next check reads the value.
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // Nine messages shrink to three turns: the system and developer texts move to the top, the two
  // user messages merge, both tool results join the "thanks" after them, and the empty assistant
  // message disappears. The empty result of t2 still has its block, only without content, and
  // stream_options is gone.
  EXPECT_EQ(*got, J(R"({
    "model": "claude-x",
    "max_tokens": 32000,
    "stream": true,
    "temperature": 0.2,
    "stop_sequences": ["END"],
    "metadata": {"user_id": "u1"},
    "system": [{"type": "text", "text": "Be brief."}, {"type": "text", "text": "Use tools."}],
    "messages": [
      {"role": "user", "content": [
        {"type": "text", "text": "look"},
        {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": "AAA"}},
        {"type": "image", "source": {"type": "url", "url": "https://x/y.png"}},
        {"type": "document", "source": {"type": "base64", "media_type": "application/pdf", "data": "PDF"}},
        {"type": "text", "text": "more"}]},
      {"role": "assistant", "content": [
        {"type": "text", "text": "calling"},
        {"type": "tool_use", "id": "t1", "name": "f", "input": {"a": 1}},
        {"type": "tool_use", "id": "t2", "name": "g", "input": {}}]},
      {"role": "user", "content": [
        {"type": "tool_result", "tool_use_id": "t1", "content": "one"},
        {"type": "tool_result", "tool_use_id": "t2"},
        {"type": "text", "text": "thanks"}]}
    ],
    "tools": [{"name": "f", "description": "d", "input_schema": {"type": "object", "properties": {"a": {"type": "integer"}}}},
              {"name": "g", "input_schema": {"type": "object", "properties": {}}}],
    "tool_choice": {"type": "any", "disable_parallel_tool_use": true}
  })"));
}

// Each row checks one way to settle max_tokens, the system text or the thinking budget.
TEST(ChatRequestToMessagesTest, MaxTokensThinkingAndSystem) {
  // A limit of 0 stands for a model without a stated limit, so those rows show 4096 unless the
  // request names its own number. The budgets follow from it: 16384 fits in 32000 and stays, is
  // halved to 2048 under 4096, 3000 fits as it is, and 500 is under the minimum of 1024. Rows with
  // thinking list no temperature or top_p, which proves that these were dropped.
  struct Case {
    const char* name;
    const char* chat;
    int64_t limit;
    const char* want;  // the members below of the result
  } cases[] = {
      {"default", R"({"messages":[{"role":"system","content":"s"}]})", 0, R"({"max_tokens":4096,"system":"s"})"},
      {"model limit", R"({"messages":[]})", 8000, R"({"max_tokens":8000})"},
      {"max_tokens", R"({"messages":[],"max_tokens":100})", 8000, R"({"max_tokens":100})"},
      {"max_completion_tokens first", R"({"messages":[],"max_tokens":100,"max_completion_tokens":200})", 0,
       R"({"max_tokens":200})"},
      {"effort", R"({"messages":[],"reasoning_effort":"high","temperature":0.3,"top_p":0.9})", 32000,
       R"({"max_tokens":32000,"thinking":{"type":"enabled","budget_tokens":16384}})"},
      {"budget above max_tokens", R"({"messages":[],"reasoning":{"effort":"high"}})", 0,
       R"({"max_tokens":4096,"thinking":{"type":"enabled","budget_tokens":2048}})"},
      {"token budget", R"({"messages":[],"reasoning_max_tokens":3000,"reasoning_effort":"low"})", 0,
       R"({"max_tokens":4096,"thinking":{"type":"enabled","budget_tokens":3000}})"},
      {"budget too small keeps sampling", R"({"messages":[],"reasoning_max_tokens":500,"temperature":0.3})", 0,
       R"({"max_tokens":4096,"temperature":0.3})"},
  };
  for (const auto& c : cases) {
    auto got = ChatRequestToMessages(J(c.chat), c.limit);
    ASSERT_TRUE(got.has_value()) << c.name;
    Json want = J(c.want);
    // No row has a user or assistant message, so the list is empty throughout and is added here
    // instead of in each row. A new row with real turns would need this changed.
    want["messages"] = Json::array();
    EXPECT_EQ(*got, want) << c.name;
  }
}

// Each row reaches a different refusal: an unsupported part type, a file without inline data,
// arguments that are a list, an unknown role, and messages that are no list.
TEST(ChatRequestToMessagesTest, RefusesWhatTheUpstreamCannotCarry) {
  const char* cases[] = {
      R"({"messages":[{"role":"user","content":[{"type":"input_audio","input_audio":{"data":"AA","format":"wav"}}]}]})",
      R"({"messages":[{"role":"user","content":[{"type":"file","file":{"file_id":"f1"}}]}]})",
      R"({"messages":[{"role":"assistant","tool_calls":[{"id":"t","function":{"name":"f","arguments":"[1]"}}]}]})",
      R"({"messages":[{"role":"function","content":"x"}]})",
      R"({"messages":{}})",
  };
  // Only the failure is checked, not its text, so the wording of errors can change freely.
  for (const char* c : cases) EXPECT_FALSE(ChatRequestToMessages(J(c), 0).has_value()) << c;
}

TEST(MessagesToChatCompletionTest, TextThinkingToolUseAndUsage) {
  Json completion = MessagesToChatCompletion(J(R"({
    "id": "msg_1", "type": "message", "role": "assistant", "model": "claude-x",
    "content": [{"type": "thinking", "thinking": "hmm", "signature": "s"},
                {"type": "text", "text": "Let me "}, {"type": "text", "text": "check."},
                {"type": "tool_use", "id": "t1", "name": "f", "input": {"a": "<b>"}}],
    "stop_reason": "tool_use",
    "usage": {"input_tokens": 10, "cache_read_input_tokens": 5, "cache_creation_input_tokens": 1, "output_tokens": 7}
  })"));
  EXPECT_EQ(completion["id"], "msg_1");
  EXPECT_EQ(completion["object"], "chat.completion");
  EXPECT_EQ(completion["model"], "claude-x");
  Json choice = completion["choices"][0];
  EXPECT_EQ(choice["finish_reason"], "tool_calls");
  // The two text blocks are joined as they are; the space comes from the end of the first.
  EXPECT_EQ(choice["message"]["content"], "Let me check.");
  EXPECT_EQ(choice["message"]["reasoning_content"], "hmm");
  ASSERT_EQ(choice["message"]["tool_calls"].size(), 1u);
  Json call = choice["message"]["tool_calls"][0];
  EXPECT_EQ(call["id"], "t1");
  EXPECT_EQ(call["function"]["name"], "f");
  // Compared after parsing, so the test does not depend on spacing or on how the encoder escapes
  // "<b>".
  EXPECT_EQ(Json::parse(call["function"]["arguments"].get<std::string>()), J(R"({"a":"<b>"})"));
  // 10 + 5 + 1 = 16 prompt tokens, and with 7 of output 23 in total; the one token written to the
  // cache is not among the cached ones.
  EXPECT_EQ(completion["usage"], J(R"({"prompt_tokens":16,"completion_tokens":7,"total_tokens":23,
                                       "prompt_tokens_details":{"cached_tokens":5}})"));

  // The tool_use reason is covered above. "end_turn" and "stop_sequence" have no branch of their
  // own and check the fallback.
  struct {
    const char* stop;
    const char* want;
  } reasons[] = {{"end_turn", "stop"}, {"max_tokens", "length"}, {"stop_sequence", "stop"}, {"refusal", "content_filter"}};
  for (const auto& r : reasons) {
    // Has no usage, id or model, so it also shows that a reply lacking them is converted.
    Json c = MessagesToChatCompletion(Json{{"content", Json::array()}, {"stop_reason", r.stop}});
    EXPECT_EQ(c["choices"][0]["finish_reason"], r.want) << r.stop;
    // With no tool calls the content must be an empty string and not null.
    EXPECT_EQ(c["choices"][0]["message"]["content"], "");
  }
}

// Thinking is block 0, text block 1 and the tool block 2, so a block index passed on as a tool
// index would show. The 16 events give 8 chunks when usage is on: the empty block starts, the
// signature, ping, the block stops and the empty partial_json give none. The argument text is
// split in the middle of the JSON.
const char* kToolStream[] = {
    R"({"type":"message_start","message":{"id":"msg_1","model":"claude-x","usage":{"input_tokens":12,"output_tokens":1}}})",
    R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"plan"}})",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"sig"}})",
    R"({"type":"content_block_stop","index":0})",
    R"({"type":"ping"})",
    R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})",
    R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Hi"}})",
    R"({"type":"content_block_stop","index":1})",
    R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"t1","name":"apply_patch","input":{}}})",
    R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":""}})",
    R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"input\":"}})",
    R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"\"ab\"}"}})",
    R"({"type":"content_block_stop","index":2})",
    R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":9}})",
    R"({"type":"message_stop"})",
};

// Takes the converter by reference, so its state remains after the call and a test can ask Done()
// or feed it more.
std::vector<Json> Chunks(MessagesStreamToChat& conv, std::span<const char* const> events) {
  std::vector<Json> chunks;
  for (const char* e : events) {
    for (Json& c : conv.Feed(J(e))) chunks.push_back(std::move(c));
  }
  return chunks;
}

TEST(MessagesStreamToChatTest, EventsBecomeChunks) {
  MessagesStreamToChat conv(true);
  auto chunks = Chunks(conv, kToolStream);
  EXPECT_TRUE(conv.Done());
  std::vector<Json> deltas;
  // The id and model come only with message_start, so finding them on each chunk, the usage chunk
  // included, shows that they were kept.
  for (const Json& c : chunks) {
    EXPECT_EQ(c["id"], "msg_1");
    EXPECT_EQ(c["object"], "chat.completion.chunk");
    EXPECT_EQ(c["model"], "claude-x");
    // The usage chunk has no choices, and reading choices[0] there would be out of range.
    if (!c["choices"].empty()) deltas.push_back(c["choices"][0]["delta"]);
  }
  // Block 2 has become tool call 0, and only its first chunk has the id and name. The last, empty
  // delta belongs to the chunk with the finish reason.
  EXPECT_EQ(Json(deltas), J(R"([
    {"role": "assistant", "content": ""},
    {"reasoning_content": "plan"},
    {"content": "Hi"},
    {"tool_calls": [{"index": 0, "id": "t1", "type": "function", "function": {"name": "apply_patch", "arguments": ""}}]},
    {"tool_calls": [{"index": 0, "function": {"arguments": "{\"input\":"}}]},
    {"tool_calls": [{"index": 0, "function": {"arguments": "\"ab\"}"}}]},
    {}
  ])"));
  // The finish reason comes next to last, because the usage chunk must close the stream.
  EXPECT_EQ(chunks[chunks.size() - 2]["choices"][0]["finish_reason"], "tool_calls");
  EXPECT_EQ(chunks.back()["choices"], Json::array());
  // Input 12 is from message_start; output 9 from message_delta has replaced the earlier 1, so the
  // total is 21 and not 22.
  EXPECT_EQ(chunks.back()["usage"], J(R"({"prompt_tokens":12,"completion_tokens":9,"total_tokens":21,
                                          "prompt_tokens_details":{"cached_tokens":0}})"));

  // A fresh converter is needed, as the first one is done and would return nothing. The same
  // events must give exactly one chunk less.
  MessagesStreamToChat without_usage(false);
  auto plain = Chunks(without_usage, kToolStream);
  EXPECT_EQ(plain.size(), chunks.size() - 1);
  EXPECT_FALSE(plain.back().contains("usage"));
}

// Runs the events through both converters in a row, from the messages API to chat chunks and on to
// Responses events.
TEST(MessagesStreamToChatTest, ThroughTheChatFallbackToResponses) {
  MessagesStreamToChat chat(true);
  ChatStreamToResponses responses(J(R"({"model":"claude-x"})"));
  Json last;
  for (const Json& chunk : Chunks(chat, kToolStream)) {
    // Each event overwrites the one before, so after Finish below only the very last is left to
    // check.
    for (Json& e : responses.Feed(chunk)) last = std::move(e);
  }
  for (Json& e : responses.Finish()) last = std::move(e);
  ASSERT_EQ(last["type"], "response.completed");
  Json output = last["response"]["output"];
  // The text and the tool call are the two items; the thinking text adds none.
  ASSERT_EQ(output.size(), 2u);
  EXPECT_EQ(output[0]["content"][0]["text"], "Hi");
  EXPECT_EQ(output[1]["type"], "function_call");
  EXPECT_EQ(output[1]["call_id"], "t1");
  // The two pieces of argument text are whole again, joined in the order they came.
  EXPECT_EQ(output[1]["arguments"], "{\"input\":\"ab\"}");
  EXPECT_EQ(last["response"]["usage"]["input_tokens"], 12);
}

TEST(MessagesStreamToChatTest, ErrorEventEndsTheStream) {
  MessagesStreamToChat conv(true);
  // Feeds message_start first, so the error arrives in a stream already under way; its chunk is
  // not of interest here.
  conv.Feed(J(kToolStream[0]));
  auto chunks = conv.Feed(J(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"));
  ASSERT_EQ(chunks.size(), 1u);
  // Compared whole, which shows that the error chunk has no id, model or choices even though the
  // converter knows them by now.
  EXPECT_EQ(chunks[0], J(R"({"error":{"type":"overloaded_error","message":"Overloaded"}})"));
  EXPECT_TRUE(conv.Done());
  // Usage was asked for, yet a message_stop after the error must not produce its chunk.
  EXPECT_TRUE(conv.Feed(J(R"({"type":"message_stop"})")).empty());

  // Gives the error chunk alone to the next converter, which must report a failed response with
  // the upstream's error type as its code.
  ChatStreamToResponses responses(J(R"({"model":"claude-x"})"));
  auto events = responses.Feed(chunks[0]);
  EXPECT_EQ(events.back()["type"], "response.failed");
  EXPECT_EQ(events.back()["response"]["error"]["code"], "overloaded_error");
}

}  // namespace
}  // namespace tulm::llm
