/*
 * Exercises the orchestrator service over a real session store, with fakes for actors, agents,
 * policy, events and the clock. ServiceTest calls the service's operations one at a time and
 * checks the returned state, the stored JSON and what the sink recorded. AdvanceTest adds played
 * turns: the fake actor runtime calls a lambda that commits or submits back through the same
 * service, so a test drives the whole loop without a model. Some tests plant runs and effects
 * straight through the repository or hand tasks to a scheduler of their own. Effect tasks started
 * by Advance run under the supervisor, so tests drain it before reading their outcome.
 */
#include "internal/orchestrator/service.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/orchestrator/advance.h"
#include "internal/orchestrator/prompts.h"
#include "internal/orchestrator/scheduler.h"

#include "base/strings.h"
#include "internal/orchestrator/store_repository.h"
#include "internal/sessionstore/testing.h"

namespace tulm::orchestrator {
namespace {

// The store's repository, with a flush that fails on demand.
class FlakyRepository final : public Repository {
 public:
  explicit FlakyRepository(sessionstore::Store& store) : inner_(store) {}
  Result<std::optional<State>> Get(const ContextPtr& ctx, std::string_view id) override { return inner_.Get(ctx, id); }
  Result<State> Update(const ContextPtr& ctx, std::string_view id, uint64_t rev, const Mutation& m) override {
    return inner_.Update(ctx, id, rev, m);
  }
  Result<State> UpdateAny(const ContextPtr& ctx, std::string_view id, const Mutation& m) override {
    return inner_.UpdateAny(ctx, id, m);
  }
  Result<State> UpdateSession(const ContextPtr& ctx, std::string_view id, const Mutation& m) override {
    return inner_.UpdateSession(ctx, id, m);
  }
  Status Flush(const ContextPtr& ctx) override {
    // Fails before the inner repository is reached, while the update methods above still pass
    // through. A test can so have a change that was accepted in memory and yet never flushed.
    if (fail_flush) return std::unexpected(Error("disk full"));
    return inner_.Flush(ctx);
  }
  bool fail_flush = false;

 private:
  StoreRepository inner_;
};

// Records each call by the actor's RuntimeSessionID and leaves the outcome of a turn to the test.
// Calls are recorded before a failure is returned, so the lists count attempts, not successes.
class FakeActors final : public ActorRuntime {
 public:
  Status Ensure(const ContextPtr&, const Actor& a, const std::string&, const std::string&, const std::string&) override {
    ensured.push_back(a.RuntimeSessionID);
    return {};
  }
  Status StartTurn(const ContextPtr& ctx, const Actor& a, const std::string&, const std::string&,
                   const std::string& run_id, const std::string& prompt) override {
    // The prompt is noted before the turn is played, which lets a test check prompts of turns that
    // fail. Unlike the interface's contract, this fake does not call Ensure, so an entry in
    // `ensured` comes from a direct call by the code under test.
    turns.push_back(a.Role + ": " + prompt);
    // With no on_turn set a turn fails, so a test that does not expect turns notices one as an
    // error.
    if (on_turn) return on_turn(ctx, a, run_id);
    return std::unexpected(Error("no turns here"));
  }
  // Plays a turn: the actor, and the run id (empty for the planner).
  std::function<Status(const ContextPtr&, const Actor&, const std::string&)> on_turn;
  std::vector<std::string> turns;
  Status Delete(const ContextPtr&, const Actor& a) override {
    deleted.push_back(a.RuntimeSessionID);
    return {};
  }
  Status Cancel(const ContextPtr&, const Actor& a) override {
    cancelled.push_back(a.RuntimeSessionID);
    // One exact session id fails at a time; cancelling any other actor still succeeds, which is
    // how the tests see that one failure does not stop the rest.
    if (a.RuntimeSessionID == fail_cancel) return std::unexpected(Error(cancel_error));
    return {};
  }
  std::string cancel_error = "busy";
  std::vector<std::string> ensured, deleted, cancelled;
  std::string fail_cancel = "-";
};

// Knows two agents, and derives the model from the id when none is asked: "tulm" with an empty
// model gives "tulm-model".
class FakeAgents final : public AgentResolver {
 public:
  Result<ResolvedAgent> Resolve(const std::string& id, const std::string& model) override {
    if (id != "tulm" && id != "codex") return std::unexpected(Errorf("agent {} is unavailable", Quote(id)));
    return ResolvedAgent{"prov", model.empty() ? id + "-model" : model};
  }
};

// The same limits for any policy id. Prompt is left unset, so a prompt found in a record came from
// the start command.
class FixedPolicy final : public PolicyResolver {
 public:
  Result<PolicySnapshot> Resolve(const std::string&) override {
    PolicySnapshot p;
    p.MaxActorTurns = 20;
    p.MaxActiveRuns = 4;
    // In nanoseconds: 1800000000000 is 1800 s, or 30 minutes.
    // RunTimeoutsRaiseOneSignalForThePlanner places its two runs on either side of this limit, so
    // the two must change together.
    p.Timeout = 1800000000000;
    return p;
  }
};

// One object plays both the event sink and the wake-up. Events are flattened to "session name
// json", for example `s started {...}`, so a test can compare name, payload and key order in a
// single string.
class RecordingSink final : public EventSink, public AdvanceWakeup {
 public:
  void RecordEvent(const std::string& session, const std::string& name, OrderedJson data) override {
    events.push_back(session + " " + name + " " + json::Encode(data));
  }
  void RecordSystemMessage(const std::string&, const std::string& text) override { messages.push_back(text); }
  void BroadcastSessionUpdate(const std::string&, const State*) override { ++broadcasts; }
  void Wake(const std::string& session) override { wakes.push_back(session); }
  std::vector<std::string> events, messages, wakes;
  int broadcasts = 0;
};

// One store with one session "s" that has no orchestration yet; a test calls Started() when it
// needs a record.
class ServiceTest : public sessionstore::testing::StoreTest {
 protected:
  void SetUp() override {
    store_ = Open();
    ASSERT_TRUE(store_);
    ASSERT_TRUE(store_->CreateSession({.ID = "s"}));
    repo_ = std::make_unique<FlakyRepository>(*store_);
    service_ = std::make_unique<Service>(*repo_, actors_, agents_, policy_, sink_, supervisor_, &sink_);
    // The lambda reads now_ at each call, so a test that moves now_ moves the service's time with
    // it.
    service_->SetClock([this] { return FromUnixMilli(now_.load()); });
  }

