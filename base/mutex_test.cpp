/*
 * Runs Mutex, CondVar and SharedMutex under real threads. One test covers both results of a timed
 * wait, signalled and timed out; the other shows that readers hold the lock together and that
 * writers lose no update.
 */
#include "base/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tulm {
namespace {

using namespace std::chrono_literals;

TEST(MutexTest, CondVarWakesOnSignalAndTimesOutWithout) {
  Mutex mu;
  CondVar cv(&mu);
  bool ready = false;
  std::thread signaller([&] {
    std::this_thread::sleep_for(20ms);
    MutexLock lock(&mu);
    ready = true;
    cv.SignalAll();
  });
  {
    MutexLock lock(&mu);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Testing ready before each wait covers a signal sent before this thread takes the lock, and
    // spurious wake-ups too.
    while (!ready && cv.WaitUntil(deadline)) {
    }
    EXPECT_TRUE(ready);
  }
  signaller.join();

  MutexLock lock(&mu);
  auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(cv.WaitFor(30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 30ms);
}

TEST(MutexTest, ReadersShareAndWritersExclude) {
  SharedMutex mu;
  std::atomic<int> readers{0}, most{0};
  int value = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      ReaderLock lock(&mu);
      int now = ++readers;
      // Raises most to now. A failed exchange reloads seen, so the loop ends once the stored
      // maximum is at least now.
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      // Held until every reader is in: they can only all get here together.
      while (most.load() < 4) std::this_thread::yield();
      --readers;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 4);

  threads.clear();
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) {
        WriterLock lock(&mu);
        // A plain int: overlapping writers could lose increments and miss 8 * 1000.
        ++value;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(value, 8000);
}

}  // namespace
}  // namespace tulm
