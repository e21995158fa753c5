// The store against other processes: a holder of the index lock (the
// test-only leasetool) and a store process killed at random points while it
// changes or deletes sessions (the test-only sessionstore_crashtool).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>
#include <tuple>

#include "base/process.h"
#include "base/strings.h"
#include "internal/sessionstore/eventfile.h"
#include "internal/sessionstore/testing.h"

namespace tulm::sessionstore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::ReadAll;
using ::testing::HasSubstr;

// The lines of a child's standard output.
class Lines {
 public:
  // Keeps the descriptor without owning it: nothing here closes it, so it has to stay open for as
  // long as lines are read.
  explicit Lines(int fd) : fd_(fd) {}
  // The next line, or nothing at the end of the stream or the deadline.
  std::optional<std::string> Next(std::chrono::milliseconds within) {
    // Fixed once, so a line that arrives in several pieces shares one time limit instead of
    // getting a new one at each read.
    auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      // Buffered text is served before the clock is looked at. One read may bring several lines:
      // "a\nb\nc" returns "a" now, "b" at the next call, and keeps "c" until its newline comes.
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The cast drops fractions, so less than a millisecond counts as expired. This also keeps a
      // negative timeout from poll, which would take it as waiting forever.
      if (left <= 0ms) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      // Zero is a timeout and a negative result an error such as an interrupting signal; both go
      // back to the deadline check.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      // At the end of the stream a last piece without a newline stays in the buffer and is not
      // returned, so a line cut off by a kill never counts as printed.
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

// Starts one of the test tools with its output on a pipe for Lines and its error stream dropped.
// The failure check is an EXPECT because gtest's ASSERT macros work only in functions that return
// void.
process::Child Spawn(std::vector<std::string> argv) {
  process::SpawnOptions opts;
  opts.argv = std::move(argv);
  opts.stdout_mode = process::Stdio::kPipe;
  opts.stderr_mode = process::Stdio::kNull;
  auto child = process::Spawn(opts);
  EXPECT_TRUE(child) << child.error().Message();
  return std::move(*child);
}

class StoreProcessTest : public testing::StoreTest {};

// The lock is held for 5.5 seconds, longer than the flush waits. The flush still succeeds: it
// writes the session's own record, leaves the index stale and logs the skip once.
TEST_F(StoreProcessTest, AFlushWaitsFiveSecondsForAnIndexLockHeldElsewhere) {
  testing::LogCapture logs;
  auto store = Open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->CreateSession({.ID = "s"}));
  ASSERT_TRUE(store->Flush());

  process::Child holder = Spawn({LEASETOOL, (root_ / "sessions.json.lock").string(), "5500"});
  Lines out(holder.stdout_fd());
  // Without this wait the flush could take the lock before the holder does, and nothing would be
  // delayed.
  ASSERT_EQ(out.Next(10s), "held");
  ASSERT_TRUE(store->UpdateSession("s", {{"title", json::Json("changed")}}));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(store->Flush());
  // Time alone would not tell giving up after 5 seconds from getting the lock at 5.5; the stale
  // index checked below does.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4900ms);
  EXPECT_THAT(ReadAll(root_ / "1" / ".tulm" / "meta.json"), HasSubstr("changed"));
  EXPECT_THAT(ReadAll(root_ / "sessions.json"), ::testing::Not(HasSubstr("changed")));
  EXPECT_EQ(logs.With("skip sessions index update").size(), 1u);

  auto status = holder.Wait();
  ASSERT_TRUE(status && status->Success());
  // The session has not changed since the last flush, so this shows that a skipped index update
  // stays pending and is made up for later.
  ASSERT_TRUE(store->Flush());
  EXPECT_THAT(ReadAll(root_ / "sessions.json"), HasSubstr("changed"));
}

TEST_F(StoreProcessTest, TheScanWaitsAsLongAsTheIndexLockIsHeld) {
  // The lock file lies in the work root, which has to exist before the holder starts, and no store
  // has been opened yet to make it.
  fs::create_directories(root_);
  std::string log = tmp_.path("holds.log");
  process::Child holder = Spawn({LEASETOOL, (root_ / "sessions.json.lock").string(), "1000", log});
  Lines out(holder.stdout_fd());
  ASSERT_EQ(out.Next(10s), "held");
  auto store = Open();
  ASSERT_TRUE(store);
  // Read before waiting for the holder: once that process has ended, a filled log would say
  // nothing about when Open went on.
  EXPECT_FALSE(ReadAll(log).empty()) << "the holder had finished before the scan went on";
  ASSERT_TRUE(holder.Wait());
}

// Where a killed process left its leases, the next one takes them over once
// they are 30 seconds old; make them so at once.
void AgeLeases(const fs::path& dir) {
  if (!fs::exists(dir)) return;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string name = e.path().filename();
    // Only lock and lease files are aged; creation markers, records and logs keep their times.
    if (e.is_regular_file() && (name.ends_with(".lock") || name.ends_with(".lease"))) {
      fs::last_write_time(e.path(), fs::file_time_type::clock::now() - 60s);
    }
  }
}

