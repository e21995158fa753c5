#include "handler/tasks.h"

namespace tulm::handler {

TaskGate::~TaskGate() {
  Close();
  Wait();
}

void TaskGate::ReapLocked(std::vector<std::thread>& out) {
  for (uint64_t id : finished_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    out.push_back(std::move(it->second));
    threads_.erase(it);
  }
  finished_.clear();
}

void TaskGate::Start(std::function<void()> task) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    // Counted under the same lock that Close takes, so Wait covers it.
    ++running_;
    uint64_t id = next_id_++;
    threads_.emplace(id, std::thread([this, id, task = std::move(task)] {
      task();
      {
        std::lock_guard done_lock(mu_);
        --running_;
        finished_.push_back(id);
      }
      changed_.notify_all();
    }));
    ReapLocked(done);
  }
  for (auto& t : done) t.join();
}

void TaskGate::Close() {
  std::lock_guard lock(mu_);
  closing_ = true;
}

void TaskGate::Wait() {
  std::map<uint64_t, std::thread> threads;
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return running_ == 0; });
    threads.swap(threads_);
    finished_.clear();
  }
  for (auto& [id, t] : threads) t.join();
}

size_t TaskGate::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace tulm::handler
