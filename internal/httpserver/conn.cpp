#include "internal/httpserver/conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <stdexcept>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "base/url.h"
#include "internal/httpserver/conn_writer.h"
#include "internal/httpserver/socket_io.h"

namespace tulm::http {

namespace bhttp = boost::beast::http;

namespace {

constexpr size_t kReadChunk = 16 * 1024;

// Splits the request target into host (absolute form only), path and query.
bool SplitTarget(std::string_view target, Request& req) {
  std::string_view rest = target;
  if (rest == "*") {
    req.raw_path = req.path = "*";
    return true;
  }
  for (std::string_view scheme : {"http://", "https://"}) {
    if (rest.size() >= scheme.size() && EqualFold(rest.substr(0, scheme.size()), scheme)) {
      rest.remove_prefix(scheme.size());
      size_t slash = rest.find_first_of("/?");
      req.host = std::string(rest.substr(0, slash));
      rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
      if (rest.front() == '?') {
        req.raw_query = std::string(rest.substr(1));
        rest = "/";
      }
      break;
    }
  }
  if (rest.empty() || rest.front() != '/') return false;
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    req.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  req.raw_path = std::string(rest);
  auto path = url::PathUnescape(rest);
  if (!path) return false;
  req.path = std::move(*path);
  return true;
}

}  // namespace

Conn::Conn(ServerCore* core, int fd, std::string remote_addr, std::string local_addr)
    : core_(core),
      fd_(fd),
      remote_addr_(std::move(remote_addr)),
      local_addr_(std::move(local_addr)),
      started_(std::chrono::steady_clock::now()),
      watch_id_(core->watch.Watch(fd)) {}

Conn::~Conn() {
  core_->watch.Unwatch(watch_id_);
  ::close(fd_);
}

CancelFunc Conn::CloseLocked() {
  closing_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  return cancel_;
}

void Conn::Reject(int status) {
  std::string text = fmt::format("{} {}", status, url::StatusText(status));
  std::string reply = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}", text, text);
  std::string_view pieces[] = {reply};
  (void)SendAll(fd_, pieces);
}

Conn::ReadResult Conn::ReadRequest(Request& req, bool& keep_alive, std::optional<TimePoint> deadline) {
  try {
    return ParseRequest(req, keep_alive, deadline);
  } catch (const std::length_error&) {
    // Beast keeps a field's name and value in 16-bit lengths and throws
    // for a longer one, however far below the header limit it is.
    Reject(431);
  } catch (const std::exception&) {
    Reject(400);
  }
  return ReadResult::kRejected;
}

bool Conn::AwaitReadable(TimePoint deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
    if (n > 0) return true;  // data, or an end that recv reports
    if (n < 0 && errno != EINTR) return true;
  }
}

Conn::ReadResult Conn::ParseRequest(Request& req, bool& keep_alive, std::optional<TimePoint> deadline) {
  const auto header_limit = static_cast<uint32_t>(std::clamp<int64_t>(core_->options.max_header_bytes, 1, UINT32_MAX));
  bhttp::request_parser<bhttp::string_body> parser;
  parser.eager(true);
  parser.header_limit(header_limit);
  parser.body_limit(static_cast<uint64_t>(std::max<int64_t>(core_->options.max_body_bytes, 0)));
  bool continue_sent = false;
  bool quickack_sent = false;
  bool body_reserved = false;
  char chunk[kReadChunk];
  for (;;) {
    if (!pending_.empty()) {
      boost::beast::error_code ec;
      size_t used = parser.put(boost::asio::buffer(pending_.data(), pending_.size()), ec);
      pending_.erase(0, used);
      if (ec == bhttp::error::header_limit) {
        Reject(431);
        return ReadResult::kRejected;
      }
      if (ec == bhttp::error::body_limit) {
        Reject(413);
        return ReadResult::kRejected;
      }
      if (ec && ec != bhttp::error::need_more) {
        Reject(400);
        return ReadResult::kRejected;
      }
      if (parser.is_header_done() && !body_reserved) {
        // The body grows in place to its announced size (the body limit has
        // already bounded it) instead of doubling its way there.
        body_reserved = true;
        if (auto length = parser.content_length(); length && *length > 0) parser.get().body().reserve(*length);
      }
      if (parser.is_done()) break;
      if (!ec && used > 0) continue;
      // Body bytes are taken as they come, so what waits here is a chunk
      // line or the trailer, which Beast does not bound: they count against
      // the header limit.
      if (parser.is_header_done() && pending_.size() > header_limit) {
        Reject(431);
        return ReadResult::kRejected;
      }
    }
    if (parser.is_header_done() && !continue_sent) {
      continue_sent = true;
      auto expect = parser.get()[bhttp::field::expect];
      if (EqualFold(std::string_view(expect.data(), expect.size()), "100-continue")) {
        std::string_view pieces[] = {"HTTP/1.1 100 Continue\r\n\r\n"};
        if (!SendAll(fd_, pieces)) return ReadResult::kClosed;
      }
    }
    if (!quickack_sent && (!pending_.empty() || parser.got_some())) {
      quickack_sent = true;
      // The rest of a request is due. A client that sends its body in a
      // second small write holds it back (Nagle) until this side has
      // acknowledged the first; acknowledge now rather than after the
      // delayed-acknowledgement timer. Once per request is enough.
      int one = 1;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    }
    if (deadline && !parser.is_header_done() && !AwaitReadable(*deadline)) return ReadResult::kClosed;
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // The receive time-out is the idle limit; it does not bound a request
    // that has begun.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      if (n == 0 && parser.is_header_done()) {
        // A body that runs to the end of the connection.
        boost::beast::error_code ec;
        parser.put_eof(ec);
        if (!ec && parser.is_done()) break;
      }
      return ReadResult::kClosed;
    }
    pending_.append(chunk, static_cast<size_t>(n));
  }

  auto& msg = parser.get();
  req.method = std::string(msg.method_string());
  req.request_uri = std::string(msg.target());
  req.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& field : msg) {
    req.header.Add(std::string_view(field.name_string().data(), field.name_string().size()),
                   std::string_view(field.value().data(), field.value().size()));
  }
  if (!SplitTarget(req.request_uri, req)) {
    Reject(400);
    return ReadResult::kRejected;
  }
  if (req.host.empty()) req.host = req.header.Get("Host");
  if (auto length = parser.content_length(); length && req.header.Has("Content-Length")) {
    req.content_length = static_cast<int64_t>(*length);
  }
  req.body = std::move(msg.body());
  req.remote_addr = remote_addr_;
  req.local_addr = local_addr_;
  keep_alive = msg.keep_alive();
  return ReadResult::kRequest;
}

