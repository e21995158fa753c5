/*
 * Exercises the orchestrator as the API server hosts it, against a real handler built over a
 * temporary directory, and checks stored sessions, returned errors and tool replies. The fixture
 * creates a "parent" session; tests bind planner and worker actors to it through Ensure and read
 * the outcome back from the session store. A derived fixture adds a stored orchestration with one
 * running run and calls the tools as a given session. The last test closes the handler and opens a
 * second one on the same directories, so what it finds there is what the first one stored.
 */
#include "handler/orchestration.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/testutil/eventually.h"
#include "base/testutil/files.h"
#include "handler/actors.h"
#include "handler/handler.h"
#include "handler/mcp.h"
#include "internal/httpserver/testing.h"
#include "internal/orchestrator/prompts.h"
#include "internal/orchestrator/store_repository.h"

namespace tulm::handler {
namespace {

using http::testing::ResponseRecorder;

// Declares the temporary directory before the handler, so the handler is destroyed first and its
// directories outlive it. The orchestrator pointer is borrowed from the handler and is not owned
// here.
class OrchestrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The token given here is the one Call sends in its header; the two must stay equal or the
    // HTTP requests of these tests are refused.
    auto h = NewHandler(Options{.config_dir = tmp_.path("config"),
                                .work_root = tmp_.path("work"),
                                .local_api_token = "t"});
    ASSERT_TRUE(h) << h.error().Message();
    h_ = std::move(*h);
    o_ = h_->HostOrchestration();
    ASSERT_NE(o_, nullptr);
    // The parent's permission mode is the value that shadow sessions are later expected to copy,
    // so it is set explicitly instead of being left to a default.
    auto parent = h_->SessionStore().CreateSession({.ID = "parent", .PermissionMode = "ask-for-approval"});
    ASSERT_TRUE(parent) << parent.error().Message();
  }
  void TearDown() override {
    // A failed assertion in SetUp can leave h_ null, and TearDown still runs then.
    if (h_) (void)h_->Close();
  }
  // Runs the request through the handler in-process, with no socket, and keeps only the status
  // code.
  int Call(std::string method, std::string target, std::string body = "") {
    http::Request r = http::testing::NewRequest(std::move(method), std::move(target), std::move(body));
    r.header.Set("X-Tulm-Token", "t");
    ResponseRecorder w;
    h_->ServeHTTP(w, r);
    return w.code;
  }
  static orchestrator::Actor Worker(std::string session_id) {
    orchestrator::Actor a = orchestrator::NewActor("worker", "codex", "p", "m", 1);
    // A fixed session id lets a test look the shadow session up by name and build a second actor
    // that claims the same one.
    a.RuntimeSessionID = std::move(session_id);
    return a;
  }
  Status Ensure(const orchestrator::Actor& a, std::string run) {
    // The parent and orchestration ids are constant, so tests vary the binding through the actor
    // and the run alone.
    return o_->Actors().Ensure(ctx_, a, "parent", "orch", std::move(run));
  }

  testutil::TempDir tmp_{"orchestration_test"};
  ContextPtr ctx_ = Context::Background();
  std::unique_ptr<Handler> h_;
  HostOrchestrator* o_ = nullptr;
};

