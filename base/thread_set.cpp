#include "base/thread_set.h"

#include <exception>

#include "base/log.h"

namespace tulm {

ThreadSet::~ThreadSet() { JoinAll(); }

void ThreadSet::ReapLocked(std::vector<std::thread>& out) {
  for (uint64_t id : finished_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    out.push_back(std::move(it->second));
    threads_.erase(it);
  }
  finished_.clear();
}

void ThreadSet::Start(std::function<void()> task) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    uint64_t id = next_id_++;
    std::thread thread([this, id, task = std::move(task)] {
      try {
        task();
      } catch (const std::exception& e) {
        log::Error("thread task failed", {{"error", e.what()}});
      } catch (...) {
        log::Error("thread task failed", {{"error", "unknown exception"}});
      }
      {
        std::lock_guard inner(mu_);
        --running_;
        finished_.push_back(id);
      }
      changed_.notify_all();
    });
    // Counted only once the thread exists: a failed start (it throws) must
    // not leave JoinAll waiting for it.
    ++running_;
    threads_.emplace(id, std::move(thread));
    ReapLocked(done);
  }
  for (auto& t : done) t.join();
}

void ThreadSet::JoinAll() {
  std::map<uint64_t, std::thread> threads;
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return running_ == 0; });
    threads.swap(threads_);
    finished_.clear();
  }
  for (auto& [id, t] : threads) t.join();
}

size_t ThreadSet::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace tulm
