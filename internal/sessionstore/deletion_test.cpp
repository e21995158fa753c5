#include "internal/sessionstore/deletion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/sessionstore/testing.h"

namespace tulm::sessionstore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

TEST(DeletionRecordTest, Validation) {
  DeletionRecord ok{.SessionID = "s", .Phase = "prepared"};
  struct Case {
    const DeletionRecord* record;
    std::string expected_id;
    std::string error;  // empty: valid
  };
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
    ASSERT_FALSE(s) << c.error;
    EXPECT_EQ(s.error().Message(), c.error);
    EXPECT_TRUE(Is(s.error(), ErrUnrecoverableDeletion()));
  }
  for (std::string_view phase : {"prepared", "quiesced", "parent_gone", "completed", "quarantined"}) {
    DeletionRecord r{.SessionID = "s", .Phase = std::string(phase)};
    EXPECT_TRUE(ValidateDeletionRecord(&r, "s")) << phase;
  }
  EXPECT_EQ(json::Encode(ToJson(ok)), R"({"sessionId":"s","deleteWorkdir":false,"phase":"prepared","updatedAt":0})");
  DeletionRecord full{"s", "o", {"a", "b"}, true, "quarantined", "e", "r", 5, 6};
  EXPECT_EQ(json::Encode(ToJson(full)),
            R"({"sessionId":"s","orchestrationId":"o","actorSessionIds":["a","b"],"deleteWorkdir":true,)"
            R"("phase":"quarantined","lastError":"e","quarantineReason":"r","quarantinedAt":5,"updatedAt":6})");
  DeletionRecord back;
  ASSERT_TRUE(FromJson(ToJson(full), &back));
  EXPECT_EQ(back, full);
}

class DeletionFilesTest : public testing::StoreTest {};

TEST_F(DeletionFilesTest, RecordsAndLeases) {
  auto store = Open();
  ASSERT_TRUE(store);
  auto none = store->GetDeletionRecord("s");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  fs::path dir = config_ / ".deletions";
  WriteText(dir / "a_b.json", R"({"SessionId":"a/b","phase":"quiesced","deleteWorkdir":true,"updatedAt":3})");
  auto found = store->GetDeletionRecord("a/b");
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->Phase, "quiesced");
  EXPECT_TRUE((*found)->DeleteWorkdir);

  WriteText(dir / "a.json", R"({"sessionId":"b","phase":"prepared"})");
  auto mismatch = store->GetDeletionRecord("a");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Message(),
            "unrecoverable deletion error: deletion record session id mismatch: got \"b\", want \"a\"");
  EXPECT_TRUE(Is(mismatch.error(), ErrUnrecoverableDeletion()));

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
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  auto second = store->AcquireDeletion(ctx, "a/b");
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().Message(), ::testing::StartsWith("acquire session deletion lease: acquire "));
  EXPECT_TRUE(Is(second.error(), ErrDeadlineExceeded()));
}

TEST_F(DeletionFilesTest, AnEmptyIdMakesNoDirectory) {
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->AcquireDeletion(Context::Background(), ""));
  EXPECT_FALSE(fs::exists(config_ / ".deletions"));
}

}  // namespace
}  // namespace tulm::sessionstore
