/*
 * Builds requests in memory and drives an HTTP/1.1 server over a real TCP connection, for use in
 * tests. A Client dials, sends raw bytes or a formatted request, then reads the reply either whole
 * or as a header followed by body parts. Received bytes gather in a buffer that Parse feeds to a
 * Beast parser, and Fill tops it up whenever the parser needs more. ReadHeader creates the parser,
 * so a header must be read before any body. Each wait is turned into one deadline that covers all
 * the reads of that call.
 */
#include "internal/httpserver/testing.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "base/context.h"
#include "base/url.h"
#include "internal/httpserver/socket_io.h"

namespace tulm::http::testing {

namespace bhttp = boost::beast::http;
using Steady = std::chrono::steady_clock;

Request NewRequest(std::string method, std::string target, std::string body) {
  Request req;
  req.method = std::move(method);
  req.request_uri = target;
  size_t q = target.find('?');
  // Without a '?', q is npos and substr takes the whole target. "/a%20b?x=1" gives raw_path
  // "/a%20b", raw_query "x=1" and path "/a b"; a path that cannot be unescaped is used raw.
  req.raw_path = target.substr(0, q);
  if (q != std::string::npos) req.raw_query = target.substr(q + 1);
  req.path = url::PathUnescape(req.raw_path).value_or(req.raw_path);
  req.proto = "HTTP/1.1";
  req.host = "example.test";
  req.remote_addr = "127.0.0.1:40000";
  req.local_addr = "127.0.0.1:8080";
  if (!body.empty()) {
    req.content_length = static_cast<int64_t>(body.size());
    req.header.Set("Content-Length", std::to_string(body.size()));
  }
  req.body = std::move(body);
  req.ctx = Context::Background();
  return req;
}

// Connection state behind Client. It owns the descriptor and keeps unparsed bytes in buf between
// calls, so whatever arrives after one reply is still there for the next.
struct Client::Impl {
  // Reads in large pieces: a reply of a megabyte or more taken 16 KiB at a
  // time keeps the receive window nearly closed, and the sender then waits
  // on window updates (a 1.5 MB reply took 10-15 ms instead of about 1).
  static constexpr size_t kReadChunk = 1 << 20;

  ~Impl() {
    if (fd >= 0) ::close(fd);
  }

  // Receives more bytes; false on time-out or at the end of the connection.
  bool Fill(Steady::time_point deadline) {
    if (eof) return false;
    // The cast drops fractions, so less than one millisecond left counts as timed out.
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Steady::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    if (!chunk) chunk.reset(new char[kReadChunk]);
    ssize_t n = ::recv(fd, chunk.get(), kReadChunk, 0);
    if (n <= 0) {
      // An orderly close and a receive error both set eof, after which later calls return false
      // without touching the socket. A time-out leaves eof unset, which is how callers tell the
      // two apart.
      eof = true;
      return false;
    }
    buf.append(chunk.get(), static_cast<size_t>(n));
    return true;
  }

  // Feeds buf to the parser until the reply is done or more input is needed. Running out of input
  // is success; only malformed data gives an error.
  Status Parse() {
    while (!buf.empty() && !parser->is_done()) {
      boost::beast::error_code ec;
      size_t used = parser->put(boost::asio::buffer(buf.data(), buf.size()), ec);
      // Only consumed bytes go; a partial header line stays and is offered again together with the
      // bytes that follow it.
      buf.erase(0, used);
      if (ec == bhttp::error::need_more) break;
      if (ec) return std::unexpected(Errorf("parse reply: {}", ec.message()));
      if (used == 0) break;
    }
    // A reply with neither a length nor chunked coding ends when the connection closes, and
    // put_eof marks it done. If a declared length or chunk is still unfinished, the parser stays
    // not done, which ReadBodyUntil reports.
    if (eof && buf.empty() && !parser->is_done() && parser->is_header_done()) {
      boost::beast::error_code ec;
      parser->put_eof(ec);
    }
    return {};
  }

  Result<Response> ReadHeader(Steady::time_point deadline, bool head) {
    // Each reply needs a fresh parser, but buf is kept because it may already hold the start of
    // this reply.
    parser.emplace();
    // Without eager, put would stop after the header instead of going on into the body.
    parser->eager(true);
    // A reply to HEAD may declare a length yet carries no body, so the parser must not wait for
    // one.
    parser->skip(head);
    // Lifts Beast's default body limit, which would reject large replies.
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    body_returned = 0;
    for (;;) {
      if (auto st = Parse(); !st) return std::unexpected(st.error());
      if (parser->is_header_done()) break;
      if (!Fill(deadline)) return std::unexpected(Error("no reply header in time"));
    }
    Response r;
    const auto& msg = parser->get();
    r.status = static_cast<int>(msg.result_int());
    for (const auto& f : msg) {
      r.header.Add(std::string_view(f.name_string().data(), f.name_string().size()),
                   std::string_view(f.value().data(), f.value().size()));
    }
    return r;
  }

