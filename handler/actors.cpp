#include "handler/actors.h"

#include <unordered_set>

#include "base/strings.h"

namespace tulm::handler {

using json::TextMember;

bool IsOrchestratorActorSession(const sessionstore::Session& session) {
  return session.Source == kOrchestratorActorSource;
}

std::optional<ActorContext> ResolveActorContext(const sessionstore::Session& session) {
  if (!session.Addition.is_object()) return std::nullopt;
  auto it = session.Addition.find("orchestrator");
  if (it == session.Addition.end() || !it->is_object()) return std::nullopt;
  ActorContext out{
      .parent_session_id = TextMember(*it, "parentSessionId"),
      .orchestration_id = TextMember(*it, "orchestrationId"),
      .run_id = TextMember(*it, "runId"),
      .role = TextMember(*it, "role"),
  };
  if (out.parent_session_id.empty() || out.role.empty()) return std::nullopt;
  return out;
}

std::string ActorParentSessionID(const sessionstore::Session& session) {
  auto actor = ResolveActorContext(session);
  return actor ? actor->parent_session_id : "";
}

std::vector<ActorRef> OrchestrationActors(const sessionstore::Orchestration* orchestration) {
  std::vector<ActorRef> out;
  if (orchestration == nullptr) return out;
  std::unordered_set<std::string> seen;
  auto add = [&](ActorRef ref) {
    if (ref.SessionID.empty() || !seen.insert(ref.SessionID).second) return;
    out.push_back(std::move(ref));
  };
  sessionstore::OrchestrationActor planner = orchestration->Planner();
  add(ActorRef{
      .SessionID = planner.RuntimeSessionID,
      .ActorID = planner.ID,
      .Role = "planner",
      .AgentID = planner.AgentID,
      .Model = planner.Model,
      .Objective = orchestration->Goal(),
      .Status = orchestration->Status(),
  });
  for (sessionstore::OrchestrationRun& run : orchestration->Runs()) {
    add(ActorRef{
        .SessionID = run.Actor.RuntimeSessionID,
        .ActorID = run.Actor.ID,
        .Role = "worker",
        .AgentID = run.Actor.AgentID,
        .Model = run.Actor.Model,
        .RunID = run.ID,
        .Objective = run.Objective,
        .Status = run.Status,
    });
  }
  return out;
}

}  // namespace tulm::handler
