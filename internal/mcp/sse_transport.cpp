/*
 * Carries MCP over two HTTP channels: one long-lived GET whose event stream brings the server's
 * messages, and one POST per outgoing message to an endpoint that the stream itself names.
 * ConnectSSE checks the URL, builds the transport and hands it out only after Open has read the
 * stream up to that endpoint event. Messages that arrive ahead of it are kept aside, and Receive
 * delivers them first. Close cancels the context the stream runs on, which is what ends a Receive
 * that is waiting.
 */
#include <deque>
#include <mutex>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/url.h"
#include "internal/mcp/http_util.h"
#include "internal/mcp/mcp.h"

namespace tulm::mcp {

namespace {

constexpr size_t kSSEErrorBodyBytes = 500;

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && AsciiEqualFold(s.substr(0, prefix.size()), prefix);
}

// The endpoint the server names, resolved against the stream's URL. It must
// stay on the stream's origin: the messages carry the fixed headers, which
// may hold credentials.
Result<std::string> ResolveEndpoint(const std::string& base, std::string_view ref) {
  auto b = url::Parse(base);
  if (!b) return std::unexpected(b.error());
  std::string resolved;
  std::string origin = b->scheme + "://" + b->host;
  if (StartsWithFold(ref, "http://") || StartsWithFold(ref, "https://")) {
    resolved = std::string(ref);
  } else if (ref.starts_with("//")) {
    resolved = b->scheme + ":" + std::string(ref);
  } else if (ref.starts_with("/")) {
    resolved = origin + std::string(ref);
  } else {
    // A relative reference replaces what follows the last slash of the stream's path: with the
    // stream at /mcp/sse, messages?s=1 becomes /mcp/messages?s=1.
    std::string path = b->EscapedPath();
    resolved = origin + path.substr(0, path.rfind('/') + 1) + std::string(ref);
  }
  // Checked on the final URL, whichever branch built it, since an absolute or // reference can
  // name another host. A change of scheme is refused too, so an https stream cannot lead to an
  // http endpoint.
  auto r = url::Parse(resolved);
  if (!r || r->scheme != b->scheme || !AsciiEqualFold(r->host, b->host)) {
    return std::unexpected(Errorf("the server named an endpoint off its own origin: {}", detail::RedactedURL(resolved)));
  }
  return resolved;
}

class SSETransport : public Transport {
 public:
  explicit SSETransport(HTTPTransportOptions o)
      : options_(std::move(o)),
        client_(options_.client ? *options_.client : httpclient::DefaultClient()),
        shown_url_(detail::RedactedURL(options_.url)) {}

  ~SSETransport() override { (void)Close(); }

  Status Open(const ContextPtr& ctx) {
    // The stream lives on the transport's own context; ctx bounds only the
    // wait for the endpoint.
    AfterFuncHandle stop = ctx->AfterFunc([cancel = life_.cancel] { cancel(); });
    Status st = OpenStream();
    stop.Stop();
    // ctx is asked before st is used: when ctx cut the wait short, OpenStream saw only the
    // cancelled life_, while the caller needs the cause from its own context. This also catches a
    // ctx that ended just after the endpoint was found, when life_ may already be cancelled.
    if (auto err = ctx->Err()) return std::unexpected(*err);
    return st;
  }

  Status Send(const ContextPtr& ctx, const Json& message) override {
    {
      // Only the flag needs the lock. The POST runs without it, so senders do not wait for one
      // another.
      std::lock_guard lock(mu_);
      if (closed_) return std::unexpected(TransportError("MCP connection is closed"));
    }
    httpclient::Request req;
    req.method = "POST";
    req.url = endpoint_;
    req.headers = detail::MergeHeaders({{"Content-Type", "application/json"}}, options_.headers);
    req.body = json::Encode(message);
    std::string step = "POST " + detail::RedactedURL(endpoint_);
    auto opened = client_.Open(ctx, std::move(req));
    if (!opened) return std::unexpected(detail::HTTPFailure(ctx, step, opened.error()));
    int status = (*opened)->status();
    if (status < 200 || status > 299) {
      return std::unexpected(TransportError(
          fmt::format("{}: HTTP {}: {}", step, status, detail::ReadBodyPrefix(**opened, kSSEErrorBodyBytes))));
    }
    // A 2xx status says no more than that the server took the message. The answer to a request
    // comes through Receive, so the body is left unread.
    return {};
  }

