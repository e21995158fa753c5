// Orchestrator actor sessions: the hidden shadow sessions in which an
// orchestration's planner and workers run. They are found only through
// their parent session.
#ifndef TULM_HANDLER_ACTORS_H_
#define TULM_HANDLER_ACTORS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sessionstore/session.h"

namespace tulm::handler {

inline constexpr std::string_view kOrchestratorActorSource = "orchestrator-actor";

bool IsOrchestratorActorSession(const sessionstore::Session& session);

// The texts of `addition.orchestrator`; found only when `parentSessionId`
// and `role` are non-empty texts.
struct ActorContext {
  std::string parent_session_id;
  std::string orchestration_id;
  std::string run_id;
  std::string role;
};
std::optional<ActorContext> ResolveActorContext(const sessionstore::Session& session);
std::string ActorParentSessionID(const sessionstore::Session& session);

struct ActorRef {
  std::string SessionID = {};
  std::string ActorID = {};
  std::string Role = {};
  std::string AgentID = {};
  std::string Model = {};
  std::string RunID = {};
  std::string Objective = {};
  std::string Status = {};
};
// The planner, then one worker per run; actors without a session, or whose
// session is already listed, are skipped. None without a record.
std::vector<ActorRef> OrchestrationActors(const sessionstore::Orchestration* orchestration);

}  // namespace tulm::handler

#endif  // TULM_HANDLER_ACTORS_H_