// Creates one shadow session, repeats the call unchanged, then varies one part of the binding at a
// time to see which check answers. Missing parents and deletion come last, because the conflict
// cases need "w1" to exist.
TEST_F(OrchestrationTest, ShadowSessionsAreMadeOnceAndTheirBindingChecked) {
  orchestrator::Actor worker = Worker("w1");
  ASSERT_TRUE(Ensure(worker, "r1"));
  auto shadow = h_->SessionStore().GetSession("w1");
  ASSERT_TRUE(shadow);
  EXPECT_TRUE(IsOrchestratorActorSession(*shadow));
  EXPECT_EQ(shadow->TaskKind, "orchestrator-worker");
  EXPECT_EQ(shadow->PermissionMode, "ask-for-approval") << "the parent's mode";
  EXPECT_EQ(shadow->Agent, "codex");
  // The whole binding is compared, so an added or renamed key fails here. Callers of the
  // orchestrator tools are later identified from this stored binding.
  EXPECT_EQ(shadow->Addition["orchestrator"],
            (Json{{"parentSessionId", "parent"}, {"orchestrationId", "orch"}, {"runId", "r1"}, {"role", "worker"}}));
  // A shadow session exists in the store but is not offered as a public session. The handoff tool
  // relies on the same lookup to turn actor sessions away.
  EXPECT_FALSE(h_->PublicSession("w1"));

  ASSERT_TRUE(Ensure(worker, "r1")) << "the same binding changes nothing";
  // An equal update time shows that the repeated Ensure did not write the session again.
  EXPECT_EQ(h_->SessionStore().GetSession("w1")->UpdateTime, shadow->UpdateTime);

  struct Case {
    const char* name;
    orchestrator::Actor actor;
    const char* run;
    const char* error;
  };
  // Session id and run stay the same, so the binding check passes and the profile check is the one
  // reached.
  orchestrator::Actor other_model = worker;
  other_model.Model = "m2";
  // Conflict messages put the stored value first and the requested one second: a session made for
  // r1 and asked for with r2 reads "run: r1 vs r2", and model m asked for as m2 reads "m vs m2".
  const Case cases[] = {
      {"ordinary session", Worker("parent"), "r1",
       R"(actor shadow session binding conflict: session "parent" already exists as a non-actor session (source: "local"))"},
      {"another run", worker, "r2",
       R"(actor shadow session binding conflict: session "w1" binding mismatch (parent: parent vs parent, orch: orch vs orch, run: r1 vs r2, role: worker vs worker))"},
      {"another model", other_model, "r1",
       R"(actor shadow session binding conflict: session "w1" profile mismatch (agent: codex vs codex, provider: p vs p, model: m vs m2))"},
  };
  for (const Case& c : cases) {
    auto st = Ensure(c.actor, c.run);
    ASSERT_FALSE(st) << c.name;
    // The error kind is checked apart from its text, since code that reacts to a conflict matches
    // the kind with Is.
    EXPECT_TRUE(Is(st.error(), ErrActorBindingConflict())) << c.name;
    EXPECT_EQ(st.error().Message(), c.error) << c.name;
  }
  // "w2" has no session yet, so it is the missing parent that stops the call, before any conflict
  // could arise.
  auto orphan = o_->Actors().Ensure(ctx_, Worker("w2"), "gone", "orch", "r");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().Message(), R"(orchestration parent session "gone" not found)");

  // Having nothing to do counts as success: an actor without a session id can be deleted, and one
  // that never ran can be cancelled.
  EXPECT_TRUE(o_->Actors().Delete(ctx_, Worker("")));
  EXPECT_TRUE(o_->Actors().Cancel(ctx_, Worker("never-ran")));
  ASSERT_TRUE(o_->Actors().Delete(ctx_, worker));
  EXPECT_FALSE(h_->SessionStore().GetSession("w1"));
}

// The worker's session starts with "ask-for-approval" copied from the parent. Only the parent is
// patched afterwards, so "full-access" on "w1" at the end can only have come from StartTurn.
TEST_F(OrchestrationTest, ActorTurnsTakeTheParentsPermissionModeFirst) {
  orchestrator::Actor worker = Worker("w1");
  ASSERT_TRUE(Ensure(worker, "r1"));
  sessionstore::Patch patch;
  patch["permissionMode"] = Json("full-access");
  ASSERT_TRUE(h_->SessionStore().UpdateSession("parent", patch));
  // No executor kind is registered here: the turn fails at its opening,
  // after the mode was brought in line, and leaves the lease free.
  for (int i = 0; i < 2; ++i) {
    auto turn = o_->Actors().StartTurn(ctx_, worker, "parent", "orch", "r1", "do it");
    EXPECT_FALSE(turn);
  }
  EXPECT_EQ(h_->SessionStore().GetSession("w1")->PermissionMode, "full-access");
  // StartTurn looks the parent up itself and gives the same message as Ensure, even though "w1"
  // already has a shadow session.
  auto orphan = o_->Actors().StartTurn(ctx_, worker, "gone", "orch", "r1", "do it");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().Message(), R"(orchestration parent session "gone" not found)");
}

