// The orchestration record: one planner/worker effort on one goal inside one
// user session, stored whole in that session's record. Every change is made
// on a copy, checked by ValidateState and ValidateTransition against the
// record as it was, and stored with a revision one higher.
//
// ToJson writes the members in their fixed order and leaves out the empty
// ones that may be left out; FromJson reads what ToJson writes (and records
// written by older builds), so a record read and written again keeps its
// bytes.
#ifndef TULM_INTERNAL_ORCHESTRATOR_MODEL_H_
#define TULM_INTERNAL_ORCHESTRATOR_MODEL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tulm::orchestrator {

using json::OrderedJson;

// Orchestration statuses.
inline constexpr std::string_view kStatusPlanning = "planning";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusWaitingUser = "waiting_user";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusCancelled = "cancelled";

// Run statuses (besides "running", "failed" and "cancelled" above).
inline constexpr std::string_view kRunQueued = "queued";
inline constexpr std::string_view kRunSubmitted = "submitted";
inline constexpr std::string_view kRunYielded = "yielded";
inline constexpr std::string_view kRunRevisionRequested = "revision_requested";
inline constexpr std::string_view kRunAccepted = "accepted";

// Effect statuses (besides "running", "completed", "failed", "cancelled").
inline constexpr std::string_view kEffectPending = "pending";
inline constexpr std::string_view kEffectOutcomeUncertain = "outcome_uncertain";

inline constexpr std::string_view kEffectDispatchWorker = "dispatch_worker";
inline constexpr std::string_view kEffectResumeWorker = "resume_worker";
inline constexpr std::string_view kEffectCancelWorker = "cancel_worker";

inline constexpr std::string_view kRolePlanner = "planner";
inline constexpr std::string_view kRoleWorker = "worker";

inline constexpr std::string_view kSignalOrchestrationStarted = "orchestration_started";
inline constexpr std::string_view kSignalUserMessage = "user_message";
inline constexpr std::string_view kSignalResultSubmitted = "result_submitted";
inline constexpr std::string_view kSignalRunYielded = "run_yielded";
inline constexpr std::string_view kSignalRunTimeout = "run_timeout";
inline constexpr std::string_view kSignalEffectFailed = "effect_failed";
inline constexpr std::string_view kSignalPlannerFailed = "planner_failed";

inline constexpr std::string_view kReceiptSubmitResult = "submit_result";
inline constexpr std::string_view kReceiptYield = "yield";

struct PolicyRef {
  std::string ID = {};
  std::string Version = {};
  bool operator==(const PolicyRef&) const = default;
};

struct PolicySnapshot {
  PolicyRef Ref = {};
  std::string Prompt = {};
  int64_t MaxActorTurns = 0;  // 0 or less: no limit
  int64_t MaxActiveRuns = 0;  // 0 or less: no limit
  int64_t Timeout = 0;        // nanoseconds; 0: none
  bool operator==(const PolicySnapshot&) const = default;
};

struct Actor {
  std::string ID = {};
  std::string Role = {};
  std::string AgentID = {};
  std::string Provider = {};
  std::string Model = {};
  std::string RuntimeSessionID = {};
  OrderedJson ResumeMetadata = nullptr;  // kept as stored, never set here
  std::string Status = {};
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  bool operator==(const Actor&) const = default;
};

struct Ref {
  std::string Type = {};
  std::string Value = {};
  std::string Path = {};
  bool operator==(const Ref&) const = default;
};

struct Submission {
  std::string ID = {};
  std::string Outcome = {};
  std::string Summary = {};
  std::string Reason = {};
  OrderedJson Outputs = nullptr;
  std::vector<std::string> CompletedWork = {};
  std::vector<std::string> RemainingWork = {};
  std::vector<std::string> Discoveries = {};
  std::vector<Ref> Evidence = {};
  std::vector<Ref> Artifacts = {};
  int64_t CreatedAt = 0;
  bool operator==(const Submission&) const = default;
};

struct Feedback {
  std::string ID = {};
  std::string Message = {};
  std::vector<std::string> AcceptanceCriteria = {};
  std::string Status = {};  // "pending", then "delivered"
  int64_t CreatedAt = 0;
  bool operator==(const Feedback&) const = default;
};

struct OperationReceipt {
  std::string OperationID = {};
  std::string Kind = {};
  std::string RequestHash = {};
  int64_t AppliedAt = 0;
  bool operator==(const OperationReceipt&) const = default;
};