  // The operation id is built from the goal: the same goal is a repeat of the same start, a
  // different goal is a competing one. It reads c.Goal because `goal` has been moved from by then.
  StartCommand Start(std::string goal = "Build X") {
    StartCommand c;
    c.Goal = std::move(goal);
    // Padded on purpose, here and in the prompt: the start test expects "tulm" and "guide" back,
    // which shows that the service trims both.
    c.PlannerAgentID = " tulm ";
    c.PolicyPrompt = " guide ";
    c.StartOperationID = "op-" + c.Goal;
    return c;
  }

  State Started() {
    auto s = service_->Start(ctx_, "s", Start());
    // The streamed message is evaluated only when the check fails, so error() is not touched on a
    // success. EXPECT is used because ASSERT cannot return from a function with a result.
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : State{};
  }

  // Commits to session "s" with the summary "turn". The caller gives the revision, so a test can
  // also pass a stale one.
  Result<CommitResult> Commit(uint64_t revision, std::vector<ActionDTO> actions, std::vector<std::string> handled = {}) {
    CommitInput in;
    in.ExpectedRevision = revision;
    in.Actions = std::move(actions);
    in.HandledSignalIDs = std::move(handled);
    in.Summary = "turn";
    return service_->Commit(ctx_, "s", in);
  }

  // The record as the store holds it, revision included. Equal texts before and after a call prove
  // that the call stored nothing. The session must already have a record, since the optional is
  // dereferenced unchecked.
  std::string MetaText() { return store_->GetSession("s")->Orchestration->ToJson().dump(); }

  ContextPtr ctx_ = Context::Background();
  std::unique_ptr<sessionstore::Store> store_;
  std::unique_ptr<FlakyRepository> repo_;
  FakeActors actors_;
  FakeAgents agents_;
  FixedPolicy policy_;
  RecordingSink sink_;
  EffectSupervisor supervisor_;
  // Declared last and so destroyed first: its destructor closes the supervisor, whose tasks may
  // still use the repository, the actors and the sink above.
  std::unique_ptr<Service> service_;
};

TEST_F(ServiceTest, StartCreatesTheRecordOnceAndAnnouncesItAfterTheFlush) {
  State s = Started();
  EXPECT_EQ(s.Status, "planning");
  EXPECT_EQ(s.Revision, 1u);
  EXPECT_EQ(s.SchemaVersion, 1);
  EXPECT_EQ(s.Goal, "Build X");
  EXPECT_EQ(s.Policy.Prompt, "guide");
  EXPECT_EQ(s.Policy.MaxActorTurns, 20);
  EXPECT_EQ(s.Planner.AgentID, "tulm");
  EXPECT_EQ(s.Planner.Model, "tulm-model");
  ASSERT_EQ(s.Signals.size(), 1u);
  EXPECT_EQ(s.Signals[0].Type, "orchestration_started");
  // The planner's session is made by Start itself, before any turn is run.
  EXPECT_EQ(actors_.ensured, std::vector<std::string>{s.Planner.RuntimeSessionID});
  ASSERT_EQ(sink_.events.size(), 1u);
  EXPECT_EQ(sink_.events[0], "s started {\"orchestrationId\":\"" + s.ID + "\",\"goal\":\"Build X\"}");

  // Same operation id as the first start, so the existing record comes back and nothing is ensured
  // or announced again.
  auto again = service_->Start(ctx_, "s", Start());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, s.ID);
  EXPECT_EQ(actors_.ensured.size(), 1u) << "a repeat makes no planner";
  EXPECT_EQ(sink_.events.size(), 1u);

