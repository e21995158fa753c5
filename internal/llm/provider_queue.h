// The places of one provider: a bounded number of upstream calls run at once
// and the rest wait their turn in arrival order. A waiting call leaves the
// queue the moment its context ends, so a client that went away never
// reaches the upstream.
#ifndef TULM_INTERNAL_LLM_PROVIDER_QUEUE_H_
#define TULM_INTERNAL_LLM_PROVIDER_QUEUE_H_

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace tulm::llm {

class ProviderQueue {
 public:
  // `max_waiting` bounds the queue only when `drop_excess` is set; without
  // it a call waits however long the queue is.
  ProviderQueue(int max_running, int max_waiting, bool drop_excess);
  ProviderQueue(const ProviderQueue&) = delete;
  ProviderQueue& operator=(const ProviderQueue&) = delete;

  // A place for one call: at once when one is free, else after the calls
  // queued before it. Fails at once with the library's "request dropped"
  // error when the queue is full, and with the cancellation error when
  // `ctx` ends while waiting.
  Status Acquire(const ContextPtr& ctx, const std::string& provider);
  // Hands the place to the longest waiting call, or frees it.
  void Release();

  int Running() const;
  int Waiting() const;

 private:
  struct Waiter {
    std::condition_variable cv;
    bool granted = false;
    bool gone = false;  // its context ended
  };

  const int max_running_;
  const int max_waiting_;
  const bool drop_excess_;
  mutable std::mutex mu_;
  int running_ = 0;
  std::list<std::shared_ptr<Waiter>> waiting_;  // oldest first
};

}  // namespace tulm::llm

#endif  // TULM_INTERNAL_LLM_PROVIDER_QUEUE_H_
