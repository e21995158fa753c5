// The orchestrator's one entry point for the rest of the host. Every change
// is a mutation run inside one stored change of the repository, which
// validates it and raises the revision; then the repository is flushed, and
// only after a successful flush are events recorded, the session view
// broadcast and the loop woken.
#ifndef TULM_INTERNAL_ORCHESTRATOR_SERVICE_H_
#define TULM_INTERNAL_ORCHESTRATOR_SERVICE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "internal/orchestrator/command.h"
#include "internal/orchestrator/model.h"
#include "internal/orchestrator/supervisor.h"

namespace tulm::orchestrator {

// "orchestration revision conflict": the expected revision was stale;
// nothing was stored.
const Error& ErrRevisionConflict();
// The change is in memory but its flush to disk failed.
const Error& ErrDurabilityUnknown();
// A mutation found its work already done.
const Error& ErrOperationAlreadyApplied();
// "<ErrDurabilityUnknown>: <what>: <flush error>", wrapping both.
Error DurabilityUnknown(const Error& flush, std::string_view what = {});

using Mutation = std::function<Status(State&)>;

// The record's storage: the parent session's record. Mutations run under
// the storage's write lock and must not call it.
class Repository {
 public:
  virtual ~Repository() = default;
  // A copy of the session's record; nothing for an unknown session or one
  // without a record.
  virtual Result<std::optional<State>> Get(const ContextPtr& ctx, std::string_view session_id) = 0;
  // Refused with ErrRevisionConflict when the stored revision differs.
  virtual Result<State> Update(const ContextPtr& ctx, std::string_view session_id, uint64_t expected_revision,
                               const Mutation& mutation) = 0;
  virtual Result<State> UpdateAny(const ContextPtr& ctx, std::string_view session_id, const Mutation& mutation) = 0;
  // Creates the record through the seed; refused while one exists.
  virtual Result<State> UpdateSession(const ContextPtr& ctx, std::string_view session_id, const Mutation& seed) = 0;
  virtual Status Flush(const ContextPtr& ctx) = 0;
};

// The hidden sessions in which actors run.
class ActorRuntime {
 public:
  virtual ~ActorRuntime() = default;
  virtual Status Ensure(const ContextPtr& ctx, const Actor& actor, const std::string& parent_session_id,
                        const std::string& orchestration_id, const std::string& run_id) = 0;
  // Ensure, then one turn of the actor with the prompt; returns when the
  // turn has ended.
  virtual Status StartTurn(const ContextPtr& ctx, const Actor& actor, const std::string& parent_session_id,
                           const std::string& orchestration_id, const std::string& run_id,
                           const std::string& prompt) = 0;
  virtual Status Delete(const ContextPtr& ctx, const Actor& actor) = 0;
  virtual Status Cancel(const ContextPtr& ctx, const Actor& actor) = 0;
};

struct ResolvedAgent {
  std::string Provider;
  std::string Model;
};
class AgentResolver {
 public:
  virtual ~AgentResolver() = default;
  // The provider and model for the agent; its own model when none is asked.
  virtual Result<ResolvedAgent> Resolve(const std::string& agent_id, const std::string& model) = 0;
};

class PolicyResolver {
 public:
  virtual ~PolicyResolver() = default;
  virtual Result<PolicySnapshot> Resolve(const std::string& policy_id) = 0;
};

// Best effort: none of these can fail an operation.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // "_tulm/orchestrator/" + name.
  virtual void RecordEvent(const std::string& session_id, const std::string& name, OrderedJson data) = 0;
  virtual void RecordSystemMessage(const std::string& session_id, const std::string& text) = 0;
  virtual void BroadcastSessionUpdate(const std::string& session_id, const State* state) = 0;
};

struct StartCommand {
  std::string Goal = {};
  std::optional<std::vector<std::string>> Constraints = {};
  std::string PlannerAgentID = {};
  std::string PolicyPrompt = {};
  std::string StartOperationID = {};
};

struct CommitInput {
  uint64_t ExpectedRevision = 0;
  std::vector<std::string> HandledSignalIDs = {};
  std::vector<ActionDTO> Actions = {};
  std::string Summary = {};
};

struct CommitResult {
  State state;
  std::vector<Effect> effects;
};

class DefaultScheduler;

