#include "internal/httpserver/hangup_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tulm::http {

HangupWatch::HangupWatch() {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { Run(); });
}

HangupWatch::~HangupWatch() {
  Stop();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

uint64_t HangupWatch::Add(int fd, std::function<void()> on_hangup) {
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    entries_.emplace(id, Entry{fd, std::move(on_hangup)});
  }
  Wake();
  return id;
}

void HangupWatch::Remove(uint64_t id) {
  {
    std::unique_lock lock(mu_);
    entries_.erase(id);
    callback_done_.wait(lock, [&] { return running_id_ != id; });
  }
  // The poll set still names the fd, which its owner is about to close.
  Wake();
}

void HangupWatch::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  Wake();
  if (thread_.joinable()) thread_.join();
}

void HangupWatch::Wake() {
  uint64_t one = 1;
  ssize_t n = ::write(wake_fd_, &one, sizeof one);
  (void)n;  // a full counter already means "wake up"
}

void HangupWatch::Run() {
  std::vector<pollfd> fds;
  std::vector<uint64_t> ids;
  for (;;) {
    fds.clear();
    ids.clear();
    fds.push_back({wake_fd_, POLLIN, 0});
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      for (const auto& [id, entry] : entries_) {
        fds.push_back({entry.fd, POLLRDHUP, 0});
        ids.push_back(id);
      }
    }
    int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents & POLLIN) {
      uint64_t count;
      ssize_t r = ::read(wake_fd_, &count, sizeof count);
      (void)r;
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if ((fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
      uint64_t id = ids[i - 1];
      std::function<void()> callback;
      {
        std::lock_guard lock(mu_);
        auto it = entries_.find(id);
        if (it == entries_.end()) continue;
        callback = std::move(it->second.on_hangup);
        entries_.erase(it);
        running_id_ = id;
      }
      if (callback && !(fds[i].revents & POLLNVAL)) callback();
      {
        std::lock_guard lock(mu_);
        running_id_ = 0;
      }
      callback_done_.notify_all();
    }
  }
}

}  // namespace tulm::http
