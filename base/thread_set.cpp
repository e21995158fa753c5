/*
 * Keeps each task's thread in a map under an id, with mu_ guarding the bookkeeping. A task that
 * ends puts its id in finished_, lowers running_ and signals changed_; Start and Reap then take
 * its handle out of the map, while JoinAll and JoinWithin take the whole map at once. Joins happen
 * after mu_ is released, so a slow one does not hold up other callers or ending tasks.
 */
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
    MutexLock lock(&mu_);
    uint64_t id = next_id_++;
    // The entry comes first: a thread must not start unless it can be owned.
    auto slot = threads_.emplace(id, std::thread()).first;
    auto start = [this, id, task = std::move(task)] {
      try {
        task();
      } catch (const std::exception& e) {
        log::Error("thread task failed", {{"error", e.what()}});
      } catch (...) {
        log::Error("thread task failed", {{"error", "unknown exception"}});
      }
      {
        MutexLock inner(&mu_);
        // JoinWithin has already taken a let-go task off running_, so lowering it here again would
        // wrap the count.
        if (let_go_.erase(id) == 0) {
          --running_;
          finished_.push_back(id);
        }
      }
      changed_.SignalAll();
    };
    try {
      // mu_ is held across the start, so a task that ends at once blocks on it until running_ has
      // counted it.
      slot->second = std::thread(std::move(start));
    } catch (...) {
      threads_.erase(slot);
      throw;
    }
    // Counted only once the thread exists: a failed start must not leave
    // JoinAll waiting for it.
    ++running_;
    ReapLocked(done);
  }
  for (auto& t : done) t.join();
}

void ThreadSet::JoinAll() {
  std::map<uint64_t, std::thread> threads;
  {
    MutexLock lock(&mu_);
    while (running_ != 0) changed_.Wait();
    threads.swap(threads_);
    finished_.clear();
  }
  for (auto& [id, t] : threads) t.join();
}

size_t ThreadSet::JoinWithin(std::chrono::milliseconds grace) {
  std::map<uint64_t, std::thread> threads;
  size_t let_go = 0;
  {
    MutexLock lock(&mu_);
    // The deadline would overflow on the largest duration.
    if (grace == std::chrono::milliseconds::max()) {
      while (running_ != 0) changed_.Wait();
    } else {
      const auto deadline = std::chrono::steady_clock::now() + grace;
      while (running_ != 0 && changed_.WaitUntil(deadline)) {
      }
    }
    threads.swap(threads_);
    // Threads whose ids are in finished_ stay to be joined below; the others are detached. With
    // three threads and one finished, two are let go, running_ falls from 2 to 0 and the result is
    // 2.
    std::set<uint64_t> ended(finished_.begin(), finished_.end());
    finished_.clear();
    for (auto it = threads.begin(); it != threads.end();) {
      if (ended.contains(it->first)) {
        ++it;
        continue;
      }
      it->second.detach();
      let_go_.insert(it->first);
      ++let_go;
      it = threads.erase(it);
    }
    running_ -= let_go;
  }
  for (auto& [id, t] : threads) t.join();
  return let_go;
}

void ThreadSet::Reap() {
  std::vector<std::thread> done;
  {
    MutexLock lock(&mu_);
    ReapLocked(done);
  }
  for (auto& t : done) t.join();
}

size_t ThreadSet::Running() const {
  MutexLock lock(&mu_);
  return running_;
}

}  // namespace tulm
