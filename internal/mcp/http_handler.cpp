/*
 * Serves MCP over HTTP to loopback callers and keeps a table of sessions, keyed by the id that a
 * client sends back in a header. Serve checks the remote address, the method and the protocol
 * version, then hands over to Delete or Post. An initialize request without an id opens a session;
 * later messages go through Acquire, Session::Handle and Release in that order. A mutex guards the
 * table, but sessions handle messages and are ended after it is let go, so a slow call does not
 * hold up other clients.
 */
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/url.h"
#include "internal/mcp/mcp.h"
#include "internal/mcp/session.h"

namespace tulm::mcp {

namespace {

constexpr char kSessionHeader[] = "Mcp-Session-Id";
constexpr char kVersionHeader[] = "MCP-Protocol-Version";

void WriteJsonReply(http::ResponseWriter& w, int status, const Json& body) {
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(json::Encode(body));
}

void WriteRpcRefusal(http::ResponseWriter& w, int status, Json id, int64_t code, std::string message) {
  WriteJsonReply(w, status, Message::ErrorResponse(std::move(id), RpcError{code, std::move(message), std::nullopt}).ToJson());
}

// "host:port" and "[host]:port" split as the HTTP layer writes remote
// addresses; nullopt when the text has no port part.
std::optional<std::string_view> HostOfHostPort(std::string_view addr) {
  // "[::1]:9" gives "::1"; "[::1]" has no "]:" and so gives nullopt.
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    return addr.substr(1, close - 1);
  }
  size_t colon = addr.rfind(':');
  // A second colon marks a bare IPv6 address: in "::1" the last colon has another before it, so
  // the final "1" is not taken for a port.
  if (colon == std::string_view::npos || addr.substr(0, colon).find(':') != std::string_view::npos) return std::nullopt;
  return addr.substr(0, colon);
}

}  // namespace

bool LoopbackRemote(std::string_view remote_addr) {
  // Text without a port is tested whole, and the trimming below then turns "[::1]" into "::1".
  std::string_view host = HostOfHostPort(remote_addr).value_or(remote_addr);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return url::IsLoopbackIP(host);
}

struct StreamableHTTPHandler::Impl {
  struct Entry {
    std::shared_ptr<detail::Session> session;
    Clock::time_point last_used;
    // Initialize starts it at 1, Acquire raises it and Release lowers it. Above zero the session
    // cannot expire, however long a call runs.
    int active = 0;  // requests being handled
  };

  std::shared_ptr<detail::ServerCore> core;
  HTTPHandlerOptions options;
  // Guards sessions and the times and counts in its entries.
  mutable std::mutex mu;
  std::unordered_map<std::string, Entry> sessions;
  // Set while sessions are refused, so that a flood logs once.
  std::atomic<bool> refusing{false};

  bool ExpiredLocked(const Entry& e, Clock::time_point now) const {
    // The limit itself counts as expired: with a timeout of 24 hours, an entry last used at hour 0
    // is still live at hour 23 and gone at hour 24.
    return e.active == 0 && now - e.last_used >= options.session_idle_timeout;
  }

  // Drops ended and expired sessions; returns them for End outside the lock.
  std::vector<std::shared_ptr<detail::Session>> SweepLocked(Clock::time_point now) {
    std::vector<std::shared_ptr<detail::Session>> gone;
    for (auto it = sessions.begin(); it != sessions.end();) {
      if (it->second.session->Ended() || ExpiredLocked(it->second, now)) {
        // Moved out first, because erase destroys the entry.
        gone.push_back(std::move(it->second.session));
        it = sessions.erase(it);
      } else {
        ++it;
      }
    }
    return gone;
  }

