/*
 * Exercises taking, keeping, releasing and taking over leases from within one test process, with
 * threads as competing waiters and short-lived children as owners that are dead or alive. Lock
 * files of other owners are forged: MetadataLine or RawLine builds the content, and WriteAged
 * stores it with a back-dated mtime, so no case has to wait for a file to grow old. AcquireWithin
 * puts a deadline on an attempt, which turns a lease that cannot be had into an error instead of a
 * hang. The fixture gives each test its own temporary directory and a fixed umask.
 */
#include "internal/lock/lease.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/procinfo.h"
#include "base/testutil/files.h"

namespace tulm::lock {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::ReadAll;
using ::testing::ContainsRegex;

// Whole seconds are enough here, as the callers compare against a margin of 10 s. A missing file
// fails the test.
SystemTime MTime(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return SystemTime(std::chrono::seconds(st.st_mtim.tv_sec));
}

// The temporary stream is closed at the end of its statement, before the mtime is set; a later
// write would make the file fresh again. Truncating keeps the same file in place, so the content
// of a held lease can be rewritten under its holder.
void WriteAged(const fs::path& p, const std::string& content, std::chrono::seconds age) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  auto when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - age);
  struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Without a start the processStart member is left out, so only the pid can tell whether the owner
// lives. The fixed instance id differs from that of the leases taken here, which is what makes
// Release see a foreign file.
std::string MetadataLine(int64_t pid, std::optional<SystemTime> start) {
  nlohmann::ordered_json j;
  j["pid"] = pid;
  if (start) j["processStart"] = FormatRFC3339Nano(*start);
  j["instanceId"] = "someone-else";
  j["acquiredAt"] = FormatRFC3339Nano(std::chrono::system_clock::now());
  return json::Encode(j) + "\n";
}

// A line with a processStart text of any year.
std::string RawLine(int64_t pid, const std::string& process_start) {
  // The text goes in unparsed because SystemTime may not hold such a year. DecodeMetadata accepts
  // a line without acquiredAt.
  return "{\"pid\":" + std::to_string(pid) + ",\"processStart\":\"" + process_start +
         "\",\"instanceId\":\"x\"}\n";
}

// The zeros select the default limits, 30 s for staleness and 10 s between heartbeats. Acquire
// uses the context only while it waits, so cancelling it afterwards does not end the lease.
Result<std::unique_ptr<Lease>> AcquireWithin(const std::string& path,
                                             std::chrono::milliseconds wait,
                                             std::chrono::milliseconds poll = 10ms) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), wait);
  auto lease = Acquire(ctx, path, poll, 0ms, 0ms, "");
  cancel();
  return lease;
}

class LeaseTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp_{"lease_test"};
  testutil::ScopedUmask umask_{022};
  const fs::path dir_ = tmp_.path();
};

