/*
 * Drives SingleFlight from several threads through runs that succeed, fail and throw. Each shared
 * function signals that it has started and then blocks on a gate; the test polls until the
 * expected waiters are counted and only then opens the gate. That order makes the sharing certain
 * instead of a matter of timing.
 */
#include "base/singleflight.h"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testutil/eventually.h"

namespace tulm {
namespace {

using namespace std::chrono_literals;

using testutil::Eventually;

TEST(SingleFlightTest, ConcurrentCallersShareOneRun) {
  SingleFlight<std::string, int> group;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<int> runs{0};
  auto slow = [&]() -> Result<int> {
    ++runs;
    opened.wait();
    return 7;
  };

  constexpr int kCallers = 8;
  std::vector<std::future<SingleFlight<std::string, int>::Outcome>> outcomes;
  // launch::async gives the call a thread of its own. A deferred call would not start before
  // get(), and the poll below would never see the run begin.
  outcomes.push_back(std::async(std::launch::async, [&] { return group.Do("a", slow); }));
  // Do records the key before it calls the function, so once runs is 1, later callers are bound to
  // find the run in flight.
  ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }));
  for (int i = 1; i < kCallers; ++i) {
    outcomes.push_back(std::async(std::launch::async, [&] { return group.Do("a", slow); }));
  }
  // All but the first of the 8 callers must be counted, 7 in total. One that arrived after the
  // gate opened could find the key forgotten and start a second run.
  ASSERT_TRUE(Eventually([&] { return group.WaitersFor("a") == kCallers - 1; }));

  // Another key runs on its own while "a" is still in flight.
  auto other = group.Do("b", []() -> Result<int> { return 1; });
  ASSERT_TRUE(other.result.has_value());
  EXPECT_EQ(*other.result, 1);
  // Nobody waited on "b", so its count of waiters was 0.
  EXPECT_FALSE(other.shared);

  gate.set_value();
  for (auto& f : outcomes) {
    auto outcome = f.get();
    ASSERT_TRUE(outcome.result.has_value());
    EXPECT_EQ(*outcome.result, 7);
    // Waiters are given true directly; the first caller gets it because it counted 7 waiters when
    // its run ended.
    EXPECT_TRUE(outcome.shared);
  }
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(group.WaitersFor("a"), 0u);
}

TEST(SingleFlightTest, FailuresAreSharedButNotKept) {
  SingleFlight<std::string, int> group;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<int> runs{0};
  auto failing = [&]() -> Result<int> {
    ++runs;
    opened.wait();
    // This failure is a returned value, not an exception, so it reaches the waiter through
    // set_value just as a success does.
    return std::unexpected(Error("boom"));
  };
  auto leader = std::async(std::launch::async, [&] { return group.Do("k", failing); });
  ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }));
  auto waiter = std::async(std::launch::async, [&] { return group.Do("k", failing); });
  ASSERT_TRUE(Eventually([&] { return group.WaitersFor("k") == 1; }));
  gate.set_value();
  for (auto* f : {&leader, &waiter}) {
    auto outcome = f->get();
    ASSERT_FALSE(outcome.result.has_value());
    EXPECT_EQ(outcome.result.error().Message(), "boom");
  }

  // The next call runs again instead of receiving the old failure.
  auto again = group.Do("k", []() -> Result<int> { return 3; });
  ASSERT_TRUE(again.result.has_value());
  EXPECT_EQ(*again.result, 3);
  // The last call brought its own function, so a count of 1 shows that the waiter never ran the
  // failing one.
  EXPECT_EQ(runs.load(), 1);
}

TEST(SingleFlightTest, ExceptionReachesEveryCallerAndReleasesTheKey) {
  SingleFlight<int, int> group;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<bool> started{false};
  auto throwing = [&]() -> Result<int> {
    started = true;
    opened.wait();
    // Do catches this, stores it in the promise for the waiter and rethrows it to the first
    // caller.
    throw std::runtime_error("thrown");
  };
  auto leader = std::async(std::launch::async, [&] { return group.Do(1, throwing); });
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  auto waiter = std::async(std::launch::async, [&] { return group.Do(1, throwing); });
  ASSERT_TRUE(Eventually([&] { return group.WaitersFor(1) == 1; }));
  gate.set_value();
  EXPECT_THROW(leader.get(), std::runtime_error);
  EXPECT_THROW(waiter.get(), std::runtime_error);
  // Had the key stayed registered after the throw, this call would join the old run and receive
  // its exception instead of 5.
  auto after = group.Do(1, []() -> Result<int> { return 5; });
  ASSERT_TRUE(after.result.has_value());
  EXPECT_EQ(*after.result, 5);
}

}  // namespace
}  // namespace tulm
