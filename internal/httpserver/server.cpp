#include "internal/httpserver/server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/fileio.h"
#include "base/log.h"
#include "base/thread_set.h"
#include "internal/httpserver/conn.h"
#include "internal/httpserver/socket_io.h"

namespace tulm::http {

namespace {

// Prefers an IPv4 address, as a host name usually means one.
const addrinfo* PickAddress(const addrinfo* list) {
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) return a;
  }
  return list;
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

}  // namespace

struct Server::Impl {
  Impl(Handler handler, ServerOptions options) : core(std::move(handler), options) {
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (spare_fd >= 0) ::close(spare_fd);
    ::close(wake_fd);
  }

  void Wake() {
    uint64_t one = 1;
    ssize_t n = ::write(wake_fd, &one, sizeof one);
    (void)n;
  }

  // Serves `fd` on a thread of its own. Fails, closing `fd`, when no thread
  // (or memory) is to be had.
  static Status StartConn(const std::shared_ptr<Impl>& self, int fd) {
    std::shared_ptr<Conn> conn;
    try {
      conn = std::make_shared<Conn>(&self->core, fd, PeerAddr(fd), LocalAddr(fd));
    } catch (const std::exception& e) {
      ::close(fd);
      return std::unexpected(Error(e.what()));
    }
    uint64_t id;
    {
      // The entry comes first: a connection must not be served unless
      // shutdown can see it.
      std::lock_guard lock(self->core.mu);
      id = self->next_conn_id++;
      self->conns.emplace(id, conn);
    }
    try {
      // The thread shares the server's state: a thread that CloseWithin let
      // go keeps it alive until it ends.
      self->threads.Start([self, id, conn]() mutable {
        conn->Serve();
        conn.reset();  // closes the socket before the server hears of the end
        {
          std::lock_guard l(self->core.mu);
          self->conns.erase(id);
        }
        self->conns_changed.notify_all();
        self->Wake();
      });
    } catch (const std::exception& e) {
      std::lock_guard lock(self->core.mu);
      self->conns.erase(id);  // the last reference but `conn`: the socket closes with it
      return std::unexpected(Error(e.what()));
    }
    return {};
  }

  // Stops the accept loop and closes the listener; returns once Serve has left.
  void StopAccepting(std::unique_lock<std::mutex>& lock) {
    Wake();
    serve_done.wait(lock, [&] { return !serving; });
    if (listen_fd >= 0) {
      ::close(listen_fd);
      listen_fd = -1;
    }
  }

  // Out of descriptors, the connections waiting to be accepted would sit in
  // the backlog and keep the listener readable. The spare descriptor makes
  // room to accept each of them and close it at once, so its client hears
  // at once. Returns how many were dropped.
  size_t ShedWaiting() {
    if (spare_fd < 0) return 0;
    ::close(spare_fd);
    spare_fd = -1;
    size_t dropped = 0;
    for (; dropped < kMaxShed; ++dropped) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;  // none waiting, or the room was taken meanwhile
      ::close(fd);
    }
    spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return dropped;
  }

  // Waits `limit` for the shutdown signal alone: the listener, readable as
  // long as connections wait, must not cut the wait short.
  void BackOff(std::chrono::milliseconds limit) {
    pollfd p{wake_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) > 0) {
      uint64_t count;
      ssize_t r = ::read(wake_fd, &count, sizeof count);
      (void)r;
      threads.Reap();
    }
  }

  static constexpr size_t kMaxShed = 4096;

  ServerCore core;
  int listen_fd = -1;
  int wake_fd = -1;
  int spare_fd = -1;  // held open so that a full descriptor table can shed
  // Guarded by core.mu.
  bool serving = false;
  std::condition_variable serve_done;
  std::condition_variable conns_changed;
  std::map<uint64_t, std::shared_ptr<Conn>> conns;
  uint64_t next_conn_id = 1;
  std::vector<std::function<void()>> on_shutdown;
  // One thread per connection. Last, so that it is destroyed first: its
  // threads use the members above.
  ThreadSet threads;
};

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), options)) {}

Server::~Server() { Close(); }

Result<std::string> Server::Listen(const std::string& host, const std::string& port) {
  std::string address = JoinHostPort(host, port);
  std::string service = port.empty() ? "0" : port;
  bool numeric = service.find_first_not_of("0123456789") == std::string::npos;
  // The resolver would wrap a number beyond 65535 silently.
  if (numeric && (service.size() > 5 || std::stoi(service) > 65535)) {
    return std::unexpected(Errorf("listen tcp {}: address {}: invalid port", address, port));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    return std::unexpected(Errorf("listen tcp {}: {}", address, ::gai_strerror(rc)));
  }
  const addrinfo* a = PickAddress(list);
  int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int err = errno;
    ::freeaddrinfo(list);
    return std::unexpected(Errorf("listen tcp {}: socket: {}", address, fileio::ErrnoText(err)));
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Accepting never blocks: the accept loop waits in poll, and shedding
  // takes what is waiting until nothing is.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (a->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::freeaddrinfo(list);
    ::close(fd);
    return std::unexpected(Errorf("listen tcp {}: bind: {}", address, fileio::ErrnoText(err)));
  }
  ::freeaddrinfo(list);
  std::lock_guard lock(impl_->core.mu);
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
  impl_->listen_fd = fd;
  return LocalAddr(fd);
}

