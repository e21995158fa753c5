#include "internal/sessionstore/crew.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>

namespace tulm::sessionstore {
namespace {

// Each round runs once on every thread, the caller's among them, and the
// same threads serve every round.
TEST(CrewTest, EveryRoundRunsOnTheSameThreads) {
  for (size_t size : {1u, 4u}) {
    Crew crew(size);
    std::vector<std::set<std::thread::id>> rounds;
    for (int round = 0; round < 3; ++round) {
      std::mutex mu;
      std::set<std::thread::id> ran;
      std::atomic<size_t> runs{0};
      crew.Run([&] {
        ++runs;
        std::lock_guard lock(mu);
        ran.insert(std::this_thread::get_id());
      });
      EXPECT_EQ(runs, size);
      EXPECT_EQ(ran.size(), size);
      EXPECT_TRUE(ran.contains(std::this_thread::get_id()));
      rounds.push_back(ran);
    }
    EXPECT_EQ(rounds[0], rounds[2]);
  }
  Crew unused(3);  // ends without ever starting a thread
}

// The caller runs its own first step before it joins the work, which the
// other threads have already begun.
TEST(CrewTest, TheCallerRunsItsFirstStepWhileTheOthersWork) {
  Crew crew(2);
  std::atomic<int> runs{0};
  std::thread::id first_ran_on;
  crew.Run([&] { ++runs; },
           [&] {
             first_ran_on = std::this_thread::get_id();
             // The other thread's run needs no help from this one.
             while (runs.load() == 0) std::this_thread::yield();
           });
  EXPECT_EQ(first_ran_on, std::this_thread::get_id());
  EXPECT_EQ(runs, 2);
}

// A caller whose part throws still waits for the others, which use the
// work it handed them, before the exception goes on.
TEST(CrewTest, ACallerThatThrowsWaitsForTheOthers) {
  Crew crew(3);
  std::atomic<int> finished{0};
  std::atomic<bool> thrown{false};
  const std::thread::id caller = std::this_thread::get_id();
  auto work = [&] {
    if (std::this_thread::get_id() == caller) {
      thrown = true;
      throw std::runtime_error("caller failed");
    }
    while (!thrown) std::this_thread::yield();
    // Work that outlasts the caller's exception.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ++finished;
  };
  EXPECT_THROW(crew.Run(work), std::runtime_error);
  EXPECT_EQ(finished, 2);
}

}  // namespace
}  // namespace tulm::sessionstore
