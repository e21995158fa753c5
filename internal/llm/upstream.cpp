/*
 * Sends one request to a provider, working through its keys and retrying where that can help.
 * SendUpstream orders the usable keys, builds the headers for each and calls SendWithKey, which
 * repeats an attempt after connection failures and after 429 or 5xx replies. Only a reply that
 * condemns the key itself moves on to the next key; success or another error ends the search. A
 * successful stream is returned with its body unread. Failures are wrapped as LlmError, whose type
 * and status drive these decisions and those of callers.
 */
#include "internal/llm/upstream.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <random>

#include "base/json.h"
#include "base/strings.h"
#include "internal/llm/anthropic.h"

namespace tulm::llm {

namespace {

using namespace std::chrono_literals;

constexpr auto kMaxRetryAfter = 10s;
constexpr auto kConnectTimeout = 10s;
// Enough of an error body for its message; the rest is not read.
constexpr size_t kMaxErrorBody = 64 * 1024;
// Only the address serves as the context key, so it cannot collide with the key of another module;
// the value is not used.
const char kExtraHeadersKey = 0;

bool KeyServes(const Key& key, const std::string& model) {
  return std::any_of(key.models.begin(), key.models.end(),
                     [&](const std::string& m) { return m == "*" || m == model; });
}

// The usable keys in a weighted random order: a heavier key tends to come
// first.
std::vector<const Key*> CandidateKeys(const std::vector<Key>& keys, const std::string& model) {
  // One generator per thread, so concurrent requests need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // The lower bound lies just above 0 because log(0) would make the rank infinite.
  std::uniform_real_distribution<double> uniform(std::nextafter(0.0, 1.0), 1.0);
  std::vector<std::pair<double, const Key*>> ranked;
  for (const Key& k : keys) {
    if (!k.enabled || k.weight <= 0 || !KeyServes(k, model)) continue;
    // Each key draws an exponential rank with its weight as the rate, and the smallest rank goes
    // first. With weights 3 and 1 the first key leads in three of four requests on average. For
    // the same draw of 0.5 the ranks are about 0.23 and 0.69. Weights of 0 or less were skipped
    // above, so the division is sound.
    ranked.emplace_back(-std::log(uniform(rng)) / k.weight, &k);
  }
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const Key*> out;
  for (const auto& [rank, k] : ranked) out.push_back(k);
  return out;
}

// `attempt` is the number of the coming retry, from 1. With an initial delay of 500 ms and a
// maximum of 3000 ms, retries 1 to 4 wait 500, 1000, 2000 and 3000 ms. Doubling stops at the
// maximum, so a high attempt number does not overflow the delay.
std::chrono::milliseconds Backoff(const NetworkConfig& net, int attempt) {
  auto delay = net.retry_backoff_initial;
  for (int i = 1; i < attempt && delay < net.retry_backoff_max; ++i) delay *= 2;
  return std::min(delay, net.retry_backoff_max);
}

// Seconds or an HTTP date, at most kMaxRetryAfter.
std::optional<std::chrono::milliseconds> RetryAfter(std::string_view value) {
  value = TrimSpace(value);
  if (value.empty()) return std::nullopt;
  std::chrono::milliseconds wait;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Longer numbers are not parsed, which keeps std::stol from throwing on a value out of range;
    // the cap would apply to them in any case.
    wait = value.size() > 6 ? std::chrono::milliseconds(kMaxRetryAfter)
                            : std::chrono::seconds(std::stol(std::string(value)));
  } else {
    std::tm tm{};
    std::string text(value);
    const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    // Text left over after the date makes the whole value unusable, and the caller falls back to
    // its own backoff.
    if (end == nullptr || *end != '\0') return std::nullopt;
    auto when = std::chrono::system_clock::from_time_t(timegm(&tm));
    wait = std::chrono::duration_cast<std::chrono::milliseconds>(when - std::chrono::system_clock::now());
  }
  // A date in the past gives a negative wait, which becomes 0, an immediate retry.
  return std::clamp(wait, std::chrono::milliseconds(0), std::chrono::milliseconds(kMaxRetryAfter));
}

Result<std::string> ReadBounded(httpclient::Stream& s, size_t limit) {
  std::string out;
  // The limit is checked between pieces, so the result may exceed it by part of the last piece.
  while (out.size() < limit) {
    auto piece = s.Next();
    if (!piece) return std::unexpected(piece.error());
    if (!*piece) break;
    out += **piece;
  }
  return out;
}

void SetHeader(httpclient::Headers& headers, std::string_view name, std::string_view value) {
  // Names compare without case, so "authorization" replaces an earlier "Authorization" instead of
  // being sent beside it.
  std::erase_if(headers, [&](const auto& h) { return AsciiEqualFold(h.first, name); });
  headers.emplace_back(std::string(name), std::string(value));
}

httpclient::Headers RequestHeaders(const ContextPtr& ctx, const UpstreamTarget& target, const Key* key, bool stream) {
  httpclient::Headers headers = {{"Content-Type", "application/json"}};
  if (stream) headers.emplace_back("Accept", "text/event-stream");
  const auto& custom = target.config->custom;
  const bool anthropic = custom && custom->base_provider_type == kBaseAnthropic;
  const bool key_less = custom && custom->is_key_less;
  if (anthropic) headers.emplace_back("anthropic-version", std::string(kAnthropicVersion));
  if (!key_less && key != nullptr && !key->value.empty()) {
    if (anthropic) {
      headers.emplace_back("x-api-key", key->value);
    } else {
      headers.emplace_back("Authorization", "Bearer " + key->value);
    }
  }
  // Applied last, so headers from the context override the ones set above, including the key's.
  if (const Headers* extra = ExtraHeaders(ctx)) {
    for (const auto& [name, value] : *extra) SetHeader(headers, name, value);
  }
  return headers;
}

// The error for an upstream reply with a failure status and its body.
Error UpstreamStatusError(int status, std::string_view body) {
  std::string message;
  if (auto parsed = json::Parse(body); parsed && parsed->is_object()) {
    const json::Json& v = *parsed;
    // Accepts {"error": "x"}, {"error": {"message": "x"}} and a bare {"message": "x"}; for the
    // last one the body object itself is searched.
    const json::Json* err = v.contains("error") ? &v["error"] : &v;
    if (err->is_string()) {
      message = err->get<std::string>();
    } else if (err->is_object()) {
      if (auto it = err->find("message"); it != err->end() && it->is_string()) message = it->get<std::string>();
    }
  }
  if (message.empty()) {
    std::string_view text = TrimSpace(body);
    // Cutting at 512 bytes can split a multi-byte character, so the text is made valid UTF-8 after
    // the cut.
    message = ToValidUtf8(text.substr(0, 512));
  }
  std::string text = fmt::format("upstream returned status {}", status);
  if (!message.empty()) text += ": " + message;
  return MakeLlmError(kErrUpstream, status, std::move(text));
}

// These statuses speak about the key or its account, so another key may still succeed where a
// retry with this one would not.
bool PermanentKeyError(const Error& err) {
  const LlmError* e = AsLlmError(err);
  return e != nullptr && (e->status_code == 401 || e->status_code == 402 || e->status_code == 403);
}

// `http` carries the key's headers.
Result<std::unique_ptr<httpclient::Stream>> SendWithKey(httpclient::Client& client, const ContextPtr& ctx,
                                                        const UpstreamTarget& target, const httpclient::Request& http) {
  const NetworkConfig& net = target.config->network;
  std::chrono::milliseconds delay{0};
  // Attempts count from 0: max_retries of 2 allows three requests, the last with may_retry false,
  // so its failure is returned.
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0) {
      if (target.logger != nullptr) {
        target.logger->Warn(fmt::format("retrying request to provider {} in {} ms (attempt {} of {})",
                                        Quote(target.provider), delay.count(), attempt + 1, net.max_retries + 1));
      }
      if (ctx->WaitFor(delay)) return std::unexpected(CanceledError(ctx, std::nullopt));
    }
    const bool may_retry = attempt < net.max_retries;
    auto stream = client.Open(ctx, http);
    if (!stream) {
      // Checked before the failure is classified, because an ended context also surfaces as a
      // failed Open and must not be retried or reported as a transport error.
      if (ctx->IsDone()) return std::unexpected(CanceledError(ctx, stream.error()));
      const auto* failure = httpclient::AsTransportFailure(stream.error());
      // Only a failure to connect is repeated. After other failures the upstream may already have
      // received the request.
      if (may_retry && failure != nullptr && failure->kind == httpclient::TransportFailure::Kind::kConnect) {
        delay = Backoff(net, attempt + 1);
        continue;
      }
      return std::unexpected(MakeLlmError(kErrTransport, 0, stream.error().Message(), {stream.error()}));
    }
    int status = (*stream)->status();
    if (status >= 200 && status < 300) return std::move(*stream);
    if (may_retry && (status == 429 || status >= 500)) {
      // A usable Retry-After wins over the computed backoff, even when it is shorter or exceeds
      // the configured maximum.
      delay = RetryAfter((*stream)->Header("Retry-After")).value_or(Backoff(net, attempt + 1));
      continue;
    }
    auto body = ReadBounded(**stream, kMaxErrorBody);
    // If the body cannot be read for another reason, the status is still reported, just without a
    // message.
    if (!body && ctx->IsDone()) return std::unexpected(CanceledError(ctx, body.error()));
    return std::unexpected(UpstreamStatusError(status, body ? *body : std::string()));
  }
}

}  // namespace

