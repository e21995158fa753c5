/*
 * Pins down the texts, file names and bytes that deletion records leave on disk, and the errors
 * given for bad ones. The first test works on records in memory; the others run against a store
 * under config_, with a clock, now_, that a test can move. Files written by hand with WriteText
 * bring in content that the store's own save would refuse or never produce, such as a record under
 * another id's name or broken JSON.
 */
#include "internal/sessionstore/deletion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/sessionstore/testing.h"

namespace tulm::sessionstore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Covers the validation rules, then which keys ToJson writes and in what order, then the way back
// through FromJson.
TEST(DeletionRecordTest, Validation) {
  DeletionRecord ok{.SessionID = "s", .Phase = "prepared"};
  struct Case {
    const DeletionRecord* record;
    std::string expected_id;
    std::string error;  // empty: valid
  };
  // An id that is blank once trimmed, a phase in the wrong case, and an id whose leading space is
  // noticed only when an expected id is given.
  DeletionRecord blank{.SessionID = " \t", .Phase = "prepared"};
  DeletionRecord capital{.SessionID = "s", .Phase = "Prepared"};
  DeletionRecord spaced{.SessionID = " s", .Phase = "completed"};
  for (const Case& c : std::vector<Case>{
           {&ok, "", ""},
           {&ok, "s", ""},
           {nullptr, "", "unrecoverable deletion error: empty deletion record"},
           {&blank, "", "unrecoverable deletion error: missing sessionId in deletion record"},
           {&ok, "t", "unrecoverable deletion error: deletion record session id mismatch: got \"s\", want \"t\""},
           {&spaced, "s", "unrecoverable deletion error: deletion record session id mismatch: got \" s\", want \"s\""},
           {&capital, "", "unrecoverable deletion error: invalid deletion phase \"Prepared\""},
       }) {
    auto s = ValidateDeletionRecord(c.record, c.expected_id);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().Message();
      continue;
    }
    // Asserted, because the lines below read s.error(), which exists only on a failed status.
    ASSERT_FALSE(s) << c.error;
    EXPECT_EQ(s.error().Message(), c.error);
    EXPECT_TRUE(Is(s.error(), ErrUnrecoverableDeletion()));
  }
  // The phases are spelled out and not taken from the constants: records on disk hold these texts,
  // so a changed constant has to fail here.
  for (std::string_view phase : {"prepared", "quiesced", "parent_gone", "completed", "quarantined"}) {
    DeletionRecord r{.SessionID = "s", .Phase = std::string(phase)};
    EXPECT_TRUE(ValidateDeletionRecord(&r, "s")) << phase;
  }
  // A minimal record shows which keys stay out when empty and that updatedAt is written even at 0.
  EXPECT_EQ(json::Encode(ToJson(ok)), R"({"sessionId":"s","deleteWorkdir":false,"phase":"prepared","updatedAt":0})");
  // Filled by position, so it depends on the declared order of the fields: 5 is QuarantinedAt and
  // 6 is UpdatedAt.
  DeletionRecord full{"s", "o", {"a", "b"}, true, "/w/1", "quarantined", "e", "r", 5, 6};
  EXPECT_EQ(json::Encode(ToJson(full)),
            R"({"sessionId":"s","orchestrationId":"o","actorSessionIds":["a","b"],"deleteWorkdir":true,)"
            R"("workdir":"/w/1","phase":"quarantined","lastError":"e","quarantineReason":"r","quarantinedAt":5,)"
            R"("updatedAt":6})");
  // Each field of full differs from its default, so a field lost in either direction would break
  // the equality.
  DeletionRecord back;
  ASSERT_TRUE(FromJson(ToJson(full), &back));
  EXPECT_EQ(back, full);
}

class DeletionFilesTest : public testing::StoreTest {};