  // The planner's session is ensured before the repository refuses a second record, so the loser
  // has already made one. That is why `ensured` grows to 2 and the second id, not the first, must
  // appear in `deleted`.
  auto other = service_->Start(ctx_, "s", Start("Other"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "session already has an active orchestration");
  ASSERT_EQ(actors_.ensured.size(), 2u);
  EXPECT_EQ(actors_.deleted, std::vector<std::string>{actors_.ensured[1]}) << "the refused start's planner goes";
}

TEST_F(ServiceTest, StartErrors) {
  StartCommand blank = Start();
  blank.PlannerAgentID = "  ";
  EXPECT_EQ(service_->Start(ctx_, "s", blank).error().Message(), "plannerAgentId is required");
  StartCommand unknown = Start();
  unknown.PlannerAgentID = "nope";
  EXPECT_EQ(service_->Start(ctx_, "s", unknown).error().Message(),
            R"(planner agent "nope": agent "nope" is unavailable)");
  // Comes last because the failed flush leaves the new record in memory; a further start in this
  // test would meet it. The two refusals above end before any record exists.
  repo_->fail_flush = true;
  auto lost = service_->Start(ctx_, "s", Start());
  ASSERT_FALSE(lost);
  EXPECT_TRUE(Is(lost.error(), ErrDurabilityUnknown()));
  EXPECT_TRUE(sink_.events.empty()) << "nothing is announced before the flush";
  EXPECT_EQ(sink_.broadcasts, 0);
}

TEST_F(ServiceTest, CommitStoresADecisionAndAnnouncesAfterwards) {
  State s = Started();
  // Revision 1 is the one Start stored; a commit on it gives 2. The question of ask_user moves the
  // status to "waiting_user" and is also posted as a system message.
  auto committed = Commit(1, {{"update_plan", R"({"plan":{"id":"p"}})"}, {"ask_user", R"({"question":"Which?"})"}},
                          {s.Signals[0].ID});
  ASSERT_TRUE(committed) << committed.error().Message();
  const State& after = committed->state;
  EXPECT_EQ(after.Revision, 2u);
  EXPECT_EQ(after.Status, "waiting_user");
  EXPECT_TRUE(after.Signals[0].Handled);
  ASSERT_EQ(after.Decisions.size(), 1u);
  // The decision carries the revision its own commit produced (2), not the one it was checked
  // against (1).
  EXPECT_EQ(after.Decisions[0].Revision, after.Revision);
  EXPECT_EQ(after.Decisions[0].HandledSignalIDs, std::vector<std::string>{s.Signals[0].ID});
  EXPECT_EQ(json::Encode(after.Decisions[0].Actions[1].Payload), R"({"question":"Which?"})");
  EXPECT_EQ(sink_.events.back(), R"(s decision_committed {"revision":2,"summary":"turn","actions":2})");
  EXPECT_EQ(sink_.messages, std::vector<std::string>{"Which?"});

  const std::string stored = MetaText();
  // The same expected revision again, now one behind. The message names both numbers, and the
  // comparison of the stored text shows that the action was not applied.
  auto stale = Commit(1, {{"wait", ""}});
  ASSERT_FALSE(stale);
  EXPECT_TRUE(Is(stale.error(), ErrRevisionConflict()));
  EXPECT_EQ(stale.error().Message(), "orchestration revision conflict: expected 1, have 2");
  EXPECT_EQ(MetaText(), stored);
}

TEST_F(ServiceTest, RefusedCommitsStoreNothing) {
  State s = Started();
  struct Case {
    const char* name;
    std::vector<ActionDTO> actions;
    std::vector<std::string> handled;
    const char* error;
  };
  // The expected messages also fix the order of the checks. A payload of "{}" counts as present
  // and fails on resolving agent "", so the agent is looked up before the objective is examined;
  // "blank objective" needs a known agent to get that far.
  const Case cases[] = {
      {"no actions", {}, {}, "orchestrator commit requires at least one action; use wait when no other decision is needed"},
      {"dispatch without payload", {{"dispatch", ""}}, {}, R"(action "dispatch" requires a payload)"},
      {"finish with letter case", {{"finish", R"({"status":"Completed","summary":"s"})"}}, {},
       R"(unsupported finish status "Completed")"},
      {"unknown agent", {{"dispatch", R"({"agentId":"nope","objective":"x"})"}}, {},
       R"(dispatch agent "nope": agent "nope" is unavailable)"},
      {"empty payload object", {{"dispatch", "{}"}}, {}, R"(dispatch agent "": agent "" is unavailable)"},
      {"blank objective", {{"dispatch", R"({"agentId":"codex","objective":" "})"}}, {},
       "dispatch action requires agentId and objective"},
      {"unknown signal", {{"wait", ""}}, {"zz"}, R"(handled signal "zz" not found)"},
  };
  const std::string stored = MetaText();
  const size_t events = sink_.events.size();
  for (const Case& c : cases) {
    // Revision 1 stays right for each case only because no refused commit raises it. If one were
    // stored, the next case would report a conflict instead of its own error.
    auto got = Commit(1, c.actions, c.handled);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.error) << c.name;
    EXPECT_EQ(MetaText(), stored) << c.name;
  }
  EXPECT_EQ(sink_.events.size(), events);
  (void)s;
}

TEST_F(ServiceTest, CommitFlushFailureIsDurabilityUnknownWithoutEvents) {
  Started();
  repo_->fail_flush = true;
  const size_t events = sink_.events.size();
  auto got = Commit(1, {{"wait", ""}});
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrDurabilityUnknown()));
  // With no description of the step passed in, the flush error follows the sentinel's text
  // directly.
  EXPECT_EQ(got.error().Message(), ErrDurabilityUnknown().Message() + ": disk full");
  EXPECT_EQ(sink_.events.size(), events);
}

