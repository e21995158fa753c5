// Threads with an owner: each task runs on a thread of its own; threads that
// have finished are joined as new ones start (or at Reap), and JoinAll waits
// for the rest. Only JoinWithin lets go of a thread, one whose task outlived
// the time it was given.
#ifndef TULM_BASE_THREAD_SET_H_
#define TULM_BASE_THREAD_SET_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace tulm {

class ThreadSet {
 public:
  ThreadSet() = default;
  ~ThreadSet();  // JoinAll
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;

  // Runs `task` on a new thread. An exception that escapes the task is
  // logged and ends only that task.
  void Start(std::function<void()> task) EXCLUDES(mu_);
  // Waits for every task, also those started while it waits, and joins
  // their threads. Never call it from a task of the same set.
  void JoinAll() EXCLUDES(mu_);
  // As JoinAll, but waits at most `grace`: the threads of tasks still
  // running then are let go and no longer counted; returns how many. Such a
  // task must keep alive whatever it uses, this set included (by holding its
  // owner).
  size_t JoinWithin(std::chrono::milliseconds grace) EXCLUDES(mu_);
  // Joins the threads of the tasks that have ended.
  void Reap() EXCLUDES(mu_);
  size_t Running() const EXCLUDES(mu_);

 private:
  void ReapLocked(std::vector<std::thread>& out) REQUIRES(mu_);

  mutable Mutex mu_;
  CondVar changed_{&mu_};
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
  std::map<uint64_t, std::thread> threads_ GUARDED_BY(mu_);
  std::vector<uint64_t> finished_ GUARDED_BY(mu_);
  std::set<uint64_t> let_go_ GUARDED_BY(mu_);  // running tasks whose threads were let go
  size_t running_ GUARDED_BY(mu_) = 0;
};

}  // namespace tulm

#endif  // TULM_BASE_THREAD_SET_H_
