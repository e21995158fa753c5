#include "handler/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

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
  gate.Start([&] { ran += 1000; });

  auto waited = std::async(std::launch::async, [&] { gate.Wait(); });
  EXPECT_EQ(waited.wait_for(30ms), std::future_status::timeout) << "Wait returned with a task running";
  release.set_value();
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(slow_done);
  EXPECT_EQ(ran.load(), 20);
  EXPECT_EQ(gate.Running(), 0u);
}

}  // namespace
}  // namespace tulm::handler