// Separates two reasons for refusing an agent: a disabled profile, and an enabled one that has no
// provider to run on.
TEST_F(OrchestrationTest, AgentsResolveOnlyWhenEnabledAndRouted) {
  ASSERT_EQ(Call("PUT", "/agents/off", R"({"name":"Off","executor":"tulm","enabled":false})"), 200);
  auto off = o_->AgentResolver().Resolve("off", "");
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().Message(), R"(agent "off" is unavailable)");
  auto unrouted = o_->AgentResolver().Resolve("tulm", "");
  ASSERT_FALSE(unrouted) << "no provider set yet";
  // The exact text is left open; what matters is that a routing failure is not reported with the
  // words used for a disabled agent.
  EXPECT_EQ(unrouted.error().Message().find("is unavailable"), std::string::npos) << unrouted.error().Message();
  // Choosing the default planner works without providers, because it yields an agent id and does
  // not route it.
  auto planner = o_->DefaultPlannerAgent();
  ASSERT_TRUE(planner) << planner.error().Message();
  EXPECT_EQ(*planner, "codex");
}

// Reads the prompts of the same parent before and after it gains an orchestration, then those of
// its planner and worker sessions.
TEST_F(OrchestrationTest, SystemPromptsFollowTheSession) {
  auto parent = h_->SessionStore().GetSession("parent");
  EXPECT_EQ(SessionHandoffSystemPrompt(*parent), orchestrator::kGeneralSessionPrompt);
  EXPECT_EQ(OrchestratorSystemPrompt(*h_, *parent), "");

  // The parent's record carries the policy prompt the planner reads first.
  orchestrator::StoreRepository repo(h_->SessionStore());
  orchestrator::Actor planner = orchestrator::NewActor("planner", "tulm", "p", "m", 1);
  // The parent has no orchestration until this call. The stored planner is the same actor that
  // Ensure receives below, so the record and the shadow session share one runtime session id.
  ASSERT_TRUE(repo.UpdateSession(ctx_, "parent", [&](orchestrator::State& s) -> Status {
    s.Status = "planning";
    s.Policy.Prompt = "Be brief.";
    s.Planner = planner;
    return {};
  }));
  // The run id is empty because a planner belongs to the orchestration and not to a single run.
  ASSERT_TRUE(o_->Actors().Ensure(ctx_, planner, "parent", "orch", ""));
  ASSERT_TRUE(Ensure(Worker("w1"), "r1"));
  // Fetched again, since the session read at the top predates the orchestration.
  parent = h_->SessionStore().GetSession("parent");
  EXPECT_EQ(SessionHandoffSystemPrompt(*parent), "") << "one handoff per session";
  auto planner_session = h_->SessionStore().GetSession(planner.RuntimeSessionID);
  EXPECT_EQ(planner_session->TaskKind, "orchestrator-planner");
  EXPECT_EQ(SessionHandoffSystemPrompt(*planner_session), "");
  // The policy prompt comes first, then a blank line, then the fixed planner text. The worker's
  // prompt below is the fixed text alone, without the parent's policy.
  EXPECT_EQ(OrchestratorSystemPrompt(*h_, *planner_session), "Be brief.\n\n" + std::string(orchestrator::kPlannerPrompt));
  EXPECT_EQ(OrchestratorSystemPrompt(*h_, *h_->SessionStore().GetSession("w1")), orchestrator::kWorkerPrompt);
}

