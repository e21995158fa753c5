// The LLM provider library: chat completions and Responses, whole or
// streamed, against OpenAI-style and Anthropic-style upstreams over HTTP.
// Providers, their keys and their network settings come from an account
// adapter; requests pass through losslessly (only `model` is set and the
// caller's own route members are left out); Responses requests for an
// upstream without a Responses API go through chat completions.
//
// Every call runs on its caller's thread. A stream is pulled by its consumer:
// nothing is read upstream ahead of it, so a slow consumer slows the upstream
// read and a consumer that leaves leaves no producer behind.
#ifndef TULM_INTERNAL_LLM_LLM_H_
#define TULM_INTERNAL_LLM_LLM_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace tulm::llm {

using Headers = std::vector<std::pair<std::string, std::string>>;

enum class RequestType { kChatCompletion, kChatCompletionStream, kResponses, kResponsesStream };

struct Key {
  std::string id{};
  std::string name{};
  std::string value{};
  // Model ids the key serves; "*" serves every model.
  std::vector<std::string> models{};
  double weight = 1;
  bool enabled = true;
};

struct NetworkConfig {
  std::string base_url;
  // Bounds the wait for the response headers, not a streamed body.
  std::chrono::milliseconds default_request_timeout{std::chrono::seconds(60)};
  // Further attempts after a failed connection, a 429 or a 5xx.
  int max_retries = 0;
  std::chrono::milliseconds retry_backoff_initial{250};
  std::chrono::milliseconds retry_backoff_max{std::chrono::seconds(2)};
};

inline constexpr std::string_view kBaseOpenAI = "openai";
inline constexpr std::string_view kBaseAnthropic = "anthropic";

struct CustomProviderConfig {
  std::string key;
  // The wire format: kBaseOpenAI or kBaseAnthropic.
  std::string base_provider_type{kBaseOpenAI};
  bool is_key_less = false;
  // nullopt allows every request type.
  std::optional<std::set<RequestType>> allowed_requests;
};

struct ProviderConfig {
  NetworkConfig network;
  std::optional<CustomProviderConfig> custom;
};

class Account {
 public:
  virtual ~Account() = default;
  virtual std::vector<std::string> ConfiguredProviders() = 0;
  virtual Result<std::vector<Key>> KeysForProvider(const ContextPtr& ctx, const std::string& provider) = 0;
  virtual Result<ProviderConfig> ConfigForProvider(const std::string& provider) = 0;
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debug(std::string_view msg) = 0;
  virtual void Info(std::string_view msg) = 0;
  virtual void Warn(std::string_view msg) = 0;
  virtual void Error(std::string_view msg) = 0;
};

struct Options {
  Account* account = nullptr;  // required; must outlive the library
  Logger* logger = nullptr;    // optional
  // Kept-alive upstream connections the library holds ready for its
  // requests between calls.
  int initial_pool_size = 64;
  // Calls per provider that may be in progress at once (until their upstream
  // status is known); later ones wait in the provider's queue.
  int max_concurrent_per_provider = 256;
  // With drop_excess_requests, a call that finds this many calls of its
  // provider already waiting fails at once instead of joining them.
  int max_queued_per_provider = 4096;
  bool drop_excess_requests = false;
};

// Headers sent with every upstream request made under `ctx`; a later value
// replaces an earlier one of the same name, the library's own included.
ContextPtr WithExtraHeaders(const ContextPtr& ctx, Headers headers);

// The members of a gateway request's body that say where and how it goes:
// "model", "provider", "stream" and the list member ("messages" for chat
// completions, "input" for Responses). They never pass on as parameters.
inline constexpr std::string_view kRouteMembers[] = {"model", "provider", "stream"};
inline bool IsRouteMember(std::string_view key, std::string_view list_member) {
  for (std::string_view m : kRouteMembers) {
    if (key == m) return true;
  }
  return key == list_member;
}

// A chat completion request: the message list and every other member of the
// published request body. `raw_body`, when given, is the client's body that
// says the same; it is what an OpenAI-style upstream receives, with `model`
// set and `provider` removed, so that nothing the client sent is lost.
struct ChatRequest {
  std::string provider;
  std::string model;
  std::shared_ptr<const Json> messages;
  std::shared_ptr<const Json> params;  // an object, or null
  std::string raw_body;
  // The model's output token limit (0 when not stated), for upstreams that
  // require one.
  int64_t model_output_limit = 0;
};

struct ResponsesRequest {
  std::string provider;
  std::string model;
  std::shared_ptr<const Json> input;
  std::shared_ptr<const Json> params;
  std::string raw_body;
  int64_t model_output_limit = 0;
};

// The error record of every failed call: the library's type, the upstream
// status (0 when there was none) and the message, which is also the error's
// text.
struct LlmError : ErrorPayload {
  int status_code = 0;
  std::string type;
  std::string message;
};
inline constexpr std::string_view kErrCredentialsExhausted = "upstream_credentials_exhausted";
inline constexpr std::string_view kErrRequestDropped = "request_dropped";
inline constexpr std::string_view kErrUnsupportedOperation = "unsupported_operation";
inline constexpr std::string_view kErrUpstream = "upstream_error";
inline constexpr std::string_view kErrTransport = "transport_error";
inline constexpr std::string_view kErrCanceled = "request_canceled";
inline constexpr std::string_view kErrConfiguration = "configuration_error";
const LlmError* AsLlmError(const Error& err);

struct StreamChunk {
  Json value;
  // An upstream failure in the stream's own error form; the stream ends after
  // it.
  bool is_error = false;
};

class ChunkStream {
 public:
  virtual ~ChunkStream() = default;
  // The next chunk, nullopt at the end. A failure of the upstream after the
  // stream began comes as an error chunk; an error result means the call's
  // context ended.
  virtual Result<std::optional<StreamChunk>> Next() = 0;
};

class Gateway {
 public:
  static Result<std::unique_ptr<Gateway>> Init(const ContextPtr& ctx, Options options);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  Result<Json> ChatCompletion(const ContextPtr& ctx, const ChatRequest& req);
  // Returns once the upstream's status is known: an upstream that fails
  // before its first byte is an error here, not a chunk.
  Result<std::unique_ptr<ChunkStream>> ChatCompletionStream(const ContextPtr& ctx, const ChatRequest& req);
  Result<Json> Responses(const ContextPtr& ctx, const ResponsesRequest& req);
  Result<std::unique_ptr<ChunkStream>> ResponsesStream(const ContextPtr& ctx, const ResponsesRequest& req);
  // Later calls fail; calls in flight end with their contexts.
  void Shutdown();

  struct Impl;

 private:
  explicit Gateway(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tulm::llm

#endif  // TULM_INTERNAL_LLM_LLM_H_
