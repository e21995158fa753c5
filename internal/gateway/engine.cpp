/*
 * Carries chat and Responses calls to a provider through the provider library, which is pointed at
 * the engine's loopback proxy in place of the real base URLs. A call passes the capability step,
 * gets a request id and a cancellation hook, is rewritten where the provider needs it, and is
 * sent. Its finish function then undoes the hook: on return for a whole reply, at the stream's end
 * for a streamed one. The reference count and the retired and closed flags share one mutex, and
 * whichever of release, retire or close sets the closed flag first shuts down the proxy and then
 * the client.
 */
#include "internal/gateway/engine.h"

#include "base/log.h"
#include "base/strings.h"
#include "base/url.h"
#include "base/uuid.h"
#include "internal/gateway/capability.h"
#include "internal/gateway/tooladapt.h"

namespace tulm::gateway {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kComponent = "llm-gateway";
// Matched as a substring of error messages, so a changed word here stops errors that carry only
// the text from being recognised.
constexpr std::string_view kCredentialsExhaustedText = "all configured keys returned permanent per-key errors";
constexpr int kLibraryPoolSize = 64;
// Far beyond what a desktop host with many agents sends at once: calls wait
// for a place instead of failing, and only a queue this long refuses more.
constexpr int kProviderConcurrency = 256;
constexpr int kProviderQueueLength = 4096;
constexpr int kUpstreamRetries = 2;
constexpr auto kUpstreamHeaderTimeout = 120s;

// The base URL for the log: no user information, query or fragment.
std::string LoggedBaseURL(const std::string& base_url) {
  auto u = url::Parse(base_url);
  // The raw string is not logged when it cannot be parsed, since nothing could then be stripped
  // from it.
  if (!u) return "<invalid>";
  return u->Redacted();
}

void LogProviderInitialization(const Config& config) {
  // Leaves before the loop, so that no URL is parsed for lines that would not be written.
  if (!log::Default().Enabled(log::kDebug)) return;
  for (const auto& [name, p] : config.providers) {
    log::Debug(
        "initializing provider in gateway library",
        {{"component", kComponent}, {"provider", name}, {"base_url", LoggedBaseURL(p.base_url)}, {"model", p.model}});
  }
}

// Runs a call's finish function on every way out unless it was handed on.
class FinishGuard {
 public:
  explicit FinishGuard(std::function<void()> f) : f_(std::move(f)) {}
  ~FinishGuard() {
    if (f_) f_();
  }
  // Leaves the guard empty, so its destructor runs nothing and the new holder owes the call. A
  // plain move would not do: a moved-from std::function is not guaranteed to be empty.
  std::function<void()> Release() { return std::exchange(f_, nullptr); }
  FinishGuard(const FinishGuard&) = delete;
  FinishGuard& operator=(const FinishGuard&) = delete;

 private:
  std::function<void()> f_;
};

// Overloads on the request type let the one Call template serve both chat and Responses.
Result<ChatRequestPtr> NormalizeForCapabilities(const Config& config, const ChatRequestPtr& request) {
  return NormalizeChatForCapabilities(config, request);
}
Result<ResponsesRequestPtr> NormalizeForCapabilities(const Config& config, const ResponsesRequestPtr& request) {
  return NormalizeResponsesForCapabilities(config, request);
}

// What goes upstream of a checked request: a chat request as it is; a
// Responses request rewritten for a provider that serves it through chat
// completions.
ChatRequestPtr UpstreamRequest(const Config&, const ChatRequestPtr& checked) { return checked; }
ResponsesRequestPtr UpstreamRequest(const Config& config, const ResponsesRequestPtr& checked) {
  return NormalizeResponsesForChatFallback(config, checked);
}

// A stream that keeps its call open until it ends.
Result<std::unique_ptr<EngineStream>> Stream(Result<std::unique_ptr<llm::ChunkStream>> chunks, FinishGuard& guard) {
  // On failure the guard keeps the finish function, so the call ends when Call returns; only a
  // stream that started takes it over.
  if (!chunks) return std::unexpected(chunks.error());
  return std::make_unique<EngineStream>(std::move(*chunks), guard.Release());
}

}  // namespace

Error NewUpstreamCredentialsExhaustedError(std::string provider, std::string model) {
  // The text is built before both strings are moved into the payload.
  std::string text =
      fmt::format("provider {} model {} has no usable upstream credentials; check key validity, balance, or access",
                  Quote(provider), Quote(model));
  auto payload = std::make_shared<UpstreamCredentialsExhaustedError>();
  payload->provider = std::move(provider);
  payload->model = std::move(model);
  return Error::WithPayload(std::move(text), std::move(payload));
}

