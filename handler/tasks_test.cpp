/*
 * Drives a TaskGate with real threads and checks that accepted tasks are waited for, that the pool
 * keeps to its limit while tasks end, that it grows when none do, and that a throwing task harms
 * no other. Promises hold tasks in place where order matters, and each gate's limits are chosen so
 * that only the behaviour under test can show.
 */
#include "handler/tasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace tulm::handler {
namespace {

using namespace std::chrono_literals;

TEST(TaskGateTest, WaitCoversEveryAcceptedTaskAndCloseDropsLaterOnes) {
  TaskGate gate;
  std::atomic<int> ran = 0;
  for (int i = 0; i < 20; ++i) gate.Start([&] { ++ran; });

  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> slow_done = false;
  gate.Start([&] {
    released.wait();
    slow_done = true;
  });
  gate.Close();
  // Adds 1000 so that a task wrongly accepted after Close is plain in the total: 1020 instead of
  // 20.
  gate.Start([&] { ran += 1000; });

  // Wait runs on another thread because it blocks until the slow task is released below.
  auto waited = std::async(std::launch::async, [&] { gate.Wait(); });
  EXPECT_EQ(waited.wait_for(30ms), std::future_status::timeout) << "Wait returned with a task running";
  release.set_value();
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(slow_done);
  EXPECT_EQ(ran.load(), 20);
  EXPECT_EQ(gate.Running(), 0u);
}

TEST(TaskGateTest, ABurstRunsOnAtMostTheLimitsThreads) {
  // The stall time is far longer than the burst takes, so no running task stops counting and the
  // pool cannot grow past four.
  TaskGate gate(TaskGate::Limits{.workers = 4, .stall_after = 10s, .idle_linger = 2s});
  std::atomic<int> running = 0, most = 0, ran = 0;
  size_t most_threads = 0;
  for (int i = 0; i < 200; ++i) {
    gate.Start([&] {
      int now = ++running;
      int seen = most.load();
      // A failed exchange loads the present maximum into seen, so the loop ends once another
      // thread has recorded a value at least as high.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(100us);
      --running;
      ++ran;
    });
    most_threads = std::max(most_threads, gate.Threads());
  }
  gate.Close();
  gate.Wait();
  EXPECT_EQ(ran.load(), 200);
  EXPECT_LE(most.load(), 4);
  EXPECT_LE(most_threads, 5u) << "four workers and the overseer";
  EXPECT_EQ(gate.Threads(), 0u);
}

// Tasks that wait for long (or for a task queued behind them) do not keep
// the queue waiting: once nothing ends for the stall time, the waiting
// tasks get threads of their own.
TEST(TaskGateTest, AStalledPoolGrowsForTheTasksQueuedBehindIt) {
  TaskGate gate(TaskGate::Limits{.workers = 2, .stall_after = 50ms, .idle_linger = 2s});
  std::promise<void> release;
  auto released = release.get_future().share();
  // These two hold both workers until the release. After 50ms without an end they no longer count,
  // which makes room for two more threads: one for the waiter and one for the task it waits for.
  for (int i = 0; i < 2; ++i) gate.Start([released] { released.wait(); });
  // A task that waits for the one queued after it.
  std::promise<void> later_ran;
  auto later = later_ran.get_future().share();
  std::atomic<bool> waiter_done = false;
  gate.Start([later, &waiter_done] {
    if (later.wait_for(5s) == std::future_status::ready) waiter_done = true;
  });
  gate.Start([&later_ran] { later_ran.set_value(); });

  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(later.wait_for(5s), std::future_status::ready);
  // Well below the 5s timeouts, so the later task ran because the pool grew and not because a wait
  // gave up.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  release.set_value();
  gate.Close();
  gate.Wait();
  EXPECT_TRUE(waiter_done);
  EXPECT_EQ(gate.Running(), 0u);
}

TEST(TaskGateTest, ATaskThatThrowsEndsAloneAndIsCounted) {
  TaskGate gate(TaskGate::Limits{.workers = 1});
  std::atomic<int> ran = 0;
  gate.Start([] { throw std::runtime_error("boom"); });
  for (int i = 0; i < 3; ++i) gate.Start([&] { ++ran; });
  gate.Wait();
  EXPECT_EQ(ran.load(), 3);
  EXPECT_EQ(gate.Running(), 0u);
  // Wait without Close leaves the gate open.
  gate.Start([&] { ++ran; });
  // The first Wait joined the pool's threads, so this task shows that the gate starts new ones.
  gate.Wait();
  EXPECT_EQ(ran.load(), 4);
}

}  // namespace
}  // namespace tulm::handler
