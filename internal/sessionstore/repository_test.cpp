/*
 * Runs the repository against a real store with a small set of orchestration rules in place of the
 * orchestrator's own. The tests cover starting a record, the ways a start is refused, and later
 * changes with and without an expected revision. The clock is moved by hand, so each time stamp
 * can be compared with an exact value. Refusals are followed by a look at the stored session,
 * because a failed change must leave no trace.
 */
#include "internal/sessionstore/repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/strings.h"
#include "internal/sessionstore/testing.h"

namespace tulm::sessionstore {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The orchestrator's rules as a small table: the statuses a record may have
// and the status steps allowed; an id never changes once set.
OrchestrationValidators TableValidators() {
  static const std::set<std::string> kStatuses = {"planning", "running", "completed"};
  // Keyed by the status before the step. The empty key is a record that has no status yet, so it
  // lists the statuses a record may begin with.
  static const std::map<std::string, std::set<std::string>> kSteps = {
      {"", {"planning", "running"}},
      {"planning", {"planning", "running"}},
      {"running", {"running", "completed"}},
      {"completed", {"completed"}},
  };
  OrchestrationValidators v;
  v.ValidateState = [](const Orchestration& o) -> Status {
    // An empty status is not in the set either, so a change that leaves it unset is refused.
    if (!kStatuses.contains(o.Status())) return std::unexpected(Errorf("unsupported status {}", Quote(o.Status())));
    return {};
  };
  v.ValidateTransition = [](const Orchestration& prev, const Orchestration& next) -> Status {
    // An empty previous id passes, since the store gives a record without an id a new one before
    // the change runs.
    if (!prev.ID().empty() && prev.ID() != next.ID()) return std::unexpected(Error("orchestration id cannot change"));
    auto it = kSteps.find(prev.Status());
    if (it == kSteps.end() || !it->second.contains(next.Status())) {
      return std::unexpected(Errorf("status {} -> {} not allowed", prev.Status(), next.Status()));
    }
    return {};
  };
  // Has to be assigned last: the lambda captures a copy of v, which holds just the two rules set
  // above. A new record is checked as a step from an empty one, so "completed" fails here although
  // it is a valid status.
  v.ValidateNewState = [v](const Orchestration& o) -> Status {
    if (auto s = v.ValidateState(o); !s) return s;
    return v.ValidateTransition(Orchestration(), o);
  };
  return v;
}

OrchestrationChange SetStatus(std::string status) {
  // Edits the record's JSON directly, so a test can also write a status the rules refuse.
  return [status = std::move(status)](Orchestration& o) -> Status {
    o.MutableJson()["status"] = status;
    return {};
  };
}

class RepositoryTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    store_ = Open();
    ASSERT_TRUE(store_);
    ASSERT_TRUE(store_->CreateSession({.ID = "s"}));
    // The repository keeps a reference to the store, so the store is created first, and as the
    // later member repo_ is destroyed before it.
    repo_ = std::make_unique<OrchestratorRepository>(*store_, TableValidators());
  }
  ContextPtr ctx_ = Context::Background();
  std::unique_ptr<Store> store_;
  std::unique_ptr<OrchestratorRepository> repo_;
};