TEST_F(DeletionFilesTest, RecordsAndLeases) {
  auto store = Open();
  ASSERT_TRUE(store);
  // Neither the record nor its directory exists yet, and the answer is an empty optional, not an
  // error.
  auto none = store->GetDeletionRecord("s");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  fs::path dir = config_ / ".deletions";
  // Two things at once: the key "SessionId" is accepted despite its capital, and the id "a/b" is
  // looked up as a_b.json.
  WriteText(dir / "a_b.json", R"({"SessionId":"a/b","phase":"quiesced","deleteWorkdir":true,"updatedAt":3})");
  auto found = store->GetDeletionRecord("a/b");
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->Phase, "quiesced");
  EXPECT_TRUE((*found)->DeleteWorkdir);

  // The file has the right name for "a" but holds the id "b", so the look-up fails instead of
  // returning another session's record.
  WriteText(dir / "a.json", R"({"sessionId":"b","phase":"prepared"})");
  auto mismatch = store->GetDeletionRecord("a");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Message(),
            "unrecoverable deletion error: deletion record session id mismatch: got \"b\", want \"a\"");
  EXPECT_TRUE(Is(mismatch.error(), ErrUnrecoverableDeletion()));

  // Sound JSON with a string where a bool belongs: it fails in FromJson, before validation could
  // add the sentinel.
  WriteText(dir / "c.json", R"({"sessionId":"c","phase":"prepared","deleteWorkdir":"yes"})");
  auto undecodable = store->GetDeletionRecord("c");
  ASSERT_FALSE(undecodable);
  EXPECT_FALSE(Is(undecodable.error(), ErrUnrecoverableDeletion())) << "a decoding error is an ordinary one";
  WriteText(dir / "d.json", "not json");
  EXPECT_FALSE(store->GetDeletionRecord("d"));

  auto blank = store->AcquireDeletion(Context::Background(), "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "session id is required");
  auto lease = store->AcquireDeletion(Context::Background(), "a/b");
  ASSERT_TRUE(lease);
  EXPECT_EQ((*lease)->path(), (dir / "a_b.lease").string());
  // The first lease is still held, so the second call can end only when these 100 ms run out.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  auto second = store->AcquireDeletion(ctx, "a/b");
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().Message(), ::testing::StartsWith("acquire session deletion lease: acquire "));
  EXPECT_TRUE(Is(second.error(), ErrDeadlineExceeded()));
}

TEST_F(DeletionFilesTest, SaveStampsAndWritesInDeclaredOrder) {
  auto store = Open();
  ASSERT_TRUE(store);
  fs::path dir = config_ / ".deletions";

  DeletionRecord blank{.SessionID = "  ", .Phase = "prepared"};
  auto refused = store->SaveDeletionRecord(&blank);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "unrecoverable deletion error: missing sessionId in deletion record");
  EXPECT_TRUE(Is(refused.error(), ErrUnrecoverableDeletion()));
  EXPECT_FALSE(fs::exists(dir)) << "a refused record writes nothing";

  // UpdatedAt starts at 1 to show that a save replaces an existing stamp and does not only fill in
  // a missing one.
  DeletionRecord r{.SessionID = "a/b", .Phase = "prepared", .UpdatedAt = 1};
  ASSERT_TRUE(store->SaveDeletionRecord(&r));
  EXPECT_EQ(r.UpdatedAt, kStart) << "stamped in place from the store's clock";
  EXPECT_EQ(testutil::ModeOf(dir), 0700u);
  EXPECT_EQ(testutil::ModeOf(dir / "a_b.json"), 0600u);
  // Compares the whole file, so the indentation, the order of the keys and the final line feed are
  // all fixed here.
  EXPECT_EQ(testutil::ReadAll(dir / "a_b.json"),
            "{\n  \"sessionId\": \"a/b\",\n  \"deleteWorkdir\": false,\n  \"phase\": \"prepared\",\n"
            "  \"updatedAt\": 1700000000000\n}\n");

  // A save with nothing else changed still moves updatedAt.
  now_ += 5;
  ASSERT_TRUE(store->SaveDeletionRecord(&r));
  auto back = store->GetDeletionRecord("a/b");
  // Both levels are checked: the read succeeded, and it found a record.
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->UpdatedAt, kStart + 5);

  // The hook sees the checked record and its refusal leaves the file alone.
  std::vector<std::string> seen;
  store->SetSaveDeletionRecordHook([&](const DeletionRecord& rec) -> Status {
    seen.push_back(rec.Phase);
    return std::unexpected(Error("disk full"));
  });
  DeletionRecord next = **back;
  next.Phase = "quiesced";
  auto hooked = store->SaveDeletionRecord(&next);
  ASSERT_FALSE(hooked);
  EXPECT_EQ(hooked.error().Message(), "disk full");
  EXPECT_THAT(seen, ElementsAre("quiesced"));
  EXPECT_EQ((*store->GetDeletionRecord("a/b"))->Phase, "prepared");
  // The hook refers to seen, which is destroyed before store, so it is taken out while seen still
  // exists.
  store->SetSaveDeletionRecordHook(nullptr);

  ASSERT_TRUE(store->RemoveDeletionRecord("a/b"));
  EXPECT_FALSE(fs::exists(dir / "a_b.json"));
  EXPECT_TRUE(store->RemoveDeletionRecord("a/b")) << "a missing record is no error";
  EXPECT_TRUE(store->RemoveDeletionRecord("never"));
}

