/*
 * Checks a session store through its calls and through the files those calls leave behind. A test
 * opens a store on its own work root and config directory, creates sessions and compares the
 * returned records with the metadata, index and markers on disk. Time comes from a clock value the
 * fixture holds, so timestamps and listing order are exact. Updates stay in memory until a flush,
 * a reload or a close writes them, which is why a test flushes before it edits a live session's
 * record by hand. Opening a second store after closing the first stands for a restart.
 */
#include "internal/sessionstore/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "base/fileio.h"
#include "base/strings.h"
#include "internal/sessionstore/testing.h"

namespace tulm::sessionstore {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testutil::Entries;
using testutil::ModeOf;
using testutil::ReadAll;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class CreateTest : public testing::StoreTest {};

TEST_F(CreateTest, EmptyRequestMakesAManagedSessionWithItsFiles) {
  auto store = Open();
  ASSERT_TRUE(store);
  // Open alone already writes an index, empty but valid, before there is any session.
  EXPECT_EQ(ReadAll(root_ / "sessions.json"), "{\n}\n");

  auto s = store->CreateSession({});
  ASSERT_TRUE(s) << s.error().Message();
  fs::path dir = root_ / "1";
  EXPECT_EQ(s->ID.size(), 36u) << "a UUID v7";
  EXPECT_EQ(s->Workdir, dir.string());
  EXPECT_EQ(s->Agent, "codex");
  EXPECT_EQ(s->Type, "task");
  EXPECT_EQ(s->Source, "local");
  EXPECT_EQ(s->TaskKind, "manual");
  EXPECT_EQ(s->PermissionMode, "full-access");
  EXPECT_FALSE(s->Bookmark);
  EXPECT_EQ(s->CreateTime, kStart);
  EXPECT_EQ(s->UpdateTime, kStart);

  // Compares the whole text, so key order, indentation, the final newline and the writing of empty
  // fields are all part of the format. A new field in the record has to be added here too.
  EXPECT_EQ(ReadAll(dir / ".tulm" / "meta.json"),
            "{\n  \"id\": \"" + s->ID +
                "\",\n  \"agent\": \"codex\",\n  \"type\": \"task\",\n  \"title\": \"\",\n"
                "  \"instruction\": \"\",\n  \"systemPrompt\": \"\",\n  \"provider\": \"\",\n"
                "  \"providerId\": 0,\n  \"model\": \"\",\n  \"workdir\": \"" +
                dir.string() +
                "\",\n  \"createTime\": 1700000000000,\n  \"updateTime\": 1700000000000,\n"
                "  \"bookmark\": false,\n  \"source\": \"local\",\n  \"taskKind\": \"manual\",\n"
                "  \"permissionMode\": \"full-access\"\n}\n");
  EXPECT_EQ(ModeOf(dir / ".tulm" / "meta.json"), 0600u);
  // The event log exists from creation on, empty, so reading events of a new session finds a file.
  EXPECT_EQ(ReadAll(dir / ".tulm" / "session.jsonl"), "");
  EXPECT_EQ(ModeOf(dir / ".tulm" / "session.jsonl"), 0600u);
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(dir / ".tulm"), 0700u);
  // Marks the directory as made by the store and names the session it belongs to; a workdir chosen
  // by the caller gets no such file.
  EXPECT_EQ(ReadAll(dir / ".tulm-managed-workdir"), s->ID + "\n");
  EXPECT_EQ(ModeOf(dir / ".tulm-managed-workdir"), 0600u);
  // Unlike the creation lock, this marker stays after creation and records where the session
  // lives.
  EXPECT_EQ(ReadAll(config_ / ".locks" / (s->ID + ".created")), dir.string() + "\n");
  EXPECT_EQ(ModeOf(config_ / ".locks"), 0700u);
  EXPECT_THAT(Entries(config_ / ".locks"), ElementsAre(s->ID + ".created")) << "the creation lock is released";

  auto got = store->GetSession(s->ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, *s);
  // The fallback holds one event, so a failed read gives size 1 and fails the check instead of
  // passing as empty.
  EXPECT_EQ(store->Events(s->ID).value_or(std::vector<acp::SessionEvent>{{}}).size(), 0u);
}

