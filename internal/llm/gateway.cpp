/*
 * Sends chat completion and Responses requests to configured providers and hands back replies in
 * the format the client asked for. A call finds or creates its provider's shared state, checks
 * that the request type is allowed, fetches keys and takes a queue slot before anything goes
 * upstream. An Anthropic upstream gets a converted request and its reply is converted back; other
 * upstreams get a chat or Responses body close to the client's own. A Responses request that
 * cannot go natively travels as a chat completion. Concurrent calls share the HTTP client and a
 * provider map guarded by a mutex.
 */
#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include "base/httpclient.h"
#include "base/json.h"
#include "base/jsonedit.h"
#include "base/jsonfast.h"
#include "base/strings.h"
#include "internal/llm/anthropic.h"
#include "internal/llm/chat_fallback.h"
#include "internal/llm/llm.h"
#include "internal/llm/provider_queue.h"
#include "internal/llm/streams.h"
#include "internal/llm/upstream.h"

namespace tulm::llm {

namespace {

constexpr std::string_view kChatPath = "/v1/chat/completions";
constexpr std::string_view kResponsesPath = "/v1/responses";

// Without a trailing '/' the base URL joins a request path as it is.
ProviderConfig TrimBaseURL(ProviderConfig c) {
  std::string& base = c.network.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return c;
}

// One provider's state, shared by all its calls through a shared_ptr. The name and config are
// const, so they can be read without the gateway's mutex; the queue is the part that changes, and
// it must be the same object for every call or the concurrency limit would not hold.
struct ProviderState {
  ProviderState(std::string n, ProviderConfig c, const Options& o)
      : name(std::move(n)),
        config(TrimBaseURL(std::move(c))),
        slots(o.max_concurrent_per_provider, o.max_queued_per_provider, o.drop_excess_requests) {}
  const std::string name;
  const ProviderConfig config;
  ProviderQueue slots;

  // A provider without a custom config counts as OpenAI-style.
  std::string_view BaseType() const { return config.custom ? config.custom->base_provider_type : kBaseOpenAI; }
  // No custom config or no list means every type is allowed, whereas a list that is present but
  // empty allows none.
  bool Allows(RequestType t) const {
    return !config.custom || !config.custom->allowed_requests || config.custom->allowed_requests->contains(t);
  }
};

// Gives back one queue place on destruction. It does not acquire the place itself, so create
// exactly one guard after each successful Acquire; copying is deleted because two guards would
// release the same place twice.
class SlotGuard {
 public:
  explicit SlotGuard(ProviderQueue& s) : slots_(&s) {}
  ~SlotGuard() { slots_->Release(); }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;

 private:
  ProviderQueue* slots_;
};

// The whole request as one value, for the converters. Parameters may nest
// deep (tool schemas): they are copied without recursion.
Json RequestValue(const std::string& model, std::string_view list_member, const Json& list, const Json* params,
                  bool stream) {
  Json body = Json::object();
  if (params != nullptr && params->is_object()) {
    for (const auto& [key, value] : params->items()) {
      if (!IsRouteMember(key, list_member)) body[key] = json::Copy(value);
    }
  }
  // Written after the params so that the routed model, the list and the stream flag win over
  // params of the same name.
  body["model"] = model;
  body[std::string(list_member)] = json::Copy(list);
  if (stream) body["stream"] = true;
  return body;
}

// The upstream body of a pass-through call: the client's own body with
// `model` set and the route members removed when there is one, else the
// parsed fields encoded.
std::string PassThroughBody(const std::string& raw_body, const std::string& model, std::string_view list_member,
                            const Json& list, const Json* params, bool stream) {
  if (!raw_body.empty()) {
    // The model goes in as encoded JSON text, quotes included. It stays in a named local so that
    // it outlives the edits, which may only view it.
    const std::string model_value = json::EncodeString(model);
    const jsonedit::MemberEdit edits[] = {
        {"model", model_value},
        {"provider", std::nullopt},
        {"stream", stream ? std::optional<std::string_view>("true") : std::nullopt},
    };
    // When the raw body cannot be edited, control falls through and the body is rebuilt from the
    // parsed fields instead of failing the call.
    if (auto edited = jsonedit::EditMembers(raw_body, edits)) return std::move(*edited);
  }
  return json::Encode(RequestValue(model, list_member, list, params, stream));
}

bool IncludeUsage(const Json& body) {
  auto it = body.find("stream_options");
  if (it == body.end() || !it->is_object()) return false;
  auto usage = it->find("include_usage");
  // Only a literal true counts: {"include_usage": 1} gives false, and the type check keeps
  // get<bool> from throwing on it.
  return usage != it->end() && usage->is_boolean() && usage->get<bool>();
}

Result<Json> ParseReply(const std::string& body) {
  auto value = jsonfast::Parse(body);
  if (!value) {
    return std::unexpected(MakeLlmError(kErrUpstream, 0, "invalid upstream reply: " + value.error().Message()));
  }
  return std::move(*value);
}

Result<std::string> ReadAll(const ContextPtr& ctx, httpclient::Stream& http) {
  auto body = http.ReadAll();
  if (!body) return std::unexpected(ReadError(ctx, body.error()));
  return body;
}

}  // namespace

// Holds the state behind the gateway and the steps its public methods are built from. The idle
// connection limit is the larger of the initial pool size and the concurrency limit, with 0 as a
// floor: a setting of -1 cast straight to size_t would become a huge number.
struct Gateway::Impl {
  // Upstream calls mostly go to the engine's loopback proxy: over kept-alive
  // plain sockets there, as many kept as a provider runs calls at once, so
  // that calls under load do not open a connection (and a proxy thread) each.
  explicit Impl(Options o)
      : options(o),
        client(httpclient::ClientOptions{
            .max_idle = static_cast<size_t>(std::max({o.initial_pool_size, o.max_concurrent_per_provider, 0})),
            .plain_loopback = true}) {}

