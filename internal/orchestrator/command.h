// The planner's eight commands and the pure functions that apply a batch of
// them, a worker's submission or a worker's yield to a record. Nothing here
// touches storage or agents: each function works on a copy, validates it and
// only then hands the result back.
#ifndef TULM_INTERNAL_ORCHESTRATOR_COMMAND_H_
#define TULM_INTERNAL_ORCHESTRATOR_COMMAND_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "internal/orchestrator/model.h"

namespace tulm::orchestrator {

inline constexpr std::string_view kActionDispatch = "dispatch";
inline constexpr std::string_view kActionResume = "resume";
inline constexpr std::string_view kActionAccept = "accept";
inline constexpr std::string_view kActionCancel = "cancel";
inline constexpr std::string_view kActionUpdatePlan = "update_plan";
inline constexpr std::string_view kActionAskUser = "ask_user";
inline constexpr std::string_view kActionWait = "wait";
inline constexpr std::string_view kActionFinish = "finish";

struct DispatchCommand {
  std::string AgentID = {};
  std::string Provider = {};
  std::string Model = {};
  std::string Objective = {};
  std::vector<std::string> Constraints = {};
  std::vector<std::string> AcceptanceCriteria = {};
  std::string ParentRunID = {};
  std::string PlanItemID = {};
};
struct ResumeCommand {
  std::string RunID = {};
  std::string Feedback = {};
  std::vector<std::string> AcceptanceCriteria = {};
};
struct AcceptCommand {
  std::string RunID = {};
  std::string Summary = {};
};
struct CancelCommand {
  std::string RunID = {};
  std::string Reason = {};
};
struct UpdatePlanCommand {
  std::optional<orchestrator::Plan> Plan = {};
};
struct AskUserCommand {
  std::string Question = {};
  std::vector<std::string> Options = {};
};
struct WaitCommand {};
struct FinishCommand {
  std::string Status = {};
  std::string Summary = {};
  std::vector<Ref> Evidence = {};
  std::vector<Ref> Artifacts = {};
};

// The set is closed: no other command exists.
using Command = std::variant<DispatchCommand, ResumeCommand, AcceptCommand, CancelCommand, UpdatePlanCommand,
                             AskUserCommand, WaitCommand, FinishCommand>;

std::string_view KindOf(const Command& command);

// An action as committed: its kind and its payload's JSON text (empty for
// none).
struct ActionDTO {
  std::string Type = {};
  std::string Payload = {};
};

Result<Command> DecodeAction(std::string_view kind, std::string_view payload);
struct EncodedAction {
  std::string Kind;
  std::string Payload;  // empty for "wait"
};
Result<EncodedAction> EncodeAction(const Command& command);
// The payload's JSON object as committed; null for "wait".
OrderedJson PayloadJson(const Command& command);

// What a worker submits; absent lists and an absent outputs object are kept
// apart from empty ones, since the request hash tells them apart.
struct SubmitResultInput {
  std::string OperationID = {};
  std::string Outcome = {};
  std::string Summary = {};
  std::string Reason = {};
  std::optional<Json> Outputs = {};
  std::optional<std::vector<std::string>> CompletedWork = {};
  std::optional<std::vector<std::string>> RemainingWork = {};
  std::optional<std::vector<std::string>> Discoveries = {};
  std::optional<std::vector<Ref>> Evidence = {};
  std::optional<std::vector<Ref>> Artifacts = {};
};

struct YieldInput {
  std::string OperationID = {};
  std::string Reason = {};
  std::optional<std::vector<std::string>> CompletedWork = {};
  std::optional<std::vector<std::string>> RemainingWork = {};
  std::optional<std::vector<std::string>> Discoveries = {};
  std::optional<std::vector<std::string>> SuggestedActions = {};
};

// Applies the batch in order at now_ms. On success the state holds the
// result and the effects the batch created come back in creation order; on
// error the state is unchanged.
Result<std::vector<Effect>> Apply(State* state, const std::vector<Command>& commands, int64_t now_ms);
// True when applied; false (state unchanged) for an exact repeat of an
// applied request with the same operation id.
Result<bool> ApplySubmit(State* state, std::string_view run_id, int64_t now_ms, const SubmitResultInput& input);
Result<bool> ApplyYield(State* state, std::string_view run_id, int64_t now_ms, const YieldInput& input);

// SHA-256 (64 lower-case hex digits) of the request without its operation
// id. Receipts keep them across restarts: the texts hashed never change.
std::string SubmitRequestHash(const SubmitResultInput& input);
std::string YieldRequestHash(const YieldInput& input);
std::string SHA256Hex(std::string_view text);

}  // namespace tulm::orchestrator

#endif  // TULM_INTERNAL_ORCHESTRATOR_COMMAND_H_
