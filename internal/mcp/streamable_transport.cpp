/*
 * Speaks MCP over streamable HTTP: every message sent is a POST to one URL, whose reply holds the
 * answer either as plain JSON or as an event stream. What the server sends, on those replies or on
 * an optional GET stream read by a separate thread, goes into one inbound queue that Receive
 * drains. The session id from a reply and the protocol version set by the client are shared under
 * a mutex and added to later requests. The GET stream starts once the server has accepted
 * notifications/initialized. Close cancels the running exchanges, joins the thread and then ends
 * the session with a DELETE.
 */
#include <mutex>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/url.h"
#include "internal/mcp/http_util.h"
#include "internal/mcp/mcp.h"

namespace tulm::mcp {

namespace {

constexpr size_t kErrorBodyBytes = 500;
constexpr auto kDeleteTimeout = std::chrono::seconds(5);

// A message with a method is a request or notification of the server, even if its id happens to be
// equal. The ids must agree in type too: the number 7 does not answer the string "7".
bool IsAnswerTo(const Json& message, const Json& id) {
  return message.is_object() && !message.contains("method") && message.contains("id") && message["id"] == id;
}

class StreamableHTTPTransport : public Transport {
 public:
  explicit StreamableHTTPTransport(HTTPTransportOptions o)
      : options_(std::move(o)),
        client_(options_.client ? *options_.client : httpclient::DefaultClient()),
        shown_url_(detail::RedactedURL(options_.url)) {}

  ~StreamableHTTPTransport() override { (void)Close(); }

  Status Send(const ContextPtr& ctx, const Json& message) override {
    if (IsClosed()) return std::unexpected(TransportError("MCP connection is closed"));
    // Close ends a send under way too: a call waiting for its answer.
    auto [send_ctx, cancel] = WithCancel(ctx);
    AfterFuncHandle on_close = life_.ctx->AfterFunc([cancel = cancel] { cancel(); });
    Status st = Exchange(send_ctx, message);
    on_close.Stop();
    cancel();
    // When Close cut the exchange short, the error in st speaks of a cancelled context the caller
    // never cancelled. It is replaced only while the caller's own ctx is still alive, so a
    // cancellation of its own stays visible.
    if (!st && !ctx->IsDone() && life_.ctx->IsDone()) return std::unexpected(TransportError("MCP connection is closed"));
    return st;
  }

  Status Exchange(const ContextPtr& ctx, const Json& message) {
    bool is_request = message.is_object() && message.contains("method") && message.contains("id");
    bool announces_ready = message.is_object() && message.contains("method") && !message.contains("id") &&
                           message["method"] == "notifications/initialized";
    httpclient::Request req;
    req.method = "POST";
    req.url = options_.url;
    req.headers = Headers({{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}});
    req.body = json::Encode(message);
    std::string step = "POST " + shown_url_;
    auto opened = client_.Open(ctx, std::move(req));
    if (!opened) return std::unexpected(detail::HTTPFailure(ctx, step, opened.error()));
    httpclient::Stream& stream = **opened;
    int status = stream.status();
    // A 404 means an expired session only if an id was held; otherwise it falls through to the
    // plain status error. The id is dropped, so the next request goes out without it.
    if (status == 404 && ForgetSession()) {
      return std::unexpected(Error::Wrap(step + ": the server no longer knows the MCP session", ErrSessionExpired()));
    }
    if (status < 200 || status > 299) {
      return std::unexpected(TransportError(
          fmt::format("{}: HTTP {}: {}", step, status, detail::ReadBodyPrefix(stream, kErrorBodyBytes))));
    }
    // Stored before StartEventStream, whose GET has to carry the id. A reply without the header
    // leaves the held id as it is.
    if (std::string sid = stream.Header("Mcp-Session-Id"); !sid.empty()) {
      std::lock_guard lock(mu_);
      session_id_ = sid;
    }
    if (announces_ready) StartEventStream();
    if (!is_request) return {};  // whatever came with the acceptance is not read
    const Json& id = message["id"];
    if (detail::MediaType(stream.Header("Content-Type")) == "text/event-stream") {
      return ReadEventAnswer(ctx, step, stream, id);
    }
    auto body = detail::ReadBodyLimited(stream, options_.max_message_bytes);
    if (!body) return std::unexpected(detail::HTTPFailure(ctx, step, body.error()));
    // A request needs an answer, so an empty body is an error even with a 2xx status.
    if (TrimSpace(*body).empty()) {
      return std::unexpected(TransportError(fmt::format("{}: HTTP {} without an answer", step, status)));
    }
    auto value = json::Parse(*body);
    if (!value) return std::unexpected(TransportError(step + ": the answer is not JSON: " + value.error().Message()));
    bool answered = false;
    std::vector<Json> messages;
    // The body may be one message or an array of them. Both go through the same loop.
    if (value->is_array()) {
      for (Json& m : *value) messages.push_back(std::move(m));
    } else {
      messages.push_back(std::move(*value));
    }
    for (Json& m : messages) {
      // Has to come before the push, which moves the message away. For request 7 and the body
      // [notification, answer 7], answered turns from false to true, and both messages reach
      // Receive.
      answered = answered || IsAnswerTo(m, id);
      if (!inbound_.Push(ctx, std::move(m))) return std::unexpected(Interrupted(ctx));
    }
    if (!answered) return std::unexpected(TransportError(step + ": the reply holds no answer to the request"));
    return {};
  }