  int fd = -1;
  std::string host;
  // Bytes received but not yet taken by the parser.
  std::string buf;
  bool eof = false;
  std::unique_ptr<char[]> chunk;  // allocated at the first read, left uninitialised
  // Empty until the first ReadHeader.
  std::optional<bhttp::response_parser<bhttp::string_body>> parser;
  // Offset in the parsed body up to which ReadBodyUntil has already handed out data.
  size_t body_returned = 0;
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The move operations and destructor are defaulted here because deleting through unique_ptr needs
// the complete Impl.
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Client> Client::Dial(std::string_view address) {
  std::string host, port;
  // Searching from the right keeps the colons of an IPv6 host: "[::1]:8080" splits into "[::1]"
  // and "8080", and the brackets are then stripped for getaddrinfo.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(Errorf("bad address {}", address));
  host = std::string(address.substr(0, colon));
  port = std::string(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return std::unexpected(Errorf("resolve {}: {}", address, ::gai_strerror(rc)));
  }
  int fd = ::socket(list->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rc = fd < 0 ? -1 : ::connect(fd, list->ai_addr, list->ai_addrlen);
  // Saved at once, since freeaddrinfo and close may change errno.
  int err = errno;
  ::freeaddrinfo(list);
  if (rc != 0) {
    if (fd >= 0) ::close(fd);
    return std::unexpected(Errorf("dial {}: errno {}", address, err));
  }
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  impl->host = std::string(address);
  return Client(std::move(impl));
}

Status Client::Send(std::string_view raw) { return SendAll(impl_->fd, std::span(&raw, 1)); }

Status Client::SendRequest(std::string_view method, std::string_view target,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           std::string_view body) {
  std::string raw = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", method, target, impl_->host);
  for (const auto& [k, v] : headers) raw += fmt::format("{}: {}\r\n", k, v);
  // These methods send "Content-Length: 0" even for an empty body, so the server knows that none
  // follows.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    raw += fmt::format("Content-Length: {}\r\n", body.size());
  }
  raw += "\r\n";
  raw.append(body);
  return Send(raw);
}

Result<Response> Client::ReadHead(milliseconds wait) { return impl_->ReadHeader(Steady::now() + wait, false); }

// Returns all body bytes not yet handed out once the marker is among them or the reply is done,
// including any bytes past the marker. An empty marker waits for the end of the reply.
Result<std::string> Client::ReadBodyUntil(std::string_view marker, milliseconds wait) {
  auto deadline = Steady::now() + wait;
  for (;;) {
    if (auto st = impl_->Parse(); !st) return std::unexpected(st.error());
    const std::string& body = impl_->parser->get().body();
    // The search starts at body_returned, so a marker that was already handed out does not match
    // again.
    bool found = !marker.empty() && body.find(marker, impl_->body_returned) != std::string::npos;
    if (found || impl_->parser->is_done()) {
      std::string out = body.substr(impl_->body_returned);
      impl_->body_returned = body.size();
      return out;
    }
    if (!impl_->Fill(deadline)) {
      if (impl_->eof) {
        // The close may itself complete the reply, so Parse runs once more with eof set; if that
        // finishes it, the next pass returns the rest.
        if (auto st = impl_->Parse(); !st) return std::unexpected(st.error());
        if (impl_->parser->is_done()) continue;
        return std::unexpected(Error("connection closed before the reply ended"));
      }
      return std::unexpected(Error("reply not complete in time"));
    }
  }
}

bool Client::BodyDone() const { return impl_->parser && impl_->parser->is_done(); }

Result<Response> Client::ReadResponse(milliseconds wait, bool head) {
  auto deadline = Steady::now() + wait;
  auto r = impl_->ReadHeader(deadline, head);
  if (!r || head) return r;
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Steady::now());
  // Header and body share one deadline. The wait is kept at 1 ms or more, and ReadBodyUntil parses
  // what is already buffered before it checks the time.
  auto body = ReadBodyUntil("", std::max(left, milliseconds(1)));
  if (!body) return std::unexpected(body.error());
  r->body = std::move(*body);
  return r;
}

bool Client::WaitClosed(milliseconds wait) {
  auto deadline = Steady::now() + wait;
  // Data that arrives while waiting is kept in buf, and only the end of the connection or the
  // deadline stops the loop.
  while (!impl_->eof) {
    if (!impl_->Fill(deadline) && !impl_->eof) return false;
  }
  return true;
}

int Client::fd() const { return impl_->fd; }

void Client::Close() {
  if (impl_->fd >= 0) ::close(impl_->fd);
  // Resetting to -1 keeps a second Close or the destructor from closing a descriptor number that
  // may have been reused.
  impl_->fd = -1;
}

// Uses a new connection for each call; it is closed when the local client goes out of scope.
Result<Response> Do(std::string_view address, std::string_view method, std::string_view target,
                    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body) {
  auto c = Client::Dial(address);
  if (!c) return std::unexpected(c.error());
  if (auto st = c->SendRequest(method, target, headers, body); !st) return std::unexpected(st.error());
  return c->ReadResponse(kDefaultWait, method == "HEAD");
}

}  // namespace tulm::http::testing