// Follows one lease from creation to a repeated release: the modes of the file and of both new
// directories, the exact metadata line, and a recorded start that agrees with the process's own.
TEST_F(LeaseTest, HeldFileHoldsOneMetadataLine) {
  fs::path path = dir_ / "x" / "y" / "a.lock";
  auto lease = Acquire(Context::Background(), path, 0ms, 0ms, 0ms, "inst-1");
  ASSERT_TRUE(lease) << lease.error().Message();

  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir_ / "x" / "y").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::string content = ReadAll(path);
  EXPECT_THAT(content, ContainsRegex("^\\{\"pid\":" + std::to_string(::getpid()) +
                                     ",\"processStart\":\"[-0-9T:.]+Z\",\"instanceId\":\"inst-1\","
                                     "\"acquiredAt\":\"[-0-9T:.]+Z\"\\}\n$"));
  auto line = json::Parse(content);
  ASSERT_TRUE(line);
  auto recorded = ParseRFC3339((*line)["processStart"].get<std::string>());
  auto actual = ProcessStartTime(::getpid());
  ASSERT_TRUE(recorded && actual);
  EXPECT_LT(std::chrono::abs(*recorded - *actual), 1s);
  EXPECT_EQ((*lease)->metadata().InstanceID, "inst-1");

  std::vector<std::string> beside;
  // The iterator also lists dot files, so a leftover ".a.lock.tmp-" file from TryCreate would show
  // up here.
  for (const auto& e : fs::directory_iterator(dir_ / "x" / "y")) beside.push_back(e.path().filename());
  EXPECT_THAT(beside, ::testing::ElementsAre("a.lock")) << "no temporary file is left";

  EXPECT_TRUE((*lease)->Release());
  EXPECT_FALSE(fs::exists(path));
  // Release reads the file before removing it and treats a missing one as success.
  EXPECT_TRUE((*lease)->Release()) << "a second release finds no file";
  EXPECT_TRUE(Release(nullptr));

  auto fresh = Acquire(Context::Background(), path, 0ms, 0ms, 0ms, "");
  ASSERT_TRUE(fresh);
  // The 7 that opens the third group is the UUID version, and 8, 9, a or b opening the fourth is
  // the variant.
  EXPECT_THAT(
      (*fresh)->metadata().InstanceID,
      ContainsRegex("^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
}

TEST_F(LeaseTest, WaitersAreExcludedUntilRelease) {
  std::string path = dir_ / "b.lock";
  auto first = Acquire(Context::Background(), path, 0ms, 0ms, 0ms, "");
  ASSERT_TRUE(first);

  // The file names this very process, which is alive, so the waiter never judges it stale and
  // polls until its 200 ms are over.
  auto timed_out = AcquireWithin(path, 200ms);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().Message(), "acquire " + path + ": context deadline exceeded");
  EXPECT_TRUE(Is(timed_out.error(), ErrDeadlineExceeded()));

  std::atomic<bool> released{false};
  std::atomic<bool> got_it_early{false};
  std::thread waiter([&] {
    auto lease = AcquireWithin(path, 5s);
    if (!lease || !released) got_it_early = true;
  });
  std::this_thread::sleep_for(50ms);  // let the waiter poll at least once
  // The flag is set before the release: set afterwards, a quick waiter could hold the lease while
  // still reading false, and the test would fail without cause.
  released = true;
  ASSERT_TRUE((*first)->Release());
  waiter.join();
  EXPECT_FALSE(got_it_early);
}

// Acquire creates the directory before it first looks at the context, so an already cancelled call
// still leaves the directory behind, but no lock file.
TEST_F(LeaseTest, EndedContextOrBadDirectory) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  std::string path = dir_ / "new" / "c.lock";
  auto lease = Acquire(ctx, path, 0ms, 0ms, 0ms, "");
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().Message(), "acquire " + path + ": context canceled");
  EXPECT_TRUE(fs::is_directory(dir_ / "new"));
  EXPECT_FALSE(fs::exists(path));

  // A regular file stands where the lock's directory should be, so the call fails in MkdirAll,
  // before any lock file is tried.
  std::ofstream(dir_ / "file") << "x";
  lease = Acquire(Context::Background(), dir_ / "file" / "d.lock", 0ms, 0ms, 0ms, "");
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().Message(),
            "create lock directory: mkdir " + (dir_ / "file").string() + ": not a directory");
}

TEST_F(LeaseTest, HeartbeatKeepsFileFreshUntilRelease) {
  std::string path = dir_ / "hb.lock";
  // Stale after 300 ms, so the default heartbeat is every 100 ms.
  auto lease = Acquire(Context::Background(), path, 0ms, 300ms, 0ms, "");
  ASSERT_TRUE(lease);
  // The file is put an hour back with its content unchanged, so only a heartbeat can make it
  // fresh, and Release still recognises its own instance id.
  WriteAged(path, ReadAll(path), 3600s);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::system_clock::now() - MTime(path) > 10s &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LT(std::chrono::system_clock::now() - MTime(path), 10s);
  EXPECT_TRUE((*lease)->Release());
  EXPECT_FALSE(fs::exists(path));
}

