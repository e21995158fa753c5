/*
 * Tests the queue with real threads. Each test first takes the single place on the main thread so
 * that later calls must wait, and polls Waiting() until they are known to be queued. Releasing
 * that first place, or cancelling a waiter, then sets off the handover that the assertions check.
 */
#include "internal/llm/provider_queue.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "internal/llm/llm.h"

namespace tulm::llm {
namespace {

using namespace std::chrono_literals;

// Waits (with a deadline) until `pred` holds.
template <typename F>
bool Eventually(F pred) {
  // The deadline turns a condition that never comes true into a failed assertion instead of a
  // hang.
  auto deadline = Clock::now() + 5s;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(ProviderQueueTest, WaitingCallsGetPlacesInArrivalOrderAndOnlyAFullQueueDrops) {
  ProviderQueue q(/*max_running=*/1, /*max_waiting=*/2, /*drop_excess=*/true);
  ASSERT_TRUE(q.Acquire(Context::Background(), "p"));

  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&, i] {
      ASSERT_TRUE(q.Acquire(Context::Background(), "p"));
      {
        std::lock_guard lock(mu);
        order.push_back(i);
      }
      q.Release();
    });
    // Each one queued before the next starts, so arrival order is known.
    ASSERT_TRUE(Eventually([&] { return q.Waiting() == i + 1; }));
  }

  // One place is taken and two calls wait, which is max_waiting, so this call is refused instead
  // of blocking the main thread.
  auto dropped = q.Acquire(Context::Background(), "p");
  ASSERT_FALSE(dropped);
  EXPECT_EQ(AsLlmError(dropped.error())->type, kErrRequestDropped);
  EXPECT_EQ(dropped.error().Message(), R"(request dropped: the queue of provider "p" is full)");

  // Gives the place to waiter 0, whose own release passes it to waiter 1. After the joins `order`
  // can be read without the lock.
  q.Release();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  EXPECT_EQ(q.Running(), 0);
  EXPECT_EQ(q.Waiting(), 0);
}

TEST(ProviderQueueTest, AWaitingCallLeavesAtOnceWhenItsContextEnds) {
  ProviderQueue q(1, 10, true);
  ASSERT_TRUE(q.Acquire(Context::Background(), "p"));

  auto [ctx, cancel] = WithCancel(Context::Background());
  auto left = std::async(std::launch::async, [&, c = ctx] { return q.Acquire(c, "p"); });
  ASSERT_TRUE(Eventually([&] { return q.Waiting() == 1; }));
  // A second waiter behind it must get the place the first one gave up.
  auto behind = std::async(std::launch::async, [&] { return q.Acquire(Context::Background(), "p"); });
  ASSERT_TRUE(Eventually([&] { return q.Waiting() == 2; }));

  cancel();
  ASSERT_EQ(left.wait_for(2s), std::future_status::ready);
  auto st = left.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(AsLlmError(st.error())->type, kErrCanceled);
  EXPECT_EQ(q.Waiting(), 1);

  // The place moves to `behind`, so Running() is still 1 until that call's place is released too.
  q.Release();
  ASSERT_EQ(behind.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(behind.get());
  EXPECT_EQ(q.Running(), 1);
  q.Release();
  EXPECT_EQ(q.Running(), 0);

  // A context that has already ended never waits.
  ASSERT_TRUE(q.Acquire(Context::Background(), "p"));
  // The only place is taken here, so a call that ignored its ended context would block for good.
  EXPECT_FALSE(q.Acquire(ctx, "p"));
  EXPECT_EQ(q.Waiting(), 0);
}

TEST(ProviderQueueTest, WithoutDroppingTheQueueHasNoBound) {
  // With drop_excess false the bound of 0 does not apply and all five calls queue up. Each gives
  // its place back before returning, so the one release below serves them all.
  ProviderQueue q(1, 0, false);
  ASSERT_TRUE(q.Acquire(Context::Background(), "p"));
  std::vector<std::future<Status>> waiting;
  for (int i = 0; i < 5; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] {
      Status st = q.Acquire(Context::Background(), "p");
      if (st) q.Release();
      return st;
    }));
  }
  ASSERT_TRUE(Eventually([&] { return q.Waiting() == 5; }));
  q.Release();
  for (auto& w : waiting) EXPECT_TRUE(w.get());
  EXPECT_EQ(q.Running(), 0);
}

}  // namespace
}  // namespace tulm::llm