TEST_F(CreateTest, RequestValuesDefaultsAndTrimming) {
  auto store = Open();
  ASSERT_TRUE(store);
  // A workdir given by the caller must already exist; the store refuses a missing one instead of
  // making it.
  fs::create_directories(root_.parent_path() / "ext");
  CreateSession req;
  req.ID = "  named  ";
  req.Agent = " CODEX ";
  req.Title = "t";
  req.PermissionMode = " ask-for-approval ";
  // Builds a path ending in "ext/./", which has to come back as plain "ext".
  req.Workdir = (root_.parent_path() / "ext" / ".").string() + "/";
  req.Tools = {{"mcp", "fs"}};
  req.ScheduledTaskID = 7;
  req.Addition = {{"k", "v"}};
  auto s = store->CreateSession(req);
  ASSERT_TRUE(s) << s.error().Message();
  // The id and the permission mode are trimmed, while the agent keeps its spaces and capitals.
  EXPECT_EQ(s->ID, "named");
  EXPECT_EQ(s->Agent, " CODEX ") << "the store keeps the agent as given";
  EXPECT_EQ(s->PermissionMode, "ask-for-approval");
  EXPECT_EQ(s->Workdir, (root_.parent_path() / "ext").string()) << "cleaned";
  EXPECT_EQ(s->Tools, req.Tools);
  EXPECT_EQ(s->ScheduledTaskID, 7);
  EXPECT_EQ(s->Addition, req.Addition);
  EXPECT_TRUE(fs::exists(root_.parent_path() / "ext" / ".tulm" / "meta.json"));
  EXPECT_FALSE(fs::exists(root_.parent_path() / "ext" / ".tulm-managed-workdir")) << "not made by the store";
  EXPECT_THAT(Entries(root_), ElementsAre("sessions.json")) << "no managed workdir";
}

// Every refusal leaves the work root and the creation markers as they were.
TEST_F(CreateTest, RefusalsWriteNothing) {
  auto store = Open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->CreateSession({.ID = "taken"}));
  fs::path file = root_.parent_path() / "plain-file";
  WriteText(file, "x");
  fs::path occupied = root_.parent_path() / "occupied";
  // An existing metadata file is enough to refuse the directory, even though "{}" describes no
  // session.
  WriteText(occupied / ".tulm" / "meta.json", "{}");
  // Written after Open, so the refusal shows that creation looks at the deletion journal on disk
  // at that moment and not only at what was there at the start.
  WriteText(config_ / ".deletions" / "doomed.json",
            R"({"sessionId":"doomed","deleteWorkdir":true,"phase":"prepared","updatedAt":1})");

  struct Case {
    CreateSession request;
    std::string error;
  };
  // Ids are trimmed before they are judged, so " .. " is reported as "..", and messages quote them
  // with escapes, so a backslash shows up doubled. The id with a NUL needs its explicit length of
  // 3; without it the string would end at "a", which is a valid id. Modes are matched with their
  // case.
  std::vector<Case> cases = {
      {{.ID = "taken"}, "session taken already exists"},
      {{.ID = "doomed"}, "session deletion is in progress: doomed"},
      {{.ID = "f", .Workdir = file.string()}, "external session workdir " + file.string() + ": not a directory"},
      {{.ID = "m", .Workdir = (file.string() + "-missing")},
       "external session workdir " + file.string() + "-missing: stat " + file.string() +
           "-missing: no such file or directory"},
      {{.ID = "o", .Workdir = occupied.string()},
       "session o already exists in " + (occupied / ".tulm").string()},
      {{.ID = "p", .PermissionMode = "Full-Access"}, "invalid permissionMode \"Full-Access\""},
      {{.ID = " .. "}, "invalid session id \"..\""},
      {{.ID = "."}, "invalid session id \".\""},
      {{.ID = "a/b"}, "invalid session id \"a/b\""},
      {{.ID = "a\\b"}, "invalid session id \"a\\\\b\""},
      {{.ID = std::string("a\0b", 3)}, "invalid session id \"a\\x00b\""},
  };
  // Taken after the setup, so the directory and marker of "taken" are on both sides of the
  // comparison.
  auto root_before = Entries(root_);
  auto locks_before = Entries(config_ / ".locks");
  for (const Case& c : cases) {
    auto s = store->CreateSession(c.request);
    ASSERT_FALSE(s) << c.error;
    EXPECT_EQ(s.error().Message(), c.error);
  }
  EXPECT_EQ(Entries(root_), root_before);
  EXPECT_EQ(Entries(config_ / ".locks"), locks_before);
  EXPECT_FALSE(fs::exists(file.string() + "-missing"));
  EXPECT_EQ(ReadAll(occupied / ".tulm" / "meta.json"), "{}");
  EXPECT_EQ(store->ListSessions(0, 0).size(), 1u);

  // Callers can recognise this refusal by its error kind and need not compare the text.
  auto doomed = store->CreateSession({.ID = "doomed"});
  ASSERT_FALSE(doomed);
  EXPECT_TRUE(Is(doomed.error(), ErrDeletionInProgress()));
}