  // The live session of that id, marked busy; nullptr when unknown, ended
  // or expired.
  std::shared_ptr<detail::Session> Acquire(const std::string& id) {
    std::shared_ptr<detail::Session> gone;
    std::shared_ptr<detail::Session> found;
    {
      std::lock_guard lock(mu);
      auto it = sessions.find(id);
      if (it == sessions.end()) return nullptr;
      Clock::time_point now = options.now();
      if (it->second.session->Ended() || ExpiredLocked(it->second, now)) {
        gone = std::move(it->second.session);
        sessions.erase(it);
      } else {
        // Raised under the same lock as the expiry check, so a sweep cannot expire the session
        // before Handle runs.
        ++it->second.active;
        it->second.last_used = now;
        found = it->second.session;
      }
    }
    if (gone) gone->End();
    return found;
  }

  void Release(const std::string& id, const std::shared_ptr<detail::Session>& session) {
    std::lock_guard lock(mu);
    auto it = sessions.find(id);
    // The session may have been removed while its request ran; then there is no count left to
    // lower.
    if (it == sessions.end() || it->second.session != session) return;
    --it->second.active;
    // Idle time runs from the end of a request, not from its start.
    it->second.last_used = options.now();
  }

  // Passes the table's reference to the caller, who ends the session outside the lock. Of two
  // DELETEs for one id, the later finds nothing and answers 404.
  std::shared_ptr<detail::Session> Remove(const std::string& id) {
    std::lock_guard lock(mu);
    auto it = sessions.find(id);
    if (it == sessions.end()) return nullptr;
    auto s = std::move(it->second.session);
    sessions.erase(it);
    return s;
  }

  void Serve(http::ResponseWriter& w, http::Request& r) {
    if (!LoopbackRemote(r.remote_addr)) {
      w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(403);
      (void)w.Write("MCP is only available on loopback\n");
      return;
    }
    if (r.method != "POST" && r.method != "DELETE") {
      w.Headers().Set("Allow", "POST, DELETE");
      WriteRpcRefusal(w, 405, nullptr, kInvalidRequest, "method not allowed: " + r.method);
      return;
    }
    std::string version(TrimSpace(r.header.Get(kVersionHeader)));
    // A missing or blank header passes. An unsupported version is refused before the session is
    // looked up, so it gets 400 even with an unknown id.
    if (!version.empty() && !IsSupportedProtocolVersion(version)) {
      WriteRpcRefusal(w, 400, nullptr, kInvalidRequest, "unsupported MCP protocol version " + json::EncodeString(version));
      return;
    }
    if (r.method == "DELETE") {
      Delete(w, r);
    } else {
      Post(w, r);
    }
  }

  void Delete(http::ResponseWriter& w, http::Request& r) {
    std::string id = r.header.Get(kSessionHeader);
    if (id.empty()) {
      WriteRpcRefusal(w, 400, nullptr, kInvalidRequest, "the Mcp-Session-Id header is required");
      return;
    }
    auto session = Remove(id);
    if (!session || session->Ended()) {
      WriteRpcRefusal(w, 404, nullptr, kInvalidRequest, "unknown MCP session");
      return;
    }
    session->End();
    w.WriteHeader(200);
  }

