/*
 * Builds the text that agents read: fixed system prompts for the planner, the worker and the
 * general session, and the user text of a turn from a State or Run. The planner text may get a
 * policy prompt in front, and a resumed worker gets the newest feedback recorded on its run. The
 * functions read their arguments and change nothing. Beside them stands the digest that identifies
 * a start request; it hashes the request's own fields and none of the prompt texts.
 */
#include "internal/orchestrator/prompts.h"

#include "base/json.h"
#include "base/strings.h"
#include "internal/orchestrator/command.h"
#include "internal/orchestrator/model.h"

namespace tulm::orchestrator {

// The extern declaration in the header gives this const external linkage; without that include it
// would be local to this file and other users would fail to link. The rule about cancel and
// dispatch in one commit fits the reducer, which applies a batch as a whole or not at all.
const std::string_view kPlannerPrompt =
    "You are the Planner for an active orchestration. You coordinate worker agents toward the orchestration's "
    "goal; you do not carry out the work yourself.\n"
    "\n"
    "The persisted orchestration state is authoritative. Call orchestrator_get_state (through call_group_tool with "
    "groupName \"orchestrator\") whenever you need the current goal, runs, signals, effects or decision history, "
    "and trust it over your memory of earlier turns.\n"
    "\n"
    "You MUST end every turn by calling orchestrator_commit at least once, passing the expected_revision you just "
    "read and handled_signal_ids for every signal you addressed. When there is nothing to decide, commit a single "
    "\"wait\" action instead of ending the turn silently.\n"
    "\n"
    "Worker submissions are proposals, not accepted completion: \"accept\" a run only after reviewing its "
    "submission. \"resume\" sends feedback to the same worker and continues its run. Answer a failed "
    "dispatch_worker or resume_worker effect by resuming that same run. To reassign work to another agent, "
    "\"cancel\" the old run and \"dispatch\" the new one in the SAME commit; never consume the failure signal while "
    "the old run stays running. \"dispatch\" creates a new run; call orchestrator_list_agents first when the agent "
    "id is unclear. Use \"ask_user\" only when execution genuinely needs a user decision, and \"finish\" only when "
    "the goal is met, has failed beyond recovery, or the user asked to cancel.\n"
    "\n"
    "Do not do delegated workspace work yourself: dispatch a worker for it.";

// The id rules match CheckWorkerRequest: the same operation_id with the same content counts as
// already applied, the same id with other content is refused.
const std::string_view kWorkerPrompt =
    "You are a Worker executing one delegated run inside an active orchestration. A planner gave you this run and "
    "will review what you report.\n"
    "\n"
    "Stay within the objective, constraints and acceptance criteria of your instructions. When you are done, call "
    "orchestrator_submit_result (through call_group_tool with groupName \"orchestrator\") with outcome succeeded, "
    "blocked or failed, a concise summary and any evidence or artifacts. When you cannot continue without the "
    "planner's input, call orchestrator_yield instead of stopping silently.\n"
    "\n"
    "Both tools need an operation_id: one fresh, stable UUID per logical submission. After an unclear or "
    "durability-unknown result, retry the EXACT same call with the SAME operation_id; a retry of an applied call "
    "reports success. Never invent a new id for a retry, and never reuse an id for a different submission.";

const std::string_view kGeneralSessionPrompt =
    "You are the general session agent. When you can complete the user's request reliably in this turn, answer it "
    "directly. When the request should be delegated, call the handoff tool: use complexity \"simple\" for one "
    "bounded worker execution, and \"complex\" for work that needs dynamic planning, dependencies, multiple runs, "
    "investigation before decisions, or elevated risk. After a handoff is accepted, briefly say that execution has "
    "been delegated and stop doing the delegated work yourself.";

std::string BuildPlannerSystemPrompt(std::string_view policy_prompt) {
  // A policy of blanks counts as none, so the result then has no leading blank lines.
  std::string_view policy = TrimSpace(policy_prompt);
  if (policy.empty()) return std::string(kPlannerPrompt);
  return std::string(policy) + "\n\n" + std::string(kPlannerPrompt);
}

std::string StartOperationIDFor(std::string_view session_id, std::string_view goal, std::string_view planner_agent,
                                std::string_view policy_prompt,
                                const std::optional<std::vector<std::string>>& constraints) {
  // The order of the keys is part of the hashed text, so moving, renaming or adding one gives the
  // same request another id. Values go in untrimmed: policies "p" and " p " give different ids
  // although they build the same planner prompt.
  json::OrderedJson v = json::OrderedJson::object();
  v["SessionID"] = session_id;
  v["Goal"] = goal;
  v["PlannerAgentID"] = planner_agent;
  v["PolicyPrompt"] = policy_prompt;
  // Null and [] encode differently, so a request without constraints and one with an empty list
  // get different ids.
  v["Constraints"] = constraints ? json::OrderedJson(*constraints) : json::OrderedJson(nullptr);
  return SHA256Hex(json::Encode(v));
}

std::string ComposePlannerTurnPrompt(const State& state) {
  int unhandled = 0;
  for (const Signal& s : state.Signals) {
    if (!s.Handled) ++unhandled;
  }
  std::string text;
  // The reminder ends with a space, not a line break, because the goal text is appended straight
  // after it.
  if (state.Planner.Status == "nudged") {
    text =
        "Reminder: your previous turn ended without calling orchestrator_commit. This is a protocol violation — if "
        "it happens again this orchestration will be marked failed. ";
  }
  // The goal is passed as an argument, so braces inside it are printed as they stand and not read
  // as format fields.
  text += fmt::format(
      "Orchestration goal: {}\nYou have {} unhandled signal(s). Call orchestrator_get_state for full detail, then "
      "call orchestrator_commit with your decisions for this turn.",
      state.Goal, unhandled);
  return text;
}

std::string ComposeWorkerTurnPrompt(const Run& run) {
  std::string text = "Objective: " + run.Objective + "\n";
  // An empty list drops its whole line; constraints a and b become "Constraints: a; b".
  if (!run.Constraints.empty()) text += "Constraints: " + JoinStrings(run.Constraints, "; ") + "\n";
  if (!run.AcceptanceCriteria.empty()) {
    text += "Acceptance criteria: " + JoinStrings(run.AcceptanceCriteria, "; ") + "\n";
  }
  text +=
      "When finished, call orchestrator_submit_result with outcome succeeded, blocked, or failed (include a fresh "
      "operation_id — see your tool contract). If you need to hand control back without a result, call "
      "orchestrator_yield instead (also requires operation_id).";
  return text;
}

std::string ComposeResumeFeedbackPrompt(const Run& run) {
  if (run.Feedback.empty()) return "Continue the run.";
  // A resume command appends its feedback, so the last entry belongs to this turn; earlier ones
  // are not repeated.
  const Feedback& last = run.Feedback.back();
  std::string text = "Planner feedback: " + last.Message;
  if (!last.AcceptanceCriteria.empty()) {
    text += "\nUpdated acceptance criteria: " + JoinStrings(last.AcceptanceCriteria, "; ");
  }
  // The id of an earlier submission would be refused with new content, hence the call for a fresh
  // one.
  text += "\nWhen finished, call orchestrator_submit_result again with a fresh operation_id.";
  return text;
}

}  // namespace tulm::orchestrator
