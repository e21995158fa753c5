#include "internal/llm/provider_queue.h"

#include <algorithm>

#include "base/strings.h"
#include "internal/llm/upstream.h"

namespace tulm::llm {

ProviderQueue::ProviderQueue(int max_running, int max_waiting, bool drop_excess)
    : max_running_(std::max(max_running, 1)), max_waiting_(std::max(max_waiting, 0)), drop_excess_(drop_excess) {}

Status ProviderQueue::Acquire(const ContextPtr& ctx, const std::string& provider) {
  auto waiter = std::make_shared<Waiter>();
  std::list<std::shared_ptr<Waiter>>::iterator place;
  {
    std::lock_guard lock(mu_);
    if (running_ < max_running_ && waiting_.empty()) {
      ++running_;
      return {};
    }
    if (drop_excess_ && std::ssize(waiting_) >= max_waiting_) {
      return std::unexpected(MakeLlmError(
          kErrRequestDropped, 0, fmt::format("request dropped: the queue of provider {} is full", Quote(provider))));
    }
    // A caller that has already gone would hold a place, however briefly,
    // that a caller still waiting for an answer could have had.
    if (ctx->IsDone()) return std::unexpected(CanceledError(ctx));
    place = waiting_.insert(waiting_.end(), waiter);
  }
  // Registered outside the lock: it runs at once when the context has
  // already ended.
  AfterFuncHandle on_end = ctx->AfterFunc([this, waiter] {
    std::lock_guard lock(mu_);
    waiter->gone = true;
    waiter->cv.notify_one();
  });
  std::unique_lock lock(mu_);
  waiter->cv.wait(lock, [&] { return waiter->granted || waiter->gone; });
  if (waiter->granted) {
    lock.unlock();
    on_end.Stop();
    return {};
  }
  waiting_.erase(place);
  lock.unlock();
  return std::unexpected(CanceledError(ctx));
}

void ProviderQueue::Release() {
  std::lock_guard lock(mu_);
  if (waiting_.empty()) {
    if (running_ > 0) --running_;
    return;
  }
  // The place passes on without being freed, so no newcomer overtakes the
  // queue.
  std::shared_ptr<Waiter> next = std::move(waiting_.front());
  waiting_.pop_front();
  next->granted = true;
  next->cv.notify_one();
}

int ProviderQueue::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

int ProviderQueue::Waiting() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(waiting_.size());
}

}  // namespace tulm::llm