TEST_F(RepositoryTest, StartingStampsTheDefaultsOnce) {
  auto none = repo_->Get(ctx_, "s");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto unknown = repo_->Get(ctx_, "nope");
  ASSERT_TRUE(unknown) << "an unknown session is no error";
  EXPECT_FALSE(*unknown);

  // Moves the clock off the session's creation time, so that the stamps below can come only from
  // the start itself.
  now_ += 7;
  auto started = repo_->UpdateSession(ctx_, "s", [](Orchestration& o) -> Status {
    EXPECT_EQ(o.SchemaVersion(), 1) << "the seed starts from a new record";
    o.MutableJson()["status"] = "planning";
    o.MutableJson()["goal"] = "ship it";
    return {};
  });
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_EQ(started->Revision(), 1u);
  // The 7 opening the third group is the UUID version, and the 8, 9, a or b opening the fourth is
  // the variant.
  EXPECT_THAT(started->ID(), MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(started->CreatedAt(), kStart + 7);
  EXPECT_EQ(started->UpdatedAt(), started->CreatedAt());
  EXPECT_EQ(started->Goal(), "ship it");
  // The session takes over the record's update time.
  EXPECT_EQ(store_->GetSession("s")->UpdateTime, kStart + 7);
  auto got = repo_->Get(ctx_, "s");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, *started);

  // What the seed sets is kept; an update time of 0 follows the creation.
  ASSERT_TRUE(store_->CreateSession({.ID = "own"}));
  // The creation time of 5 lies far from the clock, so an UpdatedAt of 5 can only have been copied
  // from it.
  auto own = repo_->UpdateSession(ctx_, "own", [](Orchestration& o) -> Status {
    o.SetID("o-1");
    o.SetCreatedAt(5);
    o.MutableJson()["status"] = "running";
    return {};
  });
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_EQ(own->ID(), "o-1");
  EXPECT_EQ(own->CreatedAt(), 5);
  EXPECT_EQ(own->UpdatedAt(), 5);

  ASSERT_TRUE(repo_->Flush(ctx_));
  // Directory 1 belongs to "s", the session created first. The record read from disk must equal
  // the one returned by the start.
  auto meta = ReadSession((root_ / "1" / ".tulm" / "meta.json").string());
  ASSERT_TRUE(meta && meta->Orchestration);
  EXPECT_EQ(*meta->Orchestration, *started);
}

TEST_F(RepositoryTest, StartRefusals) {
  ASSERT_TRUE(repo_->UpdateSession(ctx_, "s", SetStatus("running")));
  // Brings the record to its final status: a completed orchestration still blocks a new start.
  ASSERT_TRUE(repo_->UpdateAny(ctx_, "s", SetStatus("completed")));
  ASSERT_TRUE(store_->CreateSession({.ID = "deleting"}));
  DeletionRecord record{.SessionID = "deleting", .Phase = "prepared"};
  // The record alone is enough to refuse a start; no deletion is running and nobody holds the
  // lease.
  ASSERT_TRUE(store_->SaveDeletionRecord(&record));
  ASSERT_TRUE(store_->CreateSession({.ID = "fresh"}));

  struct Case {
    std::string id;
    OrchestrationChange seed;
    std::string error;
  };
  // Several cases use "fresh" in turn, which works only because each refusal leaves it without a
  // record; otherwise the next case would fail with "already has an active orchestration".
  for (const Case& c : std::vector<Case>{
           {"s", SetStatus("planning"), "session already has an active orchestration"},
           {"nope", SetStatus("planning"), "session not found"},
           {"fresh", nullptr, "orchestration seed is required"},
           {"deleting", SetStatus("planning"), "session deletion is in progress: deleting"},
           {"fresh", [](Orchestration&) -> Status { return std::unexpected(Error("seed failed")); }, "seed failed"},
           {"fresh", SetStatus("completed"), "status  -> completed not allowed"},
           {"fresh", SetStatus("bogus"), "unsupported status \"bogus\""},
           {"fresh", [](Orchestration& o) -> Status {
              // The status is missing too, so an error that names "runs" shows that the shape is
              // checked before the rules.
              o.MutableJson()["runs"] = "none";
              return {};
            }, "runs"},
       }) {
    auto r = repo_->UpdateSession(ctx_, c.id, c.seed);
    ASSERT_FALSE(r) << c.error;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
  }
  // The wrapped error must be recognisable by kind, not just by its text.
  EXPECT_TRUE(Is(repo_->UpdateSession(ctx_, "deleting", SetStatus("planning")).error(), ErrDeletionInProgress()));
  EXPECT_FALSE(store_->GetSession("fresh")->Orchestration) << "a refused start leaves the session alone";
  EXPECT_EQ(store_->GetSession("fresh")->UpdateTime, kStart);
  EXPECT_FALSE(store_->GetSession("deleting")->Orchestration);

  // The deletion lease is held while starting: a deletion holding it keeps
  // the start waiting.
  auto lease = store_->AcquireDeletion(ctx_, "fresh");
  ASSERT_TRUE(lease);
  // The time limit ends the wait; with the background context the start would wait for as long as
  // the lease is held.
  auto [short_ctx, cancel] = WithTimeout(ctx_, 100ms);
  auto waited = repo_->UpdateSession(short_ctx, "fresh", SetStatus("planning"));
  ASSERT_FALSE(waited);
  EXPECT_THAT(waited.error().Message(), ::testing::StartsWith("acquire session deletion lease: "));
  (void)(*lease)->Release();  // nothing else holds it
  // The same start succeeds once the lease is free, so the lease was what held it back.
  EXPECT_TRUE(repo_->UpdateSession(ctx_, "fresh", SetStatus("planning")));
}