struct Run {
  std::string ID = {};
  std::string ParentRunID = {};
  std::string PlanItemID = {};
  orchestrator::Actor Actor = {};
  std::string Objective = {};
  std::vector<std::string> Constraints = {};
  std::vector<std::string> AcceptanceCriteria = {};
  std::string Status = {};
  int64_t Attempt = 0;
  std::vector<Submission> Submissions = {};
  std::vector<orchestrator::Feedback> Feedback = {};
  std::vector<OperationReceipt> Receipts = {};
  int64_t CreatedAt = 0;
  int64_t StartedAt = 0;
  int64_t TurnStartedAt = 0;
  int64_t EndedAt = 0;
  bool operator==(const Run&) const = default;
};

struct Signal {
  std::string ID = {};
  std::string Type = {};
  std::string RunID = {};
  OrderedJson Data = nullptr;
  bool Handled = false;
  int64_t Time = 0;
  bool operator==(const Signal&) const = default;
};

struct Effect {
  std::string ID = {};
  std::string Type = {};
  std::string RunID = {};
  std::string Status = {};
  OrderedJson Payload = nullptr;  // kept as stored, never set here
  int64_t Attempt = 0;
  std::string LastError = {};
  int64_t NextAttemptAt = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  bool operator==(const Effect&) const = default;
};

struct RecordedAction {
  std::string Kind = {};
  OrderedJson Payload = nullptr;  // none for "wait"
  bool operator==(const RecordedAction&) const = default;
};

struct DecisionRecord {
  std::string ID = {};
  uint64_t Revision = 0;
  std::string Summary = {};
  std::vector<std::string> HandledSignalIDs = {};
  std::vector<RecordedAction> Actions = {};
  int64_t CreatedAt = 0;
  bool operator==(const DecisionRecord&) const = default;
};

struct PlanItem {
  std::string ID = {};
  std::string Title = {};
  std::string Status = {};
  bool operator==(const PlanItem&) const = default;
};

struct Plan {
  std::string ID = {};
  std::string Summary = {};
  std::vector<PlanItem> Items = {};
  int64_t UpdatedAt = 0;
  bool operator==(const Plan&) const = default;
};

struct State {
  int64_t SchemaVersion = 0;
  std::string ID = {};
  std::string Status = {};
  uint64_t Revision = 0;
  std::string Goal = {};
  std::vector<std::string> Constraints = {};
  std::string StartOperationID = {};
  PolicySnapshot Policy = {};
  Actor Planner = {};
  std::optional<orchestrator::Plan> Plan = {};
  std::vector<Run> Runs = {};
  std::vector<Signal> Signals = {};
  std::vector<Effect> Effects = {};
  std::vector<DecisionRecord> Decisions = {};
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  bool operator==(const State&) const = default;
};

// The record's JSON, members in their fixed order.
OrderedJson ToJson(const State& state);
OrderedJson ToJson(const Plan& plan);
OrderedJson ToJson(const Ref& ref);
// Reads a record: unknown members are ignored, null reads as absent, a
// member of the wrong kind fails naming it.
Result<State> FromJson(const OrderedJson& value);
Result<Plan> PlanFromJson(const OrderedJson& value);
Result<Ref> RefFromJson(const OrderedJson& value, std::string_view field);

// "completed", "failed" and "cancelled".
bool IsTerminal(std::string_view status);
bool IsTerminalRunStatus(std::string_view status);

// The record's own rules; the first broken one is the error.
Status ValidateState(const State& state);
// One step from `previous` (which may be the empty record) to `next`.
Status ValidateTransition(const State& previous, const State& next);
// ValidateState, then the step from the empty record.
Status ValidateNewState(const State& state);

// A deep copy: a changed copy never changes the original.
inline State Clone(const State& state) { return state; }

// A fresh actor: new id and shadow session id, status "idle".
Actor NewActor(std::string_view role, std::string_view agent_id, std::string_view provider, std::string_view model,
               int64_t now_ms);

// The first run, effect or receipt with the exact id; null when none.
Run* FindRun(State& state, std::string_view id);
const Run* FindRun(const State& state, std::string_view id);
Effect* FindEffect(State& state, std::string_view id);
const Effect* FindEffect(const State& state, std::string_view id);

}  // namespace tulm::orchestrator

#endif  // TULM_INTERNAL_ORCHESTRATOR_MODEL_H_
