/*
 * Exercises context trees with real threads and real clocks: how an end spreads, which error it
 * carries, and when callbacks and waiters run. Waits expected to succeed have generous limits of
 * one to five seconds, so a slow machine does not fail them.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tulm {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  cancel_child();
  EXPECT_FALSE(parent->IsDone());
  // The grandchild is reached through two links, the cancelled child having passed its error on.
  ASSERT_TRUE(grandchild->WaitFor(1s));
  EXPECT_EQ(grandchild->Err()->Message(), "context canceled");
  EXPECT_TRUE(grandchild->Err()->Is(ErrCanceled()));
  cancel_parent();
  cancel_parent();  // idempotent
  EXPECT_TRUE(parent->Err()->Is(ErrCanceled()));
  EXPECT_FALSE(Context::Background()->IsDone());
}

TEST(ContextTest, DeadlineEndsContext) {
  auto start = Clock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  EXPECT_FALSE(ctx->WaitFor(1ms));
  ASSERT_TRUE(ctx->WaitFor(2s));
  // The bound is a little under the 50 ms timeout to leave some slack.
  EXPECT_GE(Clock::now() - start, 45ms);
  EXPECT_EQ(ctx->Err()->Message(), "context deadline exceeded");
  EXPECT_TRUE(ctx->Err()->Is(ErrDeadlineExceeded()));

  auto [past, cancel_past] = WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(past->IsDone());

  // A child of a deadline context inherits the deadline error.
  auto [outer, cancel_outer] = WithTimeout(Context::Background(), 20ms);
  // The hour is cut to the outer context's 20 ms, so both must report the same deadline.
  auto [inner, cancel_inner] = WithTimeout(outer, 1h);
  ASSERT_TRUE(inner->WaitFor(2s));
  EXPECT_TRUE(inner->Err()->Is(ErrDeadlineExceeded()));
  EXPECT_EQ(inner->Deadline(), outer->Deadline());
}

TEST(ContextTest, ManyDeadlinesShareOneTimer) {
  std::vector<ContextWithCancel> ctxs;
  // The timeouts run from 10 ms to just under 12 ms, so many entries are pending together.
  for (int i = 0; i < 2000; ++i) ctxs.push_back(WithTimeout(Context::Background(), 10ms + i * 1us));
  for (auto& c : ctxs) ASSERT_TRUE(c.ctx->WaitFor(5s));
  // Dropping contexts before their deadline leaves nothing behind.
  for (int i = 0; i < 100; ++i) WithTimeout(Context::Background(), 1h);
}

TEST(ContextTest, AfterFuncRunsOnceAndCanBeStopped) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> ran{0};
  auto h1 = ctx->AfterFunc([&] { ran++; });
  auto h2 = ctx->AfterFunc([&] { ran += 10; });
  EXPECT_TRUE(h2.Stop());
  EXPECT_FALSE(h2.Stop());
  // The copied CancelFunc ends the same context, here from another thread.
  std::thread t([&, c = cancel] { c(); });
  t.join();
  cancel();
  // Just the first callback counted: h2 was stopped before its 10 could be added, and the second
  // cancel did nothing.
  EXPECT_EQ(ran.load(), 1);
  EXPECT_FALSE(h1.Stop());
  ctx->AfterFunc([&] { ran += 100; });  // already ended: runs at once
  // The 1 from before plus the 100 added during the AfterFunc call itself.
  EXPECT_EQ(ran.load(), 101);
}

TEST(ContextTest, CauseAndValues) {
  int key = 0;
  auto with_value = WithValue(Context::Background(), &key, std::make_shared<int>(7));
  auto [ctx, cancel] = WithCancel(with_value);
  // The value belongs to the parent and is found by walking up from ctx.
  ASSERT_NE(ctx->Value(&key), nullptr);
  EXPECT_EQ(*static_cast<const int*>(ctx->Value(&key)), 7);
  cancel(Error("client left"));
  EXPECT_EQ(ctx->Err()->Message(), "client left");

  auto [p, cancel_p] = WithCancel(Context::Background());
  // The intermediate context is a temporary that survives because detached owns it as its parent.
  auto detached = WithoutCancel(WithValue(p, &key, std::make_shared<int>(1)));
  cancel_p();
  EXPECT_FALSE(detached->IsDone());
  EXPECT_NE(detached->Value(&key), nullptr);
}

TEST(ContextTest, WaitersWakeOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) waiters.emplace_back([&, c = ctx] { c->Wait(); woke++; });
  // Gives the threads time to block. The count holds either way, since Wait returns at once on an
  // ended context.
  std::this_thread::sleep_for(10ms);
  cancel();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke.load(), 4);
}

}  // namespace
}  // namespace tulm