// A planner that handles the signal of a failed dispatch must say what becomes of that run before
// it sends out another worker; otherwise the old run would stay open with nobody working on it.
TEST_F(ServiceTest, FailedWorkerRule) {
  Started();
  auto dispatched = Commit(1, {{"dispatch", R"({"agentId":"codex","objective":"x"})"}});
  ASSERT_TRUE(dispatched) << dispatched.error().Message();
  const std::string run = dispatched->state.Runs[0].ID;
  const std::string effect = dispatched->effects[0].ID;
  // The dispatch effect ran and failed; the planner is told.
  std::string signal;
  // The run and its effect pass through "running" in a change of their own, the steps a real
  // dispatch takes, because the repository validates each stored change.
  ASSERT_TRUE(repo_->UpdateAny(ctx_, "s", [&](State& s) -> Status {
    FindRun(s, run)->Status = "running";
    FindEffect(s, effect)->Status = "running";
    return {};
  }));
  // The effect's new status and its signal are stored together, in the shape the scheduler gives a
  // failed effect: effectId, effectType and error, with the run's id on the signal.
  ASSERT_TRUE(repo_->UpdateAny(ctx_, "s", [&](State& s) -> Status {
    FindEffect(s, effect)->Status = "failed";
    OrderedJson data = OrderedJson::object();
    data["effectId"] = effect;
    data["effectType"] = "dispatch_worker";
    data["error"] = "boom";
    s.Signals.push_back(Signal{"fail-1", "effect_failed", run, data, false, 0});
    return {};
  }));
  // The direct updates raised the revision past the commit's, so it is read afresh. The refused
  // commit below leaves it alone, and the allowed one can reuse it.
  auto rev = repo_->Get(ctx_, "s").value()->Revision;
  auto refused = Commit(rev, {{"dispatch", R"({"agentId":"codex","objective":"y"})"}}, {"fail-1"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "cannot dispatch while handling failed worker effect for run(s) " + run +
                                           ": cancel or resume each run in this commit first");
  // Actions apply in order: the cancel settles the failed run, and the dispatch after it is then
  // accepted within the same commit.
  auto allowed = Commit(rev,
                        {{"cancel", R"({"runId":")" + run + R"("})"},
                         {"dispatch", R"({"agentId":"codex","objective":"y"})"}},
                        {"fail-1"});
  ASSERT_TRUE(allowed) << allowed.error().Message();
}

TEST_F(ServiceTest, SubmissionsAnnounceAndWakeOnceRetriesDoNeither) {
  Started();
  auto dispatched = Commit(1, {{"dispatch", R"({"agentId":"codex","objective":"x"})"}});
  ASSERT_TRUE(dispatched);
  const std::string run = dispatched->state.Runs[0].ID;
  // Puts the run where a worker could report: a run that is not running refuses a report, as the
  // yield at the end of this test shows.
  ASSERT_TRUE(repo_->UpdateAny(ctx_, "s", [&](State& s) -> Status {
    FindRun(s, run)->Status = "running";
    return {};
  }));
  SubmitResultInput in;
  in.OperationID = "op";
  in.Outcome = "blocked";
  in.Summary = "cannot";
  auto first = service_->SubmitResult(ctx_, "s", run, in);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(sink_.events.back(), R"(s result_submitted {"runId":")" + run + R"(","outcome":"blocked"})");
  // The whole list is compared, so a wake from the start or the commit above would fail here as
  // well.
  EXPECT_EQ(sink_.wakes, std::vector<std::string>{"s"});
  const size_t events = sink_.events.size();
  // The same operation id with the same content. The unchanged revision shows that the record was
  // not stored again, beside the missing event and wake.
  auto retry = service_->SubmitResult(ctx_, "s", run, in);
  ASSERT_TRUE(retry) << retry.error().Message();
  EXPECT_EQ(retry->Revision, first->Revision);
  EXPECT_EQ(sink_.events.size(), events);
  EXPECT_EQ(sink_.wakes.size(), 1u);

  YieldInput y;
  y.OperationID = "op2";
  y.Reason = "why";
  // A new operation id is a new report, not a retry, and the run is already "submitted", so it is
  // refused.
  auto yielded = service_->Yield(ctx_, "s", run, y);
  ASSERT_FALSE(yielded);
  EXPECT_EQ(yielded.error().Message(), "run \"" + run + "\" is \"submitted\", not running");
}

TEST_F(ServiceTest, CancelCancelsOnceAndCleansUpEveryTime) {
  Started();
  // Leaves a run whose dispatch effect has not started, so the cancel has something open of each
  // kind: orchestration, run and effect.
  ASSERT_TRUE(Commit(1, {{"dispatch", R"({"agentId":"codex","objective":"x"})"}}));
  int broadcasts = sink_.broadcasts;
  ASSERT_TRUE(service_->Cancel(ctx_, "s"));
  State after = *repo_->Get(ctx_, "s").value();
  EXPECT_EQ(after.Status, "cancelled");
  EXPECT_EQ(after.Runs[0].Status, "cancelled");
  EXPECT_EQ(after.Effects[0].Status, "cancelled");
  EXPECT_TRUE(supervisor_.IsStopped("s"));
  EXPECT_EQ(actors_.cancelled.size(), 2u) << "the planner and the run's worker";
  EXPECT_EQ(sink_.broadcasts, broadcasts + 1);

  const std::string stored = MetaText();
  // The second cancel finds the record already cancelled, so it stores and broadcasts nothing but
  // still cancels the actors. This lets a caller repeat a cancel whose clean-up failed.
  actors_.fail_cancel = after.Planner.RuntimeSessionID;
  auto again = service_->Cancel(ctx_, "s");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "cancel planner: busy");
  EXPECT_EQ(MetaText(), stored);
  // Two more calls, 2 + 2 = 4: the worker is cancelled although the planner, which goes first, has
  // failed.
  EXPECT_EQ(actors_.cancelled.size(), 4u);
  EXPECT_EQ(sink_.broadcasts, broadcasts + 1);
}

TEST_F(ServiceTest, CancelOfAnEndedOrMissingOrchestrationDoesNothing) {
  // Neither a session without a record nor an unknown session is an error.
  EXPECT_TRUE(service_->Cancel(ctx_, "s"));
  EXPECT_TRUE(service_->Cancel(ctx_, "unknown"));
  Started();
  ASSERT_TRUE(Commit(1, {{"finish", R"({"status":"completed","summary":"done"})"}}));
  // A completed record differs from a cancelled one: no actors are cancelled and the session's
  // supervision keeps running.
  EXPECT_TRUE(service_->Cancel(ctx_, "s"));
  EXPECT_TRUE(actors_.cancelled.empty());
  EXPECT_FALSE(supervisor_.IsStopped("s"));
}

TEST_F(ServiceTest, UserMessageSignal) {
  Started();
  auto got = service_->SignalUserMessage(ctx_, "s", "hello");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Signals.back().Type, "user_message");
  // The data is the bare text, not an object as the scheduler's signals carry.
  EXPECT_EQ(got->Signals.back().Data, "hello");
  EXPECT_TRUE(sink_.events.size() == 1u) << "no event beyond the start";
}

// The store keeps the JSON it read: an untouched record is written back
// as it came, a changed one in the record's own form.
TEST_F(ServiceTest, StoredRecordsKeepTheirBytesUntilChanged) {
  // "legacy" is a key the typed state does not know. It survives as long as the store hands back
  // the JSON it read, and is lost once the record is rewritten from the typed state.
  constexpr char kOld[] =
      R"({"schemaVersion":1,"id":"o1","status":"waiting_user","revision":4,"legacy":{"x":1},)"
      R"("planner":{"id":"a","runtimeSessionId":"p"},"createdAt":1,"updatedAt":2})";
  sessionstore::Session record = Record("old", root_ / "w-old", kStart);
  std::filesystem::create_directories(root_ / "w-old");
  record.Orchestration = *sessionstore::Orchestration::FromJson(*json::ParseOrdered(kOld));
  WriteMeta(root_ / "w-old", record);
  // The old store goes before the new one is opened, so the record is read from the file just
  // written.
  store_.reset();
  store_ = Open();
  // The service was built over the former repository, so the rest of the test works through repo_
  // and store_ alone.
  repo_ = std::make_unique<FlakyRepository>(*store_);
  ASSERT_TRUE(store_->GetSession("old"));
  EXPECT_EQ(json::Encode(store_->GetSession("old")->Orchestration->ToJson()), kOld);
  auto typed = repo_->Get(ctx_, "old");
  ASSERT_TRUE(typed && *typed);
  EXPECT_EQ((*typed)->Planner.RuntimeSessionID, "p");

  auto changed = repo_->UpdateAny(ctx_, "old", [](State& s) -> Status {
    s.Status = "running";
    return {};
  });
  ASSERT_TRUE(changed) << changed.error().Message();
  std::string text = json::Encode(store_->GetSession("old")->Orchestration->ToJson());
  EXPECT_EQ(text, json::Encode(ToJson(*changed)));
  EXPECT_EQ(text.find("legacy"), std::string::npos);
}

