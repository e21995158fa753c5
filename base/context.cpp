/*
 * Implements a tree of contexts, each of which ends at most once with an error. Explicit
 * cancellation, a parent's end and a passed deadline all go through Context::Cancel, which stores
 * the error, wakes waiters and runs the registered callbacks. A child owns its parent through
 * parent_, while the parent reaches the child just through a callback holding a weak pointer.
 * Deadlines sit in one process-wide timer, which also holds weak pointers, so neither keeps an
 * abandoned context alive.
 */
#include "base/context.h"

#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tulm {

const Error& ErrCanceled() {
  static const Error err("context canceled");
  return err;
}

const Error& ErrDeadlineExceeded() {
  static const Error err("context deadline exceeded");
  return err;
}

// One thread serves the deadlines of every context in the process, so a
// deadline costs a map entry rather than a thread.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }

  // Ids start at 1, which leaves 0 in timer_id_ free to mean no registration. The id is part of
  // the queue key, so equal deadlines remain separate entries.
  uint64_t Add(Clock::time_point when, std::weak_ptr<Context> ctx) {
    std::lock_guard lock(mu_);
    uint64_t id = next_id_++;
    queue_.emplace(std::make_pair(when, id));
    entries_.emplace(id, Entry{when, std::move(ctx)});
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    // The new deadline may be earlier than the one Run is sleeping towards, so Run must look at
    // the queue again.
    cv_.notify_all();
    return id;
  }

  void Remove(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    // The entry is gone if the deadline has already fired.
    if (it == entries_.end()) return;
    queue_.erase(std::make_pair(it->second.when, id));
    entries_.erase(it);
  }

  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      // Set under the lock so that Run cannot miss it between testing stop_ and starting to wait.
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Entry {
    Clock::time_point when;
    std::weak_ptr<Context> ctx;
  };

  void Run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      // This copies the pair: Remove may erase the element while the wait below has the lock
      // released.
      auto [when, id] = *queue_.begin();
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      queue_.erase(queue_.begin());
      // The lookup relies on queue_ and entries_ being changed together under mu_.
      auto it = entries_.find(id);
      std::weak_ptr<Context> weak = std::move(it->second.ctx);
      entries_.erase(it);
      // Firing runs callbacks, and dropping the last reference here runs ~Context, which calls
      // Remove. Both need mu_ to be free.
      lock.unlock();
      if (auto ctx = weak.lock()) FireDeadline(ctx);
      lock.lock();
    }
  }

  static void FireDeadline(const ContextPtr& ctx);

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::pair<Clock::time_point, uint64_t>> queue_;
  std::unordered_map<uint64_t, Entry> entries_;
  uint64_t next_id_ = 1;
  bool stop_ = false;
  std::thread thread_;
};

struct ContextFactory {
  // The constructor is private and open to this friend, which std::make_shared could not use.
  static ContextPtr Make() { return ContextPtr(new Context()); }
};

bool AfterFuncHandle::Stop() {
  auto ctx = ctx_.lock();
  if (!ctx) return false;
  bool removed = false;
  // Nothing is removed if the callback was stopped before or if Cancel has already taken it to
  // run.
  ctx->RemoveAfterFunc(id_, &removed);
  return removed;
}

// parent_ is destroyed after this body, so the parent is still alive while the link is removed
// from it.
Context::~Context() {
  if (timer_id_ != 0) DeadlineTimer::Get().Remove(timer_id_);
  parent_link_.Stop();
}

ContextPtr Context::Background() {
  static ContextPtr background = ContextFactory::Make();
  return background;
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return err_.has_value(); });
}

bool Context::WaitFor(Clock::duration timeout) const {
  return WaitUntil(Clock::now() + timeout);
}

bool Context::WaitUntil(Clock::time_point when) const {
  std::unique_lock lock(mu_);
  // Returns the predicate's last value, so a context that has already ended gives true even if the
  // time is past.
  return cv_.wait_until(lock, when, [&] { return err_.has_value(); });
}

AfterFuncHandle Context::AfterFunc(std::function<void()> f) {
  std::unique_lock lock(mu_);
  // Checked under the lock that Cancel uses to set err_ and take the callbacks, so f is either
  // registered in time or run here, never lost.
  if (err_) {
    // The mutex is not recursive, so f could not call back into this context while it is held.
    lock.unlock();
    f();
    return {};
  }
  uint64_t id = next_id_++;
  callbacks_.emplace(id, std::move(f));
  return AfterFuncHandle(weak_from_this(), id);
}