// A process that holds many leases at once (a turn each) carries one
// heartbeat thread, not one per lease; each file is still kept fresh.
TEST_F(LeaseTest, ManyLeasesShareOneHeartbeatThread) {
  // "Threads:" is eight characters long, so substr(8) leaves the blank space and the number, and
  // stoi skips the space.
  auto threads = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
  };
  const int before = threads();
  std::vector<std::unique_ptr<Lease>> held;
  for (int i = 0; i < 50; ++i) {
    auto lease = Acquire(Context::Background(), dir_ / ("m" + std::to_string(i) + ".lock"), 0ms, 300ms, 0ms, "");
    ASSERT_TRUE(lease);
    held.push_back(std::move(*lease));
  }
  // At most one more, not exactly one: the heartbeat thread lives until the process ends, so an
  // earlier test in the same process may already have started it.
  EXPECT_LE(threads(), before + 1);
  auto path = [&](int i) { return dir_ / ("m" + std::to_string(i) + ".lock"); };
  // A sample of eight files, 0, 7, 14 and so on up to 49, stands for the fifty.
  for (int i = 0; i < 50; i += 7) WriteAged(path(i), ReadAll(path(i)), 3600s);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  auto all_fresh = [&] {
    for (int i = 0; i < 50; i += 7) {
      if (std::chrono::system_clock::now() - MTime(path(i)) > 10s) return false;
    }
    return true;
  };
  while (!all_fresh() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(all_fresh());
  for (auto& lease : held) EXPECT_TRUE(lease->Release());
}

TEST_F(LeaseTest, ReleaseLeavesAnotherInstancesFile) {
  std::string path = dir_ / "r.lock";
  {
    auto lease = Acquire(Context::Background(), path, 0ms, 0ms, 0ms, "");
    ASSERT_TRUE(lease);
    fs::remove(path);
    EXPECT_TRUE((*lease)->Release()) << "someone removed it: nothing to do";
  }
  {
    auto lease = Acquire(Context::Background(), path, 0ms, 0ms, 0ms, "");
    ASSERT_TRUE(lease);
    // The forged line carries this process's own pid, which shows that the instance id alone
    // decides ownership.
    std::string other = MetadataLine(::getpid(), std::nullopt);
    WriteAged(path, other, 0s);
    auto s = (*lease)->Release();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "lock " + path + " ownership changed");
    EXPECT_EQ(ReadAll(path), other);
    // The forged file names a live process, so the next Acquire, which has no deadline, would wait
    // on it forever.
    fs::remove(path);
  }
  {
    auto lease = Acquire(Context::Background(), path, 0ms, 0ms, 0ms, "");
    ASSERT_TRUE(lease);
    // Only a decoded line with another instance id stops the removal; text that cannot be decoded
    // does not.
    WriteAged(path, "garbage", 0s);
    EXPECT_TRUE((*lease)->Release()) << "undecodable content is removed";
    EXPECT_FALSE(fs::exists(path));
  }
  {
    auto lease = Acquire(Context::Background(), path, 0ms, 0ms, 0ms, "");
    ASSERT_TRUE(lease);
  }
  EXPECT_FALSE(fs::exists(path)) << "a dropped lease releases itself";
}