  Result<std::optional<Json>> Receive() override {
    // OpenStream filled early_ before anyone could call Receive, and since then only the receiver
    // touches it, hence no lock. Draining it first keeps the server's order.
    if (!early_.empty()) {
      Json m = std::move(early_.front());
      early_.pop_front();
      return std::optional<Json>(std::move(m));
    }
    for (;;) {
      auto e = events_->Next();
      // Tested before the result of Next: after Close has cancelled life_, whatever Next returned
      // is reported as a regular end and not as a broken stream.
      if (life_.ctx->IsDone()) return std::optional<Json>();
      if (!e) return std::unexpected(detail::HTTPFailure(life_.ctx, "event stream " + shown_url_, e.error()));
      if (!*e) return std::unexpected(TransportError("event stream " + shown_url_ + ": the server ended it"));
      // An event without a name counts as a message. Other kinds are passed over, a later endpoint
      // event among them, so endpoint_ keeps its first value.
      if (!(*e)->event.empty() && (*e)->event != "message") continue;
      auto value = json::Parse((*e)->data);
      if (!value) {
        log::Debug("MCP event skipped: not JSON", {{"url", shown_url_}, {"error", value.error()}});
        continue;
      }
      return std::optional<Json>(std::move(*value));
    }
  }

  Status Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return {};
      closed_ = true;
    }
    life_.cancel();
    return {};
  }

 private:
  Status OpenStream() {
    httpclient::Request req;
    req.url = options_.url;
    req.headers = detail::MergeHeaders({{"Accept", "text/event-stream"}}, options_.headers);
    std::string step = "GET " + shown_url_;
    auto opened = client_.Open(life_.ctx, std::move(req));
    if (!opened) return std::unexpected(detail::HTTPFailure(life_.ctx, step, opened.error()));
    stream_ = std::move(*opened);
    if (stream_->status() != 200) {
      return std::unexpected(TransportError(fmt::format("{}: HTTP {}: {}", step, stream_->status(),
                                                        detail::ReadBodyPrefix(*stream_, kSSEErrorBodyBytes))));
    }
    if (detail::MediaType(stream_->Header("Content-Type")) != "text/event-stream") {
      return std::unexpected(TransportError(step + ": the reply is not an event stream"));
    }
    events_ = std::make_unique<detail::EventReader>(*stream_, options_.max_message_bytes);
    for (;;) {
      auto e = events_->Next();
      if (!e) return std::unexpected(detail::HTTPFailure(life_.ctx, step, e.error()));
      if (!*e) return std::unexpected(TransportError(step + ": the event stream ended before naming the endpoint"));
      if ((*e)->event == "endpoint") {
        auto endpoint = ResolveEndpoint(options_.url, TrimSpace((*e)->data));
        if (!endpoint) return std::unexpected(TransportError(step + ": " + endpoint.error().Message()));
        endpoint_ = std::move(*endpoint);
        return {};
      }
      if (!(*e)->event.empty() && (*e)->event != "message") continue;
      auto value = json::Parse((*e)->data);
      if (!value) continue;
      // Checked before the push, so early_ holds at most kCapacity messages even if the endpoint
      // is never named.
      if (early_.size() >= detail::InboundQueue::kCapacity) {
        return std::unexpected(TransportError(step + ": too many messages before the endpoint"));
      }
      early_.push_back(std::move(*value));
    }
  }

  // The constructor derives client_ and shown_url_ from options_, so options_ must stay declared
  // before them.
  const HTTPTransportOptions options_;
  httpclient::Client& client_;
  const std::string shown_url_;
  ContextWithCancel life_ = WithCancel(Context::Background());
  // Read by the one receiver only; Close ends them through life_.
  std::unique_ptr<httpclient::Stream> stream_;
  // Reads from *stream_. Declared after stream_, it is destroyed before it.
  std::unique_ptr<detail::EventReader> events_;
  std::deque<Json> early_;
  std::string endpoint_;  // fixed before the transport is handed out

  std::mutex mu_;
  bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<Transport>> ConnectSSE(const ContextPtr& ctx, HTTPTransportOptions options) {
  auto u = url::Parse(options.url);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
    return std::unexpected(Errorf("MCP server URL {} is not an http or https URL", detail::RedactedURL(options.url)));
  }
  auto t = std::make_unique<SSETransport>(std::move(options));
  // On failure the return destroys t, whose destructor cancels the stream's context.
  if (auto st = t->Open(ctx); !st) return std::unexpected(st.error());
  return std::unique_ptr<Transport>(std::move(t));
}

}  // namespace tulm::mcp
