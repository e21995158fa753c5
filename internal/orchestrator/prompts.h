// The fixed texts that tell agents how to take part in an orchestration:
// the planner's and the worker's system prompts, and the prompt of an
// ordinary session that may hand its request over.
#ifndef TULM_INTERNAL_ORCHESTRATOR_PROMPTS_H_
#define TULM_INTERNAL_ORCHESTRATOR_PROMPTS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tulm::orchestrator {

struct State;
struct Run;

extern const std::string_view kPlannerPrompt;
extern const std::string_view kWorkerPrompt;
extern const std::string_view kGeneralSessionPrompt;

// The trimmed policy prompt (when not empty), a blank line, then the fixed
// planner text.
std::string BuildPlannerSystemPrompt(std::string_view policy_prompt);

// The idempotency key of a start request: SHA-256 (hex) of its compact JSON
// {"SessionID","Goal","PlannerAgentID","PolicyPrompt","Constraints"}, the
// constraints null when none were given. Stored in records: never changes.
std::string StartOperationIDFor(std::string_view session_id, std::string_view goal, std::string_view planner_agent,
                                std::string_view policy_prompt,
                                const std::optional<std::vector<std::string>>& constraints);

// The user text of a planner turn: the goal and the number of unhandled
// signals, after a reminder when the planner was nudged.
std::string ComposePlannerTurnPrompt(const State& state);
// The user text of a worker's first turn: objective, constraints, criteria
// and how to report.
std::string ComposeWorkerTurnPrompt(const Run& run);
// The user text of a further turn: the planner's last feedback.
std::string ComposeResumeFeedbackPrompt(const Run& run);

}  // namespace tulm::orchestrator

#endif  // TULM_INTERNAL_ORCHESTRATOR_PROMPTS_H_