Error ClassifyUpstreamError(const std::string& provider, const std::string& model, const Error& err) {
  const llm::LlmError* e = llm::AsLlmError(err);
  // The typed error is one way in; the text match catches an error that arrives without the type,
  // such as "x: " followed by the known text. Anything else is returned unchanged.
  if ((e != nullptr && e->type == llm::kErrCredentialsExhausted) ||
      err.Message().find(kCredentialsExhaustedText) != std::string::npos) {
    return NewUpstreamCredentialsExhaustedError(provider, model);
  }
  return err;
}

// The account adapter: the engine's set, with the proxy in place of every
// real base URL.
class Engine::Account : public llm::Account {
 public:
  // Keeps a reference to the engine's set, not a copy. The engine declares its set before the
  // account, so the set is destroyed after it.
  Account(const Config& config, std::shared_ptr<Proxy> proxy) : config_(config), proxy_(std::move(proxy)) {}

  std::vector<std::string> ConfiguredProviders() override {
    std::vector<std::string> names;
    for (const auto& [name, p] : config_.providers) names.push_back(name);
    return names;
  }

  Result<std::vector<llm::Key>> KeysForProvider(const ContextPtr&, const std::string& name) override {
    auto it = config_.providers.find(name);
    if (it == config_.providers.end()) return std::unexpected(NotConfigured(name));
    llm::Key key;
    key.id = "tulm-" + name;
    key.name = name;
    key.value = it->second.api_key;
    for (const Model& m : it->second.models) key.models.push_back(m.id);
    // The model list is never left empty: models a and b give a key listing a and b, no models
    // give a key listing "*".
    if (key.models.empty()) key.models.push_back("*");
    return std::vector<llm::Key>{std::move(key)};
  }

  Result<llm::ProviderConfig> ConfigForProvider(const std::string& name) override {
    auto it = config_.providers.find(name);
    if (it == config_.providers.end()) return std::unexpected(NotConfigured(name));
    const Provider& p = it->second;
    llm::ProviderConfig out;
    out.network.base_url = proxy_->BaseURL(name);
    out.network.default_request_timeout = kUpstreamHeaderTimeout;
    out.network.max_retries = kUpstreamRetries;
    llm::CustomProviderConfig custom;
    custom.key = name;
    // Every kind other than Anthropic takes the OpenAI base, so "openai" and "openai-compatible"
    // differ only in the request list below.
    custom.base_provider_type = std::string(p.kind == kKindAnthropic ? llm::kBaseAnthropic : llm::kBaseOpenAI);
    custom.is_key_less = p.api_key.empty();
    // Only this kind gets an explicit list: the two chat types, plus the two Responses types when
    // the provider serves them natively. For other kinds the list stays unset.
    if (p.kind == kKindOpenAICompatible) {
      std::set<llm::RequestType> allowed = {llm::RequestType::kChatCompletion, llm::RequestType::kChatCompletionStream};
      if (p.native_responses) {
        allowed.insert(llm::RequestType::kResponses);
        allowed.insert(llm::RequestType::kResponsesStream);
      }
      custom.allowed_requests = std::move(allowed);
    }
    out.custom = std::move(custom);
    return out;
  }

 private:
  static Error NotConfigured(const std::string& name) { return Errorf("provider {} is not configured", Quote(name)); }

  const Config& config_;
  std::shared_ptr<Proxy> proxy_;
};

class Engine::LibraryLogger : public llm::Logger {
 public:
  void Debug(std::string_view msg) override { Write(log::kDebug, msg); }
  void Info(std::string_view msg) override { Write(log::kInfo, msg); }
  void Warn(std::string_view msg) override { Write(log::kWarn, msg); }
  void Error(std::string_view msg) override { Write(log::kError, msg); }

 private:
  static void Write(int level, std::string_view msg) {
    log::Attr attrs[] = {{"component", kComponent}};
    log::Log(level, msg, attrs);
  }
};

struct Engine::CallScope {
  ContextPtr ctx;  // the library's per-call context
  // Has to run once per call; it stops the context hook and makes the proxy forget the request id.
  std::function<void()> finish;
};

EngineStream::EngineStream(std::unique_ptr<llm::ChunkStream> chunks, std::function<void()> finish)
    : chunks_(std::move(chunks)), finish_(std::move(finish)) {}

