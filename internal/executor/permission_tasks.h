// The permission requests of one session whose approval call is still under
// way, so that the end of a turn can cancel them and wait until each call has
// returned.
#ifndef TULM_INTERNAL_EXECUTOR_PERMISSION_TASKS_H_
#define TULM_INTERNAL_EXECUTOR_PERMISSION_TASKS_H_

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "base/context.h"

namespace tulm::executor {

class PermissionTasks {
 public:
  // Registers a call that `cancel` ends; the returned id goes to Done.
  uint64_t Add(CancelFunc cancel) {
    std::lock_guard lock(mu_);
    uint64_t id = next_++;
    open_.emplace(id, std::move(cancel));
    return id;
  }
  void Done(uint64_t id) {
    std::lock_guard lock(mu_);
    open_.erase(id);
    if (open_.empty()) cv_.notify_all();
  }
  // Cancels every open call, also those added meanwhile, and returns once
  // none is left.
  void CancelAndWait() {
    std::unique_lock lock(mu_);
    while (!open_.empty()) {
      std::vector<CancelFunc> cancels;
      for (const auto& [id, cancel] : open_) cancels.push_back(cancel);
      lock.unlock();
      for (const CancelFunc& cancel : cancels) cancel();
      lock.lock();
      cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return open_.empty(); });
    }
  }
  size_t Open() const {
    std::lock_guard lock(mu_);
    return open_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, CancelFunc> open_;
  uint64_t next_ = 1;
};

}  // namespace tulm::executor

#endif  // TULM_INTERNAL_EXECUTOR_PERMISSION_TASKS_H_
