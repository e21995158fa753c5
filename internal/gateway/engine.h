// One running gateway over one provider set: the provider library, the
// engine's own loopback proxy and the set. Each call gets a fresh request id
// that ties it to its upstream request in the proxy, so that the end of the
// caller's context cancels exactly that request. A replaced engine is
// retired and closes when its last call releases it.
#ifndef TULM_INTERNAL_GATEWAY_ENGINE_H_
#define TULM_INTERNAL_GATEWAY_ENGINE_H_

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "internal/gateway/config.h"
#include "internal/gateway/proxy.h"
#include "internal/gateway/request.h"
#include "internal/llm/llm.h"

namespace tulm::gateway {

// The upstream refused every key of the provider (401, 402 or 403); the
// endpoints answer it with 424.
struct UpstreamCredentialsExhaustedError : ErrorPayload {
  std::string provider;
  std::string model;
};
Error NewUpstreamCredentialsExhaustedError(std::string provider, std::string model);

// The library's error as the engine returns it.
Error ClassifyUpstreamError(const std::string& provider, const std::string& model, const Error& err);

// The chunks of one streamed call. Pulled by the caller; ending it (at its
// end, on an error, or by destruction) gives the call's request id back.
class EngineStream {
 public:
  EngineStream(std::unique_ptr<llm::ChunkStream> chunks, std::function<void()> finish);
  ~EngineStream();
  EngineStream(const EngineStream&) = delete;
  EngineStream& operator=(const EngineStream&) = delete;

  // The next chunk, nullopt at the end; an error once the caller's context
  // has ended.
  Result<std::optional<llm::StreamChunk>> Next();

 private:
  void Finish();
  std::unique_ptr<llm::ChunkStream> chunks_;
  std::function<void()> finish_;
};

class Engine {
 public:
  // The engine does not keep `ctx`: it serves until it is closed.
  static Result<std::shared_ptr<Engine>> New(const ContextPtr& ctx, Config config);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const Config& config() const { return config_; }

  // A reference for one call; false once retired or closed.
  bool Acquire();
  void Release();
  // No new references; closes after the last one is released.
  void Retire();
  // Closes now: calls in flight fail with their cancelled upstream requests.
  void Close();
  bool Closed() const;

  // The request goes upstream as the capability step (and, for Responses,
  // the chat fallback rewrite) leaves it; its output limit is the caller's.
  Result<Json> Chat(const ContextPtr& ctx, const ChatRequestPtr& request);
  Result<std::unique_ptr<EngineStream>> ChatStream(const ContextPtr& ctx, const ChatRequestPtr& request);
  Result<Json> Responses(const ContextPtr& ctx, const ResponsesRequestPtr& request);
  Result<std::unique_ptr<EngineStream>> ResponsesStream(const ContextPtr& ctx, const ResponsesRequestPtr& request);

  // For tests: the engine's proxy.
  const std::shared_ptr<Proxy>& proxy() const { return proxy_; }

 private:
  struct CallScope;
  class Account;
  class LibraryLogger;

  explicit Engine(Config config);
  CallScope BeginCall(const ContextPtr& ctx, const std::string& provider);
  template <typename Reply, typename Request, typename Send>
  Result<Reply> Call(const ContextPtr& ctx, const std::shared_ptr<const Request>& request, Send send);
  void CloseResources();

  const Config config_;
  std::shared_ptr<Proxy> proxy_;
  std::unique_ptr<Account> account_;
  std::unique_ptr<LibraryLogger> logger_;
  std::unique_ptr<llm::Gateway> client_;

  mutable std::mutex mu_;
  int ref_count_ = 0;
  bool retired_ = false;
  bool closed_ = false;
};

// The set of an engine; an empty set for none.
const Config& ConfigOf(const Engine* engine);

}  // namespace tulm::gateway

#endif  // TULM_INTERNAL_GATEWAY_ENGINE_H_