// The group's tools as a worker or a planner calls them.
class OrchestratorToolsTest : public OrchestrationTest {
 protected:
  void SetUp() override {
    // The base SetUp must run first: the store, the parent and o_ used below come from it.
    OrchestrationTest::SetUp();
    planner_ = orchestrator::NewActor("planner", "tulm", "p", "m", 1);
    worker_ = Worker("w1");
    orchestrator::StoreRepository repo(h_->SessionStore());
    // This first stored change makes revision 1; the two empty updates below make it 2 and 3. The
    // commit test depends on that number.
    ASSERT_TRUE(repo.UpdateSession(ctx_, "parent", [&](orchestrator::State& s) -> Status {
      s.ID = "orch";
      s.Status = "running";
      s.Planner = planner_;
      orchestrator::Run run;
      run.ID = "r1";
      run.Status = "running";
      // The run names "w1" as its actor. That entry, and not the shadow session alone, is what
      // makes a session the run's registered worker.
      run.Actor = worker_;
      run.Objective = "x";
      run.Attempt = 1;
      s.Runs.push_back(run);
      return {};
    }));
    // Two more stored changes: the record is at revision 3.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(repo.UpdateAny(ctx_, "parent", [](orchestrator::State&) -> Status { return {}; }));
    }
    ASSERT_TRUE(o_->Actors().Ensure(ctx_, planner_, "parent", "orch", ""));
    ASSERT_TRUE(Ensure(worker_, "r1"));
    // "w2" claims r1 in its own binding but is absent from the run record, which gives the tests a
    // caller that passes the role check and fails the registration check.
    ASSERT_TRUE(Ensure(Worker("w2"), "r1")) << "a second worker session bound to the same run";
  }

  // The tool's text, and whether it is an error.
  std::pair<std::string, bool> Tool(const std::string& caller, const std::string& tool, Json params) {
    mcp::CallToolRequest req;
    req.name = tool;
    req.arguments = std::move(params);
    // The caller is named only in the metadata, as no headers are set on the request.
    req.meta = Json{{"tulm", {{"sessionId", caller}}}};
    // A refusal by a tool still arrives as a result, with is_error set. A missing result means the
    // call itself did not go through, and is recorded as a test failure.
    auto r = h_->MCP().Server().CallGroupTool(ctx_, "orchestrator", tool, req);
    EXPECT_TRUE(r) << r.error().Message();
    if (!r || r->content.empty()) return {"", true};
    return {r->content[0].text, r->is_error};
  }

  orchestrator::Actor planner_;
  orchestrator::Actor worker_;
};

// Sends one submission three times: new, repeated unchanged, and repeated with another summary
// under the same operation id.
TEST_F(OrchestratorToolsTest, WorkersSubmitOnceAndRetriesAnswerAsApplied) {
  Json submit = {{"operation_id", "op-1"}, {"outcome", "succeeded"}, {"summary", "done"}, {"remaining_work", Json::array()}};
  auto [text, is_error] = Tool("w1", "orchestrator_submit_result", submit);
  ASSERT_FALSE(is_error) << text;
  EXPECT_EQ(text, R"({"accepted":true,"run_id":"r1"})");
  auto state = orchestrator::StoredState(*h_->SessionStore().GetSession("parent")->Orchestration);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Runs[0].Status, "submitted");
  ASSERT_EQ(state->Runs[0].Receipts.size(), 1u);
  // The operation id is left unset here and the hash still matches, so the hash covers the content
  // of the request and not its id. The lists other than remaining_work stay absent, as in the
  // submitted JSON.
  orchestrator::SubmitResultInput same;
  same.Outcome = "succeeded";
  same.Summary = "done";
  same.RemainingWork = std::vector<std::string>{};
  EXPECT_EQ(state->Runs[0].Receipts[0].RequestHash, orchestrator::SubmitRequestHash(same))
      << "an empty list is hashed as given";

  // The run is already "submitted", yet the repeat succeeds, because its operation id and hash
  // match the stored receipt.
  EXPECT_EQ(Tool("w1", "orchestrator_submit_result", submit).first, R"({"accepted":true,"run_id":"r1"})");
  submit["summary"] = "other";
  EXPECT_EQ(Tool("w1", "orchestrator_submit_result", submit).first,
            R"(operation_id "op-1" was already used for a different request)");
}