void Context::RemoveAfterFunc(uint64_t id, bool* removed) {
  std::lock_guard lock(mu_);
  *removed = callbacks_.erase(id) > 0;
}

// The raw pointer stays usable while this context lives, since the parent chain keeps the value's
// owner alive.
const void* Context::Value(const void* key) const { return ValueShared(key).get(); }

std::shared_ptr<const void> Context::ValueShared(const void* key) const {
  // The search goes from this context upwards, so the nearest value for a key hides those further
  // up.
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    if (c->value_key_ == key) return c->value_;
  }
  return nullptr;
}

void Context::Cancel(Error err) {
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    // The first error wins; later calls change nothing.
    if (err_) return;
    err_ = std::move(err);
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  // Runs in registration order, because the map is sorted by rising id. The lock must be released
  // by now: a child's link callback calls Err() on this context.
  for (auto& [id, f] : callbacks) f();
}

void CancelFunc::operator()() const {
  if (ctx_) ctx_->Cancel(ErrCanceled());
}

void CancelFunc::operator()(Error cause) const {
  if (ctx_) ctx_->Cancel(std::move(cause));
}

struct ContextLinker {
  static void Link(const ContextPtr& parent, const ContextPtr& child, bool follow_cancel) {
    child->parent_ = parent;
    if (follow_cancel) child->deadline_ = parent->deadline_;
    // A detached child still has parent_ for value lookups, but gets no deadline and no callback.
    if (!follow_cancel || parent == Context::Background()) return;
    // A strong pointer would form a cycle, as the child already owns its parent.
    std::weak_ptr<Context> weak = child;
    // If the parent has already ended, the callback runs right here, which is why parent_ is set
    // first.
    child->parent_link_ = parent->AfterFunc([weak] {
      if (auto c = weak.lock()) {
        // Passing on the parent's own error lets a deadline or custom cause reach every linked
        // descendant.
        auto err = c->parent_->Err();
        c->Cancel(err ? *err : ErrCanceled());
      }
    });
  }
  static void SetDeadline(const ContextPtr& ctx, Clock::time_point deadline) {
    ctx->deadline_ = deadline;
    ctx->timer_id_ = DeadlineTimer::Get().Add(deadline, ctx);
  }
  static void Cancel(const ContextPtr& ctx, Error err) { ctx->Cancel(std::move(err)); }
  static void SetValue(const ContextPtr& ctx, const void* key, std::shared_ptr<const void> value) {
    ctx->value_key_ = key;
    ctx->value_ = std::move(value);
  }
};

void DeadlineTimer::FireDeadline(const ContextPtr& ctx) {
  ContextLinker::Cancel(ctx, ErrDeadlineExceeded());
}

ContextWithCancel WithCancel(const ContextPtr& parent) {
  ContextPtr child = ContextFactory::Make();
  ContextLinker::Link(parent, child, true);
  return {child, CancelFunc(child)};
}

ContextWithCancel WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  ContextPtr child = ContextFactory::Make();
  auto parent_deadline = parent->Deadline();
  // With a parent due in 20 ms and a request for one hour, the child keeps the parent's deadline
  // and takes no timer entry of its own.
  if (parent_deadline && *parent_deadline <= deadline) {
    // The parent ends first; its deadline error reaches the child through the link.
    ContextLinker::Link(parent, child, true);
    return {child, CancelFunc(child)};
  }
  ContextLinker::Link(parent, child, true);
  // A deadline already past ends the child before it is returned, without involving the timer
  // thread.
  if (deadline <= Clock::now()) {
    ContextLinker::Cancel(child, ErrDeadlineExceeded());
  } else {
    ContextLinker::SetDeadline(child, deadline);
  }
  return {child, CancelFunc(child)};
}

ContextWithCancel WithTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

ContextPtr WithValue(const ContextPtr& parent, const void* key, std::shared_ptr<const void> value) {
  ContextPtr child = ContextFactory::Make();
  ContextLinker::Link(parent, child, true);
  ContextLinker::SetValue(child, key, std::move(value));
  return child;
}

ContextPtr WithoutCancel(const ContextPtr& parent) {
  ContextPtr child = ContextFactory::Make();
  // The child still owns the parent, so the values stay reachable after the caller drops it.
  ContextLinker::Link(parent, child, false);
  return child;
}

}  // namespace tulm