  // A prepared call: the provider's state, its keys, and a place in its pool.
  struct Call {
    std::shared_ptr<ProviderState> provider;
    std::vector<Key> keys;
    // Declared after `provider` so that it is destroyed first: the guard points into the
    // provider's queue, which must still exist when the place is released. Being held by pointer,
    // it can move along with the Call without releasing anything.
    std::unique_ptr<SlotGuard> slot;

    // The target points at the config and at this Call's own `keys`, so use it only while the Call
    // is alive and has not been moved.
    UpstreamTarget Target(const std::string& model, Logger* logger) const {
      return UpstreamTarget{provider->name, model, &provider->config, &keys, logger};
    }
  };

  Result<std::shared_ptr<ProviderState>> Provider(const std::string& name) {
    {
      // The lock covers just the lookup and is dropped before the account is asked for a config,
      // so a slow account does not hold up calls to providers already in the map.
      std::lock_guard lock(mu);
      if (shut_down) return std::unexpected(MakeLlmError(kErrConfiguration, 0, "gateway is shut down"));
      if (auto it = providers.find(name); it != providers.end()) return it->second;
    }
    auto config = options.account->ConfigForProvider(name);
    if (!config) return std::unexpected(MakeLlmError(kErrConfiguration, 0, config.error().Message(), {config.error()}));
    auto state = std::make_shared<ProviderState>(name, std::move(*config), options);
    std::lock_guard lock(mu);
    // Two callers may both miss the lookup and build a state. emplace keeps the first one and
    // returns it to both, so they still share one queue; the second state is dropped.
    return providers.emplace(name, std::move(state)).first->second;
  }

  // `type` is the request type the provider must allow.
  Result<Call> Begin(const ContextPtr& ctx, std::shared_ptr<ProviderState> state, RequestType type,
                     std::string_view what) {
    const std::string& provider = state->name;
    if (!state->Allows(type)) {
      return std::unexpected(MakeLlmError(kErrUnsupportedOperation, 0,
                                          fmt::format("{} is not allowed for provider {}", what, Quote(provider))));
    }
    // Keys come before the slot, so a failed key lookup neither waits in the queue nor takes a
    // place from another call.
    auto keys = options.account->KeysForProvider(ctx, provider);
    if (!keys) return std::unexpected(MakeLlmError(kErrConfiguration, 0, keys.error().Message(), {keys.error()}));
    if (auto st = state->slots.Acquire(ctx, provider); !st) return std::unexpected(st.error());
    Call call{std::move(state), std::move(*keys), nullptr};
    // Reached only once Acquire has succeeded. It goes through `call.provider` because `state` was
    // moved from on the line above.
    call.slot = std::make_unique<SlotGuard>(call.provider->slots);
    return call;
  }

  Result<Call> Begin(const ContextPtr& ctx, const std::string& provider, RequestType type, std::string_view what) {
    auto state = Provider(provider);
    if (!state) return std::unexpected(state.error());
    return Begin(ctx, std::move(*state), type, what);
  }

