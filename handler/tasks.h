// The background task gate: work started on behalf of requests, counted so
// that shutdown can wait for all of it. Once the gate closes, new tasks are
// dropped without a word to the caller.
//
// Tasks run on a pool that grows with the work and shrinks when it is idle,
// rather than on a thread each: a thousand turns accepted at once must not
// make a thousand threads. Up to `workers` threads take the queue in order.
// When no task has ended for `stall_after`, the tasks that have run longer
// than that are taken for ones that wait (on an agent, a lease, a child
// process, or on another task) and no longer count against the limit: a
// long task delays those queued behind it by about that much at most, and
// tasks that wait for each other cannot lock the pool.
#ifndef TULM_HANDLER_TASKS_H_
#define TULM_HANDLER_TASKS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <thread>

#include "base/mutex.h"
#include "base/thread_set.h"

namespace tulm::handler {

class TaskGate {
 public:
  struct Limits {
    size_t workers = 32;
    std::chrono::milliseconds stall_after{1000};
    // How long an idle thread waits for the next task before it ends.
    std::chrono::milliseconds idle_linger{500};
  };

  TaskGate() : TaskGate(Limits{}) {}
  explicit TaskGate(Limits limits);
  ~TaskGate();  // closes and waits
  TaskGate(const TaskGate&) = delete;
  TaskGate& operator=(const TaskGate&) = delete;

  // Queues `task` to run on the pool, or drops it once Close has begun.
  void Start(std::function<void()> task) EXCLUDES(mu_);
  // From now on Start runs nothing.
  void Close() EXCLUDES(mu_);
  // Whether Close has begun.
  bool Closing() EXCLUDES(mu_);
  // Waits for every accepted task, also those accepted while it waits, and
  // joins the pool's threads.
  void Wait() EXCLUDES(mu_);
  // Tasks accepted and not yet ended.
  size_t Running() const EXCLUDES(mu_);
  // The pool's threads now, the overseer's included.
  size_t Threads() const EXCLUDES(mu_);

 private:
  using Clock = std::chrono::steady_clock;

  void Work() EXCLUDES(mu_);
  // Runs until the epoch moves on (Wait moves it).
  void Oversee(uint64_t epoch) EXCLUDES(mu_);
  // Starts threads for the queued tasks that no idle thread will take, as
  // far as the limit allows. When tasks are left waiting, the time at which
  // the count may change (else Clock::time_point::max()).
  Clock::time_point GrowLocked(Clock::time_point now) REQUIRES(mu_);

  const Limits limits_;
  mutable Mutex mu_;
  CondVar work_cv_{&mu_};      // idle threads wait here for tasks
  CondVar oversee_cv_{&mu_};   // the overseer waits here for tasks left queued
  CondVar ended_cv_{&mu_};     // Wait waits here for the last task
  bool closing_ GUARDED_BY(mu_) = false;
  bool draining_ GUARDED_BY(mu_) = false;  // Wait runs: idle threads end at once
  uint64_t overseer_epoch_ GUARDED_BY(mu_) = 0;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  size_t pending_ GUARDED_BY(mu_) = 0;   // queued or running
  size_t idle_ GUARDED_BY(mu_) = 0;      // threads waiting for a task
  size_t starting_ GUARDED_BY(mu_) = 0;  // threads started that have not yet looked for one
  size_t threads_ GUARDED_BY(mu_) = 0;
  // When the running tasks began, and when a task last ended.
  std::multiset<Clock::time_point> busy_since_ GUARDED_BY(mu_);
  Clock::time_point last_end_ GUARDED_BY(mu_);
  ThreadSet workers_;
  std::thread overseer_ GUARDED_BY(mu_);
};

}  // namespace tulm::handler

#endif  // TULM_HANDLER_TASKS_H_