TEST_F(CreateTest, ConcurrentCreationsOfOneIdLetOneThrough) {
  auto store = Open();
  ASSERT_TRUE(store);
  std::atomic<int> ok{0};
  // Each thread writes only its own slot and the slots are read after the joins, so the strings
  // need no lock.
  std::vector<std::string> errors(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto s = store->CreateSession({.ID = "same"});
      if (s) {
        ++ok;
      } else {
        errors[i] = s.error().Message();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  // The slot of the thread that succeeded stays empty and is passed over.
  for (const std::string& e : errors) {
    if (!e.empty()) {
      EXPECT_EQ(e, "session same already exists");
    }
  }
  EXPECT_THAT(Entries(root_), ElementsAre("1", "sessions.json")) << "the refused ones made no workdir";
}

TEST_F(CreateTest, AnIdStaysTakenAfterItsFilesAreRemovedAndARestart) {
  {
    auto store = Open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->CreateSession({.ID = "gone"}));
    ASSERT_TRUE(store->Close());
  }
  // Removed while no store is open, so the next one starts without the session's record.
  fs::remove_all(root_ / "1");
  auto store = Open();
  ASSERT_TRUE(store);
  // The session is unknown, yet its id is refused below: not being found does not mean that an id
  // is free.
  EXPECT_FALSE(store->GetSession("gone"));
  auto again = store->CreateSession({.ID = "gone"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "session gone already exists");
}

TEST_F(CreateTest, ManagedNumbersSkipDirectoriesMadeSinceTheScan) {
  fs::create_directories(root_ / "3");  // no session, still counted
  auto store = Open();
  ASSERT_TRUE(store);
  // The scan saw 3, so 4 would be next. Making 4 by hand now forces the store to notice that it is
  // taken and go on to 5.
  fs::create_directories(root_ / "4");
  auto s = store->CreateSession({});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Workdir, (root_ / "5").string());
  EXPECT_FALSE(fs::exists(root_ / "4" / ".tulm")) << "a directory made by hand is left alone";
}

TEST_F(CreateTest, AContextThatEndsWhileTheCreationLockIsHeldEndsTheWait) {
  auto store = Open();
  ASSERT_TRUE(store);
  // Takes the same lock file that creating "busy" needs, so the creation below has to wait until
  // its context ends.
  auto held = lock::Acquire(Context::Background(), (config_ / ".locks" / "busy.create.lock").string(), 0ms, 30s,
                            0ms, "");
  ASSERT_TRUE(held);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto s = store->CreateSessionContext(ctx, {.ID = "busy"});
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), HasSubstr("lock session creation busy: acquire "));
  // The deadline error stays recognisable under the text added around it.
  EXPECT_TRUE(Is(s.error(), ErrDeadlineExceeded()));
  EXPECT_FALSE(store->GetSession("busy"));
}

TEST_F(CreateTest, ListingPagesInOrder) {
  auto store = Open();
  ASSERT_TRUE(store);
  // updateTime desc, then createTime desc, then id asc.
  struct Made {
    std::string id;
    int64_t create;
    int64_t update;
  };
  // d comes first with update 20 and e last with 5. The others share 10: c was created later, at
  // 2, and a and b tie at 1, so the id decides. Creating b before a keeps insertion order from
  // giving the right answer by chance.
  for (const Made& m : std::vector<Made>{{"b", 1, 10}, {"a", 1, 10}, {"c", 2, 10}, {"d", 5, 20}, {"e", 0, 5}}) {
    now_ = m.create;
    ASSERT_TRUE(store->CreateSession({.ID = m.id}));
    now_ = m.update;
    // An update without any fields still sets the update time, which is what places the session in
    // the listing.
    ASSERT_TRUE(store->UpdateSession(m.id, {}));
  }
  struct Case {
    int64_t limit;
    int64_t offset;
    std::vector<std::string> ids;
  };
  // A limit of 0 or less means no limit, a negative offset counts as 0, and an offset at or past
  // the end gives an empty page. Limit 2 with offset 1 skips d and gives c and a; limit 9 with
  // offset 3 gives just the two that are left.
  for (const Case& c : std::vector<Case>{{0, 0, {"d", "c", "a", "b", "e"}},
                                         {2, 1, {"c", "a"}},
                                         {0, 4, {"e"}},
                                         {0, 5, {}},
                                         {0, -3, {"d", "c", "a", "b", "e"}},
                                         {-1, 3, {"b", "e"}},
                                         {9, 3, {"b", "e"}}}) {
    EXPECT_EQ(Ids(store->ListSessions(c.limit, c.offset)), c.ids) << c.limit << " " << c.offset;
  }
}

