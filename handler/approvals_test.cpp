/*
 * Exercises the approval broker against a real session store in a temporary directory, with the
 * other hooks replaced by recorders. A test starts Request on its own thread through Ask, waits
 * until the request is broadcast, then ends it by a decision, a cancellation, a context or a
 * time-out. The outcome is checked in four places: the value Request returned, the recorded
 * states, the decisions in the stored log and the number of pending approvals. Plain tables at the
 * end cover the parsing of the time-out, request ids and decisions.
 */
#include "handler/approvals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "base/fileio.h"
#include "base/strings.h"
#include "base/testutil/env.h"
#include "base/testutil/eventually.h"
#include "base/testutil/files.h"
#include "base/testutil/log_capture.h"
#include "base/timeutil.h"
#include "handler/tasks.h"
#include "internal/acp/readers.h"

namespace tulm::handler {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Recorders are called from the threads that run Request as well as from the test's own, so the
// vectors they fill are guarded by mu_. Ask appends one future per call, and tests address it by
// that position: the second Ask is Decided(1).
class ApprovalBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = sessionstore::Store::New(tmp_.path("config"), tmp_.path("work"));
    ASSERT_TRUE(store) << store.error().Message();
    store_ = std::move(*store);
    // Only these three sessions exist in the store; UnwritableLog relies on "x" being absent.
    for (const char* id : {"s", "p", "a"}) ASSERT_TRUE(store_->CreateSession({.ID = id}));
    auto [ctx, cancel] = WithCancel(Context::Background());
    shutdown_ = ctx;
    shutdown_cancel_ = cancel;
    broker_ = std::make_unique<ApprovalBroker>(ApprovalHooks{
        .store = store_.get(),
        .record_state =
            [this](const std::string& id, std::string_view state) {
              // The delay comes before the lock, so a late state does not hold up the other
              // recorders or the readers.
              if (slow_states_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
              std::lock_guard lock(mu_);
              states_.push_back(id + ":" + std::string(state));
            },
        .record_system =
            [this](const std::string& id, const std::string& text) {
              std::lock_guard lock(mu_);
              system_.push_back(id + ":" + text);
            },
        .broadcast_event =
            [this](const acp::SessionEvent& e) {
              std::lock_guard lock(mu_);
              broadcasts_.push_back(e);
            },
        .start_async = [this](std::function<void()> task) { tasks_.Start(std::move(task)); },
        .shutdown = shutdown_,
    });
  }
  // The order matters. A retry of a failed write goes on until it succeeds or shutdown begins, so
  // shutdown_ is cancelled before Wait, which could otherwise hang. CancelAll releases any Request
  // still blocked, and the store is closed last because those steps may still write to it.
  void TearDown() override {
    tasks_.Close();
    shutdown_cancel_();
    broker_->CancelAll();
    tasks_.Wait();
    (void)store_->Close();
  }