bool Conn::ReceiveWhileIdle(std::optional<TimePoint> deadline) {
  if (deadline && !AwaitReadable(*deadline)) return false;
  char chunk[kReadChunk];
  for (;;) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      pending_.append(chunk, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;  // the peer left, the idle limit passed, or the socket failed
  }
}

void Conn::Serve() {
  // Nothing a client sends and nothing a handler throws may end more than
  // this connection.
  try {
    ServeRequests();
  } catch (const std::exception& e) {
    log::Line(fmt::format("http: connection from {} failed: {}", remote_addr_, e.what()));
  } catch (...) {
    log::Line(fmt::format("http: connection from {} failed: unknown exception", remote_addr_));
  }
}

void Conn::ServeRequests() {
  // Waiting in recv itself rather than in poll first saves a system call
  // per request.
  if (auto idle = core_->options.idle_timeout; idle.count() > 0) {
    timeval tv{.tv_sec = static_cast<time_t>(idle.count() / 1000),
               .tv_usec = static_cast<suseconds_t>(idle.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  const auto header_timeout = core_->options.header_timeout;
  bool first = true;
  for (;;) {
    std::optional<TimePoint> deadline;
    if (header_timeout.count() > 0 && first) deadline = started_ + header_timeout;
    if (pending_.empty()) {
      {
        std::lock_guard lock(core_->mu);
        if (core_->shutting_down || closing_) return;
        idle_ = true;
      }
      bool received = ReceiveWhileIdle(deadline);
      std::lock_guard lock(core_->mu);
      idle_ = false;
      if (closing_ || !received) return;
    }
    if (header_timeout.count() > 0 && !first) deadline = std::chrono::steady_clock::now() + header_timeout;
    first = false;

    Request req;
    bool keep_alive = false;
    if (ReadRequest(req, keep_alive, deadline) != ReadResult::kRequest) return;

    auto [ctx, cancel] = WithCancel(Context::Background());
    req.ctx = ctx;
    {
      std::lock_guard lock(core_->mu);
      if (closing_) return;
      cancel_ = cancel;
    }
    core_->watch.Arm(watch_id_, cancel);
    ConnWriter writer(ReplyParams{
        .fd = fd_,
        .head = req.method == "HEAD",
        .http10 = req.proto == "HTTP/1.0",
        .keep_alive = keep_alive,
        .shutting_down =
            [core = core_] {
              std::lock_guard lock(core->mu);
              return core->shutting_down;
            },
        .on_broken = cancel,
    });
    bool reusable = false;
    auto failed = [&](std::string_view what) {
      log::Line(fmt::format("http: panic serving {}: {}", remote_addr_, what));
      // A reply that has begun cannot turn into another: the connection
      // closes without its end, so the client sees it cut off.
      if (!writer.Committed()) Reject(500);
    };
    try {
      core_->handler(writer, req);
      reusable = writer.Finish();
    } catch (const AbandonReply&) {
      // Dropped on purpose: nothing more is written.
    } catch (const std::exception& e) {
      failed(e.what());
    } catch (...) {
      failed("unknown exception");
    }
    core_->watch.Disarm(watch_id_);
    cancel();
    {
      std::lock_guard lock(core_->mu);
      cancel_ = CancelFunc();
    }
    if (!reusable) return;
  }
}

}  // namespace tulm::http