TEST_F(ServiceTest, AnUnreadableRecordIsReportedAndNeverOverwritten) {
  // The run's "attempt" is a string where the typed state has a number. The store keeps the JSON
  // without typing it, so the session still loads; only reading it as a State fails.
  constexpr char kOdd[] = R"({"status":"planning","runs":[{"id":"r","attempt":"two"}]})";
  sessionstore::Session record = Record("odd", root_ / "w-odd", kStart);
  std::filesystem::create_directories(root_ / "w-odd");
  record.Orchestration = *sessionstore::Orchestration::FromJson(*json::ParseOrdered(kOdd));
  WriteMeta(root_ / "w-odd", record);
  store_.reset();
  store_ = Open();
  repo_ = std::make_unique<FlakyRepository>(*store_);
  ASSERT_TRUE(store_->GetSession("odd")) << "the session loads";
  EXPECT_FALSE(repo_->Get(ctx_, "odd"));
  // The mutation does nothing and would succeed, so the failure comes from reading the record.
  // Giving up there keeps an unreadable record from being replaced by an empty one.
  EXPECT_FALSE(repo_->UpdateAny(ctx_, "odd", [](State&) -> Status { return {}; }));
  EXPECT_EQ(json::Encode(store_->GetSession("odd")->Orchestration->ToJson()), kOdd);
}

TEST(EffectSupervisor, StopDrainUnstopRemove) {
  EffectSupervisor sup;
  // A stop is remembered even for a session the supervisor has not seen, so work that arrives
  // later is refused until the session is released.
  sup.StopSession("early");
  EXPECT_TRUE(sup.IsStopped("early"));
  EXPECT_FALSE(sup.BeginSessionWork("early")) << "a stop before any work refuses later work";
  EXPECT_TRUE(sup.UnstopSession("early"));
  EXPECT_FALSE(sup.IsStopped("early"));
  // The second release returns false: the result tells whether this call lifted a stop.
  EXPECT_FALSE(sup.UnstopSession("early"));

  auto work = sup.BeginSessionWork("s");
  ASSERT_TRUE(work);
  EXPECT_TRUE(sup.DrainSession(Context::Background(), "other")) << "nothing running: at once";
  sup.StopSession("s");
  EXPECT_TRUE((*work)->IsDone()) << "stopping ends the running work's context";
  // Removing forgets the stop, so doing it while work runs would let new work begin beside the
  // old. The entry therefore stays until the work has finished.
  sup.RemoveSession("s");
  EXPECT_TRUE(sup.IsStopped("s")) << "kept while work runs";
  // Nothing has finished the work yet, so the wait can end only by its 20 ms deadline, and the
  // drain reports that as a failure.
  auto [short_ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(20));
  EXPECT_FALSE(sup.DrainSession(short_ctx, "s"));
  std::thread finisher([&sup] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sup.FinishSessionWork("s");
  });
  // The finisher ends the work after about 20 ms; the 30 s limit is there so that a lost
  // notification fails the test instead of hanging it.
  auto [ctx, cancel2] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  EXPECT_TRUE(sup.DrainSession(ctx, "s"));
  finisher.join();
  sup.RemoveSession("s");
  EXPECT_FALSE(sup.IsStopped("s")) << "removed once idle";

  sup.Close();
  // Closing twice is allowed. A closed supervisor reports any session as stopped, including names
  // it has never seen.
  sup.Close();
  EXPECT_TRUE(sup.IsStopped("any"));
  EXPECT_FALSE(sup.BeginSessionWork("any"));
}


// The advance loop, the planner's judgement and the effect runner over the
// store's repository; turns are played by the fake actor runtime.
class AdvanceTest : public ServiceTest {
 protected:
  // Effect tasks play turns through this fixture: they end before it goes.
  void TearDown() override { supervisor_.Close(); }

  // A fresh copy on each call. Pointers found in it last only as long as the copy, so keep it in a
  // variable when they are used beyond one expression. Requires a record.
  State Current() { return *repo_->Get(ctx_, "s").value(); }

  std::vector<std::string> UnhandledIDs() {
    std::vector<std::string> ids;
    for (const Signal& sig : Current().Signals) {
      if (!sig.Handled) ids.push_back(sig.ID);
    }
    return ids;
  }

  // Plays a well-behaved planner: commits on the revision of this moment and handles every open
  // signal. A signal left open would bring the planner another turn in the same Advance. A refused
  // commit becomes the turn's error.
  Status PlannerCommits(std::vector<ActionDTO> actions) {
    auto done = Commit(Current().Revision, std::move(actions), UnhandledIDs());
    if (!done) return std::unexpected(done.error());
    return {};
  }

  // A run of the record, put in place as a planner's dispatch would, then
  // moved to `status` with its turn started `age_ms` ago.
  std::string InjectRun(std::string_view status, int64_t age_ms) {
    // No signal is handled here, so the start signal stays open and the next Advance still has a
    // reason to call the planner.
    auto c = Commit(Current().Revision, {{"dispatch", R"({"agentId":"tulm","objective":"O"})"}});
    EXPECT_TRUE(c) << c.error().Message();
    const std::string run_id = c->state.Runs.back().ID;
    const int64_t now = now_.load();
    // Two stored changes: first the run and its effects become running, then the run takes the
    // wanted status and the effects are completed. With its effects completed, Advance has nothing
    // to dispatch for the run.
    for (std::string_view effect_status : {kStatusRunning, kStatusCompleted}) {
      EXPECT_TRUE(repo_->UpdateAny(ctx_, "s", [&](State& st) -> Status {
        // Qualified because gtest's own Test::Run hides the type's name inside a fixture.
        orchestrator::Run* r = FindRun(st, run_id);
        r->Status = std::string(effect_status == kStatusRunning ? kStatusRunning : status);
        r->StartedAt = now - age_ms;
        r->TurnStartedAt = now - age_ms;
        for (Effect& e : st.Effects) {
          if (e.RunID == run_id) e.Status = std::string(effect_status);
        }
        return {};
      }));
    }
    return run_id;
  }

