// The orchestrator as the local API server hosts it: its bindings to the
// session layer (actor shadow sessions, agents, policy, events, wake-ups)
// and the entry points through which the server starts, feeds, resumes
// and cancels orchestrations.
#ifndef TULM_HANDLER_ORCHESTRATION_H_
#define TULM_HANDLER_ORCHESTRATION_H_

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "handler/turn_orchestrator.h"
#include "internal/orchestrator/service.h"
#include "internal/sessionstore/session.h"

namespace tulm::handler {

class Handler;

// "actor shadow session binding conflict".
const Error& ErrActorBindingConflict();

class HostOrchestrator final : public TurnOrchestrator {
 public:
  // Reads the policy variables once; the handler outlives it.
  explicit HostOrchestrator(Handler& h);
  ~HostOrchestrator() override;
  HostOrchestrator(const HostOrchestrator&) = delete;
  HostOrchestrator& operator=(const HostOrchestrator&) = delete;

  orchestrator::Service& Service() { return *service_; }
  orchestrator::ActorRuntime& Actors() { return *actors_; }
  orchestrator::AgentResolver& AgentResolver() { return *agents_; }

  // Records the input; an ended orchestration answers with a system
  // message, any other gets a "user_message" signal and advances.
  Status ContinueTurnLocked(const ContextPtr& ctx, const sessionstore::Session& session,
                            const std::string& input) override;
  Status Advance(const ContextPtr& ctx, const std::string& session_id) override;
  // Under the session's execution lease: advance, then flush; a failure is
  // recorded in the session.
  void ResumeAsync(const std::string& session_id) override;
  // The orchestration of an existing session; an unknown one is no error.
  Status Cancel(const ContextPtr& ctx, const std::string& session_id) override;
  void StopSession(const std::string& session_id) override;
  bool UnstopSession(const std::string& session_id) override;
  Status DrainSession(const ContextPtr& ctx, const std::string& session_id) override;
  void RemoveSession(const std::string& session_id) override;
  // Ends the supervision of every session.
  void Close();
  // Advances the session's orchestration on a background task under the
  // session's execution lease.
  void Wake(const std::string& session_id);
  // Once at start-up: every orchestration with work left whose session is
  // not being deleted (or whose deletion is quarantined) resumes. Until a
  // provider set exists every actor turn would fail (and two planner
  // failures end an orchestration), so without one the resumption waits
  // for the first provider set (ProvidersChanged).
  void ResumeActiveOrchestrations();
  void ProvidersChanged();

  // Starts (or finds again, for the same request) the parent session's
  // orchestration and returns the parent as stored after it.
  Result<sessionstore::Session> StartOrchestration(const ContextPtr& ctx, const sessionstore::Session& parent,
                                                   const std::string& goal, const std::string& planner_agent,
                                                   const std::string& policy_prompt,
                                                   const std::optional<std::vector<std::string>>& constraints);
  // The fallback agent when it is enabled.
  Result<std::string> DefaultPlannerAgent() const;

 private:
  Status ResumeSync(const ContextPtr& ctx, const std::string& session_id);

  Handler& h_;
  std::unique_ptr<orchestrator::Repository> repo_;
  std::unique_ptr<orchestrator::ActorRuntime> actors_;
  std::unique_ptr<orchestrator::AgentResolver> agents_;
  std::unique_ptr<orchestrator::PolicyResolver> policies_;
  std::unique_ptr<orchestrator::EventSink> events_;
  orchestrator::AdvanceWakeup* wakeup_ = nullptr;  // the event sink
  orchestrator::EffectSupervisor supervisor_;
  std::atomic<bool> resume_deferred_{false};
  std::unique_ptr<orchestrator::Service> service_;
};

// The system prompt part of an actor session: the worker text, or the
// planner text after the parent's policy prompt; empty for other sessions.
std::string OrchestratorSystemPrompt(const Handler& h, const sessionstore::Session& session);
// The handoff guidance of an ordinary session; empty for an actor session
// and for one that holds an orchestration, whatever its status.
std::string SessionHandoffSystemPrompt(const sessionstore::Session& session);

// The "orchestrator" group and the top-level "handoff" tool.
Status RegisterOrchestratorMCPTools(Handler& h);
// Replaces "handoff", whose description lists the enabled agents.
Status RefreshHandoffMCPTool(Handler& h);

}  // namespace tulm::handler

#endif  // TULM_HANDLER_ORCHESTRATION_H_
