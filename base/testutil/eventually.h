// Waiting on a condition in tests: poll with a deadline, never a bare sleep.
#ifndef TULM_BASE_TESTUTIL_EVENTUALLY_H_
#define TULM_BASE_TESTUTIL_EVENTUALLY_H_

#include <chrono>
#include <thread>

namespace tulm::testutil {

// Whether cond holds within limit, polling every millisecond. The default
// limit only bounds a failing test: a loaded machine under the sanitizers
// can take several seconds for what takes milliseconds alone.
template <typename Cond>
bool Eventually(Cond cond, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tulm::testutil

#endif  // TULM_BASE_TESTUTIL_EVENTUALLY_H_