  // A chat completion from a chat request value (the converters' path);
  // `stream` is what the value says.
  Result<std::unique_ptr<httpclient::Stream>> SendChatValue(const ContextPtr& ctx, const Call& call,
                                                            const std::string& model, const Json& chat, bool stream,
                                                            int64_t output_limit) {
    UpstreamTarget target = call.Target(model, options.logger);
    // An Anthropic upstream needs a second conversion, from chat to messages. `output_limit`
    // matters only here, and a request that cannot be converted is refused before anything is
    // sent.
    if (call.provider->BaseType() == kBaseAnthropic) {
      auto messages = ChatRequestToMessages(chat, output_limit);
      if (!messages) {
        return std::unexpected(MakeLlmError(kErrUnsupportedOperation, 0,
                                            "convert request for an anthropic upstream: " + messages.error().Message(),
                                            {messages.error()}));
      }
      return SendUpstream(client, ctx, target, {std::string(kAnthropicMessagesPath), json::Encode(*messages), stream});
    }
    return SendUpstream(client, ctx, target, {std::string(kChatPath), json::Encode(chat), stream});
  }

  // Reads the whole body, then parses it. A messages reply is turned into a chat completion, so
  // callers see one shape whichever upstream answered.
  Result<Json> ChatReply(const ContextPtr& ctx, const Call& call, httpclient::Stream& http) {
    auto body = ReadAll(ctx, http);
    if (!body) return std::unexpected(body.error());
    auto reply = ParseReply(*body);
    if (!reply) return reply;
    if (call.provider->BaseType() == kBaseAnthropic) return MessagesToChatCompletion(*reply);
    return reply;
  }

  std::unique_ptr<ChunkStream> ChatChunks(const ContextPtr& ctx, const Call& call,
                                          std::unique_ptr<httpclient::Stream> http, bool include_usage) {
    // `include_usage` steers only the converted stream; the other branch reads the upstream's chat
    // events and does not use it.
    if (call.provider->BaseType() == kBaseAnthropic) return NewMessagesChatStream(ctx, std::move(http), include_usage);
    return NewSSEChunkStream(ctx, std::move(http), StreamFormat::kChat);
  }

  Result<std::unique_ptr<httpclient::Stream>> SendChat(const ContextPtr& ctx, const Call& call, const ChatRequest& req,
                                                       bool stream) {
    // Stands in for absent messages, so the body carries an empty list. It is a named local
    // because `messages` may refer to it until the function returns.
    const Json empty = Json::array();
    const Json& messages = req.messages ? *req.messages : empty;
    // The raw body is no use here, since the converter works on a parsed value; the request is
    // rebuilt from its fields.
    if (call.provider->BaseType() == kBaseAnthropic) {
      Json chat = RequestValue(req.model, "messages", messages, req.params.get(), stream);
      return SendChatValue(ctx, call, req.model, chat, stream, req.model_output_limit);
    }
    std::string body = PassThroughBody(req.raw_body, req.model, "messages", messages, req.params.get(), stream);
    return SendUpstream(client, ctx, call.Target(req.model, options.logger),
                        {std::string(kChatPath), std::move(body), stream});
  }

  // A Responses call sent upstream: natively to an OpenAI-style upstream that
  // allows them, else as a chat completion.
  struct SentResponses {
    Call call;
    std::unique_ptr<httpclient::Stream> http;
    // Through chat completions only: the Responses request as one value and
    // whether the chat stream reports usage.
    std::optional<Json> request{};
    bool include_usage = false;
  };

  Result<SentResponses> SendResponses(const ContextPtr& ctx, const ResponsesRequest& req, bool stream) {
    auto state = Provider(req.provider);
    if (!state) return std::unexpected(state.error());
    const Json empty = Json::array();
    const Json& input = req.input ? *req.input : empty;
    const std::string_view what = stream ? "responses stream" : "responses";
    const RequestType native = stream ? RequestType::kResponsesStream : RequestType::kResponses;
    // The allow list is consulted here to choose a path, not to refuse. An OpenAI-style provider
    // that allows chat completions but not Responses takes the fallback below, where Begin checks
    // the chat type instead.
    if ((*state)->BaseType() == kBaseOpenAI && (*state)->Allows(native)) {
      auto call = Begin(ctx, std::move(*state), native, what);
      if (!call) return std::unexpected(call.error());
      std::string body = PassThroughBody(req.raw_body, req.model, "input", input, req.params.get(), stream);
      auto http = SendUpstream(client, ctx, call->Target(req.model, options.logger),
                               {std::string(kResponsesPath), std::move(body), stream});
      if (!http) return std::unexpected(http.error());
      return SentResponses{std::move(*call), std::move(*http)};
    }
    auto call = Begin(ctx, std::move(*state), stream ? RequestType::kChatCompletionStream : RequestType::kChatCompletion,
                      what);
    if (!call) return std::unexpected(call.error());
    Json request = RequestValue(req.model, "input", input, req.params.get(), stream);
    // The slot is already held at this point; returning on a failed conversion destroys the Call,
    // which releases it.
    auto chat = ResponsesRequestToChat(request);
    if (!chat) return std::unexpected(MakeLlmError(kErrUnsupportedOperation, 0, chat.error().Message(), {chat.error()}));
    auto http = SendChatValue(ctx, *call, req.model, *chat, stream, req.model_output_limit);
    if (!http) return std::unexpected(http.error());
    // Usage is read from the chat value that was sent, not from the Responses request. The request
    // itself is kept because converting the reply needs it.
    return SentResponses{std::move(*call), std::move(*http), std::move(request), IncludeUsage(*chat)};
  }