TEST_F(RepositoryTest, ChangesAreNumberedAndCheckedAgainstTheStoredRevision) {
  // Update also creates a record: with none stored, expecting 0 matches and the result is revision
  // 1.
  auto first = repo_->Update(ctx_, "s", 0, SetStatus("planning"));
  ASSERT_TRUE(first) << "a session without a record starts from revision 0: " << first.error().Message();
  EXPECT_EQ(first->Revision(), 1u);
  EXPECT_FALSE(first->ID().empty());
  EXPECT_EQ(first->CreatedAt(), kStart);

  now_ += 10;
  auto second = repo_->Update(ctx_, "s", 1, [](Orchestration& o) -> Status {
    o.MutableJson()["status"] = "running";
    // Both values are overwritten after the change has run: the revision becomes 1 + 1 = 2 and the
    // update time the clock's.
    o.SetUpdatedAt(3);
    o.SetRevision(99);
    return {};
  });
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->Revision(), 2u) << "revision + 1, whatever the change set";
  EXPECT_EQ(second->UpdatedAt(), kStart + 10);
  EXPECT_EQ(second->CreatedAt(), kStart);
  EXPECT_EQ(store_->GetSession("s")->UpdateTime, kStart + 10);

  // Revision 2 is stored by now, so a caller still holding 1 is turned away before its change
  // runs.
  auto stale = repo_->Update(ctx_, "s", 1, SetStatus("completed"));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Message(), "orchestration revision conflict: expected 1, have 2");
  EXPECT_TRUE(Is(stale.error(), ErrRevisionConflict()));

  auto any = repo_->UpdateAny(ctx_, "s", [](Orchestration& o) -> Status {
    EXPECT_EQ(o.Status(), "running") << "applied to the latest record";
    o.MutableJson()["status"] = "completed";
    return {};
  });
  ASSERT_TRUE(any);
  EXPECT_EQ(any->Revision(), 3u);

  // Refusals leave the record and the session as they were.
  const Session before = *store_->GetSession("s");
  now_ += 10;
  struct Case {
    OrchestrationChange change;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {[](Orchestration& o) -> Status {
              // The status stays "completed", a step the table allows, so the id alone causes the
              // refusal.
              o.SetID("other");
              return {};
            }, "orchestration id cannot change"},
           {SetStatus("running"), "status completed -> running not allowed"},
           {SetStatus("bogus"), "unsupported status \"bogus\""},
           {[](Orchestration& o) -> Status {
              // The change edits its record before failing, which shows that it was given a copy
              // and not the stored one.
              o.MutableJson()["status"] = "completed";
              return std::unexpected(Error("change failed"));
            }, "change failed"},
           {nullptr, "orchestration mutation is required"},
       }) {
    // Each refusal must read the same on both paths. Revision 3 is the stored one, so the checked
    // path gets past the comparison and reaches the same error.
    for (bool checked : {false, true}) {
      auto r = checked ? repo_->Update(ctx_, "s", 3, c.change) : repo_->UpdateAny(ctx_, "s", c.change);
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  EXPECT_EQ(*store_->GetSession("s"), before);

  for (bool checked : {false, true}) {
    // Expecting 0 does not help here: a session without a record counts as revision 0, but an
    // unknown session is an error.
    auto r = checked ? repo_->Update(ctx_, "nope", 0, SetStatus("planning"))
                     : repo_->UpdateAny(ctx_, "nope", SetStatus("planning"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "session not found");
  }
}

}  // namespace
}  // namespace tulm::sessionstore