TEST_F(CreateTest, VersionsFollowTheListingAndMoveWithEveryChange) {
  auto store = Open();
  ASSERT_TRUE(store);
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(store->CreateSession({.ID = id}));
  // Returns the versions by id and at each call also checks that they come in the same order as
  // the listing.
  auto versions = [&] {
    std::map<std::string, uint64_t> out;
    std::vector<std::string> order;
    for (const auto& v : store->ListSessionVersions()) {
      out[v.id] = v.version;
      order.push_back(v.id);
    }
    EXPECT_EQ(order, Ids(store->ListSessions(0, 0)));
    return out;
  };
  auto before = versions();
  ASSERT_TRUE(store->UpdateSession("a", {{"title", json::Json("t")}}));
  // Merging an empty object changes no value but still counts as a change and raises the version.
  ASSERT_TRUE(store->MergeSessionAddition("b", json::Json::object(), false));
  auto after = versions();
  EXPECT_GT(after["a"], before["a"]);
  EXPECT_GT(after["b"], before["b"]);
  // A change to one session leaves the versions of the others alone.
  EXPECT_EQ(after["c"], before["c"]);
  // Leaves nothing pending, so the reload below has no unsaved state to write over the edited
  // file.
  ASSERT_TRUE(store->Flush());

  // A reload replaces the record with what the files hold.
  auto c = store->GetSession("c");
  ASSERT_TRUE(c);
  Session edited = *c;
  edited.Title = "edited by hand";
  WriteMeta(c->Workdir, edited);
  ASSERT_TRUE(store->ReloadSession("c"));
  EXPECT_GT(versions()["c"], after["c"]);
}

TEST_F(CreateTest, PermissionModesAndSafeNames) {
  struct Mode {
    std::string in;
    std::string out;  // empty: refused
  };
  for (const Mode& m : std::vector<Mode>{{"", "full-access"},
                                         {"   ", "full-access"},
                                         {"full-access", "full-access"},
                                         {" approve-for-me\t", "approve-for-me"},
                                         {"ask-for-approval", "ask-for-approval"},
                                         {"Ask-For-Approval", ""},
                                         {"bad", ""}}) {
    // Validation and normalizing differ only for unknown modes: one returns an error with the
    // trimmed text, the other falls back to full-access. Blank input is no error and means
    // full-access in both.
    auto v = ValidatePermissionMode(m.in);
    if (m.out.empty()) {
      ASSERT_FALSE(v) << m.in;
      EXPECT_EQ(v.error().Message(), "invalid permissionMode " + Quote(TrimSpace(m.in)));
      EXPECT_EQ(NormalizePermissionMode(m.in), "full-access");
    } else {
      // The "?" turns an unexpected error into a plain mismatch that shows the input.
      EXPECT_EQ(v.value_or("?"), m.out) << m.in;
      EXPECT_EQ(NormalizePermissionMode(m.in), m.out);
    }
  }
  // Spaces at the ends are dropped and both kinds of slash become underscores, so a name cannot
  // reach into another directory.
  EXPECT_EQ(SafeDirName(" a/b\\c "), "a_b_c");
  EXPECT_EQ(SafeDirName("plain"), "plain");
  // Blank names and the two dot names cannot serve as a directory of their own, so a generated
  // name of 36 characters takes their place.
  for (std::string odd : {"", "  ", ".", ".."}) {
    std::string a = SafeDirName(odd);
    EXPECT_EQ(a.size(), 36u) << odd;
    EXPECT_NE(a, SafeDirName(odd)) << "a fresh name at every call";
  }
}

class ReloadTest : public testing::StoreTest {};