  void Post(http::ResponseWriter& w, http::Request& r) {
    // Checked before parsing; a body of exactly max_body_bytes still passes.
    if (r.body.size() > options.max_body_bytes) {
      WriteRpcRefusal(w, 413, nullptr, kInvalidRequest,
                      fmt::format("the request body exceeds {} bytes", options.max_body_bytes));
      return;
    }
    auto value = json::Parse(r.body);
    if (!value) {
      WriteRpcRefusal(w, 400, nullptr, kParseError, "parse error: " + value.error().Message());
      return;
    }
    if (value->is_array()) {
      WriteRpcRefusal(w, 400, nullptr, kInvalidRequest, "batch requests are not supported");
      return;
    }
    // Taken before DecodeMessage consumes the value, so that refusals can name the request.
    Json error_id = IdForError(*value);
    auto msg = DecodeMessage(std::move(*value));
    if (!msg) {
      WriteJsonReply(w, 400, Message::ErrorResponse(std::move(error_id), std::move(msg.error())).ToJson());
      return;
    }
    std::string id = r.header.Get(kSessionHeader);
    if (id.empty()) {
      if (msg->kind == MessageKind::kRequest && msg->method == "initialize") {
        Initialize(w, r, std::move(*msg));
      } else {
        WriteRpcRefusal(w, 400, std::move(error_id), kInvalidRequest, "the Mcp-Session-Id header is required");
      }
      return;
    }
    auto session = Acquire(id);
    if (!session) {
      WriteRpcRefusal(w, 404, std::move(error_id), kInvalidRequest, "unknown MCP session");
      return;
    }
    // Read now, because msg is moved into Handle.
    bool is_request = msg->kind == MessageKind::kRequest;
    // No lock is held here, so a cancellation or a DELETE can reach the session while a call
    // blocks.
    auto out = session->Handle(r.ctx, std::move(*msg), &r.header);
    Release(id, session);
    if (!is_request) {
      w.WriteHeader(202);
      return;
    }
    WriteJsonReply(w, 200, *out.answer);
  }

  void Initialize(http::ResponseWriter& w, http::Request& r, Message msg) {
    std::vector<std::shared_ptr<detail::Session>> gone;
    std::shared_ptr<detail::Session> session;
    std::string id;
    bool full = false;
    {
      std::lock_guard lock(mu);
      Clock::time_point now = options.now();
      gone = SweepLocked(now);
      // Counted after the sweep, so ended and expired sessions free their places first.
      if (sessions.size() >= options.max_sessions) {
        full = true;
      } else {
        id = detail::NewSessionID();
        session = core->NewSession(id);
        if (session) sessions[id] = Entry{session, now, 1};
        // Lets the warning be logged again the next time the table fills up.
        refusing = false;
      }
    }
    for (auto& s : gone) s->End();
    if (full) {
      // exchange returns the old value, so among concurrent refusals one logs.
      if (!refusing.exchange(true)) {
        log::Warn("MCP sessions refused: too many open sessions", {{"limit", options.max_sessions}});
      }
      WriteRpcRefusal(w, 503, msg.id, kInternalError,
                      fmt::format("too many open MCP sessions (at most {})", options.max_sessions));
      return;
    }
    if (!session) {
      WriteRpcRefusal(w, 503, msg.id, kInternalError, "MCP server is closed");
      return;
    }
    auto out = session->Handle(r.ctx, std::move(msg), &r.header);
    // The refusal is a JSON-RPC error inside a 200 reply, sent without a session header.
    if (out.answer->contains("error")) {
      // A refused handshake leaves nothing behind.
      Remove(id);
      session->End();
      WriteJsonReply(w, 200, *out.answer);
      return;
    }
    Release(id, session);
    w.Headers().Set(kSessionHeader, id);
    WriteJsonReply(w, 200, *out.answer);
  }
};

StreamableHTTPHandler::StreamableHTTPHandler(Server& server, HTTPHandlerOptions options)
    : impl_(std::make_shared<Impl>()) {
  impl_->core = server.core_;
  impl_->options = std::move(options);
  if (!impl_->options.now) impl_->options.now = [] { return Clock::now(); };
}

StreamableHTTPHandler::~StreamableHTTPHandler() = default;

void StreamableHTTPHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r) { impl_->Serve(w, r); }

http::Handler StreamableHTTPHandler::AsHandler() {
  // Captures impl_ by value, so the sessions and options outlive the StreamableHTTPHandler while
  // the returned handler exists.
  return [impl = impl_](http::ResponseWriter& w, http::Request& r) { impl->Serve(w, r); };
}

// Expired or ended sessions count until a sweep or a lookup drops them.
size_t StreamableHTTPHandler::SessionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions.size();
}

}  // namespace tulm::mcp