using Title = std::tuple<int, int, int>;  // round, client, counter

// "2:0:15" becomes {2, 0, 15}. Text without exactly three parts, such as an empty title, becomes
// {-1, -1, -1}, which sorts below any title made of non-negative numbers.
Title ParseTitle(const std::string& text) {
  auto parts = Split(text, ":");
  if (parts.size() != 3) return {-1, -1, -1};
  return {std::stoi(parts[0]), std::stoi(parts[1]), std::stoi(parts[2])};
}

// Every record, index and log on disk reads back.
void ExpectFilesRead(const fs::path& root, const fs::path& outside) {
  auto index = fileio::ReadFile((root / "sessions.json").string());
  if (index) {
    EXPECT_TRUE(ParseSessionsIndex(*index)) << "sessions.json parses";
  }
  for (const fs::path& dir : {root, outside}) {
    if (!fs::exists(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir)) {
      fs::path data = e.path() / ".tulm";
      // Skips plain files such as sessions.json as well as directories that hold no record, for
      // instance where a kill came before the record was written.
      if (!fs::exists(data / "meta.json")) continue;
      auto s = ReadSession((data / "meta.json").string());
      EXPECT_TRUE(s) << data << ": " << s.error().Message();
      auto events = ReadEvents((data / "session.jsonl").string());
      EXPECT_TRUE(events) << data << ": " << events.error().Message();
    }
  }
}

