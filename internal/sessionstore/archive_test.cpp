/*
 * Tests how a store deletes sessions: the session's `.tulm` data and, on request, its marked
 * workdir are moved into `.archive` under the work root, and a refused or failed deletion must
 * leave the session as it was. The fixture opens one store per test and reaches it through small
 * helpers. Archive names end in the fixture clock's reading, so a test has to build the name it
 * expects before it moves the clock on. Checks read the disk as well as the store, since the index
 * follows a deletion only at the next flush.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "base/testutil/env.h"
#include "internal/sessionstore/testing.h"

namespace tulm::sessionstore {
namespace {

namespace fs = std::filesystem;
using testutil::Entries;
using testutil::ReadAll;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class ArchiveTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    store_ = Open();
    ASSERT_TRUE(store_);
  }

  // A failed creation is recorded and yields an empty Session instead of ending the test, because
  // ASSERT macros need a function that returns void.
  Session Create(sessionstore::CreateSession req) {
    auto s = store_->CreateSession(req);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : Session{};
  }
  void AddEvent(const std::string& id) {
    acp::SessionEvent e;
    e.method = "_tulm/system/text";
    e.params = json::Json{{"text", "hello"}};
    ASSERT_TRUE(store_->UpsertEvent(id, &e));
  }
  fs::path Archive() const { return root_ / ".archive"; }
  std::string Ms() const { return std::to_string(now_.load()); }
  // Reads sessions.json from disk, not the store's memory, so the answer changes with a flush; an
  // index that cannot be read counts as not holding the id.
  bool InIndex(const std::string& id) const {
    auto index = ReadSessionsIndex((root_ / "sessions.json").string());
    return index && index->contains(id);
  }

  std::unique_ptr<Store> store_;
};

TEST_F(ArchiveTest, TheWorkdirCheckRefusesWhatTheStoreDidNotMakeAndMovesNothing) {
  fs::path outside = fs::path(tmp_.path()) / "outside";
  fs::create_directories(outside);
  Session external = Create({.ID = "external", .Workdir = outside.string()});
  Session rooted = Create({.ID = "rooted", .Workdir = root_.string()});
  Session unmarked = Create({.ID = "unmarked"});
  // The store made this workdir, but without the marker file that can no longer be shown.
  fs::remove(fs::path(unmarked.Workdir) / ".tulm-managed-workdir");
  Session foreign = Create({.ID = "foreign"});
  WriteText(fs::path(foreign.Workdir) / ".tulm-managed-workdir", "other\n");
  Session home = Create({.ID = "home"});
  // HOME points at a correctly marked workdir until the test ends, so the refusal must come from
  // the path being protected, not from the marker.
  testutil::ScopedEnv env{{"HOME", home.Workdir.c_str()}};

  struct Case {
    const Session* session;
    std::string why;
  };
  for (const Case& c : std::vector<Case>{{&external, "unmanaged"},
                                         {&rooted, "unmanaged"},
                                         {&unmarked, "unmarked"},
                                         {&foreign, "unmarked"},
                                         {&home, "protected"}}) {
    const std::string want = "unsafe managed workdir: refuse to delete " + c.why + " workdir " + c.session->Workdir;
    auto checked = store_->ValidateDeleteSession(c.session->ID, true);
    ASSERT_FALSE(checked) << c.session->ID;
    EXPECT_EQ(checked.error().Message(), want);
    EXPECT_TRUE(Is(checked.error(), ErrUnsafeManagedWorkdir()));
    EXPECT_TRUE(store_->ValidateDeleteSession(c.session->ID, false)) << "only the workdir is checked";

    auto deleted = store_->DeleteSession(c.session->ID, true);
    ASSERT_FALSE(deleted) << c.session->ID;
    EXPECT_EQ(deleted.error().Message(), want);
    EXPECT_TRUE(store_->GetSession(c.session->ID));
    // The data moves before the workdir, so meta.json still in place shows that the check ran
    // ahead of both moves.
    EXPECT_TRUE(fs::exists(fs::path(c.session->Workdir) / ".tulm" / "meta.json")) << c.session->ID;
  }
  EXPECT_FALSE(fs::exists(Archive())) << "nothing moved";

  for (bool workdir : {false, true}) {
    EXPECT_TRUE(Is(store_->ValidateDeleteSession("nope", workdir).error(), ErrNotExist()));
    EXPECT_TRUE(Is(store_->DeleteSession("nope", workdir).error(), ErrNotExist()));
  }
}

TEST_F(ArchiveTest, DeleteArchivesTheDataAndOnRequestTheManagedWorkdir) {
  Session whole = Create({.ID = "whole"});
  AddEvent("whole");
  WriteText(fs::path(whole.Workdir) / "notes.txt", "mine");
  Session data_only = Create({.ID = "data-only"});
  Session bare = Create({.ID = "bare"});
  // The flush writes the three sessions to the index, which the InIndex check needs, before the
  // data of `bare` is taken away.
  ASSERT_TRUE(store_->Flush());
  fs::remove_all(fs::path(bare.Workdir) / ".tulm");
  ASSERT_TRUE(InIndex("whole"));

  ASSERT_TRUE(store_->DeleteSession("whole", true));
  const std::string n = fs::path(whole.Workdir).filename();
  // The name is the workdir's own, then the moved entry's name if it is the data, then the time,
  // joined by dots: a workdir `w` at 5 gives `w..tulm.5` for the data and `w.5` for the workdir.
  // The double dot comes from `.tulm` beginning with one.
  fs::path data = Archive() / (n + "..tulm." + Ms());
  fs::path dir = Archive() / (n + "." + Ms());
  EXPECT_THAT(Entries(data), ElementsAre("meta.json", "session.jsonl"));
  EXPECT_THAT(ReadAll(data / "session.jsonl"), HasSubstr("hello"));
  // No `.tulm` here: the data went to its own entry before the workdir moved.
  EXPECT_THAT(Entries(dir), ElementsAre(".tulm-managed-workdir", "notes.txt"));
  EXPECT_EQ(ReadAll(dir / "notes.txt"), "mine");
  EXPECT_FALSE(fs::exists(whole.Workdir));
  EXPECT_EQ(testutil::ModeOf(Archive()), 0700u);

  now_ += 1;
  ASSERT_TRUE(store_->DeleteSession("data-only", false));
  const std::string m = fs::path(data_only.Workdir).filename();
  EXPECT_TRUE(fs::exists(Archive() / (m + "..tulm." + Ms()) / "meta.json"));
  EXPECT_THAT(Entries(data_only.Workdir), ElementsAre(".tulm-managed-workdir")) << "the workdir stays, marked";

  ASSERT_TRUE(store_->DeleteSession("bare", true)) << "a session without .tulm is still deleted";
  EXPECT_FALSE(fs::exists(bare.Workdir));

  // The `.created` file under `.locks` goes with the session, and the id can be taken again, as
  // the end of the test does.
  for (const char* id : {"whole", "data-only", "bare"}) {
    EXPECT_FALSE(store_->GetSession(id)) << id;
    EXPECT_FALSE(fs::exists(config_ / ".locks" / (std::string(id) + ".created"))) << id;
  }
  EXPECT_TRUE(store_->ListSessions(0, 0).empty());
  EXPECT_TRUE(InIndex("whole")) << "the index follows at the next flush";
  ASSERT_TRUE(store_->Flush());
  EXPECT_FALSE(InIndex("whole"));
  EXPECT_FALSE(fs::exists(data_only.Workdir + "/.tulm")) << "a flush never makes a deleted session's files again";

  Session again = Create({.ID = "whole"});
  EXPECT_EQ(again.ID, "whole");
  EXPECT_NE(again.Workdir, whole.Workdir);
}

// A deletion cut short after the data left: its workdir step is finished
// later, with the same care.
TEST_F(ArchiveTest, AWorkdirLeftByADeletionCutShortIsArchivedSafely) {
  Session cut = Create({.ID = "cut"});
  WriteText(fs::path(cut.Workdir) / "notes.txt", "mine");
  Session refilled = Create({.ID = "refilled"});
  Session foreign = Create({.ID = "foreign"});
  Session live = Create({.ID = "live"});
  // Deleting without the workdir leaves the marked directory behind with its data gone, the same
  // state as a deletion stopped between its two moves.
  for (const char* id : {"cut", "refilled", "foreign"}) ASSERT_TRUE(store_->DeleteSession(id, false));
  // Session data has turned up again in this workdir, so finishing the old deletion would carry it
  // off.
  WriteText(fs::path(refilled.Workdir) / ".tulm" / "meta.json", "{}");
  WriteText(fs::path(foreign.Workdir) / ".tulm-managed-workdir", "other\n");

  now_ += 1;
  ASSERT_TRUE(store_->ArchiveLeftWorkdir("cut", cut.Workdir));
  EXPECT_FALSE(fs::exists(cut.Workdir));
  EXPECT_EQ(ReadAll(Archive() / (fs::path(cut.Workdir).filename().string() + "." + Ms()) / "notes.txt"), "mine");
  EXPECT_TRUE(store_->ArchiveLeftWorkdir("cut", cut.Workdir)) << "done already: nothing left to do";

  // A session that still exists is a conflict, not an unsafe workdir: the leftover step is for
  // sessions already deleted.
  auto conflict = store_->ArchiveLeftWorkdir("live", live.Workdir);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(Is(conflict.error(), ErrDeletionConflict()));
  for (const Session* s : {&refilled, &foreign}) {
    auto refused = store_->ArchiveLeftWorkdir(s->ID, s->Workdir);
    ASSERT_FALSE(refused) << s->ID;
    EXPECT_TRUE(Is(refused.error(), ErrUnsafeManagedWorkdir())) << refused.error().Message();
    EXPECT_TRUE(fs::exists(s->Workdir)) << s->ID;
  }
  EXPECT_TRUE(fs::exists(fs::path(live.Workdir) / ".tulm" / "meta.json"));
}

TEST_F(ArchiveTest, ALinkedWorkdirMovesAsTheDirectoryItNames) {
  fs::path real = root_ / "linked";
  fs::create_directories(real);
  // The id is padded with spaces and a newline, and the deletion below must still accept the
  // marker.
  WriteText(real / ".tulm-managed-workdir", "  via-link \n");
  fs::path link = fs::path(tmp_.path()) / "link";
  fs::create_directory_symlink(real, link);
  Create({.ID = "via-link", .Workdir = link.string()});

  ASSERT_TRUE(store_->ValidateDeleteSession("via-link", true));
  ASSERT_TRUE(store_->DeleteSession("via-link", true));
  EXPECT_TRUE(fs::exists(Archive() / ("link..tulm." + Ms()) / "meta.json")) << "named after the workdir as recorded";
  // The workdir's entry takes the name of the resolved directory, `linked`, while the data's entry
  // above takes that of the link.
  EXPECT_THAT(Entries(Archive() / ("linked." + Ms())), ElementsAre(".tulm-managed-workdir"));
  EXPECT_FALSE(fs::exists(real));
  EXPECT_TRUE(fs::is_symlink(link)) << "the link itself is not the workdir";
}

TEST_F(ArchiveTest, AFailedWorkdirMoveBringsTheDataBack) {
  Session s = Create({.ID = "s"});
  AddEvent("s");
  // Kept to compare byte for byte after the data has been moved out and back.
  const std::string before = ReadAll(fs::path(s.Workdir) / ".tulm" / "session.jsonl");
  // The workdir's archive name is taken by a full directory: rename refuses.
  WriteText(Archive() / (fs::path(s.Workdir).filename().string() + "." + Ms()) / "occupied", "x");

  auto deleted = store_->DeleteSession("s", true);
  ASSERT_FALSE(deleted);
  EXPECT_THAT(deleted.error().Message(), StartsWith("archive session workdir " + s.Workdir + ": "));
  EXPECT_FALSE(Is(deleted.error(), ErrUnsafeManagedWorkdir()));
  EXPECT_EQ(ReadAll(fs::path(s.Workdir) / ".tulm" / "session.jsonl"), before);
  // Only the obstacle is left, so the data's own entry was taken out of the archive again.
  EXPECT_THAT(Entries(Archive()), ElementsAre(fs::path(s.Workdir).filename().string() + "." + Ms()));
  EXPECT_TRUE(store_->GetSession("s"));
  EXPECT_THAT(Ids(store_->ListSessions(0, 0)), ElementsAre("s"));

  // Still a whole session: its id stays taken, and its record and log are
  // written as before.
  auto twin = store_->CreateSession({.ID = "s"});
  ASSERT_FALSE(twin);
  EXPECT_THAT(twin.error().Message(), HasSubstr("already exists"));
  ASSERT_TRUE(store_->UpdateSession("s", {{"title", json::Json("kept")}}));
  ASSERT_TRUE(store_->Flush());
  EXPECT_THAT(ReadAll(fs::path(s.Workdir) / ".tulm" / "meta.json"), HasSubstr("kept"));
  AddEvent("s");
}

TEST_F(ArchiveTest, NoFlushWritesADeletedSession) {
  // Flushes run without pause while sessions are changed and deleted: none
  // may find a deleted session's files gone under it, nor make them again.
  std::atomic<bool> stop{false};
  // Counted in the thread and checked after the join, so failed flushes are reported once, from
  // the test's own thread.
  std::atomic<int> flush_failures{0};
  std::thread flusher([&] {
    while (!stop) {
      if (!store_->Flush()) ++flush_failures;
    }
  });
  std::vector<Session> sessions;
  for (int i = 0; i < 20; ++i) sessions.push_back(Create({.ID = "s" + std::to_string(i)}));
  for (const Session& s : sessions) {
    ASSERT_TRUE(store_->UpdateSession(s.ID, {{"title", json::Json("t")}}));
    now_ += 1;
    ASSERT_TRUE(store_->DeleteSession(s.ID, false));
  }
  stop = true;
  flusher.join();
  // With the flusher ended and every session deleted, one more flush brings the index up to date
  // before it is read.
  ASSERT_TRUE(store_->Flush());
  EXPECT_EQ(flush_failures.load(), 0);
  for (const Session& s : sessions) {
    EXPECT_FALSE(fs::exists(fs::path(s.Workdir) / ".tulm")) << s.ID;
    EXPECT_FALSE(InIndex(s.ID)) << s.ID;
  }
}

// Another file system than the work root's, or nothing.
std::optional<std::string> OtherFileSystem(const fs::path& root) {
  struct stat shm {}, work {};
  // Different device numbers mean that rename cannot move between the two, which forces the store
  // to copy.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(root.c_str(), &work) != 0 || shm.st_dev == work.st_dev) {
    return std::nullopt;
  }
  std::string tmpl = "/dev/shm/sessionstore_archive.XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so `tmpl` then names the new directory,
  // which the caller has to remove.
  if (::mkdtemp(tmpl.data()) == nullptr) return std::nullopt;
  return tmpl;
}

TEST_F(ArchiveTest, AMoveAcrossFileSystemsCopiesFlushesAndRemoves) {
  auto other = OtherFileSystem(root_);
  if (!other) GTEST_SKIP() << "no writable /dev/shm on another file system than the work root";
  // Removes the directory on each way out, also when an ASSERT returns early; the error code
  // overload keeps file system errors from throwing in a destructor.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } cleanup{*other};
  fs::path workdir = fs::path(*other) / "w";
  fs::create_directories(workdir);
  WriteText(workdir / "keep.txt", "stays");
  Create({.ID = "far", .Workdir = workdir.string()});
  AddEvent("far");
  const std::string meta = ReadAll(workdir / ".tulm" / "meta.json");
  const std::string log = ReadAll(workdir / ".tulm" / "session.jsonl");

  // Taken archive name: the copy is made, cannot be put in place, and goes.
  fs::path target = Archive() / ("w..tulm." + Ms());
  WriteText(target / "occupied", "x");
  auto blocked = store_->DeleteSession("far", false);
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().Message(), StartsWith("archive session metadata " + (workdir / ".tulm").string() + ": "));
  EXPECT_THAT(Entries(Archive()), ElementsAre("w..tulm." + Ms())) << "no partial copy is left";
  EXPECT_EQ(ReadAll(workdir / ".tulm" / "meta.json"), meta);
  EXPECT_TRUE(store_->GetSession("far"));
  // With the obstacle gone and the clock unmoved, the second attempt aims at the same `target`.
  fs::remove_all(target);

  ASSERT_TRUE(store_->DeleteSession("far", false));
  EXPECT_EQ(ReadAll(target / "meta.json"), meta);
  EXPECT_EQ(ReadAll(target / "session.jsonl"), log);
  EXPECT_EQ(testutil::ModeOf(target), 0700u);
  // A temporary copy left under another name would show up here.
  EXPECT_THAT(Entries(Archive()), ElementsAre("w..tulm." + Ms()));
  EXPECT_FALSE(fs::exists(workdir / ".tulm"));
  EXPECT_EQ(ReadAll(workdir / "keep.txt"), "stays");
  EXPECT_FALSE(store_->GetSession("far"));
}

}  // namespace
}  // namespace tulm::sessionstore