const LlmError* AsLlmError(const Error& err) { return err.As<LlmError>(); }

Error MakeLlmError(std::string_view type, int status, std::string message, std::vector<Error> causes) {
  auto payload = std::make_shared<LlmError>();
  payload->status_code = status;
  payload->type = std::string(type);
  payload->message = message;
  return Error::WithPayload(std::move(message), std::move(payload), std::move(causes));
}

// `ctx` must already have ended, since its error is dereferenced. That error is the first cause,
// and the failure noticed along the way, if given, follows it.
Error CanceledError(const ContextPtr& ctx, std::optional<Error> cause) {
  Error err = *ctx->Err();
  std::vector<Error> causes = {err};
  if (cause) causes.push_back(std::move(*cause));
  return MakeLlmError(kErrCanceled, 0, "request canceled: " + err.Message(), std::move(causes));
}

Error ReadError(const ContextPtr& ctx, const Error& cause) {
  // A read that fails after the context ended counts as cancellation, which lets streams tell a
  // departed client from a broken upstream.
  if (ctx->IsDone()) return CanceledError(ctx, cause);
  return MakeLlmError(kErrTransport, 0, cause.Message(), {cause});
}

bool IsCanceled(const Error& err) {
  const LlmError* e = AsLlmError(err);
  return e != nullptr && e->type == kErrCanceled;
}