  std::string InjectEffect(std::string_view type, const std::string& run_id, std::string_view status) {
    Effect e;
    e.ID = "eff-" + std::to_string(++injected_);
    e.Type = std::string(type);
    e.RunID = run_id;
    // Stored as pending and moved on in a second change, so the effect enters the record as a new
    // one would.
    e.Status = std::string(kEffectPending);
    EXPECT_TRUE(repo_->UpdateAny(ctx_, "s", [&](State& st) -> Status {
      st.Effects.push_back(e);
      return {};
    }));
    if (status != kEffectPending) {
      EXPECT_TRUE(repo_->UpdateAny(ctx_, "s", [&](State& st) -> Status {
        FindEffect(st, e.ID)->Status = std::string(status);
        return {};
      }));
    }
    return e.ID;
  }

  // Builds by hand the task that Advance would give the scheduler: copies of the effect, its run
  // and the actor as they stand now. When the run is not found, actor and run stay empty.
  ActorTask TaskFor(const std::string& effect_id) {
    State st = Current();
    ActorTask t{.SessionID = "s", .OrchestrationID = st.ID, .Effect = *FindEffect(st, effect_id)};
    if (const orchestrator::Run* r = FindRun(st, t.Effect.RunID)) {
      t.Actor = r->Actor;
      t.Run = *r;
    }
    return t;
  }

  // Numbers the injected effects eff-1, eff-2 and so on, which keeps their ids distinct within a
  // test.
  int injected_ = 0;
};

TEST_F(AdvanceTest, PlannerAndWorkerTurnsRunAnOrchestrationToItsEnd) {
  Started();
  std::string worker_run;
  // Runs in an effect task for the worker and within Advance for the planner. It writes to the
  // local worker_run by reference, so the drain below must come before that variable is read and
  // before the test ends.
  actors_.on_turn = [&](const ContextPtr&, const Actor& actor, const std::string& run_id) -> Status {
    if (actor.Role == kRoleWorker) {
      worker_run = run_id;
      SubmitResultInput in;
      in.OperationID = "op-1";
      in.Outcome = "succeeded";
      in.Summary = "done";
      auto st = service_->SubmitResult(ctx_, "s", run_id, in);
      if (!st) return std::unexpected(st.error());
      return {};
    }
    State st = Current();
    // The record tells the two planner turns apart: without runs it is the first, which
    // dispatches; after that the planner accepts the run and finishes.
    if (st.Runs.empty()) return PlannerCommits({{"dispatch", R"({"agentId":"tulm","objective":"Do A"})"}});
    return PlannerCommits({{"accept", R"({"runId":")" + st.Runs[0].ID + R"("})"},
                           {"finish", R"({"status":"completed","summary":"all done"})"}});
  };
  ASSERT_TRUE(service_->Advance(ctx_, "s"));
  // The first call ends once the worker's task started; its end and the
  // submission wake the loop, which a second call stands for here.
  ASSERT_TRUE(supervisor_.DrainSession(ctx_, "s"));
  EXPECT_FALSE(sink_.wakes.empty());
  ASSERT_TRUE(service_->Advance(ctx_, "s"));

  State st = Current();
  EXPECT_EQ(st.Status, "completed");
  ASSERT_EQ(st.Runs.size(), 1u);
  EXPECT_EQ(st.Runs[0].Status, "accepted");
  EXPECT_EQ(st.Runs[0].Attempt, 1);
  EXPECT_EQ(worker_run, st.Runs[0].ID);
  ASSERT_EQ(st.Effects.size(), 1u);
  EXPECT_EQ(st.Effects[0].Status, "completed");
  EXPECT_EQ(st.Effects[0].Attempt, 1);
  EXPECT_EQ(st.Decisions.size(), 2u);
  // Planner, worker, planner. The worker's turn is at index 1, and its prompt must be exactly what
  // the composer makes of the run.
  ASSERT_EQ(actors_.turns.size(), 3u);
  EXPECT_EQ(actors_.turns[1], "worker: " + ComposeWorkerTurnPrompt(st.Runs[0]));
  EXPECT_FALSE(HasUnhandledSignals(st)) << "a worker that submitted leaves no time-out signal";

  // Nothing is left to do.
  ASSERT_TRUE(service_->Advance(ctx_, "s"));
  EXPECT_EQ(actors_.turns.size(), 3u);
}

TEST_F(AdvanceTest, PlannerTurnsAreJudged) {
  Started();
  // Two turns in a row without a commit: a reminder, then the end.
  actors_.on_turn = [](const ContextPtr&, const Actor&, const std::string&) -> Status { return {}; };
  // Both turns happen in this one call: a silent turn leaves its signals open, so the loop calls
  // the planner again at once, this time with the reminder.
  auto advanced = service_->Advance(ctx_, "s");
  ASSERT_FALSE(advanced);
  EXPECT_EQ(advanced.error().Message(),
            "planner protocol error: ended two consecutive turns without calling orchestrator_commit");
  ASSERT_EQ(actors_.turns.size(), 2u);
  EXPECT_FALSE(actors_.turns[0].starts_with("planner: Reminder: "));
  EXPECT_TRUE(actors_.turns[1].starts_with("planner: Reminder: "));
  EXPECT_EQ(Current().Status, "failed");
  EXPECT_TRUE(service_->Advance(ctx_, "s")) << "an ended record gives no more turns";
  EXPECT_EQ(actors_.turns.size(), 2u);
}

