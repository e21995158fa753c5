/*
 * Runs a callback when the peer of a watched connection hangs up, even while the connection's own
 * thread is busy. One thread waits on an epoll set in Run, while other threads register a socket
 * once with Watch and then bracket each piece of work with Arm and Disarm. The mutex guards the
 * table of entries, and running_id_ marks the callback in progress, which runs without the lock.
 */
#include "internal/httpserver/hangup_watch.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/fileio.h"
#include "base/log.h"

namespace tulm::http {

namespace {

// The epoll data of the stop signal; connection ids start at 1.
constexpr uint64_t kStopId = 0;

}  // namespace

HangupWatch::HangupWatch() {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kStopId;
  if (epoll_fd_ < 0 || stop_fd_ < 0 || ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, stop_fd_, &ev) != 0) {
    log::Line(fmt::format("http: hang-up watch unavailable: {}", fileio::ErrnoText(errno)));
    return;
  }
  // Started last, so a failed setup leaves no thread: Arm then stores callbacks that nothing
  // fires, and Stop skips the join.
  thread_ = std::thread([this] { Run(); });
}

HangupWatch::~HangupWatch() {
  Stop();
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

uint64_t HangupWatch::Watch(int fd) {
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    // The entry must exist before epoll knows the socket: Run skips unknown ids, and the one-shot
    // event would not come again.
    entries_.emplace(id, Entry{.fd = fd, .hung_up = false, .on_hangup = nullptr});
  }
  // One report is enough: a peer that has gone stays gone. Readable data is
  // not asked for, so requests arriving on the connection wake nobody.
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    log::Line(fmt::format("http: watching a connection for hang-ups: {}", fileio::ErrnoText(errno)));
  }
  return id;
}

void HangupWatch::Arm(uint64_t id, std::function<void()> on_hangup) {
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    if (!it->second.hung_up) {
      it->second.on_hangup = std::move(on_hangup);
      return;
    }
  }
  // The peer left before this call, so the callback runs here, on the caller's thread and outside
  // the lock.
  on_hangup();
}

void HangupWatch::Disarm(uint64_t id) {
  std::unique_lock lock(mu_);
  if (auto it = entries_.find(id); it != entries_.end()) it->second.on_hangup = nullptr;
  // Once this returns, the callback is not running on the watch thread. A callback must not disarm
  // its own id, since it would wait for itself.
  AwaitCallbackLocked(lock, id);
}

void HangupWatch::Unwatch(uint64_t id) {
  int fd = -1;
  {
    std::unique_lock lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    fd = it->second.fd;
    entries_.erase(it);
    AwaitCallbackLocked(lock, id);
  }
  // Closing the fd would drop it from the set too, unless a forked child
  // still shares it.
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
}

void HangupWatch::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  uint64_t one = 1;
  ssize_t n = ::write(stop_fd_, &one, sizeof one);
  (void)n;
  if (thread_.joinable()) thread_.join();
}

void HangupWatch::AwaitCallbackLocked(std::unique_lock<std::mutex>& lock, uint64_t id) {
  callback_done_.wait(lock, [&] { return running_id_ != id; });
}

void HangupWatch::Run() {
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(epoll_fd_, events, static_cast<int>(std::size(events)), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      log::Line(fmt::format("http: hang-up watch stopped: {}", fileio::ErrnoText(errno)));
      return;
    }
    for (int i = 0; i < n; ++i) {
      const uint64_t id = events[i].data.u64;
      std::function<void()> callback;
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
        auto it = id == kStopId ? entries_.end() : entries_.find(id);
        // Unwatch may have erased the entry after epoll_wait fetched this batch. Ids count up, so
        // a stale event cannot hit a newer connection that reuses the fd number.
        if (it == entries_.end()) continue;
        it->second.hung_up = true;
        callback = std::exchange(it->second.on_hangup, nullptr);
        if (!callback) continue;  // reported by the next Arm
        // Set under the same lock that took the callback, so Disarm finds it either still stored
        // or marked as running.
        running_id_ = id;
      }
      callback();
      {
        std::lock_guard lock(mu_);
        running_id_ = 0;
      }
      callback_done_.notify_all();
    }
  }
}

}  // namespace tulm::http