// The tool prints a line for what it has finished, and each such line is a promise: after five
// kills a fresh store must still show the created sessions, the flushed titles and the events.
TEST_F(StoreProcessTest, KillNineAtRandomPointsLosesNothingConfirmed) {
  const fs::path outside = fs::path(tmp_.path()) / "outside";
  fs::create_directories(outside);
  // The fixed seed repeats the kill counts and the seeds passed to the tool; where exactly the
  // signal lands still varies with timing.
  std::mt19937 rng(20261217);
  std::set<std::string> created;
  std::map<std::string, Title> flushed;
  std::vector<std::pair<std::string, std::string>> events;
  for (int round = 0; round < 5; ++round) {
    process::Child tool = Spawn({CRASHTOOL, config_.string(), root_.string(), outside.string(),
                                 std::to_string(rng()), std::to_string(round)});
    Lines out(tool.stdout_fd());
    ASSERT_EQ(out.Next(60s), "ready") << "round " << round;
    std::vector<std::string> lines;
    // Gives 5 to 84 lines, so the kill comes after some confirmed work.
    int kill_after = static_cast<int>(rng() % 80) + 5;
    for (int i = 0; i < kill_after; ++i) {
      auto line = out.Next(30s);
      if (!line) break;
      lines.push_back(*line);
    }
    (void)tool.Signal(SIGKILL);
    // The process must be gone before its files are read and its leases aged. Lines it had already
    // written stay readable in the pipe.
    ASSERT_TRUE(tool.Wait());
    // What it printed before it died was confirmed too.
    while (auto line = out.Next(5s)) lines.push_back(*line);
    for (const std::string& line : lines) {
      auto f = Split(line, " ");
      if (f[0] == "created") created.insert(f[1]);
      // Keeps the highest title seen, whatever order the lines come in. Tuples compare from the
      // left, so 1:0:3 beats 0:2:40; an id seen for the first time starts from 0:0:0.
      if (f[0] == "flushed") flushed[f[1]] = std::max(flushed[f[1]], ParseTitle(f[2]));
      if (f[0] == "event") events.emplace_back(f[1], f[2]);
    }
    // Checked after each kill, before the next round writes again, so a broken file is tied to the
    // round that left it.
    ExpectFilesRead(root_, outside);
    AgeLeases(config_);
    AgeLeases(root_);
  }
  ASSERT_FALSE(created.empty());
  ASSERT_FALSE(events.empty());

  auto store = Open();
  ASSERT_TRUE(store);
  // Covers the sessions directly under the work root; those in the outside directory are checked
  // by id below.
  for (const auto& e : fs::directory_iterator(root_)) {
    if (!fs::exists(e.path() / ".tulm" / "meta.json")) continue;
    auto s = ReadSession((e.path() / ".tulm" / "meta.json").string());
    ASSERT_TRUE(s);
    EXPECT_TRUE(store->GetSession(s->ID)) << "a record on disk is listed: " << s->ID;
  }
  for (const std::string& id : created) EXPECT_TRUE(store->GetSession(id)) << id;
  for (const auto& [id, title] : flushed) {
    auto s = store->GetSession(id);
    ASSERT_TRUE(s) << id;
    // Not equality: a newer title may have reached the disk before the kill without its line being
    // printed.
    EXPECT_GE(ParseTitle(s->Title), title) << id << " " << s->Title;
  }
  std::map<std::string, std::set<std::string>> logged;
  for (const auto& [id, eid] : events) {
    // A session in a caller-named workdir is found again through the index,
    // which holds it from the first flush after its creation on.
    if (!created.contains(id) && !flushed.contains(id)) continue;
    // Loads a session's events once and keeps the ids, since many confirmed events can belong to
    // one session.
    if (!logged.contains(id)) {
      auto all = store->Events(id);
      ASSERT_TRUE(all) << id;
      for (const acp::SessionEvent& e : *all) logged[id].insert(e.id);
    }
    EXPECT_TRUE(logged[id].contains(eid)) << id << " " << eid;
  }
}