// Runs forged lock files through both users of the staleness rule, RemoveAbandoned and Acquire,
// and expects the same verdict from each.
TEST_F(LeaseTest, StaleTakeover) {
  auto dead_child = process::Spawn({.argv = {"/bin/true"}});
  ASSERT_TRUE(dead_child);
  const pid_t dead = dead_child->pid();
  // The start time is read before Wait reaps the child, while its process entry can still exist.
  // When the read fails, the live child's start is used; the value does not matter for a dead pid.
  auto dead_start = ProcessStartTime(dead);
  ASSERT_TRUE(dead_child->Wait());
  // Dropped at the end of the test: killed and reaped then.
  auto live_child = process::Spawn({.argv = {"/bin/sleep", "30"}});
  ASSERT_TRUE(live_child);
  const pid_t live = live_child->pid();
  auto live_start = ProcessStartTime(live);
  ASSERT_TRUE(live_start);
  SystemTime some_start = dead_start.value_or(*live_start);

  // The numbers lie on either side of the limits: ages of 60 s and 10 s around the 30 s staleness
  // limit, start offsets of 1 s and 10 s around the 2 s tolerance. Nine cases are refused and wait
  // 300 ms each, about 2.7 s, well within the live child's 30 s sleep.
  struct Case {
    const char* name;
    std::string content;
    std::chrono::seconds age;
    bool taken;
  } cases[] = {
      {"dead owner", MetadataLine(dead, some_start), 60s, true},
      {"dead owner, fresh file", MetadataLine(dead, some_start), 0s, true},
      {"dead owner, no start recorded, fresh file", MetadataLine(dead, std::nullopt), 0s, true},
      {"live owner", MetadataLine(live, *live_start), 60s, false},
      {"live owner, fresh file", MetadataLine(live, *live_start), 0s, false},
      {"live owner, start 1 s off", MetadataLine(live, *live_start + 1s), 60s, false},
      {"pid reused: start 10 s off", MetadataLine(live, *live_start + 10s), 60s, true},
      {"pid reused: start 10 s earlier", MetadataLine(live, *live_start - 10s), 60s, true},
      {"pid reused, fresh file", MetadataLine(live, *live_start + 10s), 0s, true},
      {"live pid, no start recorded", MetadataLine(live, std::nullopt), 60s, false},
      {"live pid, no start recorded, fresh file", MetadataLine(live, std::nullopt), 0s, false},
      {"live pid, zero start recorded", RawLine(live, "0001-01-01T00:00:00Z"), 60s, false},
      {"live pid, start centuries off", RawLine(live, "1500-01-01T00:00:00Z"), 60s, true},
      {"zero pid", MetadataLine(0, *live_start), 60s, true},
      {"zero pid, fresh file", MetadataLine(0, *live_start), 10s, false},
      {"negative pid", MetadataLine(-4, *live_start), 60s, true},
      {"empty file", "", 60s, true},
      {"empty fresh file", "", 10s, false},
      {"not json", "{\"pid\":", 60s, true},
      {"not json, fresh file", "{\"pid\":", 10s, false},
      {"wrong types", "{\"pid\":\"12\"}\n", 60s, true},
  };
  for (const auto& c : cases) {
    // Start-up tidying removes exactly what a waiter would take over.
    fs::path leftover = dir_ / "leftover.lock";
    WriteAged(leftover, c.content, c.age);
    EXPECT_EQ(RemoveAbandoned(leftover), c.taken) << c.name;
    EXPECT_EQ(fs::exists(leftover), !c.taken) << c.name;
    fs::remove(leftover);

    fs::path path = dir_ / "stale.lock";
    WriteAged(path, c.content, c.age);
    // A poll interval far beyond the wait: a takeover must happen without
    // polling.
    auto lease = AcquireWithin(path, 300ms, 10s);
    EXPECT_EQ(lease.has_value(), c.taken) << c.name;
    if (lease) {
      EXPECT_TRUE((*lease)->Release());
    } else {
      // A refused waiter must leave the file as it was. It is then removed by hand, so the next
      // case starts without one.
      EXPECT_EQ(ReadAll(path), c.content) << c.name;
      fs::remove(path);
    }
  }
}

// Eight threads find the same dead owner's file at once. One takes it over and the others must
// follow one by one, which fails if a slow waiter removes the file that a faster one has just
// created.
TEST_F(LeaseTest, RacingWaitersNeverShareATakenOverLease) {
  auto dead_child = process::Spawn({.argv = {"/bin/true"}});
  ASSERT_TRUE(dead_child);
  const pid_t dead = dead_child->pid();
  ASSERT_TRUE(dead_child->Wait());
  std::string path = dir_ / "race.lock";
  for (int round = 0; round < 20; ++round) {
    WriteAged(path, MetadataLine(dead, std::nullopt), 60s);
    std::atomic<int> holders{0};
    std::atomic<int> max_holders{0};
    std::atomic<int> acquired{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 8; ++i) {
      waiters.emplace_back([&] {
        auto lease = AcquireWithin(path, 5s, 1ms);
        if (!lease) return;
        int now = ++holders;
        int seen = max_holders;
        // Raises the maximum to this thread's count. A failed exchange reloads seen, so the loop
        // ends once the stored value is at least now; two holders at once would leave a 2.
        while (now > seen && !max_holders.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(2ms);
        // The count drops before the release. The other way round, the next holder could add
        // itself first and show 2 although the leases never overlapped.
        --holders;
        ++acquired;
        (void)(*lease)->Release();
      });
    }
    for (auto& t : waiters) t.join();
    // Every thread gets its turn: eight holds of 2 ms take little of the 5 s each one may wait.
    EXPECT_EQ(acquired, 8) << "round " << round;
    ASSERT_EQ(max_holders, 1) << "round " << round;
  }
}

}  // namespace
}  // namespace tulm::lock
