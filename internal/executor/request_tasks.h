// The requests that a child sends its host (approvals, tool calls, reads)
// each run on a thread of their own, so that one waiting for the user holds
// up neither the child's other requests nor its output. A child that floods
// requests while not reading its answers would otherwise pile up one
// blocked thread per request: past the limit, a request runs on the caller's
// thread (the child's message loop), which holds the child back until it
// ends.
#ifndef TULM_INTERNAL_EXECUTOR_REQUEST_TASKS_H_
#define TULM_INTERNAL_EXECUTOR_REQUEST_TASKS_H_

#include <atomic>
#include <functional>

#include "base/thread_set.h"

namespace tulm::executor {

class RequestTasks {
 public:
  explicit RequestTasks(int limit) : limit_(limit) {}
  RequestTasks(const RequestTasks&) = delete;
  RequestTasks& operator=(const RequestTasks&) = delete;

  // Runs `handler` on a new thread of `threads`, or right here when `limit`
  // of them are running.
  void Start(ThreadSet& threads, std::function<void()> handler);
  int Running() const { return running_.load(); }

 private:
  const int limit_;
  std::atomic<int> running_{0};
};

}  // namespace tulm::executor

#endif  // TULM_INTERNAL_EXECUTOR_REQUEST_TASKS_H_
