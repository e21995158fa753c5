#include "base/thread_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

namespace tulm {
namespace {

TEST(ThreadSetTest, JoinAllWaitsForTasksStartedMeanwhile) {
  ThreadSet set;
  std::atomic<int> ran{0};
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  // The first task starts a second one while JoinAll already waits.
  set.Start([&] {
    gate.wait();
    set.Start([&] { ++ran; });
    ++ran;
  });
  std::thread joiner([&] { set.JoinAll(); });
  release.set_value();
  joiner.join();
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(set.Running(), 0u);
}

TEST(ThreadSetTest, AThrowingTaskEndsAlone) {
  ThreadSet set;
  std::atomic<int> ran{0};
  set.Start([] { throw std::runtime_error("boom"); });
  set.Start([&] { ++ran; });
  set.JoinAll();
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace tulm
