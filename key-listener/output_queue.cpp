/*
 * Callers append items under one mutex and a single writer thread takes them off the front, so
 * lines leave in the order they were queued. An exit request is an item in the same queue, so it
 * takes effect only after the lines before it. One condition variable serves every kind of waiter,
 * hence notify_all throughout.
 */
#include "key-listener/output_queue.h"

#include "key-listener/fdio.h"

namespace tulm::keylistener {

OutputQueue::OutputQueue(int fd, ExitFn exitFn) : fd_(fd), exitFn_(std::move(exitFn)) {
  thread_ = std::thread([this] { run(); });
}

OutputQueue::~OutputQueue() {
  {
    std::lock_guard guard(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void OutputQueue::writeOutputAsync(std::string line) {
  {
    std::lock_guard guard(mu_);
    if (exited_) return;
    items_.push_back(Item{std::move(line), std::nullopt});
  }
  cv_.notify_all();
}

void OutputQueue::drainAndExit(int status) {
  std::unique_lock guard(mu_);
  if (!exited_) items_.push_back(Item{{}, status});
  cv_.notify_all();
  cv_.wait(guard, [this] { return exited_; });
}

void OutputQueue::waitForRoom(size_t maxQueued) {
  std::unique_lock guard(mu_);
  cv_.wait(guard, [&] { return exited_ || stopping_ || items_.size() <= maxQueued; });
}

void OutputQueue::run() {
  for (;;) {
    Item item;
    {
      std::unique_lock guard(mu_);
      cv_.wait(guard, [this] { return stopping_ || !items_.empty(); });
      // Stopping alone does not end the loop: lines still queued are written first.
      if (items_.empty()) return;
      item = std::move(items_.front());
      items_.pop_front();
    }
    cv_.notify_all();  // room for a waiting reader
    std::optional<int> exitStatus = item.exitStatus;
    // Written without the lock, so a slow reader does not hold up callers queuing lines.
    if (!exitStatus && !writeAll(fd_, item.bytes)) exitStatus = 1;
    if (exitStatus) {
      exitFn_(*exitStatus);
      // Reached only when exitFn returns (tests): nothing more is written.
      {
        std::lock_guard guard(mu_);
        exited_ = true;
        items_.clear();
      }
      cv_.notify_all();
      return;
    }
  }
}

}  // namespace tulm::keylistener
