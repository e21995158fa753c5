/*
 * Checks the process queries against the test's own pid and against a forked child that is seen
 * running, then as a zombie, then reaped.
 */
#include "base/procinfo.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "base/testutil/eventually.h"

namespace tulm {
namespace {

using namespace std::chrono;

TEST(ProcInfoTest, SelfIsAliveWithRecentStart) {
  EXPECT_TRUE(ProcessAlive(getpid()));
  auto start = ProcessStartTime(getpid());
  ASSERT_TRUE(start.has_value()) << start.error().Message();
  auto age = system_clock::now() - *start;
  // Boot time is known in whole seconds only, so a computed start can lie slightly in the future.
  EXPECT_GT(age, -seconds(2));
  EXPECT_LT(age, minutes(10));
  EXPECT_FALSE(ProcessAlive(0));
  EXPECT_FALSE(ProcessAlive(-5));
}

TEST(ProcInfoTest, ZombieAndReapedChildAreDead) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Keeps the child alive until the signal arrives.
    pause();
    _exit(0);
  }
  EXPECT_TRUE(ProcessAlive(pid));
  auto start = ProcessStartTime(pid);
  ASSERT_TRUE(start.has_value());
  EXPECT_LT(abs(duration_cast<milliseconds>(*start - system_clock::now()).count()), 2000);
  kill(pid, SIGKILL);
  // Unreaped: a zombie, which counts as dead.
  testutil::Eventually([&] { return !ProcessAlive(pid); });
  EXPECT_FALSE(ProcessAlive(pid));
  // Reaping frees the pid; until then the zombie still has its entry under /proc, and only its
  // state marks it as dead.
  waitpid(pid, nullptr, 0);
  EXPECT_FALSE(ProcessAlive(pid));
  EXPECT_FALSE(ProcessStartTime(pid).has_value());
}

}  // namespace
}  // namespace tulm
