#include "base/httpclient_plain.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>

#include "base/strings.h"

namespace tulm::httpclient::plain {

namespace {

namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

constexpr size_t kReadChunk = 64 * 1024;
// Large enough for any reply head a loopback peer sends.
constexpr uint32_t kHeaderLimit = 1 << 20;
// How often a connect that hangs looks at its context.
constexpr auto kConnectPollStep = 100ms;
// How long a wait for the peer polls before it sleeps. A loopback peer
// usually answers within it, and a thread that sleeps costs its waker a
// wake-up and itself a switch back in, which on a virtual machine take
// longer than the answer.
constexpr auto kSpinLimit = std::chrono::microseconds(50);

// The waits in progress, polling or asleep. Polling pays only while every
// waiter can have a CPU of its own; with more waiting than that it would
// take the CPUs that the answers are computed on.
std::atomic<int> waiting{0};

int UsableCpus() {
  static const int cpus = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::max(1, CPU_COUNT(&set));
  }();
  return cpus;
}

// Counts one wait and says whether it may poll.
class WaitSlot {
 public:
  WaitSlot() : may_spin_(waiting.fetch_add(1, std::memory_order_relaxed) < UsableCpus()) {}
  ~WaitSlot() { waiting.fetch_sub(1, std::memory_order_relaxed); }
  WaitSlot(const WaitSlot&) = delete;
  WaitSlot& operator=(const WaitSlot&) = delete;
  bool may_spin() const { return may_spin_; }

 private:
  const bool may_spin_;
};

struct IdleConn {
  int fd;
  std::string key;
  Clock::time_point since;
};

bool IsHeader(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return AsciiEqualFold(name, n); });
}