TEST_F(DeletionFilesTest, ScanFindsRecordsAndReportsUnusableFiles) {
  auto store = Open();
  ASSERT_TRUE(store);
  auto empty = store->ScanDeletionRecords();
  ASSERT_TRUE(empty) << "no directory is no error";
  EXPECT_TRUE(empty->records.empty());
  EXPECT_TRUE(empty->issues.empty());

  fs::path dir = config_ / ".deletions";
  // Saved with "z" first, so the sorted ids expected below cannot come from the order of writing.
  for (std::string id : {"z", "m/n"}) {
    DeletionRecord r{.SessionID = id, .Phase = "quiesced"};
    ASSERT_TRUE(store->SaveDeletionRecord(&r));
  }
  // Three files that fail at three different steps of the scan: the comparison of name and id,
  // decoding, and validation.
  WriteText(dir / "a.json", R"({"sessionId":"b","phase":"prepared"})");
  WriteText(dir / "broken.json", "{");
  WriteText(dir / "p.json", R"({"sessionId":"p","phase":"Prepared"})");
  // Neither records nor issues: leases, a write cut short, a directory.
  WriteText(dir / "z.lease", "{}");
  WriteText(dir / "z.attempt.lease", "{}");
  WriteText(dir / ".z.json.tmp-1234", "{");
  // The name ends in ".json", so only the check for directories keeps this entry from being read
  // as a record.
  fs::create_directories(dir / "sub.json");

  auto scan = store->ScanDeletionRecords();
  ASSERT_TRUE(scan) << scan.error().Message();
  std::vector<std::string> ids;
  for (const DeletionRecord& r : scan->records) ids.push_back(r.SessionID);
  // The order is that of the file names, m_n.json before z.json.
  EXPECT_THAT(ids, ElementsAre("m/n", "z"));

  struct Want {
    std::string file;
    std::string prefix;
    bool unrecoverable;
  };
  // Listed in file-name order, as the scan meets them. Only p.json fails in validation, so only
  // its error wraps ErrUnrecoverableDeletion.
  std::vector<Want> want = {
      {"a.json", "deletion record file a.json does not match sessionId b (expected b.json)", false},
      {"broken.json", "decode deletion record broken.json: ", false},
      {"p.json", "invalid deletion record p.json: unrecoverable deletion error: invalid deletion phase \"Prepared\"",
       true},
  };
  // Asserted first, since the loop uses the same index for both lists.
  ASSERT_EQ(scan->issues.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(scan->issues[i].File, want[i].file);
    EXPECT_THAT(scan->issues[i].Err.Message(), ::testing::StartsWith(want[i].prefix));
    EXPECT_EQ(Is(scan->issues[i].Err, ErrUnrecoverableDeletion()), want[i].unrecoverable) << want[i].file;
  }
  EXPECT_TRUE(fs::exists(dir / "a.json")) << "a scan changes no file";
}

TEST_F(DeletionFilesTest, AttemptLeaseIsSeparateFromTheDeletionLease) {
  auto store = Open();
  ASSERT_TRUE(store);
  auto attempt = store->AcquireDeleteAttempt(Context::Background(), "s");
  ASSERT_TRUE(attempt) << attempt.error().Message();
  EXPECT_EQ((*attempt)->path(), (config_ / ".deletions" / "s.attempt.lease").string());
  auto deletion = store->AcquireDeletion(Context::Background(), "s");
  ASSERT_TRUE(deletion) << "held together, in this order, by one attempt";

  // The attempt lease is still held, so this call has to run into its deadline.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  auto second = store->AcquireDeleteAttempt(ctx, "s");
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().Message(), ::testing::StartsWith("acquire session deletion attempt lease: acquire "));
  EXPECT_TRUE(Is(second.error(), ErrDeadlineExceeded()));
  (void)(*attempt)->Release();  // nothing else holds it
  // This context has no deadline, so the call succeeds only because the release above freed the
  // lease; otherwise it would keep waiting.
  EXPECT_TRUE(store->AcquireDeleteAttempt(Context::Background(), "s"));
  auto blank = store->AcquireDeleteAttempt(Context::Background(), " ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "session id is required");
}

TEST_F(DeletionFilesTest, AnEmptyIdMakesNoDirectory) {
  auto store = Open();
  ASSERT_TRUE(store);
  // The id is refused before a lease path is built, which is why no directory appears.
  EXPECT_FALSE(store->AcquireDeletion(Context::Background(), ""));
  EXPECT_FALSE(fs::exists(config_ / ".deletions"));
}

}  // namespace
}  // namespace tulm::sessionstore