ContextPtr WithExtraHeaders(const ContextPtr& ctx, Headers headers) {
  // The stored type must stay the one ExtraHeaders casts to, because the context keeps it untyped.
  return WithValue(ctx, &kExtraHeadersKey, std::make_shared<const Headers>(std::move(headers)));
}

const Headers* ExtraHeaders(const ContextPtr& ctx) {
  return static_cast<const Headers*>(ctx->Value(&kExtraHeadersKey));
}

Result<std::unique_ptr<httpclient::Stream>> SendUpstream(httpclient::Client& client, const ContextPtr& ctx,
                                                         const UpstreamTarget& target, UpstreamRequest req) {
  std::vector<const Key*> keys = CandidateKeys(*target.keys, target.model);
  if (keys.empty()) {
    if (!target.config->custom || !target.config->custom->is_key_less) {
      return std::unexpected(MakeLlmError(
          kErrConfiguration, 0,
          fmt::format("no usable key for provider {} model {}", Quote(target.provider), Quote(target.model))));
    }
    // A null key stands for one attempt without credentials, so a key-less provider goes through
    // the same loop.
    keys.push_back(nullptr);
  }
  httpclient::Request http{.method = "POST",
                           .url = target.config->network.base_url + req.path,
                           .body = std::move(req.body),
                           .connect_timeout = kConnectTimeout,
                           .header_timeout = target.config->network.default_request_timeout};
  std::optional<Error> last_permanent;
  for (const Key* key : keys) {
    http.headers = RequestHeaders(ctx, target, key, req.stream);
    auto stream = SendWithKey(client, ctx, target, http);
    if (stream) return stream;
    // Other errors, such as a cancellation or a 500 left after the retries, are returned at once
    // without trying the remaining keys.
    if (!PermanentKeyError(stream.error())) return stream;
    if (target.logger != nullptr) {
      target.logger->Warn(fmt::format("provider {} key {} refused: {}", Quote(target.provider),
                                      key != nullptr ? Quote(key->id) : "\"\"", stream.error().Message()));
    }
    last_permanent = stream.error();
  }
  // Reached only when each key was refused. `keys` is not empty, so last_permanent is set, and
  // PermanentKeyError has already established that it holds an LlmError.
  const LlmError* last = AsLlmError(*last_permanent);
  return std::unexpected(MakeLlmError(kErrCredentialsExhausted, last->status_code,
                                      "all configured keys returned permanent per-key errors: " + last->message,
                                      {*last_permanent}));
}

}  // namespace tulm::llm