// The refused calls leave the record at revision 3, and the two commits at the end build on that.
TEST_F(OrchestratorToolsTest, CallerAndArgumentErrors) {
  struct Case {
    const char* caller;
    const char* tool;
    Json params;
    std::string error;
  };
  // The rows follow the order of the checks: a blank operation id is refused before the caller is
  // looked up, a wrong role before registration, and an empty yield reason only by the service,
  // after the caller was accepted.
  const Case cases[] = {
      {"w1", "orchestrator_submit_result", {{"operation_id", "  "}, {"outcome", "succeeded"}},
       "operation_id is required — generate a fresh stable UUID for this submission before calling, and reuse it if "
       "you need to retry"},
      {"w1", "orchestrator_yield", {{"reason", "r"}},
       "operation_id is required — generate a fresh stable UUID for this call before calling, and reuse it if you "
       "need to retry"},
      {"w2", "orchestrator_yield", {{"operation_id", "y"}, {"reason", "r"}},
       "caller is not the registered worker for this run"},
      {"w1", "orchestrator_commit", {{"expected_revision", 3}, {"actions", {{{"type", "wait"}}}}},
       R"(this tool requires the planner actor; caller role is "worker")"},
      {"nosuch", "orchestrator_get_state", Json::object(), "orchestrator tool caller session not found"},
      {"parent", "orchestrator_get_state", Json::object(),
       "orchestrator tools can only be called by an orchestrator actor session"},
      {"w1", "orchestrator_yield", {{"operation_id", "y"}, {"reason", " "}}, "yield requires a reason"},
  };
  for (const Case& c : cases) {
    auto [text, is_error] = Tool(c.caller, c.tool, c.params);
    EXPECT_TRUE(is_error) << c.tool << " " << text;
    EXPECT_EQ(text, c.error) << c.caller << " " << c.tool;
  }
  // The planner last saw revision 1 while 3 is stored, so nothing is applied and the reply names
  // the revision to fetch.
  auto [stale, is_error] = Tool(planner_.RuntimeSessionID, "orchestrator_commit",
                                Json{{"expected_revision", 1}, {"actions", {{{"type", "wait"}}}}});
  EXPECT_TRUE(is_error);
  EXPECT_EQ(stale,
            "orchestration revision conflict: expected 1, have 3: current revision is 3, call orchestrator_get_state "
            "and retry");
  // The nested braces build an array holding one action object; "wait" carries no payload. With
  // the matching revision 3 the commit is applied and answers with 4.
  auto [committed, failed] = Tool(planner_.RuntimeSessionID, "orchestrator_commit",
                                  Json{{"expected_revision", 3}, {"actions", {{{"type", "wait"}}}}});
  EXPECT_FALSE(failed) << committed;
  EXPECT_EQ(committed, R"({"accepted":true,"revision":4,"status":"running"})");
}

