#include "handler/orchestration.h"

#include <gtest/gtest.h>

#include "base/testutil/files.h"
#include "handler/actors.h"
#include "handler/handler.h"
#include "internal/httpserver/testing.h"
#include "internal/orchestrator/prompts.h"
#include "internal/orchestrator/store_repository.h"

namespace tulm::handler {
namespace {

using http::testing::ResponseRecorder;

class OrchestrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = NewHandler(Options{.config_dir = tmp_.path("config"),
                                .work_root = tmp_.path("work"),
                                .local_api_token = "t"});
    ASSERT_TRUE(h) << h.error().Message();
    h_ = std::move(*h);
    o_ = h_->HostOrchestration();
    ASSERT_NE(o_, nullptr);
    auto parent = h_->SessionStore().CreateSession({.ID = "parent", .PermissionMode = "ask-for-approval"});
    ASSERT_TRUE(parent) << parent.error().Message();
  }
  void TearDown() override {
    if (h_) (void)h_->Close();
  }
  int Call(std::string method, std::string target, std::string body = "") {
    http::Request r = http::testing::NewRequest(std::move(method), std::move(target), std::move(body));
    r.header.Set("X-Tulm-Token", "t");
    ResponseRecorder w;
    h_->ServeHTTP(w, r);
    return w.code;
  }
  static orchestrator::Actor Worker(std::string session_id) {
    orchestrator::Actor a = orchestrator::NewActor("worker", "codex", "p", "m", 1);
    a.RuntimeSessionID = std::move(session_id);
    return a;
  }
  Status Ensure(const orchestrator::Actor& a, std::string run) {
    return o_->Actors().Ensure(ctx_, a, "parent", "orch", std::move(run));
  }

  testutil::TempDir tmp_{"orchestration_test"};
  ContextPtr ctx_ = Context::Background();
  std::unique_ptr<Handler> h_;
  HostOrchestrator* o_ = nullptr;
};

TEST_F(OrchestrationTest, ShadowSessionsAreMadeOnceAndTheirBindingChecked) {
  orchestrator::Actor worker = Worker("w1");
  ASSERT_TRUE(Ensure(worker, "r1"));
  auto shadow = h_->SessionStore().GetSession("w1");
  ASSERT_TRUE(shadow);
  EXPECT_TRUE(IsOrchestratorActorSession(*shadow));
  EXPECT_EQ(shadow->TaskKind, "orchestrator-worker");
  EXPECT_EQ(shadow->PermissionMode, "ask-for-approval") << "the parent's mode";
  EXPECT_EQ(shadow->Agent, "codex");
  EXPECT_EQ(shadow->Addition["orchestrator"],
            (Json{{"parentSessionId", "parent"}, {"orchestrationId", "orch"}, {"runId", "r1"}, {"role", "worker"}}));
  EXPECT_FALSE(h_->PublicSession("w1"));

  ASSERT_TRUE(Ensure(worker, "r1")) << "the same binding changes nothing";
  EXPECT_EQ(h_->SessionStore().GetSession("w1")->UpdateTime, shadow->UpdateTime);

  struct Case {
    const char* name;
    orchestrator::Actor actor;
    const char* run;
    const char* error;
  };
  orchestrator::Actor other_model = worker;
  other_model.Model = "m2";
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
    EXPECT_TRUE(Is(st.error(), ErrActorBindingConflict())) << c.name;
    EXPECT_EQ(st.error().Message(), c.error) << c.name;
  }
  auto orphan = o_->Actors().Ensure(ctx_, Worker("w2"), "gone", "orch", "r");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().Message(), R"(orchestration parent session "gone" not found)");

  EXPECT_TRUE(o_->Actors().Delete(ctx_, Worker("")));
  EXPECT_TRUE(o_->Actors().Cancel(ctx_, Worker("never-ran")));
  ASSERT_TRUE(o_->Actors().Delete(ctx_, worker));
  EXPECT_FALSE(h_->SessionStore().GetSession("w1"));
}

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
  auto orphan = o_->Actors().StartTurn(ctx_, worker, "gone", "orch", "r1", "do it");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().Message(), R"(orchestration parent session "gone" not found)");
}

TEST_F(OrchestrationTest, AgentsResolveOnlyWhenEnabledAndRouted) {
  ASSERT_EQ(Call("PUT", "/agents/off", R"({"name":"Off","executor":"tulm","enabled":false})"), 200);
  auto off = o_->AgentResolver().Resolve("off", "");
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().Message(), R"(agent "off" is unavailable)");
  auto unrouted = o_->AgentResolver().Resolve("tulm", "");
  ASSERT_FALSE(unrouted) << "no provider set yet";
  EXPECT_EQ(unrouted.error().Message().find("is unavailable"), std::string::npos) << unrouted.error().Message();
  auto planner = o_->DefaultPlannerAgent();
  ASSERT_TRUE(planner) << planner.error().Message();
  EXPECT_EQ(*planner, "codex");
}

TEST_F(OrchestrationTest, SystemPromptsFollowTheSession) {
  auto parent = h_->SessionStore().GetSession("parent");
  EXPECT_EQ(SessionHandoffSystemPrompt(*parent), orchestrator::kGeneralSessionPrompt);
  EXPECT_EQ(OrchestratorSystemPrompt(*h_, *parent), "");

  // The parent's record carries the policy prompt the planner reads first.
  orchestrator::StoreRepository repo(h_->SessionStore());
  orchestrator::Actor planner = orchestrator::NewActor("planner", "tulm", "p", "m", 1);
  ASSERT_TRUE(repo.UpdateSession(ctx_, "parent", [&](orchestrator::State& s) -> Status {
    s.Status = "planning";
    s.Policy.Prompt = "Be brief.";
    s.Planner = planner;
    return {};
  }));
  ASSERT_TRUE(o_->Actors().Ensure(ctx_, planner, "parent", "orch", ""));
  ASSERT_TRUE(Ensure(Worker("w1"), "r1"));
  parent = h_->SessionStore().GetSession("parent");
  EXPECT_EQ(SessionHandoffSystemPrompt(*parent), "") << "one handoff per session";
  auto planner_session = h_->SessionStore().GetSession(planner.RuntimeSessionID);
  EXPECT_EQ(planner_session->TaskKind, "orchestrator-planner");
  EXPECT_EQ(SessionHandoffSystemPrompt(*planner_session), "");
  EXPECT_EQ(OrchestratorSystemPrompt(*h_, *planner_session), "Be brief.\n\n" + std::string(orchestrator::kPlannerPrompt));
  EXPECT_EQ(OrchestratorSystemPrompt(*h_, *h_->SessionStore().GetSession("w1")), orchestrator::kWorkerPrompt);
}

}  // namespace
}  // namespace tulm::handler