Status Server::Serve() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.core.mu);
    if (s.core.shutting_down || s.listen_fd < 0) return {};
    s.serving = true;
  }
  if (s.spare_fd < 0) s.spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  Status result;
  // Grows while accepting fails for want of descriptors; a connection
  // accepted resets it.
  auto delay = std::chrono::milliseconds(0);
  bool back_off = false;
  // Said once per back-off.
  auto back_off_for = [&](std::string_view why) {
    delay = std::min(std::max(delay * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
    back_off = true;
    log::Line(fmt::format("http: Accept error: {}; retrying in {}ms", why, delay.count()));
  };
  for (;;) {
    if (back_off) {
      back_off = false;
      s.BackOff(delay);
    } else {
      pollfd fds[2] = {{s.listen_fd, POLLIN, 0}, {s.wake_fd, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno != EINTR) {
        result = std::unexpected(Errorf("accept: poll: {}", fileio::ErrnoText(errno)));
        break;
      }
      if (n > 0 && (fds[1].revents & POLLIN)) {
        uint64_t count;
        ssize_t r = ::read(s.wake_fd, &count, sizeof count);
        (void)r;
        s.threads.Reap();
      }
      if (n <= 0 || !(fds[0].revents & POLLIN)) {
        std::lock_guard lock(s.core.mu);
        if (s.core.shutting_down) break;
        continue;
      }
    }
    {
      std::lock_guard lock(s.core.mu);
      if (s.core.shutting_down) break;
    }
    int fd = ::accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        s.ShedWaiting();
        back_off_for(fileio::ErrnoText(err));
        continue;
      }
      result = std::unexpected(Errorf("accept: {}", fileio::ErrnoText(err)));
      break;
    }
    // Frames are flushed one by one; Nagle's algorithm would hold each small
    // write back until the peer's delayed acknowledgement.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (auto st = Impl::StartConn(impl_, fd); !st) {
      // Out of threads or memory: like running out of descriptors.
      back_off_for(st.error().Message());
      continue;
    }
    delay = std::chrono::milliseconds(0);
  }
  {
    std::lock_guard lock(s.core.mu);
    s.serving = false;
  }
  s.serve_done.notify_all();
  return result;
}

Status Server::Shutdown(const ContextPtr& ctx) {
  Impl& s = *impl_;
  std::vector<std::function<void()>> callbacks;
  {
    std::unique_lock lock(s.core.mu);
    bool first = !s.core.shutting_down;
    s.core.shutting_down = true;
    s.StopAccepting(lock);
    if (first) callbacks.swap(s.on_shutdown);
  }
  for (auto& f : callbacks) f();

  // Wake the waiting below when the caller's limit runs out.
  AfterFuncHandle stop_wait = ctx->AfterFunc([&s] {
    { std::lock_guard lock(s.core.mu); }
    s.conns_changed.notify_all();
  });
  Status result;
  for (;;) {
    s.threads.Reap();
    std::unique_lock lock(s.core.mu);
    for (auto& [id, conn] : s.conns) {
      // An idle connection has no request, so nothing to cancel.
      if (conn->IdleLocked()) (void)conn->CloseLocked();
    }
    if (s.conns.empty()) break;
    if (auto err = ctx->Err()) {
      result = std::unexpected(*err);
      break;
    }
    s.conns_changed.wait(lock);
  }
  stop_wait.Stop();
  // Every connection has ended: what is left of their threads is their exit.
  if (result) s.threads.JoinAll();
  return result;
}

void Server::CloseListener() {
  Impl& s = *impl_;
  std::unique_lock lock(s.core.mu);
  s.core.shutting_down = true;
  s.StopAccepting(lock);
}

void Server::Close() { (void)CloseWithin(std::chrono::milliseconds::max()); }

size_t Server::CloseWithin(std::chrono::milliseconds grace) {
  Impl& s = *impl_;
  std::vector<CancelFunc> cancels;
  {
    std::unique_lock lock(s.core.mu);
    s.core.shutting_down = true;
    s.StopAccepting(lock);
    for (auto& [id, conn] : s.conns) cancels.push_back(conn->CloseLocked());
  }
  for (const CancelFunc& cancel : cancels) cancel();
  // A thread still in its handler after `grace` is let go: it keeps the
  // server's state alive and ends with the process. Threads let go by an
  // earlier call are no longer waited for.
  size_t running = s.threads.JoinWithin(grace);
  s.core.watch.Stop();
  return running;
}

void Server::RegisterOnShutdown(std::function<void()> f) {
  std::lock_guard lock(impl_->core.mu);
  impl_->on_shutdown.push_back(std::move(f));
}

size_t Server::OpenConnections() const {
  std::lock_guard lock(impl_->core.mu);
  return impl_->conns.size();
}

}  // namespace tulm::http
