/*
 * Follows a permission request through the store: added as a log event, found again by its request
 * id, and stored once more with the user's decision. The tests compare three views of it, which
 * are the event returned, the list from Events and the raw lines of session.jsonl. One test stays
 * in memory with typed params, the other reopens the store so that the params come back as generic
 * JSON.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "internal/acp/permission.h"
#include "internal/sessionstore/testing.h"

namespace tulm::sessionstore {
namespace {

namespace fs = std::filesystem;
using testutil::ReadAll;
using ::testing::HasSubstr;

class PendingRequestTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    store_ = Open();
    ASSERT_TRUE(store_);
    ASSERT_TRUE(store_->CreateSession({.ID = "s"}));
  }
  std::vector<std::string> Lines() const {
    // Trimmed first, so that the newline at the end of the file does not count as an extra, empty
    // line.
    return Split(TrimSpace(ReadAll(root_ / "1" / ".tulm" / "session.jsonl")), "\n");
  }
  static acp::RequestPermissionRequest Request(std::string request_id) {
    acp::RequestPermissionRequest r;
    r.session_id = "s";
    r.title = "run ls";
    r.options = std::vector<acp::PermissionOption>{};
    r.meta = Json{{"requestId", std::move(request_id)}, {"agent", "tulm"}};
    return r;
  }
  std::unique_ptr<Store> store_;
};

TEST_F(PendingRequestTest, DecisionMovesTheRequestToTheEndOnce) {
  // Shared on purpose: the test keeps its own pointer to the params, to see later whether the
  // store wrote into them.
  auto shared = std::make_shared<const acp::RequestPermissionRequest>(Request("R"));
  // The empty method is replaced by the permission request's method, as checked below.
  auto added = store_->AddPendingRequest("s", "e1", "", shared, kStart - 5);
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_EQ(added->method, "session/request_permission");
  EXPECT_EQ(added->track, "system");
  EXPECT_EQ(added->ordinal, 1);
  EXPECT_EQ(added->time, kStart - 5);
  // A second event takes ordinal 2, so the decided request has something to move behind.
  acp::SessionEvent other{.id = "x", .method = "m", .params = Json::object(), .time = 0, .ordinal = 0, .seq = 0, .track = ""};
  ASSERT_TRUE(store_->UpsertEvent("s", &other));

  // Differs from "R" by case, by being empty and by a trailing space. Finding nothing is a success
  // with an empty optional, not an error.
  for (const char* id : {"r", "", "R "}) {
    auto none = store_->RemovePendingRequest("s", id, "accept");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none) << "only the exact request id matches: " << id;
  }
  auto decided = store_->RemovePendingRequest("s", "R", "accept");
  ASSERT_TRUE(decided) << decided.error().Message();
  ASSERT_TRUE(*decided);
  EXPECT_EQ((*decided)->id, "e1");
  EXPECT_EQ((*decided)->time, kStart - 5);
  // The request had ordinal 1 and the other event 2. Its id and time stay, so it is the same event
  // at a new place.
  EXPECT_EQ((*decided)->ordinal, 3) << "numbered again after the other event";
  const auto* typed = (*decided)->params.AsRequestPermission();
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->meta, Json({{"requestId", "R"}, {"agent", "tulm"}, {"decision", "accept"}}));
  EXPECT_FALSE(shared->meta.contains("decision")) << "the stored params were shared, not changed";

  // The stored request now has a decision in its meta and no longer matches, so the first answer
  // stands.
  auto again = store_->RemovePendingRequest("s", "R", "decline");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "a second write marks nothing";
  // The file keeps the undecided line and gains one for the decision, which makes three lines for
  // two events; Events gives the latest form of each.
  ASSERT_EQ(Lines().size(), 3u);
  EXPECT_THAT(Lines()[2], HasSubstr(R"("decision":"accept")"));
  auto events = store_->Events("s");
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ(events->back().id, "e1");
}

TEST_F(PendingRequestTest, RequestsReadBackKeepTheirMetaAndOnlyTextIdsMatch) {
  ASSERT_TRUE(store_->AddPendingRequest("s", "a", "session/request_permission", Request("A"), 0));
  // A request id stored as the number 7 must not match the text "7".
  Json numeric = {{"title", "t"}, {"_meta", {{"requestId", 7}}}};
  ASSERT_TRUE(store_->AddPendingRequest("s", "n", "", numeric, 0));
  // A _meta that is no object has to be passed over by the search without failing.
  Json no_meta = {{"title", "t"}, {"_meta", "text"}};
  ASSERT_TRUE(store_->AddPendingRequest("s", "m", "", no_meta, 0));
  // Closing and opening again makes the store read its events from the file, where the type of the
  // params is lost.
  ASSERT_TRUE(store_->Close());
  store_ = Open();
  ASSERT_TRUE(store_);

  auto numeric_id = store_->RemovePendingRequest("s", "7", "accept");
  ASSERT_TRUE(numeric_id);
  EXPECT_FALSE(*numeric_id);
  auto decided = store_->RemovePendingRequest("s", "A", "cancel");
  ASSERT_TRUE(decided);
  ASSERT_TRUE(*decided);
  const Json* params = (*decided)->params.AsJson();
  ASSERT_TRUE(params) << "read back from the file: generic params";
  EXPECT_EQ((*params)["_meta"], Json({{"agent", "tulm"}, {"decision", "cancel"}, {"requestId", "A"}}));
  EXPECT_EQ((*params)["title"], "run ls");

  auto unknown = store_->RemovePendingRequest("nobody", "A", "cancel");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), ErrNotExist()));
  auto add_unknown = store_->AddPendingRequest("nobody", "z", "", Json::object(), 0);
  ASSERT_FALSE(add_unknown);
  EXPECT_TRUE(Is(add_unknown.error(), ErrNotExist()));
}

}  // namespace
}  // namespace tulm::sessionstore