TEST_F(AdvanceTest, ANudgedPlannerThatCommitsIsIdleAgain) {
  Started();
  int turn = 0;
  actors_.on_turn = [&](const ContextPtr&, const Actor&, const std::string&) -> Status {
    // The first turn ends silently and the second commits, which clears the nudge. The commit
    // handles all signals, so no third turn follows.
    if (++turn == 1) return {};
    return PlannerCommits({{"ask_user", R"({"question":"Which?"})"}});
  };
  ASSERT_TRUE(service_->Advance(ctx_, "s"));
  EXPECT_EQ(turn, 2);
  State st = Current();
  EXPECT_EQ(st.Planner.Status, "idle");
  EXPECT_EQ(st.Status, "waiting_user");
}

TEST_F(AdvanceTest, FailedPlannerTurnsAreRecordedThenEndTheOrchestration) {
  Started();
  actors_.on_turn = [](const ContextPtr&, const Actor&, const std::string&) -> Status {
    return std::unexpected(Error("kernel gone"));
  };
  // Unlike a silent turn, a failed one ends the call with the turn's own error. The failure is
  // stored as a signal next to the start signal, making 2, and the orchestration stays alive for
  // one more try.
  auto first = service_->Advance(ctx_, "s");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "kernel gone");
  State st = Current();
  ASSERT_EQ(st.Signals.size(), 2u);
  EXPECT_EQ(st.Signals[1].Type, "planner_failed");
  EXPECT_EQ(json::Encode(st.Signals[1].Data), R"({"reason":"kernel gone"})");
  EXPECT_EQ(st.Status, "planning");

  // The open signals bring a second turn. Its failure ends the orchestration, and no third signal
  // is stored, as there is no planner left to read it.
  ASSERT_FALSE(service_->Advance(ctx_, "s"));
  EXPECT_EQ(Current().Status, "failed");
  EXPECT_EQ(Current().Signals.size(), 2u);
}

TEST_F(AdvanceTest, AStoppedSupervisionReturnsAtOnce) {
  Started();
  actors_.on_turn = [](const ContextPtr&, const Actor&, const std::string&) -> Status { return {}; };
  // The start signal is still open, so without the stop this Advance would have given the planner
  // a turn.
  service_->StopSession("s");
  EXPECT_TRUE(service_->Advance(ctx_, "s"));
  EXPECT_TRUE(actors_.turns.empty());
  EXPECT_TRUE(service_->Advance(ctx_, "unknown"));
}

TEST_F(AdvanceTest, RunTimeoutsRaiseOneSignalForThePlanner) {
  Started();
  // With the 30 minute limit, 31 minutes is over and the run below, at exactly 30, is not: the age
  // must exceed the limit. The fixed clock makes that boundary exact.
  const std::string old_run = InjectRun(kStatusRunning, 31 * 60 * 1000);
  InjectRun(kStatusRunning, 30 * 60 * 1000);
  // A time-out the planner handles but leaves running would be raised
  // again on the next pass: it stops the run.
  actors_.on_turn = [&](const ContextPtr&, const Actor&, const std::string&) -> Status {
    return PlannerCommits({{"cancel", R"({"runId":")" + old_run + R"(","reason":"slow"})"}});
  };
  ASSERT_TRUE(service_->Advance(ctx_, "s"));
  ASSERT_TRUE(supervisor_.DrainSession(ctx_, "s"));
  EXPECT_EQ(actors_.cancelled.size(), 1u) << "the stop ran as an effect";
  State st = Current();
  std::vector<std::string> timed_out;
  for (const Signal& sig : st.Signals) {
    if (sig.Type == kSignalRunTimeout) {
      timed_out.push_back(sig.RunID);
      EXPECT_EQ(json::Encode(sig.Data), R"({"reason":"policy_timeout"})");
    }
  }
  EXPECT_EQ(timed_out, std::vector<std::string>{old_run});
  ASSERT_EQ(actors_.turns.size(), 1u);
  // The two are the start signal, which InjectRun leaves open, and the one time-out. A second
  // time-out would make it 3.
  EXPECT_NE(actors_.turns[0].find("You have 2 unhandled signal(s)"), std::string::npos) << actors_.turns[0];
}