  Result<std::optional<Json>> Receive() override { return inbound_.Pop(); }

  // Affects requests built from now on; until a version is set the header is left out.
  void SetProtocolVersion(std::string_view version) override {
    std::lock_guard lock(mu_);
    protocol_version_ = std::string(version);
  }

  Status Close() override {
    std::string session;
    {
      std::lock_guard lock(mu_);
      if (closed_) return {};
      closed_ = true;
      // Taken under the lock together with closed_, so only the first Close holds the id and sends
      // the DELETE.
      session = std::move(session_id_);
      session_id_.clear();
    }
    life_.cancel();
    inbound_.Close();
    // Joined without mu_, because the thread takes it in Headers and would otherwise deadlock with
    // Close. No thread can start any more: StartEventStream tests closed_ under the same lock.
    // Cancelling life_ and closing the queue beforehand lets the thread leave its read or its
    // push.
    if (events_.joinable()) events_.join();
    if (session.empty()) return {};
    // Ending the session is a courtesy: a server without DELETE says 405,
    // one that forgot the session 404.
    httpclient::Request req;
    req.method = "DELETE";
    req.url = options_.url;
    req.headers = detail::MergeHeaders({{"Mcp-Session-Id", session}}, options_.headers);
    // life_ is cancelled by now and would fail the request at once, so the DELETE gets a context
    // of its own, with a limit that keeps Close from hanging on a silent server.
    auto [ctx, cancel] = WithTimeout(Context::Background(), kDeleteTimeout);
    auto opened = client_.Open(ctx, std::move(req));
    cancel();
    if (!opened) return std::unexpected(detail::HTTPFailure(Context::Background(), "DELETE " + shown_url_, opened.error()));
    int status = (*opened)->status();
    if ((status >= 200 && status < 300) || status == 404 || status == 405) return {};
    return std::unexpected(TransportError(fmt::format("DELETE {}: HTTP {}", shown_url_, status)));
  }

 private:
  bool IsClosed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Forgets the held session id; false when there was none.
  bool ForgetSession() {
    std::lock_guard lock(mu_);
    if (session_id_.empty()) return false;
    session_id_.clear();
    return true;
  }

  httpclient::Headers Headers(httpclient::Headers own) {
    {
      // Sending threads and the event thread both come here, so the two values are copied under
      // the lock and merged after it.
      std::lock_guard lock(mu_);
      if (!session_id_.empty()) own.emplace_back("Mcp-Session-Id", session_id_);
      if (!protocol_version_.empty()) own.emplace_back("MCP-Protocol-Version", protocol_version_);
    }
    return detail::MergeHeaders(std::move(own), options_.headers);
  }

