// Leases between real processes: the test-only leasetool holds them.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/process.h"
#include "base/testutil/files.h"
#include "internal/lock/lease.h"

namespace tulm::lock {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// The child's stdout is a pipe because WaitHeld learns from it when the lease is taken.
process::Child StartHolder(const std::string& path, std::chrono::milliseconds hold,
                           const std::string& log = "") {
  process::SpawnOptions opts;
  opts.argv = {LEASETOOL, path, std::to_string(hold.count())};
  if (!log.empty()) opts.argv.push_back(log);
  opts.stdout_mode = process::Stdio::kPipe;
  auto child = process::Spawn(opts);
  EXPECT_TRUE(child) << child.error().Message();
  return std::move(*child);
}

// Index of the first child that prints "held" before the deadline, or -1.
int WaitHeld(std::vector<process::Child*> children, std::chrono::milliseconds within) {
  auto deadline = SteadyClock::now() + within;
  // Text is gathered per child, since a pipe may deliver "held\n" in pieces, as "he" and then
  // "ld\n".
  std::vector<std::string> seen(children.size());
  while (SteadyClock::now() < deadline) {
    std::vector<pollfd> fds;
    for (auto* c : children) fds.push_back({c->stdout_fd(), POLLIN, 0});
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    // The wait is at least 1 ms: a deadline that passed since the loop test could give a negative
    // number, which poll takes as no limit. A timeout or an interrupted call goes back to the
    // deadline test.
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(left.count(), 1))) <= 0) {
      continue;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[64];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) seen[i].append(buf, static_cast<size_t>(n));
      if (seen[i].find("held\n") != std::string::npos) return static_cast<int>(i);
    }
  }
  return -1;
}

// Keeps the part below a second. A missing file gives the zero time and sets *exists to false,
// because the holder may release between two samples.
SystemTime MTime(const std::string& p, bool* exists) {
  struct stat st;
  *exists = ::stat(p.c_str(), &st) == 0;
  if (!*exists) return {};
  return SystemTime(std::chrono::seconds(st.st_mtim.tv_sec) +
                    std::chrono::duration_cast<SystemTime::duration>(
                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// dir_ is initialised from tmp_, so it must stay declared after it. With the umask at 022 a mode
// that is too wide shows up in the checks; 077 would turn 0755 into 0700 and hide it.
class LeaseProcessTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp_{"lease_process_test"};
  testutil::ScopedUmask umask_{022};
  const fs::path dir_ = tmp_.path();
};

// Both children want the same path for 3 s each, so the run takes about 6 s and the 15 s waits
// leave room. Modes and content are checked while the first one still holds.
TEST_F(LeaseProcessTest, TwoHoldersNeverOverlap) {
  std::string path = dir_ / "locks" / "sub" / "shared.lock";
  std::string log = dir_ / "holds.log";
  process::Child a = StartHolder(path, 3000ms, log);
  process::Child b = StartHolder(path, 3000ms, log);
  int first = WaitHeld({&a, &b}, 5s);
  ASSERT_GE(first, 0);
  pid_t holder = first == 0 ? a.pid() : b.pid();

  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "locks").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir_ / "locks" / "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_THAT(testutil::ReadAll(path),
              ::testing::MatchesRegex("\\{\"pid\":" + std::to_string(holder) +
                                      ",\"processStart\":\"[-0-9T:.]+Z\",\"instanceId\":\"[0-9a-f]{8}-"
                                      "[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\","
                                      "\"acquiredAt\":\"[-0-9T:.]+Z\"\\}\n"));

  ASSERT_TRUE(a.WaitFor(15s));
  ASSERT_TRUE(b.WaitFor(15s));
  EXPECT_TRUE(a.Wait()->Success());
  EXPECT_TRUE(b.Wait()->Success());
  std::ifstream holds(log);
  int64_t pid[2], start[2], end[2];
  ASSERT_TRUE(holds >> pid[0] >> start[0] >> end[0] >> pid[1] >> start[1] >> end[1]);
  EXPECT_NE(pid[0], pid[1]);
  // Either child may have logged first, so both orders pass: holds of 0 to 3000 and 3040 to 6040
  // are disjoint because 3000 <= 3040.
  EXPECT_TRUE(end[0] <= start[1] || end[1] <= start[0])
      << "holds overlap: [" << start[0] << "," << end[0] << "] [" << start[1] << "," << end[1]
      << "]";
  EXPECT_FALSE(fs::exists(path));
}

// The expected 10 s beat is a third of the default 30 s staleness limit. In a 25 s hold the
// touches fall at 10 s and 20 s; the next, at 30 s, would come after the release.
TEST_F(LeaseProcessTest, HeartbeatEveryTenSecondsDuringLongHold) {
  std::string path = dir_ / "long.lock";
  process::Child holder = StartHolder(path, 25000ms);
  ASSERT_EQ(WaitHeld({&holder}, 5s), 0);
  auto held_at = SteadyClock::now();
  bool exists = false;
  SystemTime last = MTime(path, &exists);
  std::vector<double> advances;  // seconds after the lease was taken
  // WaitFor is both the 100 ms pause between samples and the test for the holder's exit.
  while (!holder.WaitFor(100ms) && SteadyClock::now() - held_at < 40s) {
    SystemTime now = MTime(path, &exists);
    if (exists && now > last) {
      advances.push_back(std::chrono::duration<double>(SteadyClock::now() - held_at).count());
      last = now;
    }
  }
  ASSERT_TRUE(holder.Wait()->Success());
  ASSERT_EQ(advances.size(), 2u);
  EXPECT_NEAR(advances[0], 10.0, 1.0);
  EXPECT_NEAR(advances[1], 20.0, 1.0);
}

TEST_F(LeaseProcessTest, AKilledHolderIsTakenOverAtOnceALiveOneNever) {
  std::string path = dir_ / "killed.lock";
  process::Child holder = StartHolder(path, 60000ms);
  ASSERT_EQ(WaitHeld({&holder}, 5s), 0);

  auto try_acquire = [&] {
    // Polling far slower than the wait: only an immediate takeover succeeds.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 500ms);
    auto lease = Acquire(ctx, path, 10s, 0ms, 0ms, "");
    cancel();
    return lease;
  };
  // A live holder's file, even one whose heartbeat looks long stopped.
  auto old = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - 60s);
  // An age of 60 s is past the default 30 s limit, so the refusals below have to come from the
  // live owner, not from the age.
  struct timespec times[2] = {{old, 0}, {old, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_FALSE(try_acquire()) << "a live holder keeps its lease";
  EXPECT_FALSE(RemoveAbandoned(path));

  // SIGKILL gives the child no chance to release. Waiting then reaps it, so the recorded pid no
  // longer names it.
  ASSERT_TRUE(holder.Signal(SIGKILL));
  ASSERT_TRUE(holder.Wait());
  ASSERT_TRUE(fs::exists(path)) << "a killed holder leaves its file";
  // The file is made fresh again, so the takeover can only rest on the dead owner and not on the
  // 60 s set above.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), nullptr, 0), 0);
  auto lease = try_acquire();
  ASSERT_TRUE(lease) << "a fresh file of a dead holder: " << lease.error().Message();
  EXPECT_EQ((*lease)->metadata().PID, ::getpid());
}

}  // namespace
}  // namespace tulm::lock