TEST_F(AdvanceTest, DispatchSettlesEffectsAndRetriesStopsWithinACap) {
  Started();
  // A scheduler of the test's own, called directly: each effect runs on this thread, with no
  // supervisor and no loop reacting to the signals it stores.
  DefaultScheduler scheduler(*repo_, actors_);
  scheduler.SetClock([this] { return FromUnixMilli(now_.load()); });
  const std::string run = InjectRun(kStatusRunning, 0);
  const Actor worker = Current().Runs.back().Actor;

  // Found running after a restart: its outcome is unknown; it is not redone.
  const std::string lost = InjectEffect(kEffectDispatchWorker, run, kStatusRunning);
  ASSERT_TRUE(scheduler.Dispatch(ctx_, TaskFor(lost)));
  State st = Current();
  EXPECT_EQ(FindEffect(st, lost)->Status, "outcome_uncertain");
  EXPECT_EQ(json::Encode(st.Signals.back().Data),
            R"({"effectId":")" + lost + R"(","effectType":"dispatch_worker","reason":")" +
                std::string(kOutcomeUncertainReason) + R"("})");
  EXPECT_TRUE(actors_.turns.empty());
  ASSERT_TRUE(scheduler.Dispatch(ctx_, TaskFor(lost))) << "a settled effect is left alone";

  // A failing stop waits 1s, then longer, and is given up at the 20th try.
  actors_.fail_cancel = worker.RuntimeSessionID;
  const std::string stop = InjectEffect(kEffectCancelWorker, run, kEffectPending);
  auto retry = scheduler.Dispatch(ctx_, TaskFor(stop));
  ASSERT_FALSE(retry);
  // The payload is what marks this error as a wait and not a final failure; the effect itself is
  // back to pending with the time of its next try.
  ASSERT_NE(retry.error().As<RetryLaterPayload>(), nullptr);
  EXPECT_EQ(retry.error().Message(), "retry after 1s: busy");
  Effect e = *FindEffect(*repo_->Get(ctx_, "s").value(), stop);
  EXPECT_EQ(e.Status, "pending");
  EXPECT_EQ(e.Attempt, 1);
  EXPECT_EQ(e.LastError, "busy");
  EXPECT_EQ(e.NextAttemptAt, now_.load() + 1000);
  // Skips the tries in between: with the count one below the cap, the next failure reaches it.
  ASSERT_TRUE(repo_->UpdateAny(ctx_, "s", [&](State& s2) -> Status {
    FindEffect(s2, stop)->Attempt = kMaxCancelAttempts - 1;
    return {};
  }));
  const size_t signals = Current().Signals.size();
  // The clock has not moved past NextAttemptAt, yet the effect runs: Dispatch leaves the waiting
  // to its caller. It returns success because giving up settles the effect, and the failure
  // reaches the planner as a signal.
  ASSERT_TRUE(scheduler.Dispatch(ctx_, TaskFor(stop)));
  st = Current();
  EXPECT_EQ(FindEffect(st, stop)->Status, "failed");
  EXPECT_EQ(FindEffect(st, stop)->Attempt, kMaxCancelAttempts);
  ASSERT_EQ(st.Signals.size(), signals + 1);
  EXPECT_EQ(st.Signals.back().Type, "effect_failed");
  EXPECT_EQ(json::Encode(st.Signals.back().Data),
            R"({"effectId":")" + stop + R"(","effectType":"cancel_worker","error":"busy"})");

  // A worker whose agent is gone cannot be running: no retry.
  actors_.cancel_error = R"(agent "tulm" is unavailable)";
  // fail_cancel is still set, so this stop fails too; only the error text differs. It has the form
  // FakeAgents gives for an unknown agent, and the effect fails on its first try instead of going
  // back to pending.
  const std::string gone = InjectEffect(kEffectCancelWorker, run, kEffectPending);
  ASSERT_TRUE(scheduler.Dispatch(ctx_, TaskFor(gone)));
  EXPECT_EQ(FindEffect(Current(), gone)->Status, "failed");
  EXPECT_EQ(FindEffect(Current(), gone)->Attempt, 1);
}

TEST_F(AdvanceTest, WorkerTurnsMarkTheirRunAndSignalAMissingResult) {
  Started();
  DefaultScheduler scheduler(*repo_, actors_);
  scheduler.SetClock([this] { return FromUnixMilli(now_.load()); });
  auto c = Commit(1, {{"dispatch", R"({"agentId":"tulm","objective":"O"})"}});
  ASSERT_TRUE(c);
  const std::string run = c->state.Runs[0].ID;
  const std::string dispatch = c->state.Effects[0].ID;

  // The worker ends without a result: one signal with the reason.
  actors_.on_turn = [](const ContextPtr&, const Actor&, const std::string&) -> Status { return {}; };
  ASSERT_TRUE(scheduler.Dispatch(ctx_, TaskFor(dispatch)));
  State st = Current();
  EXPECT_EQ(FindRun(st, run)->Status, "running");
  EXPECT_EQ(FindRun(st, run)->TurnStartedAt, now_.load());
  // The effect counts as completed because the turn itself ended well. The missing result is a
  // matter for the planner and goes out as a "run_timeout" signal with its own reason.
  EXPECT_EQ(FindEffect(st, dispatch)->Status, "completed");
  ASSERT_EQ(st.Signals.back().Type, "run_timeout");
  EXPECT_EQ(json::Encode(st.Signals.back().Data), R"({"reason":")" + std::string(kWorkerEndedWithoutResult) + R"("})");
  // The planner's session from Start and the worker's from this dispatch.
  ASSERT_EQ(actors_.ensured.size(), 2u) << "the worker's session is made before its first turn";

  // A resume delivers every pending feedback; a turn that fails after the
  // worker submitted is not reported.
  ASSERT_TRUE(repo_->UpdateAny(ctx_, "s", [&](State& s2) -> Status {
    orchestrator::Run* r = FindRun(s2, run);
    r->Status = std::string(kRunSubmitted);
    r->Feedback = {Feedback{"f1", "One", {}, "pending", 0}};
    return {};
  }));
  now_ += 1000;
  // Handles the open signals, the missing result among them, and adds "Retry" to the feedback
  // planted above.
  auto resumed = Commit(Current().Revision, {{"resume", R"({"runId":")" + run + R"(","feedback":"Retry"})"}},
                        UnhandledIDs());
  ASSERT_TRUE(resumed) << resumed.error().Message();
  const std::string resume = resumed->state.Effects.back().ID;
  // The result is stored before the turn reports its failure. The scheduler has to look at the run
  // again after the turn: it is submitted, so the broken pipe no longer matters and the effect
  // completes.
  actors_.on_turn = [&](const ContextPtr&, const Actor&, const std::string& run_id) -> Status {
    SubmitResultInput in;
    in.OperationID = "op-r";
    in.Outcome = "succeeded";
    if (auto st2 = service_->SubmitResult(ctx_, "s", run_id, in); !st2) return std::unexpected(st2.error());
    return std::unexpected(Error("pipe closed"));
  };
  ASSERT_TRUE(scheduler.Dispatch(ctx_, TaskFor(resume)));
  st = Current();
  EXPECT_EQ(actors_.turns.back(),
            "worker: Planner feedback: Retry\nWhen finished, call orchestrator_submit_result again with a fresh "
            "operation_id.");
  EXPECT_EQ(FindRun(st, run)->Status, "submitted");
  EXPECT_EQ(FindRun(st, run)->Attempt, 2);
  // Covers both entries, the planted "One" and the commit's "Retry"; one left pending would be
  // delivered again on a later resume.
  for (const Feedback& f : FindRun(st, run)->Feedback) EXPECT_EQ(f.Status, "delivered") << f.Message;
  EXPECT_EQ(FindEffect(st, resume)->Status, "completed");
  for (const Signal& sig : st.Signals) EXPECT_NE(sig.Type, "effect_failed");
}

}  // namespace
}  // namespace tulm::orchestrator
