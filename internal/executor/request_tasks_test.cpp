/*
 * Checks that RequestTasks gives requests their own threads up to the limit and runs the next on
 * the caller's, using a shared future to keep the first two busy.
 */
#include "internal/executor/request_tasks.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

namespace tulm::executor {
namespace {

TEST(RequestTasksTest, PastTheLimitARequestRunsOnTheCallersThread) {
  RequestTasks tasks(2);
  ThreadSet threads;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::vector<std::thread::id> ran_on(3);
  for (int i = 0; i < 2; ++i) {
    // Captures i by value, since the thread may read it after the loop has moved on.
    tasks.Start(threads, [&, i, released] {
      ran_on[static_cast<size_t>(i)] = std::this_thread::get_id();
      released.wait();
    });
  }
  // The counter goes from 2 to 3 while this handler runs inline and is back at 2 when Start
  // returns.
  tasks.Start(threads, [&] { ran_on[2] = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on[2], std::this_thread::get_id()) << "the third ran here, at once";
  EXPECT_EQ(tasks.Running(), 2);
  release.set_value();
  threads.JoinAll();
  EXPECT_NE(ran_on[0], std::this_thread::get_id());
  EXPECT_NE(ran_on[1], std::this_thread::get_id());
  EXPECT_EQ(tasks.Running(), 0) << "every way out counts the request as ended";

  // With room again, the next one has a thread of its own.
  std::thread::id next;
  tasks.Start(threads, [&] { next = std::this_thread::get_id(); });
  threads.JoinAll();
  EXPECT_NE(next, std::this_thread::get_id());
}

}  // namespace
}  // namespace tulm::executor