// After a kill at any point of a journaled deletion, every session is either
// whole and listed or gone with its data in `.archive`, and what is left of
// the journal reads back and lets a later run finish.
TEST_F(StoreProcessTest, KillNineDuringDeletionsLeavesEachSessionWholeOrArchived) {
  std::vector<std::string> ids;
  {
    auto store = Open();
    ASSERT_TRUE(store);
    // Session i gets the managed directory i + 1, so del-0 lives in 1 and del-15 in 16. The
    // directory checks after the last round rely on this.
    for (int i = 0; i < 16; ++i) {
      std::string id = "del-" + std::to_string(i);
      // Half of them lose their workdir too.
      ASSERT_TRUE(store->CreateSession({.ID = id, .Title = i % 2 ? "workdir" : "data"}));
      acp::SessionEvent e;
      e.method = "_tulm/system/text";
      e.params = json::Json{{"text", id}};
      ASSERT_TRUE(store->UpsertEvent(id, &e));
      ids.push_back(id);
    }
    // Writes out what is pending and ends this store's use of the files before another process
    // starts deleting.
    ASSERT_TRUE(store->Close());
  }
  const unsigned seed = 20261217;
  std::mt19937 rng(seed);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
    const bool last = round == 4;
    process::Child tool = Spawn({CRASHTOOL, "delete", config_.string(), root_.string()});
    Lines out(tool.stdout_fd());
    ASSERT_EQ(out.Next(60s), "ready");
    // Gives 0 to 29 lines; with 0 the tool is killed right after it reports ready.
    const int kill_after = static_cast<int>(rng() % 30);
    // In the last round the count is ignored and reading goes on until "done" or the end of the
    // output.
    for (int seen = 0; last || seen < kill_after; ++seen) {
      auto line = out.Next(30s);
      if (!line || *line == "done") break;
    }
    if (last) {
      auto status = tool.Wait();
      ASSERT_TRUE(status && status->Success()) << "the last run finishes every deletion";
    } else {
      (void)tool.Signal(SIGKILL);
      ASSERT_TRUE(tool.Wait());
    }
    AgeLeases(config_);
    AgeLeases(root_);
    ExpectFilesRead(root_, root_ / ".archive");

    // What a restart finds.
    auto store = Open();
    ASSERT_TRUE(store);
    // Counts instead of marking, so that a session archived twice fails the check for exactly one.
    std::map<std::string, int> archived;
    if (fs::exists(root_ / ".archive")) {
      for (const auto& e : fs::directory_iterator(root_ / ".archive")) {
        if (!fs::exists(e.path() / "meta.json")) continue;
        auto s = ReadSession((e.path() / "meta.json").string());
        ASSERT_TRUE(s) << e.path();
        ++archived[s->ID];
      }
    }
    auto scan = store->ScanDeletionRecords();
    ASSERT_TRUE(scan);
    // gtest evaluates the streamed message only when the check fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(scan->issues.empty()) << scan->issues.front().Err.Message();
    std::map<std::string, std::string> phases;
    for (const DeletionRecord& r : scan->records) phases[r.SessionID] = r.Phase;
    auto index = ReadSessionsIndex((root_ / "sessions.json").string());
    ASSERT_TRUE(index);
    for (const std::string& id : ids) {
      auto s = store->GetSession(id);
      if (s) {
        EXPECT_TRUE(fs::exists(fs::path(s->Workdir) / ".tulm" / "meta.json")) << id;
        EXPECT_TRUE(fs::exists(fs::path(s->Workdir) / ".tulm" / "session.jsonl")) << id;
        EXPECT_EQ(archived[id], 0) << id << " is listed and archived";
        EXPECT_TRUE(index->contains(id)) << id;
        if (phases.contains(id)) {
          // A session that is still listed may have a journal record, but only in one of these two
          // phases; a later phase has to go with a session that is no longer listed.
          EXPECT_THAT(phases[id], ::testing::AnyOf("prepared", "quiesced")) << id;
        }
      } else {
        EXPECT_EQ(archived[id], 1) << id << " is gone without its data in .archive";
        EXPECT_FALSE(index->contains(id)) << id;
      }
    }
    if (last) {
      EXPECT_TRUE(phases.empty()) << phases.begin()->first;
      // Every requested workdir went with its session, whatever the kills cut.
      for (int i = 1; i <= 16; i += 2) EXPECT_FALSE(fs::exists(root_ / std::to_string(i + 1))) << i;
      // The sessions with an even i asked only for their data to go, so the directories 1, 3 and
      // so on up to 15 remain, while 2, 4 and so on up to 16 are gone.
      for (int i = 0; i < 16; i += 2) EXPECT_TRUE(fs::exists(root_ / std::to_string(i + 1))) << i;
      for (const std::string& id : ids) {
        EXPECT_FALSE(store->GetSession(id)) << id;
        EXPECT_TRUE(store->CreateSession({.ID = id})) << "the id is free again: " << id;
      }
    }
    ASSERT_TRUE(store->Close());
  }
}

}  // namespace
}  // namespace tulm::sessionstore
