/*
 * Checks what a flush and a start leave on disk by comparing `meta.json` and `sessions.json` with
 * the records in memory, often byte for byte. Typically a test opens a store over a fresh root,
 * changes sessions, flushes, and reads the files back; tests of the start-up scan write files
 * first and then open. A root is opened again only after the store before it was closed, since the
 * second start must find settled files. Faults are made with real files: moved directories, pipes,
 * a lock held by the test, an index replaced from outside. The concurrent tests rely on a returned
 * flush covering each change its caller made before the call.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "base/process.h"
#include "base/strings.h"
#include "base/testutil/eventually.h"
#include "internal/sessionstore/jsonread.h"
#include "internal/sessionstore/testing.h"

namespace tulm::sessionstore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::ModeOf;
using testutil::ReadAll;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class FlushTest : public testing::StoreTest {};

TEST(IndexTest, TheScanReadsOnlyTheWorkdirsOfTheIndex) {
  using Map = std::map<std::string, std::string>;
  // An empty map means the text was accepted but names no workdir; no value means the whole text
  // was refused.
  struct Case {
    std::string text;
    std::optional<Map> workdirs;
  };
  // In the first row the `workdir` nested in `addition` is passed over, and the null and empty
  // members add nothing. In the second, the later `a` replaces the earlier one whole, so `/old` is
  // dropped. In the third, the key matches whatever its case, and a later null leaves `/w/2`
  // standing. A member or workdir of the wrong type, or text cut short, refuses everything.
  for (const Case& c : std::vector<Case>{
           {R"({"a":{"id":"a","workdir":"/w/1","addition":{"workdir":5}},"b":null,"c":{}})", Map{{"a", "/w/1"}}},
           {R"({"a":{"workdir":"/old"},"a":{"title":"x"}})", Map{}},
           {R"({"a":{"WorkDir":"/w/2","workdir":null}})", Map{{"a", "/w/2"}}},
           {R"({})", Map{}},
           {R"({"a":"x"})", std::nullopt},
           {R"({"a":[]})", std::nullopt},
           {R"({"a":{"workdir":5}})", std::nullopt},
           {R"({"a":{"workdir":{}}})", std::nullopt},
           {R"([])", std::nullopt},
           {R"({"a":)", std::nullopt},
       }) {
    EXPECT_EQ(ParseIndexWorkdirs(c.text), c.workdirs) << c.text;
  }
}

// Runs the work on three threads at once, as the scan's crew does.
void RunOnThree(const std::function<void()>& work) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back(work);
  // Joining before the return lets the work refer to locals of its caller.
  for (std::thread& t : threads) t.join();
}

// The scan compares the index on disk with what it would write, member by
// member in pieces shared among threads; members of every size, some far
// larger than a piece, make the pieces' edges fall everywhere.
TEST_F(FlushTest, AnIndexFileEqualsOnlyItsExactText) {
  std::vector<Session> sessions;
  for (int i = 0; i < 11; ++i) {
    Session s;
    s.ID = "s" + std::to_string(i);
    s.Type = "task";
    // Members 0, 3, 6 and 9 get 40000 characters each and the others 10 to 100, so large and small
    // ones alternate. The four large ones alone make 160000 bytes, well over the 100000 asserted
    // below.
    s.Instruction = std::string(i % 3 == 0 ? 40000 : 10 * i, static_cast<char>('a' + i));
    // Falling times put s0 first in the file, because the index lists the newest record first.
    s.UpdateTime = 20 - i;
    sessions.push_back(std::move(s));
  }
  std::vector<IndexMember> members;
  std::string scratch;
  for (const Session& s : sessions) members.push_back(MeasureIndexMember(s, scratch));
  std::vector<IndexMember> full;
  for (const Session& s : sessions) full.push_back(EncodeIndexMember(s));
  // The entries point into `members`, `sessions` and `full`, so none of those vectors may grow
  // from here on.
  std::vector<IndexedSession> all;
  std::vector<const IndexMember*> all_full;
  for (size_t i = 0; i < sessions.size(); ++i) {
    all.push_back({&members[i], &sessions[i]});
    all_full.push_back(&full[i]);
  }
  const std::string text = JoinIndexMembers(all_full);
  ASSERT_GT(text.size(), 100000u);
  std::string middle_changed = text;
  middle_changed[text.size() / 2] = 'X';
  std::string end_changed = text;
  // The text ends with a newline, the closing brace and a newline, so the third byte from the end
  // is the line break after the last member. It belongs to no member, which is why loading the
  // texts fails here too.
  end_changed[text.size() - 3] = ' ';
  std::string separator_changed = text;
  // The pattern starts at the line break before a member's closing brace; two spaces and the brace
  // follow, so offset 4 is the comma between the first two members.
  separator_changed[text.find("\n  },\n  \"") + 4] = ' ';
  std::vector<IndexedSession> reversed(all.rbegin(), all.rend());
  std::vector<IndexedSession> fewer(all.begin(), all.end() - 1);
  struct Case {
    std::string name;
    std::vector<IndexedSession> members;
    std::optional<std::string> file;  // none: no file
    bool equal;
    // Whether members kept without texts take theirs from the file: its
    // stamp vouches for the bytes, so only sizes and the pieces between
    // members are checked.
    bool loads = equal;
  };
  // Only the row with the changed middle byte gives `loads` itself: that byte lies inside a
  // member, so sizes and separators still fit. In the other rows loading must succeed exactly when
  // the texts are equal.
  for (const Case& c : std::vector<Case>{
           {"the same text", all, text, true},
           {"the members given in another order", reversed, text, true},
           {"no members", {}, "{\n}\n", true},
           {"no members, one too many bytes", {}, "{\n}\n\n", false},
           {"no members, other bytes", {}, "{\n]\n", false},
           {"no file", all, std::nullopt, false},
           {"a byte changed in the middle", all, middle_changed, false, true},
           {"a byte changed at the end, same size", all, end_changed, false},
           {"a separator changed, same size", all, separator_changed, false},
           {"one byte more", all, text + "\n", false},
           {"one byte less", all, text.substr(0, text.size() - 1), false},
           {"one member fewer", fewer, text, false},
           {"empty file", all, "", false},
       }) {
    fs::path file = root_ / "index.json";
    // Without the removal, the row that has no file would find the one written for the row before
    // it.
    fs::remove(file);
    if (c.file) WriteText(file, *c.file);
    auto stamp = MatchIndexFile(c.members, file.string(), RunOnThree);
    EXPECT_EQ(stamp.has_value(), c.equal) << c.name;
    if (stamp) {
      // A flush compares a stamp it kept with the file's present one before it uses its cached
      // members, so the match must return the stamp of the very file it read.
      EXPECT_EQ(stamp, StampOf(file.string())) << c.name;
    }
    if (!c.file) continue;
    std::vector<const IndexMember*> encoded;
    // Each entry points into `members`, so the pointer difference is its index there, and `full`
    // is in the same order. For the reversed row the first entry is `&members[10]`, which gives
    // `full[10]`.
    for (const IndexedSession& m : c.members) encoded.push_back(&full[static_cast<size_t>(m.member - members.data())]);
    EXPECT_EQ(IndexTextEquals(encoded, *c.file), c.equal) << c.name << ": the text compared whole";
    // Copies are loaded, not `members` itself, so texts filled in by one row cannot leak into the
    // next.
    std::vector<IndexMember> bare;
    for (const IndexedSession& m : c.members) bare.push_back(*m.member);
    std::vector<IndexMember*> loading;
    for (IndexMember& m : bare) loading.push_back(&m);
    EXPECT_EQ(LoadIndexMemberTexts(loading, *c.file), c.loads) << c.name << ": the texts loaded";
    for (size_t i = 0; i < bare.size(); ++i) {
      const std::string& own = full[static_cast<size_t>(c.members[i].member - members.data())].text;
      if (c.equal) {
        // Comparing inside EXPECT_TRUE keeps a failure from printing two texts of 40000
        // characters.
        EXPECT_TRUE(bare[i].text == own) << c.name << ": member " << i;
      }
      if (!c.loads) {
        // A refused load must leave no member half filled: the flush then drops its stamp and
        // reads the index anew.
        EXPECT_TRUE(bare[i].text.empty()) << c.name << ": member " << i;
      }
    }
  }
}

TEST_F(FlushTest, TheIndexLayoutAndARestart) {
  auto store = Open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->CreateSession({.ID = "a\"<"}));
  // The later clock makes `b` the newer record, so it comes first in the file although it was
  // created second.
  now_ += 5;
  ASSERT_TRUE(store->CreateSession({.ID = "b", .Title = "t"}));
  ASSERT_TRUE(store->MergeSessionAddition("b", {{"state", "running"}}, false));
  ASSERT_TRUE(store->Flush());
  std::string a = (root_ / "1").string();
  std::string b = (root_ / "2").string();
  std::string index = ReadAll(root_ / "sessions.json");
  // The whole text is fixed, so a change of key order, indentation or escaping fails here.
  // `addition` appears only for `b`, the one session that has any.
  EXPECT_EQ(index, R"({
  "b": {
    "id": "b",
    "agent": "codex",
    "type": "task",
    "title": "t",
    "instruction": "",
    "systemPrompt": "",
    "provider": "",
    "providerId": 0,
    "model": "",
    "workdir": ")" + b + R"(",
    "createTime": 1700000000005,
    "updateTime": 1700000000005,
    "bookmark": false,
    "source": "local",
    "taskKind": "manual",
    "permissionMode": "full-access",
    "addition": {
      "state": "running"
    }
  },
  "a\"\u003c": {
    "id": "a\"\u003c",
    "agent": "codex",
    "type": "task",
    "title": "",
    "instruction": "",
    "systemPrompt": "",
    "provider": "",
    "providerId": 0,
    "model": "",
    "workdir": ")" + a + R"(",
    "createTime": 1700000000000,
    "updateTime": 1700000000000,
    "bookmark": false,
    "source": "local",
    "taskKind": "manual",
    "permissionMode": "full-access"
  }
}
)");
  EXPECT_EQ(ModeOf(root_ / "sessions.json"), 0600u);
  auto before = store->ListSessions(0, 0);
  ASSERT_TRUE(store->Close());
  store.reset();
  auto stamp = StampOf((root_ / "sessions.json").string());
  ASSERT_TRUE(stamp);

  auto again = Open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ListSessions(0, 0), before);
  EXPECT_EQ(ReadAll(root_ / "sessions.json"), index) << "the scan writes the same bytes";
  // An equal stamp shows more than equal bytes: the start compared the file with its records and
  // left it in place.
  EXPECT_EQ(StampOf((root_ / "sessions.json").string()), stamp) << "nor writes them again";
  auto next = again->CreateSession({});
  ASSERT_TRUE(next);
  // Directories 1 and 2 are taken, so numbering goes on at 3 after a restart.
  EXPECT_EQ(next->Workdir, (root_ / "3").string());
  // The scan kept no member texts; the flush takes the unchanged ones from
  // the file.
  ASSERT_TRUE(again->Flush());
  std::vector<Session> all = again->ListSessions(0, 0);
  std::vector<const Session*> records;
  for (const Session& s : all) records.push_back(&s);
  EXPECT_EQ(ReadAll(root_ / "sessions.json"), EncodeSessionsIndex(records));
  // Two bytes are cut from each end, the outer braces with their line breaks. What is left ends
  // with a brace and a line break without a comma, so the old members must stand together at the
  // end, with the new one before them.
  EXPECT_THAT(ReadAll(root_ / "sessions.json"), HasSubstr(index.substr(2, index.size() - 4)));
}

TEST_F(FlushTest, TheScanPicksOneDirectoryPerSession) {
  testing::LogCapture logs;
  WriteMeta(root_ / "3", Record("a", root_ / "3", 30));
  // The record names its directory by way of `..`; the scan has to see that this is `x` itself.
  WriteMeta(root_ / "x", Record("b", root_ / "elsewhere" / ".." / "x", 20));
  // A directory without a record gives no session but still uses up its number, while the plain
  // file named 9 does not. That is why the next workdir below is 8.
  fs::create_directories(root_ / "7");
  WriteText(root_ / "9", "a file is no workdir");
  // The text is not valid JSON, so reading this file or the one under `chat` would add a second
  // invalid-meta line and break the count below.
  WriteText(root_ / ".cache" / ".tulm" / "meta.json", "never read");
  WriteText(root_ / "chat" / ".tulm" / "meta.json", "never read");
  WriteMeta(root_ / "2", Record("S", root_ / "2", 10));
  WriteMeta(root_ / "5", Record("S", root_ / "5", 11));
  WriteText(root_ / "broken" / ".tulm" / "meta.json", "{\"id\":");
  // A foreign type and an empty id both parse well but are no sessions of this store; they make up
  // the two invalid-session lines expected below.
  Session other = Record("o", root_ / "other", 1);
  other.Type = "other";
  WriteMeta(root_ / "other", other);
  Session noid = Record("", root_ / "noid", 1);
  WriteMeta(root_ / "noid", noid);
  // The index names a session whose directory is gone, and points S at 5.
  WriteText(root_ / "sessions.json",
            R"({"gone":{"id":"gone","workdir":"/nowhere/1"},"S":{"id":"S","workdir":")" + (root_ / "5").string() + "/\"}}");

  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_EQ(Ids(store->ListSessions(0, 0)), (std::vector<std::string>{"a", "b", "S"}));
  // The index gives this path with a trailing slash, so the match must not depend on the exact
  // spelling.
  EXPECT_EQ(store->GetSession("S")->Workdir, (root_ / "5").string());
  EXPECT_EQ(store->GetSession("b")->Workdir, (root_ / "x").string()) << "cleaned, as its record names it";
  EXPECT_THAT(logs.With("sessionstore duplicate session id"),
              ElementsAre(AllOf(HasSubstr("sessionId=S"), HasSubstr("chosen=" + (root_ / "5").string()))));
  auto invalid_meta = logs.With("sessionstore skip invalid meta");
  // The count is asserted first because the next lines read element 0.
  ASSERT_EQ(invalid_meta.size(), 1u);
  EXPECT_THAT(invalid_meta[0], HasSubstr("path=" + (root_ / "broken" / ".tulm" / "meta.json").string()));
  EXPECT_THAT(invalid_meta[0], HasSubstr(" error="));
  EXPECT_EQ(logs.With("sessionstore skip invalid session").size(), 2u);
  std::string index = ReadAll(root_ / "sessions.json");
  EXPECT_THAT(index, ::testing::Not(HasSubstr("gone")));
  auto next = store->CreateSession({});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Workdir, (root_ / "8").string());
  ASSERT_TRUE(store->Close());
  store.reset();

  // Without an index member the smaller path wins.
  fs::remove(root_ / "sessions.json");
  // A second capture keeps the duplicate line of the first start out of the count.
  testing::LogCapture second;
  store = Open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->GetSession("S")->Workdir, (root_ / "2").string());
  EXPECT_THAT(second.With("sessionstore duplicate session id"),
              ElementsAre(HasSubstr("chosen=" + (root_ / "2").string())));
}

// The scan reads the records while it waits for the index lease; an index
// written before it got the lease (by a holder that may have changed records
// too) makes it read them again, so what it keeps is never older than that
// index.
TEST_F(FlushTest, AnIndexWrittenWhileTheRecordsAreReadMakesTheScanReadThemAgain) {
  for (int i = 1; i <= 40; ++i) {
    fs::path dir = root_ / std::to_string(i);
    WriteMeta(dir, Record("s" + std::to_string(i), dir, i));
  }
  // This first start writes the index, whose bytes are put back unchanged below.
  ASSERT_TRUE(Open()->Close());
  const std::string index = ReadAll(root_ / "sessions.json");
  Session changed = Record("s7", root_ / "7", 100);
  changed.Title = "changed";

  auto store = Open({.after_scan_read = [&] {
    // The hook runs once the records have been read, so the scan already holds the old s7 and a
    // live s8. As the index bytes stay the same, only the file's stamp can tell the scan that
    // someone wrote it.
    WriteMeta(root_ / "7", changed);
    fs::remove_all(root_ / "8");
    // Another writer's index: the same bytes in a new file.
    ASSERT_TRUE(WriteFileAtomic(root_ / "sessions.json", index, 0600));
  }});
  ASSERT_TRUE(store);
  EXPECT_EQ(store->GetSession("s7")->Title, "changed");
  EXPECT_FALSE(store->GetSession("s8"));
  // Of the 40 records only s8 went away, which leaves 39.
  EXPECT_EQ(store->ListSessions(0, 0).size(), 39u);
  EXPECT_THAT(ReadAll(root_ / "sessions.json"), HasSubstr("\"title\": \"changed\""));
}

// A named pipe in the place of a record or of the index would hold an
// ordinary open until some writer came; the start must not wait for one.
TEST_F(FlushTest, NamedPipesInThePlaceOfFilesNeverHoldUpTheStart) {
  {
    auto store = Open();
    ASSERT_TRUE(store);
    // Created first, this session gets directory 1 and the next one directory 2, whose record is
    // replaced by a pipe below.
    ASSERT_TRUE(store->CreateSession({.ID = "kept"}));
    ASSERT_TRUE(store->CreateSession({.ID = "piped"}));
    ASSERT_TRUE(store->Close());
  }
  const fs::path meta = root_ / "2" / ".tulm" / "meta.json";
  const fs::path index = root_ / "sessions.json";
  for (const fs::path& p : {meta, index}) {
    // `mkfifo` fails on an existing path, so the regular file has to go first.
    fs::remove(p);
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  }
  testing::LogCapture logs;
  std::promise<std::unique_ptr<Store>> opened;
  auto result = opened.get_future();
  // The start runs on its own thread, so that a blocked open shows up as a timeout and does not
  // hang the test.
  std::thread start([&] { opened.set_value(Open()); });
  if (result.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the start waits for a writer of a pipe";
    // Lets each reader stuck in an open go in turn, so the test still ends.
    while (result.wait_for(50ms) != std::future_status::ready) {
      for (const fs::path& p : {meta, index}) {
        // Opening a pipe for writing without blocking fails while nobody reads it, so this does
        // nothing unless a reader is stuck. If one is, the open lets it go on and the close gives
        // it the end of the file.
        int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
    }
  }
  start.join();
  auto store = result.get();
  ASSERT_TRUE(store);
  EXPECT_EQ(Ids(store->ListSessions(0, 0)), (std::vector<std::string>{"kept"}));
  EXPECT_THAT(logs.With("sessionstore skip invalid meta"), ElementsAre(HasSubstr("path=" + meta.string())));
  // The type is checked before the text is read, and it shows that the pipe itself was replaced,
  // not written into.
  EXPECT_TRUE(fs::is_regular_file(index)) << "the index is written anew";
  EXPECT_THAT(ReadAll(index), HasSubstr("\"kept\": {"));
}

TEST_F(FlushTest, CallerNamedWorkdirsSurviveARestart) {
  // These directories lie beside the root, so a walk of the root cannot meet them; after the
  // restart only the index tells where they are.
  fs::path outside = root_.parent_path() / "outside";
  fs::path missing = root_.parent_path() / "missing";
  fs::path broken = root_.parent_path() / "broken";
  fs::path foreign = root_.parent_path() / "foreign";
  for (const fs::path& p : {outside, missing, broken, foreign}) fs::create_directories(p);
  {
    auto store = Open();
    ASSERT_TRUE(store);
    for (auto [id, dir] : std::vector<std::pair<std::string, fs::path>>{
             {"out", outside}, {"miss", missing}, {"brk", broken}, {"for", foreign}}) {
      ASSERT_TRUE(store->CreateSession({.ID = id, .Workdir = dir.string()}));
    }
    ASSERT_TRUE(store->Close());
  }
  // Each of the three gets its own defect: no data directory, a record that does not parse, and a
  // record with another session's id. Only the unparsable one is reported as invalid meta below.
  fs::remove_all(missing / ".tulm");
  WriteText(broken / ".tulm" / "meta.json", "[");
  WriteMeta(foreign, Record("someone-else", foreign, 1));

  testing::LogCapture logs;
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_EQ(Ids(store->ListSessions(0, 0)), (std::vector<std::string>{"out"}));
  EXPECT_EQ(store->GetSession("out")->Workdir, outside.string());
  EXPECT_THAT(logs.With("sessionstore skip invalid meta"),
              ElementsAre(HasSubstr("path=" + (broken / ".tulm" / "meta.json").string())));
  EXPECT_THAT(ReadAll(root_ / "sessions.json"), HasSubstr("\"out\": {"));
}

TEST_F(FlushTest, NothingMarkedTouchesNoFile) {
  auto store = Open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->CreateSession({.ID = "s"}));
  ASSERT_TRUE(store->Flush());
  fs::remove(root_ / "sessions.json");
  fs::remove(root_ / "1" / ".tulm" / "meta.json");
  // Nothing was marked since the last flush, so the pass returns before it looks at any file and
  // does not notice the deletions.
  ASSERT_TRUE(store->Flush());
  EXPECT_FALSE(fs::exists(root_ / "sessions.json"));
  EXPECT_FALSE(fs::exists(root_ / "1" / ".tulm" / "meta.json"));

  // The next flush with index work rebuilds the index from the records on
  // disk, the one it has just written included.
  ASSERT_TRUE(store->CreateSession({.ID = "t"}));
  // The change marks `s`, so its deleted `meta.json` is written again before the index is rebuilt
  // from disk. Without it the rebuild would find no record of `s` and leave it out.
  ASSERT_TRUE(store->UpdateSession("s", {{"title", json::Json("back")}}));
  ASSERT_TRUE(store->Flush());
  std::string index = ReadAll(root_ / "sessions.json");
  EXPECT_THAT(index, HasSubstr("\"s\": {"));
  EXPECT_THAT(index, HasSubstr("\"t\": {"));
  EXPECT_THAT(index, HasSubstr("\"title\": \"back\""));
}

TEST_F(FlushTest, AnIndexWrittenByAnotherProcessIsMergedInto) {
  auto store = Open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->CreateSession({.ID = "s"}));
  ASSERT_TRUE(store->Flush());
  // Another process sharing the work root added its session.
  Session foreign = Record("foreign", root_.parent_path() / "f", 1);
  // The file now has another stamp, so the next flush reads it and drops its cached members. This
  // text lacks `s`; the flush adds it back only because the update below marks it.
  WriteText(root_ / "sessions.json", EncodeSessionsIndex({&foreign}));
  ASSERT_TRUE(store->UpdateSession("s", {{"title", json::Json("mine")}}));
  ASSERT_TRUE(store->Flush());
  auto index = ParseSessionsIndex(ReadAll(root_ / "sessions.json"));
  ASSERT_TRUE(index);
  EXPECT_EQ(index->size(), 2u);
  EXPECT_EQ(index->at("foreign"), foreign);
  EXPECT_EQ(index->at("s").Title, "mine");
}

TEST_F(FlushTest, AFailedWriteIsRetriedWithTheNewestContent) {
  auto store = Open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->CreateSession({.ID = "s"}));
  ASSERT_TRUE(store->CreateSession({.ID = "t"}));
  ASSERT_TRUE(store->Flush());
  // With the data directory moved away the write of `s` must fail, while `t` in the same flush can
  // still be written.
  fs::rename(root_ / "1" / ".tulm", root_ / "1" / ".moved");
  ASSERT_TRUE(store->UpdateSession("s", {{"title", json::Json("first")}}));
  ASSERT_TRUE(store->UpdateSession("t", {{"title", json::Json("other")}}));
  auto failed = store->Flush();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), ::testing::StartsWith("write session meta s: "));
  // The wrapped error keeps its cause, so callers can test for a missing file behind the message.
  EXPECT_TRUE(Is(failed.error(), ErrNotExist()));
  EXPECT_FALSE(fs::exists(root_ / "1" / ".tulm")) << "a flush never makes a deleted session's files again";
  EXPECT_THAT(ReadAll(root_ / "2" / ".tulm" / "meta.json"), HasSubstr("\"title\": \"other\""));
  EXPECT_THAT(ReadAll(root_ / "sessions.json"), HasSubstr("\"title\": \"first\"")) << "the index still follows";

  // The failed flush left `s` marked and recorded no written version for it. The next one
  // therefore writes it, and takes the title as it is then, not the one that failed.
  ASSERT_TRUE(store->UpdateSession("s", {{"title", json::Json("second")}}));
  fs::rename(root_ / "1" / ".moved", root_ / "1" / ".tulm");
  ASSERT_TRUE(store->Flush());
  EXPECT_THAT(ReadAll(root_ / "1" / ".tulm" / "meta.json"), HasSubstr("\"title\": \"second\""));
  EXPECT_THAT(ReadAll(root_ / "sessions.json"), HasSubstr("\"title\": \"second\""));
}

TEST_F(FlushTest, TheFlushTaskWritesOnItsOwnAndLogsFailures) {
  testing::LogCapture logs;
  // The test makes no flush call of its own; the short interval lets the task do the work quickly.
  auto store = Open({.flush_interval = 20ms});
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->CreateSession({.ID = "s"}));
  ASSERT_TRUE(store->UpdateSession("s", {{"title", json::Json("later")}}));
  fs::path meta = root_ / "1" / ".tulm" / "meta.json";
  EXPECT_TRUE(testutil::Eventually([&] { return ReadAll(meta).find("later") != std::string::npos; }));
  fs::rename(root_ / "1" / ".tulm", root_ / "1" / ".moved");
  ASSERT_TRUE(store->UpdateSession("s", {{"title", json::Json("lost")}}));
  EXPECT_TRUE(testutil::Eventually([&] { return !logs.With("sessionstore flush failed").empty(); }));
  // The record stays marked, so each interval may fail and log again; only the first line is
  // looked at, not the number of lines.
  EXPECT_THAT(logs.With("sessionstore flush failed")[0], HasSubstr("error=\"write session meta s: "));
}

// Concurrent changes and flushes: the files end as memory is, and a reader
// never sees a partial file.
TEST_F(FlushTest, ConcurrentPatchesAndFlushesEndWithTheNewestRecord) {
  auto store = Open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->CreateSession({.ID = "s"}));
  fs::path meta = root_ / "1" / ".tulm" / "meta.json";
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  std::thread reader([&] {
    while (!done) {
      std::string text = ReadAll(meta);
      // The file is replaced whole, so each read gives the old or the new text, and both parse.
      if (!ParseOrderedJson(text)) ++bad_reads;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 40; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 5; ++i) {
        // Titles differ across all 200 changes: writer 3 in round 2 sets 302.
        ASSERT_TRUE(store->UpdateSession("s", {{"title", json::Json(std::to_string(w * 100 + i))}}));
        ASSERT_TRUE(store->Flush());
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(bad_reads.load(), 0);
  auto memory = store->GetSession("s");
  ASSERT_TRUE(memory);
  // The last change was followed by its writer's own flush, and all writers have been joined, so
  // no work is pending when the bytes are compared.
  EXPECT_EQ(ReadAll(meta), EncodeSessionFile(*memory));
  auto index = ParseSessionsIndex(ReadAll(root_ / "sessions.json"));
  ASSERT_TRUE(index);
  EXPECT_EQ(index->at("s"), *memory);
}

// Turn ends of many sessions at once: each flush that returns has its
// caller's record on disk, and the index ends with every session once.
TEST_F(FlushTest, ConcurrentTurnEndsFindTheirRecordsWrittenAndTheIndexWhole) {
  constexpr int kSessions = 300;
  auto store = Open();
  ASSERT_TRUE(store);
  std::vector<std::string> workdirs;
  for (int n = 0; n < kSessions; ++n) {
    auto s = store->CreateSession({.ID = "s" + std::to_string(n)});
    ASSERT_TRUE(s);
    workdirs.push_back(s->Workdir);
  }
  ASSERT_TRUE(store->Flush());
  std::atomic<int> unwritten{0};
  std::vector<std::thread> turns;
  for (int n = 0; n < kSessions; ++n) {
    turns.emplace_back([&, n] {
      std::string id = "s" + std::to_string(n);
      std::string state = "idle-" + std::to_string(n);
      ASSERT_TRUE(store->MergeSessionAddition(id, json::Json{{"state", state}}, true));
      // A call that arrives while a flush is running joins the next batch, whose snapshot is taken
      // later and so includes the change just made. Joining the running one could return without
      // it.
      ASSERT_TRUE(store->Flush());
      if (ReadAll(fs::path(workdirs[static_cast<size_t>(n)]) / ".tulm" / "meta.json").find(state) ==
          std::string::npos) {
        ++unwritten;
      }
    });
  }
  for (auto& t : turns) t.join();
  EXPECT_EQ(unwritten.load(), 0) << "a flush returned before its caller's record was on disk";

  std::string text = ReadAll(root_ / "sessions.json");
  for (int n = 0; n < kSessions; ++n) {
    // The quote after the number keeps s1 from matching s10, and the line break with two spaces
    // ties the match to a top-level key.
    std::string member = "\n  \"s" + std::to_string(n) + "\": {";
    size_t first = text.find(member);
    ASSERT_NE(first, std::string::npos) << n;
    // Duplicates are looked for in the text because a parsed map would fold them into one entry.
    EXPECT_EQ(text.find(member, first + 1), std::string::npos) << "s" << n << " twice";
  }
  auto index = ParseSessionsIndex(text);
  ASSERT_TRUE(index);
  ASSERT_EQ(index->size(), static_cast<size_t>(kSessions));
  for (const auto& [id, record] : *index) EXPECT_EQ(record, *store->GetSession(id)) << id;
}

TEST_F(FlushTest, AnIndexLockHeldTooLongSkipsTheIndexUntilLater) {
  testing::LogCapture logs;
  auto store = Open({.index_lock_timeout = 200ms});
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->CreateSession({.ID = "s"}));
  ASSERT_TRUE(store->Flush());
  // The test takes the same lock file that a flush needs, so the store's own attempt runs into its
  // 200 ms deadline.
  auto held = lock::Acquire(Context::Background(), (root_ / "sessions.json.lock").string(), 0ms, 30s, 0ms, "");
  ASSERT_TRUE(held);
  ASSERT_TRUE(store->UpdateSession("s", {{"title", json::Json("meta first")}}));
  ASSERT_TRUE(store->Flush()) << "index trouble is no flush error";
  EXPECT_THAT(ReadAll(root_ / "1" / ".tulm" / "meta.json"), HasSubstr("meta first"));
  EXPECT_THAT(ReadAll(root_ / "sessions.json"), ::testing::Not(HasSubstr("meta first")));
  auto skipped = logs.With("skip sessions index update");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_THAT(skipped[0], HasSubstr("level=WARN"));
  EXPECT_THAT(skipped[0], HasSubstr("path=" + (root_ / "sessions.json").string()));
  EXPECT_THAT(skipped[0], HasSubstr("context deadline exceeded"));
  ASSERT_TRUE((*held)->Release());
  // The skipped update put the index flag and the records back among the marked ones. This flush
  // finds the `meta.json` of `s` already at that version and only brings the index up to date.
  ASSERT_TRUE(store->Flush());
  EXPECT_THAT(ReadAll(root_ / "sessions.json"), HasSubstr("meta first"));
}

TEST_F(FlushTest, AStartRemovesWhatDeadProcessesLeftAndNothingElse) {
  auto dead_child = process::Spawn({.argv = {"/bin/true"}});
  ASSERT_TRUE(dead_child);
  const pid_t dead = dead_child->pid();
  // Once waited for, the child has left a process id that no running process owns, unless the
  // system hands it out again.
  ASSERT_TRUE(dead_child->Wait());
  const std::string dead_owner = "{\"pid\":" + std::to_string(dead) + ",\"instanceId\":\"x\"}\n";
  auto write_at = [](const fs::path& p, std::string_view text, std::chrono::seconds from_now) {
    WriteText(p, text);
    auto when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + from_now);
    // The first entry is the access time and the second the modification time; both are set, so a
    // file can look older or newer than the coming start.
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  struct File {
    fs::path path;
    std::string text;
    std::chrono::seconds from_now;
    bool kept;
  };
  // Temporary files need a known name and, in the config directory, a time before the start: the
  // one dated 60 seconds ahead stays. Files of a dead owner are dated now and still go, so it is
  // the owner that decides there, not the age.
  const std::vector<File> files = {
      {config_ / ".tulmpro.toml.tmp-123", "x", -60s, false},
      {config_ / ".tulmpro.toml.lock.tmp-0a1b", "x", -60s, false},
      {config_ / ".mcp.json.tmp-7", "x", -60s, false},
      {config_ / ".tulmpro.toml.tmp-999", "a write of a live process", 60s, true},
      {config_ / ".notes.tmp-1", "not ours", -60s, true},
      {config_ / "tulmpro.toml", "x", -60s, true},
      {config_ / ".leases" / "dead.lease", dead_owner, 0s, false},
      {config_ / ".leases" / ".dead.lease.tmp-0a1b", "x", -60s, false},
      {config_ / ".locks" / "s.create.lock", dead_owner, 0s, false},
      {config_ / ".locks" / "s.created", "/w\n", -60s, true},
      {config_ / ".deletions" / ".s.json.tmp-5", "x", -60s, false},
      {config_ / ".deletions" / "s.attempt.lease", dead_owner, 0s, false},
      // Index writes happen under the index lease: any age is a leftover.
      {root_ / ".sessions.json.tmp-77", "x", 60s, false},
      {root_ / ".sessions.json.lock.tmp-0a1b", "x", -60s, false},
      {root_ / ".keep.tmp-1", "not ours", -60s, true},
  };
  for (const File& f : files) write_at(f.path, f.text, f.from_now);
  // The lease is held by the test's own process, which is alive, so the start has to leave it.
  auto live = lock::Acquire(Context::Background(), (config_ / ".leases" / "live.lease").string(), 0ms, 30s, 0ms, "");
  ASSERT_TRUE(live);

  auto store = Open();
  ASSERT_TRUE(store);
  for (const File& f : files) EXPECT_EQ(fs::exists(f.path), f.kept) << f.path;
  EXPECT_TRUE(fs::exists(config_ / ".leases" / "live.lease")) << "a live owner's lease stays";
  EXPECT_TRUE((*live)->Release());
}

TEST_F(FlushTest, OrchestrationRecordsAndActorSessionsPassThrough) {
  // The indentation is that of a member of the record file, so the text can be put in as it stands
  // and later be looked for unchanged.
  const std::string orchestration = R"({
    "status": "waiting_user",
    "policy": {
      "ref": {
        "id": "default"
      },
      "maxActiveRuns": 4
    },
    "id": "o1",
    "schemaVersion": 1,
    "revision": 7,
    "planner": {
      "runtimeSessionId": "planner-1",
      "role": "planner"
    },
    "runs": [
      {
        "id": "r1",
        "status": "running",
        "objective": "w",
        "actor": {
          "runtimeSessionId": "worker-1"
        }
      }
    ],
    "signals": [],
    "createdAt": 1,
    "updatedAt": 2
  })";
  Session parent = Record("parent", root_ / "1", 50);
  std::string text = EncodeSessionFile(parent);
  // The last line break followed by a brace closes the outer object; inserting before it makes
  // `orchestration` the record's last member.
  text.insert(text.rfind("\n}"), ",\n  \"orchestration\": " + orchestration);
  WriteText(root_ / "1" / ".tulm" / "meta.json", text);
  for (auto [id, dir, role] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"planner-1", "2", "planner"}, {"worker-1", "3", "worker"}}) {
    Session actor = Record(id, root_ / dir, 40);
    actor.Source = "orchestrator-actor";
    actor.Addition = {{"orchestrator", {{"parentSessionId", "parent"}, {"role", role}}}};
    WriteMeta(root_ / dir, actor);
  }

  auto store = Open();
  ASSERT_TRUE(store);
  auto got = store->GetSession("parent");
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->Orchestration);
  EXPECT_EQ(got->Orchestration->Status(), "waiting_user");
  EXPECT_EQ(got->Orchestration->Revision(), 7u);
  EXPECT_EQ(got->Orchestration->Planner().RuntimeSessionID, "planner-1");
  ASSERT_EQ(got->Orchestration->Runs().size(), 1u);
  EXPECT_EQ(got->Orchestration->Runs()[0].Actor.RuntimeSessionID, "worker-1");
  EXPECT_EQ(store->GetSession("worker-1")->Source, "orchestrator-actor") << "the store hides nothing";
  EXPECT_EQ(store->ListSessions(0, 0).size(), 3u);

  // Changing only the title forces a rewrite of the whole file, in which the untouched
  // orchestration must come out as it went in.
  ASSERT_TRUE(store->UpdateSession("parent", {{"title", json::Json("changed")}}));
  ASSERT_TRUE(store->Flush());
  std::string written = ReadAll(root_ / "1" / ".tulm" / "meta.json");
  EXPECT_THAT(written, HasSubstr("\"orchestration\": " + orchestration + "\n}\n")) << "kept byte for byte";
  // In the index the record sits one level deeper, so each line gains two spaces: `revision` moves
  // from four to six. The order of the keys stays that of the record.
  EXPECT_THAT(ReadAll(root_ / "sessions.json"), HasSubstr(R"(
      "revision": 7,
      "planner": {
        "runtimeSessionId": "planner-1",
        "role": "planner"
      },)"));
}

}  // namespace
}  // namespace tulm::sessionstore
