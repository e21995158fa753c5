#include "internal/executor/request_tasks.h"

#include <utility>

namespace tulm::executor {

namespace {

// Counts a request as ended however its handler leaves.
struct RequestCount {
  std::atomic<int>& n;
  ~RequestCount() { --n; }
};

}  // namespace

void RequestTasks::Start(ThreadSet& threads, std::function<void()> handler) {
  if (running_.fetch_add(1) >= limit_) {
    RequestCount count{running_};
    handler();
    return;
  }
  try {
    threads.Start([this, handler = std::move(handler)] {
      RequestCount count{running_};
      handler();
    });
  } catch (...) {
    --running_;
    throw;
  }
}

}  // namespace tulm::executor