EngineStream::~EngineStream() { Finish(); }

// The library's stream goes first, then the id is given up. Emptying finish_ makes a second run do
// nothing, which matters because both Next and the destructor come here.
void EngineStream::Finish() {
  chunks_.reset();
  if (auto f = std::exchange(finish_, nullptr)) f();
}

Result<std::optional<llm::StreamChunk>> EngineStream::Next() {
  // Once ended, by an error too, the stream answers nullopt; an error is therefore reported a
  // single time.
  if (!chunks_) return std::optional<llm::StreamChunk>();
  auto chunk = chunks_->Next();
  // Both a failed result and the end finish the call. A chunk marked as an error is still a chunk
  // and leaves the stream open.
  if (!chunk || !*chunk) Finish();
  return chunk;
}

Engine::Engine(Config config) : config_(std::move(config)) {}

Engine::~Engine() { Close(); }

Result<std::shared_ptr<Engine>> Engine::New(const ContextPtr& ctx, Config config) {
  // The constructor is private, so make_shared could not reach it.
  std::shared_ptr<Engine> engine(new Engine(std::move(config)));
  auto proxy = Proxy::New(engine->config_, RandomHex(32));
  if (!proxy) return std::unexpected(proxy.error());
  engine->proxy_ = std::move(*proxy);
  LogProviderInitialization(engine->config_);
  // The library gets raw pointers to the account and the logger. Both must exist before Init and
  // outlive the client, which the order of the engine's members ensures at destruction.
  engine->account_ = std::make_unique<Account>(engine->config_, engine->proxy_);
  engine->logger_ = std::make_unique<LibraryLogger>();
  auto client = llm::Gateway::Init(ctx, llm::Options{.account = engine->account_.get(),
                                                     .logger = engine->logger_.get(),
                                                     .initial_pool_size = kLibraryPoolSize,
                                                     .max_concurrent_per_provider = kProviderConcurrency,
                                                     .max_queued_per_provider = kProviderQueueLength,
                                                     .drop_excess_requests = true});
  if (!client) {
    // The proxy is already running and is closed here; setting closed_ keeps the destructor from
    // closing it again.
    engine->proxy_->Close();
    engine->closed_ = true;
    return std::unexpected(Wrapf(client.error(), "initialize gateway"));
  }
  engine->client_ = std::move(*client);
  return engine;
}

// A true result obliges the caller to one Release.
bool Engine::Acquire() {
  std::lock_guard lock(mu_);
  if (retired_ || closed_) return false;
  ++ref_count_;
  return true;
}

void Engine::Release() {
  bool close = false;
  {
    std::lock_guard lock(mu_);
    // A Release without a matching Acquire leaves the count at 0 instead of taking it below.
    if (ref_count_ > 0) --ref_count_;
    // Only a retired engine closes at zero; a live one falls to zero between calls and serves on.
    // With two calls held at Retire the count goes 2, 1, 0, and the second Release closes. Setting
    // closed_ under the lock lets just one thread win.
    if (retired_ && !closed_ && ref_count_ == 0) close = closed_ = true;
  }
  // Done outside the lock, so that Acquire and Closed need not wait for the shutdown.
  if (close) CloseResources();
}

void Engine::Retire() {
  bool close = false;
  {
    std::lock_guard lock(mu_);
    if (retired_ || closed_) return;
    retired_ = true;
    // With nothing in flight no Release would follow to close the engine, so Retire does it.
    if (ref_count_ == 0) close = closed_ = true;
  }
  if (close) CloseResources();
}

void Engine::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // The count is left as it is: a later Release still lowers it but finds closed_ set and closes
    // nothing.
    closed_ = true;
  }
  CloseResources();
}

// True as soon as closing is decided; the proxy and the client may still be shutting down.
bool Engine::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void Engine::CloseResources() {
  // Either pointer may be null, as when New fails to start the proxy and the half-built engine is
  // destroyed.
  if (proxy_) proxy_->Close();
  if (client_) client_->Shutdown();
}

