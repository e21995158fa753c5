#include "base/thread_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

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

TEST(ThreadSetTest, JoinWithinLetsGoOfATaskThatOutlivesItsTime) {
  // The late task holds the set, as a server's connection threads hold the
  // server's state.
  auto set = std::make_shared<ThreadSet>();
  std::atomic<int> quick{0};
  set->Start([&] { ++quick; });
  auto release = std::make_shared<std::promise<void>>();
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> ended_future = ended->get_future();
  set->Start([set, gate = release->get_future().share(), ended] {
    gate.wait();
    ended->set_value();
  });

  // The quick task has run before the wait begins, so only the gated one
  // can outlive it, however busy the machine.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       quick.load() == 0 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(set->JoinWithin(std::chrono::milliseconds(200)), 1u);
  EXPECT_EQ(quick.load(), 1);
  EXPECT_EQ(set->Running(), 0u) << "a task let go is no longer counted";
  set->JoinAll();  // returns at once: nothing is waited for any more
  release->set_value();
  ended_future.wait();
  set.reset();  // the task's own reference may be the last
}

}  // namespace
}  // namespace tulm
