#include "internal/httpserver/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/fileio.h"
#include "base/log.h"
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
  Impl(Handler handler, ServerOptions options) : core(std::move(handler), options) {}

  void Wake() {
    uint64_t one = 1;
    ssize_t n = ::write(wake_fd, &one, sizeof one);
    (void)n;
  }

  // Joins the threads of connections that have ended.
  void Reap() {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(core.mu);
      for (uint64_t id : ended) {
        auto it = threads.find(id);
        if (it == threads.end()) continue;
        done.push_back(std::move(it->second));
        threads.erase(it);
      }
      ended.clear();
    }
    for (auto& t : done) t.join();
  }

  void StartConn(int fd) {
    auto conn = std::make_shared<Conn>(&core, fd, PeerAddr(fd), LocalAddr(fd));
    std::lock_guard lock(core.mu);
    uint64_t id = next_conn_id++;
    conns.emplace(id, conn);
    threads.emplace(id, std::thread([this, id, conn] {
      conn->Serve();
      {
        std::lock_guard lock(core.mu);
        conns.erase(id);
        ended.push_back(id);
      }
      conns_changed.notify_all();
      Wake();
    }));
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

  ServerCore core;
  int listen_fd = -1;
  int wake_fd = -1;
  // Guarded by core.mu.
  bool serving = false;
  std::condition_variable serve_done;
  std::condition_variable conns_changed;
  std::map<uint64_t, std::shared_ptr<Conn>> conns;
  std::map<uint64_t, std::thread> threads;
  std::vector<uint64_t> ended;
  uint64_t next_conn_id = 1;
  std::vector<std::function<void()>> on_shutdown;
};

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {
  impl_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Server::~Server() {
  Close();
  ::close(impl_->wake_fd);
}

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
  Status result;
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    pollfd fds[2] = {{s.listen_fd, POLLIN, 0}, {s.wake_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, backoff.count() > 0 ? static_cast<int>(backoff.count()) : -1);
    if (n < 0 && errno != EINTR) {
      result = std::unexpected(Errorf("accept: poll: {}", fileio::ErrnoText(errno)));
      break;
    }
    if (fds[1].revents & POLLIN) {
      uint64_t count;
      ssize_t r = ::read(s.wake_fd, &count, sizeof count);
      (void)r;
      s.Reap();
    }
    {
      std::lock_guard lock(s.core.mu);
      if (s.core.shutting_down) break;
    }
    if (n <= 0 || !(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == EAGAIN || err == ECONNABORTED) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors for now: wait a little and try again.
        backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
        log::Line(fmt::format("http: Accept error: {}; retrying in {}ms", fileio::ErrnoText(err), backoff.count()));
        continue;
      }
      result = std::unexpected(Errorf("accept: {}", fileio::ErrnoText(err)));
      break;
    }
    backoff = std::chrono::milliseconds(0);
    // Frames are flushed one by one; Nagle's algorithm would hold each small
    // write back until the peer's delayed acknowledgement.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    s.StartConn(fd);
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
    s.Reap();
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
  if (result) s.Reap();
  return result;
}

void Server::CloseListener() {
  Impl& s = *impl_;
  std::unique_lock lock(s.core.mu);
  s.core.shutting_down = true;
  s.StopAccepting(lock);
}

void Server::Close() {
  Impl& s = *impl_;
  std::map<uint64_t, std::thread> threads;
  std::vector<CancelFunc> cancels;
  {
    std::unique_lock lock(s.core.mu);
    s.core.shutting_down = true;
    s.StopAccepting(lock);
    for (auto& [id, conn] : s.conns) cancels.push_back(conn->CloseLocked());
    threads.swap(s.threads);
    s.ended.clear();
  }
  for (const CancelFunc& cancel : cancels) cancel();
  for (auto& [id, t] : threads) t.join();
  s.core.watch.Stop();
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