  Options options;
  httpclient::Client client;
  std::mutex mu;
  std::map<std::string, std::shared_ptr<ProviderState>> providers;
  bool shut_down = false;
};

Result<std::unique_ptr<Gateway>> Gateway::Init(const ContextPtr&, Options options) {
  // Checked first because both the loop below and Provider() dereference the account.
  if (options.account == nullptr) return std::unexpected(Error("an account is required"));
  auto impl = std::make_shared<Impl>(options);
  // Builds every configured provider up front, so a bad config fails Init rather than the first
  // call. Other names are still looked up on first use.
  for (const std::string& name : options.account->ConfiguredProviders()) {
    if (auto p = impl->Provider(name); !p) return std::unexpected(Wrapf(p.error(), "provider {}", Quote(name)));
  }
  return std::unique_ptr<Gateway>(new Gateway(std::move(impl)));
}

Gateway::Gateway(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Gateway::~Gateway() { Shutdown(); }

// Later calls are refused in Provider(), which they all pass through; a call that already has its
// provider state is not stopped by the flag. The destructor runs this again after an explicit
// call, which just sets the same flag and closes idle connections once more.
void Gateway::Shutdown() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->shut_down = true;
  }
  impl_->client.CloseIdle();
}

Result<Json> Gateway::ChatCompletion(const ContextPtr& ctx, const ChatRequest& req) {
  auto call = impl_->Begin(ctx, req.provider, RequestType::kChatCompletion, "chat completion");
  if (!call) return std::unexpected(call.error());
  auto http = impl_->SendChat(ctx, *call, req, false);
  if (!http) return std::unexpected(http.error());
  // The reply is read in full before returning, so `call` keeps its slot until then.
  return impl_->ChatReply(ctx, *call, **http);
}

Result<std::unique_ptr<ChunkStream>> Gateway::ChatCompletionStream(const ContextPtr& ctx, const ChatRequest& req) {
  auto call = impl_->Begin(ctx, req.provider, RequestType::kChatCompletionStream, "chat completion stream");
  if (!call) return std::unexpected(call.error());
  auto http = impl_->SendChat(ctx, *call, req, true);
  if (!http) return std::unexpected(http.error());
  // Params may be null, in which case usage was not asked for.
  bool include_usage = req.params != nullptr && IncludeUsage(*req.params);
  return impl_->ChatChunks(ctx, *call, std::move(*http), include_usage);
}

Result<Json> Gateway::Responses(const ContextPtr& ctx, const ResponsesRequest& req) {
  auto sent = impl_->SendResponses(ctx, req, false);
  if (!sent) return std::unexpected(sent.error());
  // No saved request means the call went natively, so the reply is already in Responses form and
  // only needs parsing.
  if (!sent->request) {
    auto reply = ReadAll(ctx, *sent->http);
    if (!reply) return std::unexpected(reply.error());
    return ParseReply(*reply);
  }
  auto completion = impl_->ChatReply(ctx, sent->call, *sent->http);
  if (!completion) return std::unexpected(completion.error());
  // The fallback works backwards through the formats: ChatReply yields a chat completion, which is
  // then combined with the saved request to form the Responses reply.
  return ChatCompletionToResponse(*completion, *sent->request);
}

Result<std::unique_ptr<ChunkStream>> Gateway::ResponsesStream(const ContextPtr& ctx, const ResponsesRequest& req) {
  auto sent = impl_->SendResponses(ctx, req, true);
  if (!sent) return std::unexpected(sent.error());
  if (!sent->request) return NewSSEChunkStream(ctx, std::move(sent->http), StreamFormat::kResponses);
  auto chunks = impl_->ChatChunks(ctx, sent->call, std::move(sent->http), sent->include_usage);
  // The streams are layered: upstream events become chat chunks, and those become Responses
  // events. The request is moved in because the returned stream outlives the local `sent`.
  return NewChatToResponsesStream(std::move(chunks), std::move(*sent->request));
}

}  // namespace tulm::llm