  // Names the reason for a refused push: the error of an ended ctx first, otherwise the closed
  // queue. If Close ended that ctx, Send turns the error into the closed one.
  Error Interrupted(const ContextPtr& ctx) {
    if (auto err = ctx->Err()) return *err;
    return TransportError("MCP connection is closed");
  }

  Status ReadEventAnswer(const ContextPtr& ctx, const std::string& step, httpclient::Stream& stream, const Json& id) {
    detail::EventReader events(stream, options_.max_message_bytes);
    for (;;) {
      auto e = events.Next();
      if (!e) return std::unexpected(detail::HTTPFailure(ctx, step, e.error()));
      if (!*e) break;
      if (!(*e)->event.empty() && (*e)->event != "message") continue;
      auto value = json::Parse((*e)->data);
      if (!value) {
        log::Debug("MCP event skipped: not JSON", {{"url", shown_url_}, {"error", value.error()}});
        continue;
      }
      bool answered = IsAnswerTo(*value, id);
      // Messages ahead of the answer, such as progress notifications, are passed on too, in the
      // order they came.
      if (!inbound_.Push(ctx, std::move(*value))) return std::unexpected(Interrupted(ctx));
      // The server ends the stream after the answer; nothing of this
      // request is left to read.
      if (answered) return {};
    }
    return std::unexpected(TransportError(step + ": the event stream ended before the answer"));
  }

  // The stream on which the server may send without being asked. A server
  // that refuses it, or a stream that breaks, leaves the POST replies.
  void StartEventStream() {
    std::lock_guard lock(mu_);
    // The flag is not reset when the stream ends, so there is at most one thread per transport.
    // Assigning to events_ while it is still joinable would terminate the program.
    if (events_started_ || closed_) return;
    events_started_ = true;
    events_ = std::thread([this] { ReadEventStream(); });
  }

  void ReadEventStream() {
    httpclient::Request req;
    req.method = "GET";
    req.url = options_.url;
    req.headers = Headers({{"Accept", "text/event-stream"}});
    const ContextPtr& ctx = life_.ctx;
    auto opened = client_.Open(ctx, std::move(req));
    // Failures here are logged and not passed to Receive, because answers still arrive on the POST
    // replies.
    if (!opened) {
      log::Debug("MCP event stream unavailable", {{"url", shown_url_}, {"error", opened.error()}});
      return;
    }
    httpclient::Stream& stream = **opened;
    if (stream.status() != 200 || detail::MediaType(stream.Header("Content-Type")) != "text/event-stream") {
      log::Debug("MCP event stream refused", {{"url", shown_url_}, {"status", stream.status()}});
      return;
    }
    detail::EventReader events(stream, options_.max_message_bytes);
    for (;;) {
      auto e = events.Next();
      if (!e || !*e) {
        // Close ends the stream by cancelling ctx, and that end is not worth a log line.
        if (!ctx->IsDone()) log::Debug("MCP event stream ended", {{"url", shown_url_}});
        return;
      }
      if (!(*e)->event.empty() && (*e)->event != "message") continue;
      auto value = json::Parse((*e)->data);
      if (!value) continue;
      if (!inbound_.Push(ctx, std::move(*value))) return;
    }
  }

  // Must stay declared before client_ and shown_url_, which are initialized from it.
  const HTTPTransportOptions options_;
  httpclient::Client& client_;
  const std::string shown_url_;
  ContextWithCancel life_ = WithCancel(Context::Background());
  detail::InboundQueue inbound_;

  std::mutex mu_;
  std::string session_id_;
  std::string protocol_version_;
  bool closed_ = false;
  bool events_started_ = false;
  std::thread events_;
};

}  // namespace

Result<std::unique_ptr<Transport>> NewStreamableHTTP(HTTPTransportOptions options) {
  auto u = url::Parse(options.url);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
    return std::unexpected(Errorf("MCP server URL {} is not an http or https URL", detail::RedactedURL(options.url)));
  }
  // Nothing is sent yet: a server that cannot be reached shows up at the first Send.
  return std::unique_ptr<Transport>(std::make_unique<StreamableHTTPTransport>(std::move(options)));
}

}  // namespace tulm::mcp
