// Waiting helpers of the kernel executor: a one-place queue and a turn slot,
// both of which a waiter leaves when its context ends.
#ifndef TULM_INTERNAL_EXECUTOR_MAILBOX_H_
#define TULM_INTERNAL_EXECUTOR_MAILBOX_H_

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"

namespace tulm::executor {

// Wakes the waiters of `cv` when ctx ends, for as long as it lives. Make it
// without holding `mu`: the callback runs at once when ctx has already
// ended, and it takes `mu` so that no wake-up is lost. `owner` keeps `mu`
// and `cv` alive for a callback already under way.
class ContextWaker {
 public:
  ContextWaker(const ContextPtr& ctx, std::shared_ptr<const void> owner, std::mutex& mu,
               std::condition_variable& cv) {
    if (!ctx) return;
    handle_ = ctx->AfterFunc([owner = std::move(owner), &mu, &cv] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
  }
  ~ContextWaker() { handle_.Stop(); }
  ContextWaker(const ContextWaker&) = delete;
  ContextWaker& operator=(const ContextWaker&) = delete;

 private:
  AfterFuncHandle handle_;
};

// Holds at most one value; a value put while one waits is dropped.
template <typename T>
class Mailbox : public std::enable_shared_from_this<Mailbox<T>> {
 public:
  static std::shared_ptr<Mailbox> New() { return std::shared_ptr<Mailbox>(new Mailbox()); }

  // False (and the value dropped) when a value is already there.
  bool TryPut(T value) {
    std::lock_guard lock(mu_);
    if (value_) return false;
    value_ = std::move(value);
    cv_.notify_all();
    return true;
  }

  // Takes the value once there is one; nullopt when ctx (may be null) ends
  // or `deadline` passes first.
  std::optional<T> Take(const ContextPtr& ctx,
                        std::optional<Clock::time_point> deadline = std::nullopt) {
    ContextWaker waker(ctx, this->shared_from_this(), mu_, cv_);
    std::unique_lock lock(mu_);
    auto ready = [&] { return value_.has_value() || (ctx && ctx->IsDone()); };
    if (deadline) {
      cv_.wait_until(lock, *deadline, ready);
    } else {
      cv_.wait(lock, ready);
    }
    if (!value_) return std::nullopt;
    std::optional<T> out = std::move(value_);
    value_.reset();
    return out;
  }

 private:
  Mailbox() = default;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

// At most one holder at a time: the turn of a session.
class TurnSlot : public std::enable_shared_from_this<TurnSlot> {
 public:
  static std::shared_ptr<TurnSlot> New() { return std::shared_ptr<TurnSlot>(new TurnSlot()); }

  // Waits until the slot is free and takes it; false when ctx ends first.
  bool Acquire(const ContextPtr& ctx) {
    ContextWaker waker(ctx, shared_from_this(), mu_, cv_);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !held_ || ctx->IsDone(); });
    if (ctx->IsDone()) return false;
    held_ = true;
    return true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  bool Held() const {
    std::lock_guard lock(mu_);
    return held_;
  }

 private:
  TurnSlot() = default;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

}  // namespace tulm::executor

#endif  // TULM_INTERNAL_EXECUTOR_MAILBOX_H_
