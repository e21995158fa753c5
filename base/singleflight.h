// Single-flight: concurrent callers for one key share one run of a function.
// The first caller runs it; callers that arrive while it runs wait and receive
// the same outcome. Once the run ends the key is forgotten, so the next call
// for it runs the function again (a failed run is retried by the next caller).
#ifndef TULM_BASE_SINGLEFLIGHT_H_
#define TULM_BASE_SINGLEFLIGHT_H_

#include <cstddef>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.h"

namespace tulm {

template <typename Key, typename Value>
class SingleFlight {
 public:
  struct Outcome {
    Result<Value> result;
    // True when the outcome went to more than one caller.
    bool shared = false;
  };

  // Runs fn for key unless a run for key is in flight, in which case it waits
  // for that run and returns its outcome. fn runs on the calling thread and
  // without any lock of this object held. An exception thrown by fn reaches
  // every caller that shares the run.
  template <typename Fn>
  Outcome Do(const Key& key, Fn&& fn) {
    std::unique_lock lock(mu_);
    if (auto it = calls_.find(key); it != calls_.end()) {
      std::shared_ptr<Call> call = it->second;
      ++call->waiters;
      lock.unlock();
      return Outcome{call->future.get(), true};
    }
    auto call = std::make_shared<Call>();
    call->future = call->promise.get_future().share();
    calls_.emplace(key, call);
    lock.unlock();

    std::optional<Result<Value>> result;
    try {
      result.emplace(std::forward<Fn>(fn)());
    } catch (...) {
      Finish(key);
      call->promise.set_exception(std::current_exception());
      throw;
    }
    // Forget the key before publishing, so that a caller that sees the outcome
    // and calls again starts a fresh run.
    size_t waiters = Finish(key, call);
    call->promise.set_value(*result);
    return Outcome{std::move(*result), waiters > 0};
  }

  // Callers currently waiting on the run in flight for key (0 when none).
  size_t WaitersFor(const Key& key) const {
    std::lock_guard lock(mu_);
    auto it = calls_.find(key);
    return it == calls_.end() ? 0 : it->second->waiters;
  }

 private:
  struct Call {
    std::promise<Result<Value>> promise;
    std::shared_future<Result<Value>> future;
    size_t waiters = 0;
  };

  void Finish(const Key& key) {
    std::lock_guard lock(mu_);
    calls_.erase(key);
  }
  size_t Finish(const Key& key, const std::shared_ptr<Call>& call) {
    std::lock_guard lock(mu_);
    calls_.erase(key);
    return call->waiters;
  }

  mutable std::mutex mu_;
  std::map<Key, std::shared_ptr<Call>> calls_;
};

}  // namespace tulm

#endif  // TULM_BASE_SINGLEFLIGHT_H_
