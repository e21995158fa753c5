// Cancellation contexts: a tree of scopes that end by cancellation or by
// deadline. A child ends when its parent ends. Work checks Err() or waits on
// Done; cleanup hooks run once when the context ends.
#ifndef TULM_BASE_CONTEXT_H_
#define TULM_BASE_CONTEXT_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"

namespace tulm {

// The fixed errors of an ended context.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

class Context;
using ContextPtr = std::shared_ptr<Context>;
using Clock = std::chrono::steady_clock;

// A registration made by AfterFunc. Stop() prevents a callback that has not
// started yet from running and reports whether it did so.
class AfterFuncHandle {
 public:
  AfterFuncHandle() = default;
  bool Stop();

 private:
  friend class Context;
  AfterFuncHandle(std::weak_ptr<Context> ctx, uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
  std::weak_ptr<Context> ctx_;
  uint64_t id_ = 0;
};

class Context : public std::enable_shared_from_this<Context> {
 public:
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // A context that never ends.
  static ContextPtr Background();

  // The error once the context has ended: ErrCanceled, ErrDeadlineExceeded,
  // or the cause given to CancelWithCause (which wraps neither).
  std::optional<Error> Err() const;
  bool IsDone() const { return Err().has_value(); }
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Blocks until the context ends; true when it did within the timeout.
  void Wait() const;
  bool WaitFor(Clock::duration timeout) const;
  bool WaitUntil(Clock::time_point when) const;

  // Runs f (on the cancelling thread, or at once when already ended) when the
  // context ends. f must not block for long.
  AfterFuncHandle AfterFunc(std::function<void()> f);

  // A value visible in this context and every child (keys compare by address).
  const void* Value(const void* key) const;
  std::shared_ptr<const void> ValueShared(const void* key) const;

 private:
  friend struct ContextFactory;
  friend struct ContextLinker;
  Context() = default;
  void Cancel(Error err);
  void RemoveAfterFunc(uint64_t id, bool* removed);
  friend class AfterFuncHandle;
  friend class CancelFunc;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<Error> err_;
  std::optional<Clock::time_point> deadline_;
  ContextPtr parent_;
  AfterFuncHandle parent_link_;
  std::map<uint64_t, std::function<void()>> callbacks_;
  uint64_t next_id_ = 1;
  const void* value_key_ = nullptr;
  std::shared_ptr<const void> value_;
  uint64_t timer_id_ = 0;  // registration with the shared deadline timer
};

// Ends its context when called (idempotent). Copies end the same context.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<Context> ctx) : ctx_(std::move(ctx)) {}
  void operator()() const;
  void operator()(Error cause) const;

 private:
  std::shared_ptr<Context> ctx_;
};

struct ContextWithCancel {
  ContextPtr ctx;
  CancelFunc cancel;
};

ContextWithCancel WithCancel(const ContextPtr& parent);
ContextWithCancel WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
ContextWithCancel WithTimeout(const ContextPtr& parent, Clock::duration timeout);
// A child that carries one value; ends with its parent.
ContextPtr WithValue(const ContextPtr& parent, const void* key, std::shared_ptr<const void> value);
// A child that keeps the parent's values but never ends with it.
ContextPtr WithoutCancel(const ContextPtr& parent);

}  // namespace tulm

#endif  // TULM_BASE_CONTEXT_H_