// A record whose worker effect was "running" when the process ended: the
// restarted server's resumption finds it and marks it outcome_uncertain.
Status SeedRunningEffect(sessionstore::Store& store, const std::string& session_id, std::string_view final_status) {
  orchestrator::StoreRepository repo(store);
  const ContextPtr ctx = Context::Background();
  // Creates the record with the run queued and its effect pending; the loop below then moves both
  // on.
  auto seeded = repo.UpdateSession(ctx, session_id, [&](orchestrator::State& s) -> Status {
    s.ID = "orch-" + session_id;
    s.Status = std::string(orchestrator::kStatusRunning);
    s.Goal = "G";
    s.Planner = orchestrator::NewActor("planner", "codex", "p", "m", 1);
    orchestrator::Run run;
    run.ID = "run";
    run.Actor = orchestrator::NewActor("worker", "codex", "p", "m", 1);
    run.Status = std::string(orchestrator::kRunQueued);
    s.Runs.push_back(run);
    orchestrator::Effect e;
    e.ID = "eff";
    e.Type = std::string(orchestrator::kEffectDispatchWorker);
    e.RunID = "run";
    e.Status = std::string(orchestrator::kEffectPending);
    s.Effects.push_back(e);
    return {};
  });
  if (!seeded) return std::unexpected(seeded.error());
  // With "completed" as the final status, the first pass only marks the effect running and the
  // second ends the orchestration. With "running", both passes match the final status, so the
  // orchestration is stored as failed while its effect stays running.
  for (std::string_view effect : {orchestrator::kStatusRunning, final_status}) {
    auto moved = repo.UpdateAny(ctx, session_id, [&](orchestrator::State& s) -> Status {
      s.Runs[0].Status = std::string(orchestrator::kStatusRunning);
      s.Effects[0].Status = std::string(effect);
      if (effect == final_status && final_status == orchestrator::kStatusCompleted) {
        s.Status = std::string(orchestrator::kStatusCompleted);
      } else if (effect == final_status) {
        s.Status = std::string(orchestrator::kStatusFailed);  // ended, its effect still open
      }
      return {};
    });
    if (!moved) return std::unexpected(moved.error());
  }
  // The result of the flush is the function's result, so a seed that could not be flushed fails
  // the test that asked for it.
  return store.Flush();
}

// "open" holds an ended orchestration whose effect is still running, "done" one whose effect is
// completed. Only the first has work left for the restarted server.
TEST_F(OrchestrationTest, StartUpResumptionWaitsForProvidersAndSkipsSettledRecords) {
  ASSERT_TRUE(h_->SessionStore().CreateSession({.ID = "open"}));
  ASSERT_TRUE(h_->SessionStore().CreateSession({.ID = "done"}));
  ASSERT_TRUE(SeedRunningEffect(h_->SessionStore(), "open", orchestrator::kStatusRunning));
  ASSERT_TRUE(SeedRunningEffect(h_->SessionStore(), "done", orchestrator::kStatusCompleted));
  // The first handler is closed before the second is built, because both use the same directories.
  ASSERT_TRUE(h_->Close());
  auto h = NewHandler(Options{.config_dir = tmp_.path("config"), .work_root = tmp_.path("work"),
                              .local_api_token = "t"});
  ASSERT_TRUE(h) << h.error().Message();
  // o_ was taken from the first handler and is not set again, so the rest of this test goes
  // through h_ alone.
  h_ = std::move(*h);

  // Reads through h_ at the time of the call, so each poll sees the current record of the second
  // handler.
  auto effect_status = [&](const std::string& id) {
    auto session = h_->SessionStore().GetSession(id);
    auto state = orchestrator::StoredState(*session->Orchestration);
    return state ? state->Effects[0].Status : std::string("unreadable");
  };
  // Every actor turn would fail without providers: nothing resumes yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(effect_status("open"), "running");
  EXPECT_EQ(Call("PUT", "/providers",
                 R"({"providers":[{"name":"p1","baseUrl":"http://127.0.0.1:9/v1","models":[{"id":"m1"}]}]})"),
            200);
  // Storing the first provider set releases the deferred resumption, which works in the
  // background, so the status is polled instead of read once.
  EXPECT_TRUE(testutil::Eventually([&] { return effect_status("open") == "outcome_uncertain"; }));
  const uint64_t revision = h_->SessionStore().GetSession("done")->Orchestration->Revision();
  // The run inside "done" is still marked running, but with its effect completed the record is
  // left as it was.
  EXPECT_EQ(effect_status("done"), "completed");
  EXPECT_EQ(h_->SessionStore().GetSession("done")->Orchestration->Revision(), revision);
}

}  // namespace
}  // namespace tulm::handler