class Service {
 public:
  // The collaborators outlive the service; the wake-up may be null.
  Service(Repository& repo, ActorRuntime& actors, AgentResolver& agents, PolicyResolver& policies, EventSink& events,
          EffectSupervisor& supervisor, AdvanceWakeup* wakeup);
  // Closes the supervisor: its tasks run this service's scheduler.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Tests fix the clock.
  void SetClock(std::function<SystemTime()> now);

  // Creates the record and its planner; a repeat of a start (same start
  // operation id) returns the record it made.
  Result<State> Start(const ContextPtr& ctx, const std::string& session_id, const StartCommand& command);
  // One planner turn's decisions, checked against the expected revision.
  Result<CommitResult> Commit(const ContextPtr& ctx, const std::string& session_id, const CommitInput& input);
  // A worker's result or hand-back; an exact retry returns the record.
  Result<State> SubmitResult(const ContextPtr& ctx, const std::string& session_id, const std::string& run_id,
                             const SubmitResultInput& input);
  Result<State> Yield(const ContextPtr& ctx, const std::string& session_id, const std::string& run_id,
                      const YieldInput& input);
  // Cancels the orchestration, its open runs and effects, stops its
  // supervision, cancels its actors and drains its running work.
  Status Cancel(const ContextPtr& ctx, const std::string& session_id);
  // Appends a "user_message" signal; the caller advances.
  Result<State> SignalUserMessage(const ContextPtr& ctx, const std::string& session_id, const std::string& text);
  // The planner's actor, then every run's; failures joined.
  Status CancelActors(const ContextPtr& ctx, const State& state);

  // Moves the orchestration forward as far as it can without waiting: run
  // time-outs, effect tasks within the active-run budget, a wake-up for the
  // next delayed effect, and planner turns while signals wait. The caller
  // holds the parent session's execution lease. Returns at once while the
  // session's supervision is stopped.
  Status Advance(const ContextPtr& ctx, const std::string& session_id);

  void StopSession(const std::string& session_id) { supervisor_.StopSession(session_id); }
  Status DrainSession(const ContextPtr& ctx, const std::string& session_id) {
    return supervisor_.DrainSession(ctx, session_id);
  }
  void RemoveSession(const std::string& session_id) { supervisor_.RemoveSession(session_id); }
  bool IsSupervisorStopped(const std::string& session_id) { return supervisor_.IsStopped(session_id); }
  // Releases a stopped session and wakes its orchestration; false when it
  // was not stopped.
  bool UnstopSession(const std::string& session_id);
  void Close() { supervisor_.Close(); }

 private:
  int64_t NowMs() const { return UnixMilli(now_()); }
  Status Durable(const ContextPtr& ctx, std::string_view what = {});
  Result<State> ExistingStart(const ContextPtr& ctx, State state);
  Result<State> UpdateDurably(const ContextPtr& ctx, const std::string& session_id, const Mutation& mutation);
  // Stores a change unless the record has ended by then.
  Status UpdateUnlessTerminal(const ContextPtr& ctx, const std::string& session_id,
                              const std::function<void(State&)>& change);
  // True when new "run_timeout" signals were stored.
  Result<bool> CheckRunTimeouts(const ContextPtr& ctx, const std::string& session_id, const State& state);
  // True when at least one effect task started.
  bool DispatchEffects(const std::string& session_id, const State& state, const std::vector<Effect>& effects);
  // One planner turn, judged against `state` as the pass read it.
  Status InvokePlanner(const ContextPtr& ctx, const std::string& session_id, const State& state);
  Status RecordPlannerFailure(const ContextPtr& ctx, const std::string& session_id, const State& state,
                              const Error& turn);
  // A worker's report (a result or a yield): `apply` says whether it was
  // applied now; an exact repeat answers the current state and announces
  // nothing, a new one is stored, then recorded as `event` and announced.
  Result<State> ApplyWorkerReport(const ContextPtr& ctx, const std::string& session_id,
                                  const std::function<Result<bool>(State&)>& apply, const std::string& event,
                                  OrderedJson data);

  Repository& repo_;
  ActorRuntime& actors_;
  AgentResolver& agents_;
  PolicyResolver& policies_;
  EventSink& events_;
  EffectSupervisor& supervisor_;
  AdvanceWakeup* const wakeup_;
  std::function<SystemTime()> now_;
  std::unique_ptr<DefaultScheduler> scheduler_;
};

}  // namespace tulm::orchestrator

#endif  // TULM_INTERNAL_ORCHESTRATOR_SERVICE_H_