TEST_F(ReloadTest, TheFilesBecomeTheTruthAfterUnsavedChangesReachThem) {
  auto store = Open();
  ASSERT_TRUE(store);
  auto s = store->CreateSession({.ID = "r"});
  ASSERT_TRUE(s);
  fs::path meta = root_ / "1" / ".tulm" / "meta.json";

  // Changed on disk by someone else while memory is clean: the disk wins.
  Session edited = *s;
  edited.Title = "from disk";
  // Makes memory clean first; otherwise the reload would write the unsaved state over the edit
  // made by hand.
  ASSERT_TRUE(store->Flush());
  WriteMeta(root_ / "1", edited);
  auto reloaded = store->ReloadSession("r");
  ASSERT_TRUE(reloaded) << reloaded.error().Message();
  EXPECT_EQ(reloaded->Title, "from disk");
  EXPECT_EQ(store->GetSession("r")->Title, "from disk");

  // A merge not yet flushed survives the reload.
  ASSERT_TRUE(store->MergeSessionAddition("r", {{"state", "idle"}}, false));
  reloaded = store->ReloadSession("r");
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->Addition, json::Json({{"state", "idle"}}));
  EXPECT_THAT(ReadAll(meta), HasSubstr("\"state\": \"idle\""));

  // When that write fails, the reload fails and memory stays.
  ASSERT_TRUE(store->MergeSessionAddition("r", {{"k", 1}}, false));
  // With the data directory moved away the pending merge cannot be written, so the reload stops
  // before it replaces anything in memory.
  fs::rename(root_ / "1" / ".tulm", root_ / "1" / ".moved");
  auto failed = store->ReloadSession("r");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), HasSubstr("write session meta r: "));
  EXPECT_TRUE(Is(failed.error(), ErrNotExist()));
  // Both keys are still there: the state from the earlier merge and k, which has not reached the
  // disk.
  EXPECT_EQ(store->GetSession("r")->Addition, json::Json({{"k", 1}, {"state", "idle"}}));
  EXPECT_FALSE(fs::exists(root_ / "1" / ".tulm")) << "nothing made again";
  fs::rename(root_ / "1" / ".moved", root_ / "1" / ".tulm");

  // Records of unknown ids come from the directory named by the id.
  WriteMeta(root_ / "other", Record("other", root_ / "other", 5));
  auto other = store->ReloadSession("other");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Workdir, (root_ / "other").string());
  auto missing = store->ReloadSession("nowhere");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist()));
}

TEST_F(ReloadTest, ExecutionLeaseIsAFilePerSession) {
  auto store = Open();
  ASSERT_TRUE(store);
  // An unknown id is refused before anything is written; not even the lease directory is made.
  auto unknown = store->AcquireExecution(Context::Background(), "nobody");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), ErrNotExist()));
  EXPECT_FALSE(fs::exists(config_ / ".leases"));

  ASSERT_TRUE(store->CreateSession({.ID = "x"}));
  auto lease = store->AcquireExecution(Context::Background(), "x");
  ASSERT_TRUE(lease) << lease.error().Message();
  EXPECT_EQ((*lease)->path(), (config_ / ".leases" / "x.lease").string());
  // The lease also shuts out a second caller in the same store, so a short deadline is needed to
  // end the wait.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 150ms);
  auto second = store->AcquireExecution(ctx, "x");
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrDeadlineExceeded()));
  ASSERT_TRUE((*lease)->Release());
  // This context has no deadline, so the call returns promptly only because the lease was
  // released.
  EXPECT_TRUE(store->AcquireExecution(Context::Background(), "x"));
}

TEST_F(ReloadTest, CloseReturnsTheLastFlushError) {
  auto store = Open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->CreateSession({.ID = "c"}));
  // Leaves an unsaved change, which Close then tries to write into a directory that is gone.
  ASSERT_TRUE(store->UpdateSession("c", {{"title", json::Json("new")}}));
  fs::remove_all(root_ / "1");
  auto closed = store->Close();
  ASSERT_FALSE(closed);
  EXPECT_THAT(closed.error().Message(), HasSubstr("write session meta c: "));
  EXPECT_FALSE(fs::exists(root_ / "1")) << "a flush never makes a session's directories again";
  // The failed change is still pending after the first Close, so the second one tries to write it
  // again and fails too.
  EXPECT_FALSE(store->Close()) << "a second Close flushes again";
}

}  // namespace
}  // namespace tulm::sessionstore
