// Chat completions over an Anthropic-style messages upstream: the request
// goes out as a messages request (POST <base>/v1/messages with the headers
// "x-api-key" and "anthropic-version", which the caller sets), and the reply
// and its event stream come back as a chat completion and chat chunks.
#ifndef TULM_INTERNAL_LLM_ANTHROPIC_H_
#define TULM_INTERNAL_LLM_ANTHROPIC_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tulm::llm {

inline constexpr std::string_view kAnthropicVersion = "2023-06-01";
inline constexpr std::string_view kAnthropicMessagesPath = "/v1/messages";
// The upstream requires max_tokens; used when neither the request nor the
// model's configuration gives one.
inline constexpr int64_t kAnthropicDefaultMaxTokens = 4096;

// The messages request for a chat completion request. `output_limit` is the
// model's output token limit (0 when not stated): max_tokens is the request's
// own max_completion_tokens or max_tokens, else that limit, else the default.
// System and developer messages become the top-level system; consecutive
// messages of one role are merged so that user and assistant alternate; tool
// calls become tool_use blocks and tool messages tool_result blocks; a
// reasoning setting becomes extended thinking. Fails on content the messages
// API cannot carry (audio, a file known only by id, tool arguments that are
// no JSON object, an unknown role).
Result<Json> ChatRequestToMessages(const Json& chat, int64_t output_limit);

// The chat completion for a messages reply.
Json MessagesToChatCompletion(const Json& message);

// Turns the data of the messages event stream (message_start,
// content_block_start/delta/stop, message_delta, message_stop, ping, error)
// into chat completion chunks. With `include_usage`, message_stop adds a
// chunk with empty choices and the usage. An error event becomes one chunk
// {"error": {"type", "message"}}, the form of an upstream error inside a chat
// stream, and ends the stream.
class MessagesStreamToChat {
 public:
  explicit MessagesStreamToChat(bool include_usage);

  std::vector<Json> Feed(const Json& event);
  // True after message_stop or an error event.
  bool Done() const { return done_; }

 private:
  Json Chunk(Json delta, Json finish_reason = nullptr) const;
  Json Usage() const;

  bool include_usage_;
  bool done_ = false;
  std::string id_;
  std::string model_;
  int64_t created_;
  int64_t input_tokens_ = 0;
  int64_t cache_read_tokens_ = 0;
  int64_t cache_write_tokens_ = 0;
  int64_t output_tokens_ = 0;
  std::map<int64_t, int64_t> tool_index_;  // content block index -> tool call index
};

}  // namespace tulm::llm

#endif  // TULM_INTERNAL_LLM_ANTHROPIC_H_
