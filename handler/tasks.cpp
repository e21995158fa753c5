#include "handler/tasks.h"

#include <exception>
#include <utility>

#include "base/log.h"

namespace tulm::handler {

namespace {

TaskGate::Limits AtLeastOneWorker(TaskGate::Limits limits) {
  if (limits.workers == 0) limits.workers = 1;
  return limits;
}

}  // namespace

TaskGate::TaskGate(Limits limits) : limits_(AtLeastOneWorker(limits)) {}

TaskGate::~TaskGate() {
  Close();
  Wait();
}

void TaskGate::Start(std::function<void()> task) {
  // Accepted under the lock that Close takes, so that a Wait after Close
  // covers every task accepted before it.
  MutexLock lock(&mu_);
  if (closing_) return;
  queue_.push_back(std::move(task));
  ++pending_;
  if (idle_ > 0) work_cv_.Signal();
  if (GrowLocked(Clock::now()) == Clock::time_point::max()) return;
  // Left waiting: the overseer adds threads once the pool stalls.
  if (!overseer_.joinable()) {
    try {
      overseer_ = std::thread([this, epoch = overseer_epoch_] { Oversee(epoch); });
    } catch (const std::exception& e) {
      log::Error("start task overseer failed", {{"error", e.what()}});
    }
  }
  oversee_cv_.SignalAll();
}

TaskGate::Clock::time_point TaskGate::GrowLocked(Clock::time_point now) {
  // While tasks end, every busy thread counts against the limit; once none
  // has ended for a while, only those whose tasks began within that while
  // do: the others wait on something that may take long.
  const auto window = limits_.stall_after;
  bool progressing = last_end_ > now - window;
  auto counted = progressing ? busy_since_.begin() : busy_since_.lower_bound(now - window);
  size_t busy = static_cast<size_t>(std::distance(counted, busy_since_.end()));
  // Idle threads, and those about to look for a task, take queued ones
  // first.
  while (queue_.size() > idle_ + starting_) {
    if (busy + idle_ + starting_ >= limits_.workers) {
      if (progressing) return last_end_ + window;
      // Threads still starting count as recent until their tasks begin.
      return counted == busy_since_.end() ? now + window : *counted + window;
    }
    try {
      workers_.Start([this] { Work(); });
    } catch (const std::exception& e) {
      // Out of threads: the ones there are take the queue in turn.
      log::Error("start task thread failed", {{"error", e.what()}});
      return threads_ > 0 ? Clock::time_point::max() : now + window;
    }
    ++starting_;
    ++threads_;
  }
  return Clock::time_point::max();
}

void TaskGate::Work() {
  mu_.Lock();
  --starting_;
  for (;;) {
    if (!queue_.empty()) {
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      auto since = busy_since_.insert(Clock::now());
      mu_.Unlock();
      try {
        task();
      } catch (const std::exception& e) {
        log::Error("background task failed", {{"error", e.what()}});
      } catch (...) {
        log::Error("background task failed", {{"error", "unknown exception"}});
      }
      // The task's captures go before it counts as ended.
      task = nullptr;
      mu_.Lock();
      busy_since_.erase(since);
      last_end_ = Clock::now();
      if (--pending_ == 0) ended_cv_.SignalAll();
      continue;
    }
    if (closing_ || draining_) break;
    ++idle_;
    bool woken = work_cv_.WaitFor(limits_.idle_linger);
    --idle_;
    if (!woken && queue_.empty()) break;
  }
  --threads_;
  mu_.Unlock();
}

void TaskGate::Oversee(uint64_t epoch) {
  MutexLock lock(&mu_);
  while (epoch == overseer_epoch_) {
    Clock::time_point next = GrowLocked(Clock::now());
    if (next == Clock::time_point::max()) {
      oversee_cv_.Wait();
    } else {
      oversee_cv_.WaitUntil(next);
    }
  }
}

void TaskGate::Close() {
  MutexLock lock(&mu_);
  closing_ = true;
  // Idle threads need not linger for tasks that will not come.
  work_cv_.SignalAll();
}

bool TaskGate::Closing() {
  MutexLock lock(&mu_);
  return closing_;
}

void TaskGate::Wait() {
  std::thread overseer;
  {
    MutexLock lock(&mu_);
    draining_ = true;
    work_cv_.SignalAll();
    while (pending_ > 0) ended_cv_.Wait();
    ++overseer_epoch_;
    oversee_cv_.SignalAll();
    overseer = std::move(overseer_);
  }
  if (overseer.joinable()) overseer.join();
  // With nothing queued, every thread ends without waiting.
  workers_.JoinAll();
  MutexLock lock(&mu_);
  draining_ = false;
}

size_t TaskGate::Running() const {
  MutexLock lock(&mu_);
  return pending_;
}

size_t TaskGate::Threads() const {
  MutexLock lock(&mu_);
  return threads_ + (overseer_.joinable() ? 1 : 0);
}

}  // namespace tulm::handler