  // Starts an approval asked by `asking`, shown under `display`; returns
  // the host's request id once the request was broadcast.
  std::string Ask(const std::string& asking, const std::string& display, ContextPtr ctx = Context::Background()) {
    // Counted before the thread starts, so the wait below ends on the new request and not on an
    // earlier one. This holds only while one Ask runs at a time.
    size_t before = RequestsBroadcast().size();
    results_.push_back(std::async(std::launch::async, [this, asking, display, ctx] {
      // The upstream id is passed with its quotes on; the time-out test expects it without them in
      // the log line. The same id serves for repeated asks, so tests tell approvals apart by the
      // host's id that Ask returns.
      return broker_->Request(ctx, {.session_id = asking, .request_id = "\"up-1\"", .method = "item/fileChange/requestApproval", .params = Json{{"itemId", "i"}}}, display);
    }));
    std::string id;
    EXPECT_TRUE(Eventually([&] {
      auto requests = RequestsBroadcast();
      if (requests.size() <= before) return false;
      id = (*acp::MetaOf(requests.back().method, requests.back().params))["requestId"];
      return true;
    }));
    return id;
  }
  // A decided request is skipped because it has the same method and differs by the "decision" in
  // its meta. Without that filter an answer would count as a new request and Ask could return an
  // old id.
  std::vector<acp::SessionEvent> RequestsBroadcast() {
    std::lock_guard lock(mu_);
    std::vector<acp::SessionEvent> out;
    for (const auto& e : broadcasts_) {
      const Json* meta = acp::MetaOf(e.method, e.params);
      if (e.method == "session/request_permission" && meta && !meta->contains("decision")) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> States() {
    std::lock_guard lock(mu_);
    return states_;
  }
  // The decisions stored in a session's log, in log order.
  std::vector<std::string> Decisions(const std::string& session) {
    std::vector<std::string> out;
    for (const auto& e : store_->Events(session).value_or(std::vector<acp::SessionEvent>{})) {
      const Json* meta = acp::MetaOf(e.method, e.params);
      if (meta && meta->contains("decision")) out.push_back((*meta)["decision"]);
    }
    return out;
  }
  // Blocks until that Request returns. get() empties the future, so each index can be read once.
  tulm::Result<std::string> Decided(size_t i) { return results_.at(i).get(); }

  testutil::TempDir tmp_{"approvals_test"};
  std::unique_ptr<sessionstore::Store> store_;
  ContextPtr shutdown_;
  CancelFunc shutdown_cancel_;
  TaskGate tasks_;
  std::unique_ptr<ApprovalBroker> broker_;
  std::mutex mu_;
  std::vector<std::string> states_;
  std::vector<std::string> system_;
  std::vector<acp::SessionEvent> broadcasts_;
  // Declared after the broker and the recorders, so it is destroyed before them. The destructor of
  // a future from std::async waits for its thread, which therefore never outlives what it uses.
  std::vector<std::future<tulm::Result<std::string>>> results_;
  // Makes every recorded state late, as on a loaded machine.
  std::atomic<bool> slow_states_{false};
};

TEST_F(ApprovalBrokerTest, DecisionIsStoredAnsweredAndEndsTheWait) {
  std::string id = Ask("s", "s");
  // The broadcast copy must carry the same time as the stored event.
  EXPECT_EQ(RequestsBroadcast().back().time, store_->Events("s")->back().time);
  EXPECT_EQ(broker_->Resolve(Context::Background(), "s", id, "accept"), ApprovalBroker::Outcome::kResolved);
  auto decision = Decided(0);
  ASSERT_TRUE(decision);
  EXPECT_EQ(*decision, "accept");
  EXPECT_THAT(States(), ElementsAre("s:requires_action", "s:running"));
  auto events = store_->Events("s");
  ASSERT_EQ(events->size(), 1u) << "one request, stored twice under one id";
  // The request is written first and the decision second; the second write replaces the event and
  // gives it the later ordinal, so the log still holds one event.
  EXPECT_EQ(events->front().ordinal, 2);
  EXPECT_EQ(Decisions("s"), std::vector<std::string>{"accept"});
  // Once answered, the approval has left the table, so repeating the same decision finds nothing.
  EXPECT_EQ(broker_->Resolve(Context::Background(), "s", id, "accept"), ApprovalBroker::Outcome::kNotFound);
  EXPECT_EQ(broker_->PendingCount(), 0u);
}

TEST_F(ApprovalBrokerTest, RunningFollowsOnlyTheLastPendingApproval) {
  std::string first = Ask("s", "s");
  std::string second = Ask("s", "s");
  EXPECT_EQ(broker_->Resolve(Context::Background(), "s", first, "decline"), ApprovalBroker::Outcome::kResolved);
  EXPECT_EQ(*Decided(0), "decline");
  // No "running" yet: the second approval is still pending under the same session, which keeps
  // waiting for the user.
  EXPECT_THAT(States(), ElementsAre("s:requires_action", "s:requires_action"));
  EXPECT_EQ(broker_->Resolve(Context::Background(), "s", second, "acceptForSession"),
            ApprovalBroker::Outcome::kResolved);
  EXPECT_EQ(*Decided(1), "acceptForSession");
  EXPECT_THAT(States(), ElementsAre("s:requires_action", "s:requires_action", "s:running"));
}

TEST_F(ApprovalBrokerTest, ConcurrentDecisionsResolveOnce) {
  for (int round = 0; round < 20; ++round) {
    std::string id = Ask("s", "s");
    auto a = std::async(std::launch::async, [&] { return broker_->Resolve(Context::Background(), "s", id, "accept"); });
    auto b = std::async(std::launch::async, [&] { return broker_->Resolve(Context::Background(), "s", id, "decline"); });
    std::vector<ApprovalBroker::Outcome> outcomes{a.get(), b.get()};
    // The loser sees kAlreadyResolved if the approval is still in the table and kNotFound if it is
    // already gone. Which one depends on timing, so both are accepted below.
    EXPECT_EQ(std::ranges::count(outcomes, ApprovalBroker::Outcome::kResolved), 1);
    for (auto o : outcomes) {
      EXPECT_TRUE(o == ApprovalBroker::Outcome::kResolved || o == ApprovalBroker::Outcome::kAlreadyResolved ||
                  o == ApprovalBroker::Outcome::kNotFound);
    }
    // Each round asks once, so the round number is also the index of its future.
    ASSERT_TRUE(Decided(round));
  }
  EXPECT_EQ(Decisions("s").size(), 20u) << "each request decided once";
}

TEST_F(ApprovalBrokerTest, ActorApprovalsAreShownUnderTheParent) {
  std::string id = Ask("a", "p");
  EXPECT_EQ(RequestsBroadcast().back().params.AsRequestPermission()->session_id, "p");
  // The log follows the display session: the request asked by "a" is stored under "p" and leaves
  // the log of "a" empty.
  EXPECT_EQ(store_->Events("p")->size(), 1u);
  EXPECT_EQ(store_->Events("a")->size(), 0u);
  broker_->CancelSession("p");  // the parent's cancel leaves its actors' approvals alone
  EXPECT_EQ(broker_->PendingCount(), 1u);
  EXPECT_EQ(broker_->Resolve(Context::Background(), "p", id, "accept"), ApprovalBroker::Outcome::kResolved);
  EXPECT_EQ(*Decided(0), "accept");

  std::string by_actor = Ask("a", "p");
  // The asking session may decide too, although the request is shown under its parent.
  EXPECT_EQ(broker_->Resolve(Context::Background(), "a", by_actor, "decline"), ApprovalBroker::Outcome::kResolved);
  EXPECT_EQ(*Decided(1), "decline");
  EXPECT_THAT(States(), ElementsAre("p:requires_action", "p:running", "p:requires_action", "p:running"));

  Ask("a", "p");
  broker_->CancelSession("a");
  EXPECT_EQ(*Decided(2), "cancel");
  EXPECT_THAT(Decisions("p"), ElementsAre("accept", "decline", "cancel"));
}

TEST_F(ApprovalBrokerTest, ResolvingRecordsTheRunningStateBeforeItReturns) {
  // The canceller ends the turn next; its idle state must come last.
  slow_states_ = true;
  for (int i = 0; i < 5; ++i) {
    Ask("s", "s");
    broker_->CancelSession("s");
    // With each state 20 ms late, a broker that returned before recording would leave
    // "s:requires_action" as the last entry here. Both ways out are tried in each round, first a
    // cancellation and then a decision.
    EXPECT_EQ(States().back(), "s:running") << i;
    std::string id = Ask("s", "s");
    EXPECT_EQ(broker_->Resolve(Context::Background(), "s", id, "accept"), ApprovalBroker::Outcome::kResolved);
    EXPECT_EQ(States().back(), "s:running") << i;
  }
}

TEST_F(ApprovalBrokerTest, TheExecutorsContextEndingCancels) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Ask("s", "s", ctx);
  cancel();
  auto decision = Decided(0);
  // The caller gets an error, yet the log must still show "cancel", so that the stored request
  // does not look open.
  ASSERT_FALSE(decision);
  EXPECT_EQ(decision.error().Message(), "context canceled");
  EXPECT_THAT(Decisions("s"), ElementsAre("cancel"));
  EXPECT_THAT(States(), ElementsAre("s:requires_action", "s:running"));
}

TEST_F(ApprovalBrokerTest, TimeOut) {
  testutil::LogCapture logs;
  // Set before Ask so that Request sees it. The spaces around the value must be ignored, and the
  // message shows the plain "50ms".
  testutil::ScopedEnv env{{"TULM_APPROVAL_TIMEOUT", " 50ms "}};
  // The id is found even if the 50 ms pass before the first poll, since the undecided broadcast
  // stays in the record.
  std::string id = Ask("s", "s");
  auto decision = Decided(0);
  ASSERT_FALSE(decision);
  std::string message = "approval request " + id + " timed out after 50ms";
  EXPECT_EQ(decision.error().Message(), message);
  EXPECT_THAT(Decisions("s"), ElementsAre("cancel"));
  EXPECT_THAT(system_, ElementsAre("s:" + message));
  auto warned = logs.With("executor approval timed out");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_THAT(warned[0], HasSubstr("upstreamRequestId=up-1"));
  EXPECT_THAT(warned[0], HasSubstr("displaySessionId=s"));
}

TEST(ApprovalTimeoutTest, EnvironmentTable) {
  struct Case {
    const char* value;
    std::optional<std::chrono::nanoseconds> want;
    bool warns;
  };
  // A null value stands for an unset variable. Zero and negative values are valid and turn the
  // time-out off without a warning; only "abc" falls back to 24h with one.
  std::vector<Case> cases = {
      {nullptr, 24h, false}, {"", 24h, false},          {"90s", 90s, false}, {"1.5h", 90min, false},
      {"abc", 24h, true},    {"0", std::nullopt, false}, {"-5m", std::nullopt, false},
  };
  for (const Case& c : cases) {
    testutil::LogCapture logs;
    testutil::ScopedEnv env{{"TULM_APPROVAL_TIMEOUT", c.value}};
    EXPECT_EQ(ApprovalTimeout(), c.want) << (c.value ? c.value : "unset");
    EXPECT_EQ(logs.With("invalid TULM_APPROVAL_TIMEOUT, using default 24h").size(), c.warns ? 1u : 0u);
  }
  // Zero units are kept below the largest one, so 24h prints as "24h0m0s", while less than a
  // second uses a smaller unit.
  EXPECT_EQ(FormatDuration(90s), "1m30s");
  EXPECT_EQ(FormatDuration(24h), "24h0m0s");
  EXPECT_EQ(FormatDuration(500ms), "500ms");
}

TEST_F(ApprovalBrokerTest, UnwritableLog) {
  // A pending request that cannot be stored is refused at once.
  auto refused = broker_->Request(Context::Background(), {.session_id = "x", .request_id = "1", .method = "m", .params = nullptr}, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "persist approval request: file does not exist");
  // The state is raised before the write is tried, so the failure has to take it back to running.
  EXPECT_THAT(States(), ElementsAre("x:requires_action", "x:running"));

  std::string id = Ask("s", "s");
  fs::path data = fs::path(store_->GetSession("s")->Workdir) / ".tulm";
  // With the data directory moved away, writing the decision fails while the approval itself stays
  // in memory.
  fs::rename(data, data.string() + ".moved");
  // The user's decision that cannot be written leaves the approval waiting.
  EXPECT_EQ(broker_->Resolve(Context::Background(), "s", id, "accept"), ApprovalBroker::Outcome::kPersistFailed);
  EXPECT_EQ(broker_->PendingCount(), 1u);
  // A cancellation ends it all the same; the decision lands once writable.
  broker_->CancelSession("s");
  EXPECT_EQ(*Decided(0), "cancel");
  EXPECT_EQ(States().back(), "s:running");
  fs::rename(data.string() + ".moved", data);
  // Polled because the write is retried in the background with growing pauses, so it lands some
  // time after the rename.
  EXPECT_TRUE(Eventually([&] { return Decisions("s") == std::vector<std::string>{"cancel"}; }));
}

TEST(NormalizeRequestIDTest, Table) {
  EXPECT_EQ(NormalizeRequestID(" \"abc\" "), "abc");
  // All quotes at the ends go, not just one pair.
  EXPECT_EQ(NormalizeRequestID("\"\"7\"\""), "7");
  EXPECT_EQ(NormalizeRequestID("12"), "12");
  EXPECT_TRUE(ValidApprovalDecision("acceptForSession"));
  EXPECT_FALSE(ValidApprovalDecision("Accept"));
  EXPECT_FALSE(ValidApprovalDecision(""));
}

}  // namespace
}  // namespace tulm::handler
