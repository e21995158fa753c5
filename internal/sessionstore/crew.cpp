/*
 * Runs one function on several threads at once, the caller among them, and returns when all are
 * through. The threads start with the first run, then sleep until the round number changes or the
 * destructor stops them.
 */
#include "internal/sessionstore/crew.h"

#include <algorithm>
#include <exception>

namespace tulm::sessionstore {

Crew::Crew(size_t threads) : size_(std::max<size_t>(threads, 1)) {}

Crew::~Crew() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  start_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void Crew::Run(const std::function<void()>& work, const std::function<void()>& first) {
  {
    std::lock_guard lock(mu_);
    work_ = &work;
    ++round_;
    // The caller does one share itself, so a crew of one starts no thread.
    busy_ = size_ - 1;
  }
  if (threads_.empty()) {
    for (size_t i = 1; i < size_; ++i) threads_.emplace_back([this] { Serve(); });
  } else {
    start_.notify_all();
  }
  // The others use `work` until they are done, whatever the caller's part
  // comes to.
  std::exception_ptr failure;
  try {
    if (first) first();
    work();
  } catch (...) {
    failure = std::current_exception();
  }
  std::unique_lock lock(mu_);
  done_.wait(lock, [this] { return busy_ == 0; });
  if (failure) std::rethrow_exception(failure);
}

void Crew::Serve() {
  uint64_t seen = 0;
  std::unique_lock lock(mu_);
  for (;;) {
    // Comparing rounds keeps a stray wake-up from running the work twice.
    start_.wait(lock, [&] { return stop_ || round_ != seen; });
    if (stop_) return;
    seen = round_;
    const std::function<void()>* work = work_;
    lock.unlock();
    (*work)();
    lock.lock();
    if (--busy_ == 0) done_.notify_one();
  }
}

}  // namespace tulm::sessionstore