Engine::CallScope Engine::BeginCall(const ContextPtr& ctx, const std::string& provider) {
  const std::string id = NewUUIDv7();
  // Both headers are for the proxy, which needs the id to find the request again when it is
  // cancelled.
  llm::Headers headers = {{std::string(kRequestIDHeader), id}, {std::string(kProxySecretHeader), proxy_->Secret()}};
  if (auto it = config_.providers.find(provider); it != config_.providers.end()) {
    for (const auto& [name, value] : it->second.extra_headers) headers.emplace_back(name, value);
  }
  // A child context lets the finish function end the library's work without touching the caller's
  // context.
  auto [call_ctx, cancel_call] = WithCancel(ctx);

  // The end of the caller's context cancels the upstream request once; the
  // finish function closes that door before it forgets the id, so that a
  // late cancel cannot leave the id behind.
  struct Door {
    std::mutex mu;
    bool shut = false;
  };
  auto door = std::make_shared<Door>();
  // The hook and the finish function hold the proxy itself rather than the engine, so a stream may
  // outlive its engine and still finish.
  std::shared_ptr<Proxy> proxy = proxy_;
  AfterFuncHandle on_end = ctx->AfterFunc([door, proxy, id] {
    // The lock is held across Cancel, so a finish running at the same time waits here and forgets
    // the id only after the cancel is done.
    std::lock_guard lock(door->mu);
    if (!door->shut) proxy->Cancel(id);
  });
  auto finish = [door, proxy, id, ctx, on_end, cancel_call]() mutable {
    {
      std::lock_guard lock(door->mu);
      door->shut = true;
    }
    // If the caller's context ended but the hook came too late and found the door shut, its cancel
    // was skipped; it is made up for here, before the id is forgotten.
    if (ctx->IsDone()) proxy->Cancel(id);
    on_end.Stop();
    proxy->Forget(id);
    cancel_call();
  };
  return CallScope{llm::WithExtraHeaders(call_ctx, std::move(headers)), std::move(finish)};
}

// Every call takes one path: the request normalised for the provider's
// capabilities, the call begun, `send` given the call's context and what
// goes upstream, a failure classified. The call finishes on return unless
// `send` took the finish over (a stream, which finishes at its end).
template <typename Reply, typename Request, typename Send>
Result<Reply> Engine::Call(const ContextPtr& ctx, const std::shared_ptr<const Request>& request, Send send) {
  auto normalized = NormalizeForCapabilities(config_, request);
  if (!normalized) return std::unexpected(normalized.error());
  // Refers into `normalized`, which must stay alive until the error below is classified.
  const Request& checked = **normalized;
  // Begun only after the capability step, so a refused request never gets an id or a hook.
  CallScope scope = BeginCall(ctx, checked.provider);
  FinishGuard guard(std::move(scope.finish));
  // Holds the rewritten request alive while `send` works on a plain reference to it.
  auto upstream = UpstreamRequest(config_, *normalized);
  Result<Reply> out = send(scope.ctx, *upstream, guard);
  if (!out) return std::unexpected(ClassifyUpstreamError(checked.provider, checked.model, out.error()));
  return out;
}

Result<Json> Engine::Chat(const ContextPtr& ctx, const ChatRequestPtr& request) {
  // The guard goes unused: the reply is whole when this returns, so the call finishes as Call
  // returns.
  return Call<Json>(ctx, request, [this](const ContextPtr& call_ctx, const ChatRequest& req, FinishGuard&) {
    return client_->ChatCompletion(call_ctx, req);
  });
}

Result<std::unique_ptr<EngineStream>> Engine::ChatStream(const ContextPtr& ctx, const ChatRequestPtr& request) {
  return Call<std::unique_ptr<EngineStream>>(
      ctx, request, [this](const ContextPtr& call_ctx, const ChatRequest& req, FinishGuard& guard) {
        // The guard is passed on so that a started stream keeps the call's id and context until
        // its own end.
        return Stream(client_->ChatCompletionStream(call_ctx, req), guard);
      });
}

Result<Json> Engine::Responses(const ContextPtr& ctx, const ResponsesRequestPtr& request) {
  return Call<Json>(ctx, request, [this](const ContextPtr& call_ctx, const ResponsesRequest& req, FinishGuard&) {
    return client_->Responses(call_ctx, req);
  });
}

Result<std::unique_ptr<EngineStream>> Engine::ResponsesStream(const ContextPtr& ctx,
                                                              const ResponsesRequestPtr& request) {
  return Call<std::unique_ptr<EngineStream>>(
      ctx, request, [this](const ContextPtr& call_ctx, const ResponsesRequest& req, FinishGuard& guard) {
        return Stream(client_->ResponsesStream(call_ctx, req), guard);
      });
}

const Config& ConfigOf(const Engine* engine) {
  // Static, so that the reference returned for a null engine stays valid; all such callers share
  // it.
  static const Config empty;
  return engine != nullptr ? engine->config() : empty;
}

}  // namespace tulm::gateway