// A reply parser that hands over body bytes as they are parsed.
class ReplyParser : public bhttp::basic_parser<false> {
 public:
  int status = 0;
  Headers headers;
  std::deque<std::string>* pending = nullptr;

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view, boost::beast::string_view, int,
                       boost::beast::error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view, int, boost::beast::error_code&) override {
    status = code;
  }
  void on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code&) override {
    headers.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
  size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override {
    if (!body.empty()) pending->emplace_back(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::beast::error_code&) override {
    if (!body.empty()) pending->emplace_back(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}
};

// Lets the end of a context interrupt a blocked socket call: shutting the
// socket down wakes poll and recv at once.
struct Canceller {
  std::mutex mu;
  int fd = -1;
  bool fired = false;

  void Fire() {
    std::lock_guard lock(mu);
    fired = true;
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  void Attach(int f) {
    std::lock_guard lock(mu);
    fd = f;
    if (fired && fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  void Detach() {
    std::lock_guard lock(mu);
    fd = -1;
  }
};

}  // namespace

class Pool {
 public:
  Pool(size_t max_idle, std::chrono::seconds idle_timeout) : max_idle_(max_idle), idle_timeout_(idle_timeout) {}
  ~Pool() { CloseIdle(); }

  // A kept-alive connection to `key`, -1 when there is none. One that the
  // peer has closed (or sent stray bytes on) is readable while idle.
  int Take(const std::string& key) {
    std::vector<int> stale;
    int found = -1;
    {
      std::lock_guard lock(mu_);
      // Oldest first: the expired ones are at the front, and a call under
      // load does not walk every idle connection.
      auto now = Clock::now();
      while (!idle_.empty() && now - idle_.front().since >= idle_timeout_) {
        stale.push_back(idle_.front().fd);
        idle_.pop_front();
      }
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->key == key) {
          found = it->fd;
          idle_.erase(std::next(it).base());
          break;
        }
      }
    }
    for (int fd : stale) ::close(fd);
    if (found >= 0) {
      pollfd p{found, POLLIN, 0};
      if (::poll(&p, 1, 0) != 0) {
        ::close(found);
        return Take(key);
      }
    }
    return found;
  }

  void Put(int fd, const std::string& key) {
    if (max_idle_ == 0) {
      ::close(fd);
      return;
    }
    std::vector<int> evicted;
    {
      std::lock_guard lock(mu_);
      idle_.push_back(IdleConn{fd, key, Clock::now()});
      while (idle_.size() > max_idle_) {
        evicted.push_back(idle_.front().fd);
        idle_.pop_front();
      }
    }
    for (int f : evicted) ::close(f);
  }

  void CloseIdle() {
    std::deque<IdleConn> all;
    {
      std::lock_guard lock(mu_);
      all.swap(idle_);
    }
    for (const IdleConn& c : all) ::close(c.fd);
  }

 private:
  const size_t max_idle_;
  const std::chrono::seconds idle_timeout_;
  std::mutex mu_;
  std::deque<IdleConn> idle_;  // oldest first
};

std::shared_ptr<Pool> NewPool(size_t max_idle, std::chrono::seconds idle_timeout) {
  return std::make_shared<Pool>(max_idle, idle_timeout);
}

void CloseIdle(Pool& pool) { pool.CloseIdle(); }

class Transfer {
 public:
  Transfer(std::shared_ptr<Pool> pool, ContextPtr ctx, const Request& req, const Endpoint& ep)
      : pool_(std::move(pool)),
        ctx_(std::move(ctx)),
        method_(req.method),
        safe_url_(ep.safe_url),
        key_(ep.host + ":" + ep.port),
        header_timeout_(req.header_timeout),
        stall_timeout_(req.stall_timeout) {}
  ~Transfer() { Close(); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  Status Start(const Request& req, const Endpoint& ep) {
    if (auto err = ctx_->Err()) return std::unexpected(Fail(TransportFailure::Kind::kCanceled, err->Message(), *err));
    on_ctx_end_ = ctx_->AfterFunc([c = canceller_] { c->Fire(); });
    start_ = Clock::now();
    const std::string head = RequestHead(req, ep);
    // A kept-alive connection that the peer closed meanwhile fails before
    // any reply byte: the request goes once more on a new connection.
    for (int attempt = 0;; ++attempt) {
      fd_ = attempt == 0 ? pool_->Take(key_) : -1;
      reused_ = fd_ >= 0;
      if (!reused_) {
        if (auto st = Connect(ep, req.connect_timeout); !st) return st;
      }
      canceller_->Attach(fd_);
      NewParser();
      received_any_ = false;
      peer_gone_ = false;
      auto st = Send(head, req.body);
      if (st) {
        // The reply's first segment is acknowledged at once rather than
        // after the delayed-acknowledgement timer; once per request.
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        st = Drive([this] { return headers_done_; });
      }
      if (st) return {};
      if (reused_ && peer_gone_ && !received_any_ && !canceller_fired() && attempt == 0) {
        DropConn();
        error_.reset();
        finished_ = false;
        continue;
      }
      return st;
    }
  }

  int status() const { return parser_->status; }
  const Headers& headers() const { return parser_->headers; }
  bool Ready() const { return !pending_.empty() || finished_; }

  Result<std::optional<std::string>> Next() {
    if (pending_.empty() && !finished_) (void)Drive([this] { return !pending_.empty(); });
    if (!pending_.empty()) {
      std::string piece = std::move(pending_.front());
      pending_.pop_front();
      if (pending_.empty() && finished_) Release();
      return piece;
    }
    Release();
    if (error_) return std::unexpected(*error_);
    return std::optional<std::string>();
  }

  void Close() {
    // A reply whose end has already arrived, unread, still leaves its
    // connection reusable: a stream is often closed at its last event.
    if (fd_ >= 0 && !finished_ && !error_ && headers_done_) TakeWhatHasArrived();
    if (finished_) {
      pending_.clear();
      Release();
    }
    on_ctx_end_.Stop();
    canceller_->Detach();
    if (fd_ >= 0) DropConn();
  }

 private:
  bool canceller_fired() {
    std::lock_guard lock(canceller_->mu);
    return canceller_->fired;
  }

  void NewParser() {
    parser_ = std::make_unique<ReplyParser>();
    parser_->pending = &pending_;
    parser_->eager(true);
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    if (method_ == "HEAD") parser_->skip(true);
    headers_done_ = false;
    inbuf_.clear();
  }

  std::string RequestHead(const Request& req, const Endpoint& ep) const {
    std::string head;
    head.reserve(256);
    head.append(req.method).append(" ").append(ep.request_target).append(" HTTP/1.1\r\nHost: ");
    head.append(ep.host_header).append("\r\n");
    for (const auto& [name, value] : req.headers) {
      if (IsHeader(name, {"Host", "Content-Length", "Transfer-Encoding", "Connection"})) continue;
      head.append(name).append(": ").append(value).append("\r\n");
    }
    const bool has_body = !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    if (has_body) head.append("Content-Length: ").append(std::to_string(req.body.size())).append("\r\n");
    head.append("\r\n");
    return head;
  }

  Error MakeError(TransportFailure::Kind kind, std::string_view detail, std::vector<Error> causes = {}) const {
    return Error::WithPayload(fmt::format("{} {}: {}", method_, safe_url_, detail),
                              std::make_shared<TransportFailure>(kind), std::move(causes));
  }

  Error Fail(TransportFailure::Kind kind, std::string_view detail, std::optional<Error> cause = std::nullopt) {
    if (!error_) {
      std::vector<Error> causes;
      if (cause) causes.push_back(*cause);
      error_ = MakeError(kind, detail, std::move(causes));
    }
    finished_ = true;
    return *error_;
  }

  // The failure of a socket call: the context's end when that caused it.
  Error SocketFailure(std::string_view what, int err) {
    if (auto ctx_err = ctx_->Err()) return Fail(TransportFailure::Kind::kCanceled, ctx_err->Message(), *ctx_err);
    return Fail(TransportFailure::Kind::kOther, fmt::format("{}: {}", what, std::strerror(err)));
  }

  Status Connect(const Endpoint& ep, std::chrono::milliseconds timeout) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(ep.host.c_str(), ep.port.c_str(), &hints, &res); rc != 0) {
      return std::unexpected(Fail(TransportFailure::Kind::kConnect, gai_strerror(rc)));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addrs(res, ::freeaddrinfo);
    int last_err = ECONNREFUSED;
    auto deadline = Clock::now() + (timeout > 0ms ? timeout : std::chrono::milliseconds(10'000));
    for (addrinfo* a = addrs.get(); a != nullptr; a = a->ai_next) {
      int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
      if (fd < 0) {
        last_err = errno;
        continue;
      }
      int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
      if (rc != 0 && errno == EINPROGRESS) {
        for (;;) {
          if (auto err = ctx_->Err()) {
            ::close(fd);
            return std::unexpected(Fail(TransportFailure::Kind::kCanceled, err->Message(), *err));
          }
          auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
          if (left <= 0ms) break;
          pollfd p{fd, POLLOUT, 0};
          int n = ::poll(&p, 1, static_cast<int>(std::min(left, std::chrono::milliseconds(kConnectPollStep)).count()));
          if (n > 0) break;
        }
        int so_error = ETIMEDOUT;
        socklen_t len = sizeof so_error;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 0) > 0) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
        rc = so_error == 0 ? 0 : -1;
        errno = so_error;
      }
      if (rc != 0) {
        last_err = errno;
        ::close(fd);
        continue;
      }
      int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fd_ = fd;
      return {};
    }
    return std::unexpected(Fail(TransportFailure::Kind::kConnect,
                                fmt::format("connect to {}:{}: {}", ep.host, ep.port, std::strerror(last_err))));
  }

  // The head and the body in one system call where they fit, without
  // joining them in memory.
  Status Send(std::string_view head, std::string_view body) {
    size_t offset = 0;
    const size_t total = head.size() + body.size();
    while (offset < total) {
      iovec iov[2];
      int count = 0;
      if (offset < head.size()) {
        iov[count++] = {const_cast<char*>(head.data() + offset), head.size() - offset};
        if (!body.empty()) iov[count++] = {const_cast<char*>(body.data()), body.size()};
      } else {
        size_t at = offset - head.size();
        iov[count++] = {const_cast<char*>(body.data() + at), body.size() - at};
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<size_t>(count);
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        peer_gone_ = errno == EPIPE || errno == ECONNRESET;
        return std::unexpected(SocketFailure("send", errno));
      }
      offset += static_cast<size_t>(n);
    }
    return {};
  }

  // Reads and parses until `ready` holds or the reply has ended.
  template <typename F>
  Status Drive(const F& ready) {
    char chunk[kReadChunk];
    while (!ready() && !finished_) {
      std::optional<Clock::time_point> limit;
      if (!headers_done_ && header_timeout_ > 0ms) {
        limit = start_ + header_timeout_;
      } else if (headers_done_ && stall_timeout_ > 0ms) {
        limit = Clock::now() + stall_timeout_;
      }
      ssize_t n = -1;
      {
        WaitSlot slot;
        if (slot.may_spin()) n = SpinReceive(chunk, sizeof chunk);
        if (!slot.may_spin() || (n < 0 && errno == EAGAIN)) n = Receive(chunk, sizeof chunk, limit);
      }
      if (n == kTimedOut) {
        if (!headers_done_) {
          return std::unexpected(Fail(TransportFailure::Kind::kHeaderTimeout, "timeout awaiting response headers"));
        }
        return std::unexpected(
            Fail(TransportFailure::Kind::kStall, fmt::format("no data received for {} ms", stall_timeout_.count())));
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || canceller_fired()) {
        peer_gone_ = n < 0 && errno == ECONNRESET;
        if (n < 0) return std::unexpected(SocketFailure("read", errno));
        return std::unexpected(SocketFailure("read", ECONNABORTED));
      }
      if (n == 0) {
        // Only a body that runs to the end of the connection ends there; an
        // end before the whole head is no reply at all.
        boost::beast::error_code ec;
        if (headers_done_) parser_->put_eof(ec);
        if (headers_done_ && !ec && parser_->is_done()) {
          finished_ = true;
          keep_alive_ = false;
          break;
        }
        peer_gone_ = true;
        return std::unexpected(Fail(TransportFailure::Kind::kOther, "connection closed before the reply ended"));
      }
      received_any_ = true;
      if (auto st = Parse(std::string_view(chunk, static_cast<size_t>(n))); !st) return st;
    }
    return {};
  }

  static constexpr ssize_t kTimedOut = -2;

  // recv without sleeping, for at most kSpinLimit; -1 with EAGAIN when
  // nothing came. Between tries the CPU goes to any thread that wants it
  // (the one computing the answer may share it).
  ssize_t SpinReceive(char* buf, size_t size) {
    const auto until = Clock::now() + kSpinLimit;
    for (;;) {
      ssize_t n = ::recv(fd_, buf, size, MSG_DONTWAIT);
      if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return n;
      if (Clock::now() >= until) break;
      ::sched_yield();
    }
    errno = EAGAIN;
    return -1;
  }

  // A blocking recv that gives up at `limit` (kTimedOut).
  ssize_t Receive(char* buf, size_t size, std::optional<Clock::time_point> limit) {
    if (limit) {
      for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*limit - Clock::now());
        pollfd p{fd_, POLLIN, 0};
        int ready = left > 0ms ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready == 0) return kTimedOut;
        if (ready > 0 || errno != EINTR) break;
      }
    }
    return ::recv(fd_, buf, size, 0);
  }

  Status Parse(std::string_view data) {
    std::string_view rest = data;
    if (!inbuf_.empty()) {
      inbuf_.append(data);
      rest = inbuf_;
    }
    size_t consumed = 0;
    while (consumed < rest.size() && !parser_->is_done()) {
      boost::beast::error_code ec;
      size_t used = parser_->put(boost::asio::buffer(rest.data() + consumed, rest.size() - consumed), ec);
      consumed += used;
      if (ec && ec != bhttp::error::need_more) {
        return std::unexpected(Fail(TransportFailure::Kind::kOther, "invalid reply: " + ec.message()));
      }
      // The head may end in the same put that then waits for more of the
      // body.
      if (parser_->is_header_done() && !headers_done_) {
        if (parser_->status < 200 && parser_->status != 101) {
          // An interim reply; the final one follows.
          std::string left(rest.substr(consumed));
          NewParser();
          inbuf_.clear();
          return left.empty() ? Status{} : Parse(left);
        }
        headers_done_ = true;
      }
      if (ec || used == 0) break;
    }
    if (parser_->is_done()) {
      finished_ = true;
      keep_alive_ = parser_->keep_alive() && consumed == rest.size();
      inbuf_.clear();
      return {};
    }
    std::string left(rest.substr(consumed));
    inbuf_ = std::move(left);
    return {};
  }

  void TakeWhatHasArrived() {
    char chunk[4096];
    while (!finished_) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n <= 0) return;
      if (!Parse(std::string_view(chunk, static_cast<size_t>(n)))) return;
    }
  }

  // A finished reply gives its connection back for the next request.
  void Release() {
    if (fd_ < 0) return;
    on_ctx_end_.Stop();
    canceller_->Detach();
    if (finished_ && !error_ && keep_alive_ && !canceller_fired()) {
      pool_->Put(fd_, key_);
      fd_ = -1;
      return;
    }
    DropConn();
  }

  void DropConn() {
    canceller_->Detach();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::shared_ptr<Pool> pool_;
  ContextPtr ctx_;
  std::string method_;
  std::string safe_url_;
  std::string key_;
  std::chrono::milliseconds header_timeout_;
  std::chrono::milliseconds stall_timeout_;
  std::shared_ptr<Canceller> canceller_ = std::make_shared<Canceller>();
  AfterFuncHandle on_ctx_end_;
  Clock::time_point start_;
  int fd_ = -1;
  bool reused_ = false;
  bool received_any_ = false;
  // The peer closed the connection or reset it: on a kept-alive connection
  // before any reply byte, it had closed it while idle.
  bool peer_gone_ = false;
  std::unique_ptr<ReplyParser> parser_;
  std::string inbuf_;  // bytes the parser has not taken yet
  std::deque<std::string> pending_;
  bool headers_done_ = false;
  bool finished_ = false;
  bool keep_alive_ = true;
  std::optional<Error> error_;
};

void TransferDeleter::operator()(Transfer* t) const { delete t; }

Result<TransferPtr> Open(const std::shared_ptr<Pool>& pool, const ContextPtr& ctx, const Request& req,
                         const Endpoint& endpoint) {
  TransferPtr t(new Transfer(pool, ctx, req, endpoint));
  if (auto st = t->Start(req, endpoint); !st) return std::unexpected(st.error());
  return t;
}

int StatusOf(const Transfer& t) { return t.status(); }
const Headers& HeadersOf(const Transfer& t) { return t.headers(); }
Result<std::optional<std::string>> Next(Transfer& t) { return t.Next(); }
bool Ready(const Transfer& t) { return t.Ready(); }
void Close(Transfer& t) { t.Close(); }

}  // namespace tulm::httpclient::plain
