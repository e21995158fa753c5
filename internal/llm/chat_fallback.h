// The chat fallback: serves a Responses request through an upstream that only
// speaks chat completions. Pure conversions over the published OpenAI JSON
// forms; nothing here does I/O.
#ifndef TULM_INTERNAL_LLM_CHAT_FALLBACK_H_
#define TULM_INTERNAL_LLM_CHAT_FALLBACK_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tulm::llm {

// Responses input items -> chat messages. Roles "developer" become "system";
// consecutive function calls (and calls right after an assistant message)
// join one assistant message; items without a chat form (reasoning, item
// references, hosted tool calls, ...) yield nothing. A non-array yields [].
Json ResponsesInputToChatMessages(const Json& items);

// One chat message -> Responses input items (a message item, plus one
// function_call item per tool call; a "tool" message becomes a
// function_call_output item).
Json ChatMessageToResponsesInput(const Json& message);

// The chat completion request for a Responses request: instructions as a
// leading system message, input, function tools, tool_choice, text.format as
// response_format, reasoning.effort, max_output_tokens, sampling parameters and
// streaming with usage. previous_response_id and store cannot be honoured and
// are dropped. Fails only when `input` is neither text nor a list.
Result<Json> ResponsesRequestToChat(const Json& request);

// The Responses object for a chat completion reply to `request` (the
// Responses request, whose settings the object echoes).
Json ChatCompletionToResponse(const Json& completion, const Json& request);

// Turns the chunks of a chat completion stream into Responses stream events.
// Every event carries `sequence_number` (0, 1, ...). Item ids stay the same
// from an item's "added" event to the final response. A tool call is
// announced only once its name is known; its argument pieces seen before that
// are sent right after the announcement.
class ChatStreamToResponses {
 public:
  explicit ChatStreamToResponses(Json request);

  // Events for one chunk. A chunk with an `error` member fails the response.
  std::vector<Json> Feed(const Json& chunk);
  // The upstream stream ended normally: closes open items and completes the
  // response ("response.completed", or "response.incomplete" when the model
  // stopped at its token limit or a content filter).
  std::vector<Json> Finish();
  // The stream broke: "response.failed" with this error.
  std::vector<Json> Fail(std::string_view code, std::string_view message);
  // True once the response was completed, made incomplete or failed.
  bool Done() const { return done_; }

 private:
  struct Item {
    bool message = false;
    std::string id;
    std::string text;       // message text
    std::string call_id;    // function call
    std::string name;
    std::string arguments;
    bool closed = false;
  };
  struct PendingCall {
    std::optional<size_t> output_index;  // set once announced
    std::string call_id;
    std::string name;
    std::string arguments;  // gathered before the announcement
  };

  Json Event(std::string_view type);
  void Start(std::vector<Json>& out);
  void OpenMessage(std::vector<Json>& out);
  void CloseMessage(std::vector<Json>& out);
  void CloseCall(size_t index, std::vector<Json>& out);
  void ToolCallDelta(const Json& delta, std::vector<Json>& out);
  Json ItemJson(const Item& item, bool final) const;
  Json ResponseJson(std::string_view status) const;

  Json request_;
  std::string response_id_;
  int64_t created_at_;
  std::string model_;
  int64_t sequence_ = 0;
  bool started_ = false;
  bool done_ = false;
  std::vector<Item> output_;
  std::optional<size_t> open_message_;
  std::map<int64_t, PendingCall> calls_;  // by the chunk's tool call index
  std::string finish_reason_;
  Json usage_;
};

}  // namespace tulm::llm

#endif  // TULM_INTERNAL_LLM_CHAT_FALLBACK_H_
