// The "orchestrator" tool group, through which planner and worker agents act
// on their orchestration, and the top-level "handoff" tool, through which an
// ordinary session's agent hands its request to an orchestration. A call is
// tied to the calling actor by its session id; errors reach the agent as
// tool errors, the retryable ones with how to retry.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "handler/actors.h"
#include "handler/handler.h"
#include "handler/mcp.h"
#include "handler/orchestration.h"
#include "internal/orchestrator/store_repository.h"

namespace tulm::handler {

// A list whose absence is kept apart from an empty one (request hashes and
// start operation ids tell them apart).
struct McpOptionalTexts {
  // No value means the argument was missing or null; an empty vector means the caller sent [].
  // Code that passes this on must hand over the optional itself and not a flattened list.
  std::optional<std::vector<std::string>> value;
};

// A non-negative integer (a revision).
struct McpRevision {
  // Zero is also what a null argument leaves behind, so the two cannot be told apart after
  // decoding.
  uint64_t value = 0;
};

// A reference as the agent writes it in "evidence" or "artifacts"; RefsOf copies it into the
// orchestrator's own type.
struct McpOrchestratorRef {
  std::string Type;
  std::string Value;
  std::string Path;
};
// These strings are the JSON keys the agent must use. The order and spelling are independent of
// the member names, so renaming a member does not change the tool's interface, but changing a
// string does.
constexpr auto McpFieldsOf(const McpOrchestratorRef*) {
  return std::make_tuple(McpFieldDef("type", &McpOrchestratorRef::Type, "", true),
                         McpFieldDef("value", &McpOrchestratorRef::Value, "", true),
                         McpFieldDef("path", &McpOrchestratorRef::Path, "", true));
}

// Keeps a missing list of references apart from an empty one, for the same reason as
// McpOptionalTexts.
struct McpOptionalRefs {
  std::optional<std::vector<McpOrchestratorRef>> value;
};

namespace mcp_typed {

// Wraps the codec for a plain list of strings and adds only the notion of absence.
template <>
struct Codec<McpOptionalTexts> {
  // The agent is shown an ordinary array of strings; that a missing list differs from [] does not
  // appear in the schema.
  static Json Schema() { return Codec<std::vector<std::string>>::Schema(); }
  // Null leaves the target untouched, while [] sets it to an empty vector. Items are decoded into
  // a local list first, so a bad element returns an error without leaving a half-filled value.
  static Status Decode(const Json& v, std::string_view key, McpOptionalTexts& out) {
    if (v.is_null()) return {};
    std::vector<std::string> items;
    if (auto st = Codec<std::vector<std::string>>::Decode(v, key, items); !st) return st;
    out.value = std::move(items);
    return {};
  }
  // Keeps the distinction on the way out: null for a missing list, [] for an empty one.
  static Json Encode(const McpOptionalTexts& v) { return v.value ? Json(*v.value) : Json(nullptr); }
  // Answers true for a missing list and for [], unlike Encode, so code that needs the difference
  // must look at the value itself.
  static bool Empty(const McpOptionalTexts& v) { return !v.value || v.value->empty(); }
};

// The same rules as for the list of texts, applied to references.
template <>
struct Codec<McpOptionalRefs> {
  static Json Schema() { return Codec<std::vector<McpOrchestratorRef>>::Schema(); }
  static Status Decode(const Json& v, std::string_view key, McpOptionalRefs& out) {
    if (v.is_null()) return {};
    std::vector<McpOrchestratorRef> items;
    // An element that does not decode as a reference fails the whole list; nothing is stored from
    // the elements before it.
    if (auto st = Codec<std::vector<McpOrchestratorRef>>::Decode(v, key, items); !st) return st;
    out.value = std::move(items);
    return {};
  }
  static Json Encode(const McpOptionalRefs& v) {
    // The elements are a struct, so they go through their own codec instead of the direct
    // conversion that a list of strings allows.
    return v.value ? Codec<std::vector<McpOrchestratorRef>>::Encode(*v.value) : Json(nullptr);
  }
  static bool Empty(const McpOptionalRefs& v) { return !v.value || v.value->empty(); }
};

// Accepts JSON integers from 0 up to the full unsigned 64-bit range and refuses other kinds of
// value.
template <>
struct Codec<McpRevision> {
  static Json Schema() { return {{"type", "integer"}, {"minimum", 0}}; }
  static Status Decode(const Json& v, std::string_view key, McpRevision& out) {
    if (v.is_null()) return {};
    // The unsigned case comes first so that values above the signed 64-bit maximum are read
    // without passing through a signed type.
    if (v.is_number_unsigned()) {
      out.value = v.get<uint64_t>();
      return {};
    }
    // A JSON value built in C++ from a plain int is stored as signed, so 3 can arrive here as well
    // as above. -1 fails this test, and 3.5 or "3" is no integer, so they end in the type error
    // below.
    if (v.is_number_integer() && v.get<int64_t>() >= 0) {
      out.value = static_cast<uint64_t>(v.get<int64_t>());
      return {};
    }
    return std::unexpected(json::FieldTypeError(v, key, "uint64"));
  }
  static Json Encode(const McpRevision& v) { return v.value; }
  // Revision 0 counts as empty, matching what a null argument decodes to.
  static bool Empty(const McpRevision& v) { return v.value == 0; }
};

}  // namespace mcp_typed

// One entry of a commit's batch. The payload may be missing, and its shape depends on the type;
// this layer does not look inside it.
struct McpActionArg {
  std::string Type;
  McpObject Payload;
};
constexpr auto McpFieldsOf(const McpActionArg*) {
  return std::make_tuple(McpFieldDef("type", &McpActionArg::Type),
                         McpFieldDef("payload", &McpActionArg::Payload, "", true));
}

// The signal ids are a plain list, unlike the lists of a submission, so leaving them out and
// sending [] mean the same here.
struct McpOrchestratorCommitInput {
  McpRevision ExpectedRevision;
  std::vector<std::string> HandledSignalIDs;
  std::vector<McpActionArg> Actions;
  std::string Summary;
};
constexpr auto McpFieldsOf(const McpOrchestratorCommitInput*) {
  // The description of the actions lists the accepted types for the agent only; decoding does not
  // check the type, which goes to the service as given.
  return std::make_tuple(
      McpFieldDef("expected_revision", &McpOrchestratorCommitInput::ExpectedRevision,
                  "revision the planner last observed via orchestrator_get_state"),
      McpFieldDef("handled_signal_ids", &McpOrchestratorCommitInput::HandledSignalIDs, "signal ids this turn addressed",
                  true),
      McpFieldDef("actions", &McpOrchestratorCommitInput::Actions,
                  "the batch of decisions to apply atomically: dispatch, resume, accept, cancel, update_plan, "
                  "ask_user, wait, finish. Each entry is {type, payload} where payload is the JSON object for that "
                  "action type (omit payload for wait)"),
      McpFieldDef("summary", &McpOrchestratorCommitInput::Summary,
                  "short summary of this planner turn, kept for audit history", true));
}

// The optional lists matter for retries. The service hashes the request, so a retry that sends []
// for remaining_work where the first call left it out is taken as a different request under the
// same operation id.
struct McpOrchestratorSubmitInput {
  std::string OperationID;
  std::string Outcome;
  std::string Summary;
  std::string Reason;
  McpObject Outputs;
  McpOptionalTexts CompletedWork;
  McpOptionalTexts RemainingWork;
  McpOptionalTexts Discoveries;
  McpOptionalRefs Evidence;
  McpOptionalRefs Artifacts;
};
constexpr auto McpFieldsOf(const McpOrchestratorSubmitInput*) {
  using R = McpOrchestratorSubmitInput;
  // The text for operation_id tells the agent when to make a new id and when to reuse one. That is
  // the agent's half of the retry rule; the other half is in the service and in DurabilityHint.
  return std::make_tuple(
      McpFieldDef("operation_id", &R::OperationID,
                  "required stable idempotency key for THIS logical submission — generate one fresh UUID before "
                  "calling and reuse the exact same value if you retry after a durability-unknown error; a matching "
                  "prior submission is treated as already applied instead of erroring"),
      McpFieldDef("outcome", &R::Outcome, "succeeded, blocked, or failed"),
      McpFieldDef("summary", &R::Summary, "concise reusable result summary", true),
      McpFieldDef("reason", &R::Reason, "blocker or failure reason", true),
      McpFieldDef("outputs", &R::Outputs, "structured outputs", true),
      McpFieldDef("completed_work", &R::CompletedWork, "work already completed", true),
      McpFieldDef("remaining_work", &R::RemainingWork, "work still required", true),
      McpFieldDef("discoveries", &R::Discoveries, "facts discovered during execution", true),
      McpFieldDef("evidence", &R::Evidence, "verification evidence", true),
      McpFieldDef("artifacts", &R::Artifacts, "created or modified artifacts", true));
}

// Carries progress back without an outcome, so there are no fields for outputs, evidence or
// artifacts; suggested actions take their place.
struct McpOrchestratorYieldInput {
  std::string OperationID;
  std::string Reason;
  McpOptionalTexts CompletedWork;
  McpOptionalTexts RemainingWork;
  McpOptionalTexts Discoveries;
  McpOptionalTexts SuggestedActions;
};
constexpr auto McpFieldsOf(const McpOrchestratorYieldInput*) {
  using R = McpOrchestratorYieldInput;
  return std::make_tuple(
      McpFieldDef("operation_id", &R::OperationID,
                  "required stable idempotency key, same semantics as orchestrator_submit_result's operation_id"),
      McpFieldDef("reason", &R::Reason, "why control is being returned to the planner without a result"),
      McpFieldDef("completed_work", &R::CompletedWork, "work already completed", true),
      McpFieldDef("remaining_work", &R::RemainingWork, "work still required", true),
      McpFieldDef("discoveries", &R::Discoveries, "facts discovered so far", true),
      McpFieldDef("suggested_actions", &R::SuggestedActions, "optional suggestions for the planner", true));
}

// The constraints keep absence apart from [] because they enter the start operation id. For the
// completion criteria the two have the same effect, as PolicyPrompt writes a line only for a list
// with entries.
struct McpSessionHandoffInput {
  std::string Complexity;
  std::string Objective;
  McpOptionalTexts Constraints;
  std::string PreferredWorker;
  std::string PlannerAgent;
  std::string PlannerPolicyPrompt;
  McpOptionalTexts CompletionCriteria;
};
constexpr auto McpFieldsOf(const McpSessionHandoffInput*) {
  using R = McpSessionHandoffInput;
  // The agent may write the complexity in any letter case and with spaces around it; RouteHandoff
  // normalizes it before comparing.
  return std::make_tuple(
      McpFieldDef("complexity", &R::Complexity, "simple or complex"),
      McpFieldDef("objective", &R::Objective, "normalized session objective"),
      McpFieldDef("constraints", &R::Constraints, "execution constraints", true),
      McpFieldDef("preferred_worker", &R::PreferredWorker, "preferred worker agent id for simple orchestration", true),
      McpFieldDef("planner_agent", &R::PlannerAgent, "planner agent id; defaults to the configured fallback agent",
                  true),
      McpFieldDef("planner_policy_prompt", &R::PlannerPolicyPrompt, "process guidance for the planner", true),
      McpFieldDef("completion_criteria", &R::CompletionCriteria, "observable completion requirements", true));
}

namespace {

using orchestrator::State;
using sessionstore::Session;

// Only the fixed beginning of the description: Handoff appends the enabled agent ids, and that
// text brings its own leading space.
constexpr std::string_view kHandoffDescription = "Start a prompt-defined orchestration for the current conversation.";
// Returned in the tool's reply, so the agent that handed the task over does not go on to do the
// same work next to the orchestration.
constexpr std::string_view kHandoffInstruction =
    "Finish the current response without doing the delegated work. The orchestrator will continue the task.";

// Sets the name and description and leaves the tool's other fields at their defaults.
mcp::Tool ToolNamed(std::string_view name, std::string_view description) {
  mcp::Tool t;
  t.name = std::string(name);
  t.description = std::string(description);
  return t;
}

// Copies field by field and keeps the order, so an empty list gives an empty list.
std::vector<orchestrator::Ref> RefsOf(const std::vector<McpOrchestratorRef>& refs) {
  std::vector<orchestrator::Ref> out;
  for (const McpOrchestratorRef& r : refs) out.push_back(orchestrator::Ref{r.Type, r.Value, r.Path});
  return out;
}

// Passes absence through as no value, so the difference between a missing and an empty list
// survives into the request hash.
std::optional<std::vector<orchestrator::Ref>> RefsOf(const McpOptionalRefs& refs) {
  if (!refs.value) return std::nullopt;
  return RefsOf(*refs.value);
}

// The resolved caller of a planner or worker tool.
struct OrchestratorCaller {
  // The session that holds the orchestration, not the one that made the call; the caller's own
  // session id is in the actor.
  Session parent;
  State orchestration;
  orchestrator::Actor actor;
  std::string run_id;  // empty for the planner
};

// Turns tool calls into service calls. It holds nothing but two references, so copies are cheap,
// but the handler and the orchestrator must outlive the registered tools that keep such copies.
class OrchestratorTools {
 public:
  OrchestratorTools(Handler& h, HostOrchestrator& o) : h_(h), o_(o) {}

  // The calling session: _meta.tulm.sessionId, which the header overrides.
  // Only a text names a caller.
  Result<std::string> CallerSessionID(const mcp::CallToolRequest& req) const {
    Json meta = h_.MCP().RequestSessionMeta(req.meta, req.headers ? &*req.headers : nullptr);
    auto id = meta.find("sessionId");
    std::string text;
    // An id that is a number or an object is treated like a missing one instead of being
    // converted. Spaces around a text are dropped, so " w1 " names the session "w1".
    if (id != meta.end() && id->is_string()) text = std::string(TrimSpace(id->get_ref<const std::string&>()));
    // The literal text "<nil>" also counts as no id, so it is never looked up as a session.
    if (text.empty() || text == "<nil>") return std::unexpected(Error("session tools require _meta.tulm.sessionId"));
    return text;
  }

  // Finds out who is calling, in steps from the session to its binding, its role, the parent's
  // record and finally the entry in that record. The binding alone is not enough: the record must
  // name the same session, so an actor that was bound once but is not the registered one is turned
  // away.
  Result<OrchestratorCaller> Caller(const mcp::CallToolRequest& req, std::string_view role) const {
    auto id = CallerSessionID(req);
    if (!id) return std::unexpected(id.error());
    auto session = h_.SessionStore().GetSession(*id);
    if (!session) return std::unexpected(Error("orchestrator tool caller session not found"));
    // An ordinary session, such as the parent itself, has no actor binding and stops here.
    auto binding = ResolveActorContext(*session);
    if (!binding) return std::unexpected(Error("orchestrator tools can only be called by an orchestrator actor session"));
    // The message names the role the caller does have: a worker calling orchestrator_commit is
    // told that the planner is required and that its role is "worker".
    if (binding->role != role) {
      if (role == orchestrator::kRolePlanner) {
        return std::unexpected(Errorf("this tool requires the planner actor; caller role is {}", Quote(binding->role)));
      }
      return std::unexpected(Errorf("this tool requires a worker actor; caller role is {}", Quote(binding->role)));
    }
    auto parent = h_.SessionStore().GetSession(binding->parent_session_id);
    if (!parent || !parent->Orchestration) return std::unexpected(Error("parent orchestration not found"));
    // The state is decoded from the parent before the parent is moved into the result two lines
    // below; the order cannot be swapped.
    auto state = orchestrator::StoredState(*parent->Orchestration);
    if (!state) return std::unexpected(state.error());
    OrchestratorCaller caller{std::move(*parent), std::move(*state), {}, {}};
    if (role == orchestrator::kRolePlanner) {
      // Compares with the planner in the stored state, so a planner session that the record does
      // not name cannot act on it.
      if (caller.orchestration.Planner.RuntimeSessionID != *id) {
        return std::unexpected(Error("caller is not the registered planner for this orchestration"));
      }
      caller.actor = caller.orchestration.Planner;
      return caller;
    }
    for (const orchestrator::Run& run : caller.orchestration.Runs) {
      // Both the run id and the actor's session must match. A session "w2" bound to r1 finds that
      // run, but the run names "w1", so the loop ends without a match.
      if (run.ID == binding->run_id && run.Actor.RuntimeSessionID == *id) {
        caller.actor = run.Actor;
        caller.run_id = run.ID;
        return caller;
      }
    }
    return std::unexpected(Error("caller is not the registered worker for this run"));
  }

  // The handlers keep a copy of this object (two references).
  std::vector<MCPToolRegistration> Tools() const {
    // The handlers below share a pattern: resolve the caller for the required role, then act on
    // the parent and run found that way. No tool takes a session or run id as an argument, so an
    // actor reaches only its own orchestration.
    std::vector<MCPToolRegistration> tools;
    tools.push_back(NewMCPToolRegistration<McpNoInput, McpOpenValue>(
        ToolNamed("orchestrator_get_state",
                  "Get the current orchestration state: goal, policy, runs, signals, effects, and decision history. "
                  "Planner only."),
        [self = *this](const ContextPtr&, const mcp::CallToolRequest& req, const McpNoInput&) -> Result<McpOpenValue> {
          auto caller = self.Caller(req, orchestrator::kRolePlanner);
          if (!caller) return std::unexpected(caller.error());
          McpOpenValue out = McpOpenValue::object();
          // Returns the stored state in full. The planner takes from it the revision it must name
          // in its next commit.
          out["orchestration"] = orchestrator::ToJson(caller->orchestration);
          return out;
        }));
    tools.push_back(NewMCPToolRegistration<McpNoInput, McpOpenValue>(
        ToolNamed("orchestrator_list_agents", "List registered agent profiles available for dispatch. Planner only."),
        [self = *this](const ContextPtr&, const mcp::CallToolRequest& req, const McpNoInput&) -> Result<McpOpenValue> {
          auto caller = self.Caller(req, orchestrator::kRolePlanner);
          if (!caller) return std::unexpected(caller.error());
          // Without an agent registry the reply holds null; with a registry that has no profiles
          // it holds [].
          McpOpenValue agents = nullptr;
          if (const auto& registry = self.h_.Agents()) {
            agents = McpOpenValue::array();
            // Disabled profiles are listed too, and "available" tells them apart. The description
            // of the handoff tool, by contrast, names enabled agents only.
            for (const agent::Profile& p : registry->List(false)) {
              McpOpenValue entry = McpOpenValue::object();
              entry["id"] = p.ID;
              entry["name"] = p.Name;
              entry["description"] = p.Description;
              entry["model"] = p.Model;
              entry["executor"] = p.Executor;
              entry["available"] = p.Enabled;
              agents.push_back(std::move(entry));
            }
          }
          McpOpenValue out = McpOpenValue::object();
          out["agents"] = std::move(agents);
          return out;
        }));
    tools.push_back(NewMCPToolRegistration<McpOrchestratorCommitInput, McpOpenValue>(
        ToolNamed("orchestrator_commit",
                  "Atomically commit one planner turn's decisions (dispatch, resume, accept, cancel, update_plan, "
                  "ask_user, wait, finish). Planner only; requires expected_revision for optimistic concurrency."),
        [self = *this](const ContextPtr& ctx, const mcp::CallToolRequest& req,
               const McpOrchestratorCommitInput& in) -> Result<McpOpenValue> {
          auto caller = self.Caller(req, orchestrator::kRolePlanner);
          if (!caller) return std::unexpected(caller.error());
          // Only the parent's id is passed on, not the state just read. A change between that read
          // and the commit is caught by the expected revision.
          return self.Commit(ctx, caller->parent.ID, in);
        }));
    tools.push_back(NewMCPToolRegistration<McpOrchestratorSubmitInput, McpOpenValue>(
        ToolNamed("orchestrator_submit_result",
                  "Submit the authoritative result of the calling worker's current run. This is a proposal, not "
                  "automatic acceptance — the planner must accept it. Worker only."),
        [self = *this](const ContextPtr& ctx, const mcp::CallToolRequest& req,
               const McpOrchestratorSubmitInput& in) -> Result<McpOpenValue> {
          // Checked in the handler before the caller is resolved, so a call without an id is
          // refused whoever makes it, and the agent learns how to choose one. An id of only spaces
          // counts as missing.
          if (TrimSpace(in.OperationID).empty()) {
            return std::unexpected(
                Error("operation_id is required — generate a fresh stable UUID for this submission before calling, "
                      "and reuse it if you need to retry"));
          }
          auto caller = self.Caller(req, orchestrator::kRoleWorker);
          if (!caller) return std::unexpected(caller.error());
          orchestrator::SubmitResultInput input;
          // Passed on as sent, without trimming, so a retry has to repeat the id exactly, spaces
          // included.
          input.OperationID = in.OperationID;
          input.Outcome = in.Outcome;
          input.Summary = in.Summary;
          input.Reason = in.Reason;
          input.Outputs = in.Outputs;
          // The optionals are handed over whole from here on; replacing a missing list with an
          // empty one would change the request's hash and break retries.
          input.CompletedWork = in.CompletedWork.value;
          input.RemainingWork = in.RemainingWork.value;
          input.Discoveries = in.Discoveries.value;
          input.Evidence = RefsOf(in.Evidence);
          input.Artifacts = RefsOf(in.Artifacts);
          // The run id comes from the resolved caller and not from the arguments, so a worker can
          // submit only for the run it is registered on.
          auto st = self.o_.Service().SubmitResult(ctx, caller->parent.ID, caller->run_id, input);
          if (!st) return std::unexpected(DurabilityHint(st.error(), in.OperationID));
          // A retry that matches an earlier submission gets this same reply, so the worker need
          // not know which of its calls took effect.
          return Accepted(caller->run_id);
        }));
    tools.push_back(NewMCPToolRegistration<McpOrchestratorYieldInput, McpOpenValue>(
        ToolNamed("orchestrator_yield",
                  "Return control to the planner without submitting a result, e.g. blocked or needs planner input. "
                  "Worker only."),
        [self = *this](const ContextPtr& ctx, const mcp::CallToolRequest& req,
               const McpOrchestratorYieldInput& in) -> Result<McpOpenValue> {
          // The same rule as for a submission, with a text that speaks of a call instead of a
          // submission.
          if (TrimSpace(in.OperationID).empty()) {
            return std::unexpected(
                Error("operation_id is required — generate a fresh stable UUID for this call before calling, and "
                      "reuse it if you need to retry"));
          }
          auto caller = self.Caller(req, orchestrator::kRoleWorker);
          if (!caller) return std::unexpected(caller.error());
          // The reason is not checked here; the service refuses a blank one with "yield requires a
          // reason".
          orchestrator::YieldInput input;
          input.OperationID = in.OperationID;
          input.Reason = in.Reason;
          input.CompletedWork = in.CompletedWork.value;
          input.RemainingWork = in.RemainingWork.value;
          input.Discoveries = in.Discoveries.value;
          input.SuggestedActions = in.SuggestedActions.value;
          auto st = self.o_.Service().Yield(ctx, caller->parent.ID, caller->run_id, input);
          // A yield is retried under its operation id like a submission, so it gets the same
          // advice when its storage is in doubt.
          if (!st) return std::unexpected(DurabilityHint(st.error(), in.OperationID));
          return Accepted(caller->run_id);
        }));
    return tools;
  }

  MCPToolRegistration Handoff() const {
    // Builds the tool with the agent ids known at this moment. The list is part of a fixed
    // description, so a change of agents shows only after the tool is built and registered again.
    return NewMCPToolRegistration<McpSessionHandoffInput, McpOpenValue>(
        ToolNamed("handoff", std::string(kHandoffDescription) + AvailableAgentIDsPrompt()),
        [self = *this](const ContextPtr& ctx, const mcp::CallToolRequest& req,
               const McpSessionHandoffInput& in) -> Result<McpOpenValue> {
          auto id = self.CallerSessionID(req);
          if (!id) return std::unexpected(id.error());
          // Shadow sessions of actors are not public, so a planner or worker cannot start a
          // further orchestration from its own session.
          if (!self.h_.PublicSession(*id)) return std::unexpected(Error("session not found"));
          return self.RouteHandoff(ctx, *id, in);
        });
  }

 private:
  // Gives for example {"accepted":true,"run_id":"r1"}, for submissions and yields alike.
  static McpOpenValue Accepted(const std::string& run_id) {
    McpOpenValue out = McpOpenValue::object();
    out["accepted"] = true;
    out["run_id"] = run_id;
    return out;
  }

  // Leaves other errors as they are. When it is unknown whether the change was stored, the advice
  // is to repeat the call with the same id, which works because the service recognizes an
  // operation it has already applied. The original error stays wrapped inside.
  static Error DurabilityHint(const Error& err, const std::string& operation_id) {
    if (!Is(err, orchestrator::ErrDurabilityUnknown())) return err;
    return Error::Wrap(fmt::format("{}. Retry this exact call with the same operation_id {} — if it already applied, "
                                   "the retry will report success instead of erroring",
                                   err.Message(), Quote(operation_id)),
                       err);
  }

  // Translates the planner's batch for the service and turns the two errors a planner can recover
  // from into instructions. The batch is applied as a whole or not at all.
  Result<McpOpenValue> Commit(const ContextPtr& ctx, const std::string& parent_id,
                              const McpOrchestratorCommitInput& in) const {
    orchestrator::CommitInput input;
    input.ExpectedRevision = in.ExpectedRevision.value;
    input.HandledSignalIDs = in.HandledSignalIDs;
    input.Summary = in.Summary;
    for (const McpActionArg& action : in.Actions) {
      // The payload's text as the planner's object encodes it.
      input.Actions.push_back(
          orchestrator::ActionDTO{action.Type, action.Payload ? json::Encode(*action.Payload) : std::string()});
    }
    // The service compares the expected revision with the stored one, so of two commits based on
    // the same revision only one can succeed.
    auto committed = o_.Service().Commit(ctx, parent_id, input);
    if (!committed) {
      const Error& err = committed.error();
      if (Is(err, orchestrator::ErrRevisionConflict())) {
        uint64_t current = 0;
        // Read again, because the record has moved on since the caller was resolved. If the
        // session or its orchestration is gone by now, the message shows 0.
        if (auto parent = h_.SessionStore().GetSession(parent_id); parent && parent->Orchestration) {
          current = parent->Orchestration->Revision();
        }
        return std::unexpected(Error::Wrap(
            fmt::format("{}: current revision is {}, call orchestrator_get_state and retry", err.Message(), current),
            err));
      }
      // A commit has no operation id, so unlike a submission it cannot simply be sent again: the
      // planner has to read the state to learn whether its batch was applied.
      if (Is(err, orchestrator::ErrDurabilityUnknown())) {
        return std::unexpected(Error::Wrap(
            err.Message() + ". The commit may already be applied — call orchestrator_get_state before retrying", err));
      }
      return std::unexpected(err);
    }
    McpOpenValue out = McpOpenValue::object();
    out["accepted"] = true;
    // The revision after the commit, one higher than the expected one in the simple case: a commit
    // on 3 answers 4. The planner can see from it how far the record has moved.
    out["revision"] = committed->state.Revision;
    out["status"] = committed->state.Status;
    return out;
  }

  // " Available agent ids: a, b." over the enabled profiles; empty without
  // one.
  std::string AvailableAgentIDsPrompt() const {
    const auto& registry = h_.Agents();
    // Without a registry the description keeps only its fixed sentence.
    if (!registry) return "";
    std::vector<std::string> ids;
    // Asks for enabled profiles only. With "codex" and "tulm" enabled, the text becomes "
    // Available agent ids: codex, tulm."; the leading space separates it from the sentence before
    // it.
    for (const agent::Profile& p : registry->List(true)) ids.push_back(p.ID);
    if (ids.empty()) return "";
    return " Available agent ids: " + JoinStrings(ids, ", ") + ".";
  }

  // Builds the planner's guidance line by line from the request. The finished text is also part of
  // the start operation id, so it must depend on nothing but the request: if the wording changes,
  // a repeated handoff no longer matches an orchestration started with the earlier wording.
  Result<std::string> PolicyPrompt(const std::string& complexity, const McpSessionHandoffInput& in) const {
    std::vector<std::string> lines;
    if (complexity == "simple") {
      std::string preferred(TrimSpace(in.PreferredWorker));
      if (!preferred.empty()) {
        // A missing registry, an unknown id and a disabled agent end in the same error. The
        // handoff fails here, before anything is started, instead of leaving the planner with an
        // agent it cannot use.
        auto profile = h_.Agents() ? h_.Agents()->Get(preferred) : std::nullopt;
        if (!profile || !profile->Enabled) {
          return std::unexpected(Errorf("preferred worker agent {} is unavailable", Quote(preferred)));
        }
        lines.push_back(fmt::format(
            "This is a simple orchestration. Dispatch exactly one worker run to agent {}, review its submission, "
            "request revision only when acceptance criteria are not met, then accept and finish.",
            Quote(preferred)));
      } else {
        lines.emplace_back(
            "This is a simple orchestration. Dispatch exactly one suitable worker run, review its submission, "
            "request revision only when necessary, then accept and finish.");
      }
    } else {
      // RouteHandoff lets only "simple" and "complex" through, so this branch means complex. A
      // preferred worker is not used or checked here.
      lines.emplace_back(
          "This is a complex orchestration. Dynamically plan and coordinate the work using the persisted "
          "orchestration state.");
    }
    // The criteria go on a single line: "tests pass" and "docs updated" become "Overall completion
    // criteria: tests pass; docs updated".
    if (in.CompletionCriteria.value && !in.CompletionCriteria.value->empty()) {
      lines.push_back("Overall completion criteria: " + JoinStrings(*in.CompletionCriteria.value, "; "));
    }
    // The caller's own guidance comes last, after the generated lines, and a blank one adds no
    // empty line.
    if (auto p = TrimSpace(in.PlannerPolicyPrompt); !p.empty()) lines.emplace_back(p);
    return JoinStrings(lines, "\n");
  }

  // Normalizes the request, fills in the planner and the policy, checks for an orchestration
  // already in place, then starts and wakes it. The planner and policy must be settled before that
  // check, because the id it compares is computed from them.
  Result<McpOpenValue> RouteHandoff(const ContextPtr& ctx, const std::string& session_id,
                                    const McpSessionHandoffInput& in) const {
    // " Simple " becomes "simple". The objective is trimmed as well, so a repeat that differs only
    // in outer spaces gives the same operation id.
    std::string complexity = AsciiLower(TrimSpace(in.Complexity));
    std::string objective(TrimSpace(in.Objective));
    if (objective.empty() || (complexity != "simple" && complexity != "complex")) {
      return std::unexpected(Error("objective and complexity simple or complex are required"));
    }
    auto session = h_.SessionStore().GetSession(session_id);
    if (!session) return std::unexpected(Error("session not found"));
    std::string planner(TrimSpace(in.PlannerAgent));
    // The resolved agent enters the operation id. If the fallback agent changes between two calls
    // that leave the planner out, the second one counts as a different request.
    if (planner.empty()) {
      auto fallback = o_.DefaultPlannerAgent();
      if (!fallback) return std::unexpected(fallback.error());
      planner = *fallback;
    }
    auto policy = PolicyPrompt(complexity, in);
    if (!policy) return std::unexpected(policy.error());
    // What counts is that the session holds an orchestration, not its status, so one that has
    // ended still blocks a different handoff.
    if (session->Orchestration) {
      // Only a repeat of the request that started it goes on.
      std::string op =
          orchestrator::StartOperationIDFor(session_id, objective, planner, *policy, in.Constraints.value);
      auto state = orchestrator::StoredState(*session->Orchestration);
      // A record that cannot be decoded is treated like one started by another request, so it is
      // not started over.
      if (!state || state->StartOperationID != op) {
        return std::unexpected(Error("session already has an active orchestration"));
      }
    }
    // Takes the same trimmed objective, planner, policy and constraints as the comparison above.
    // If the two calls drifted apart, a repeat would no longer be recognized.
    auto started = o_.StartOrchestration(ctx, *session, objective, planner, *policy, in.Constraints.value);
    if (!started) return std::unexpected(started.error());
    // A caller outside a turn of the session has no turn to advance it
    // afterwards; inside one, the wake waits for that turn's lease and
    // then finds the loop's work done.
    o_.Wake(session_id);
    McpOpenValue out = McpOpenValue::object();
    out["accepted"] = true;
    out["session_id"] = session_id;
    out["mode"] = "orchestration";
    // Falls back to an empty id when the returned session carries no orchestration.
    out["orchestration_id"] = started->Orchestration ? started->Orchestration->ID() : std::string();
    out["instruction"] = kHandoffInstruction;
    return out;
  }

  Handler& h_;
  HostOrchestrator& o_;
};

// The group carries the planner and worker tools; the handoff tool is kept out of it, since
// ordinary sessions call that one.
MCPToolGroup OrchestratorMCPGroup() {
  return MCPToolGroup{"orchestrator", "Orchestrator v1 planner/worker coordination tools", "", nullptr};
}

}  // namespace

Status RegisterOrchestratorMCPTools(Handler& h) {
  HostOrchestrator* o = h.HostOrchestration();
  if (o == nullptr) return std::unexpected(ErrOrchestratorUnavailable());
  // This object ends with the function; the registered handlers live on through the copies they
  // captured.
  OrchestratorTools tools(h, *o);
  // The steps run in order and stop at the first failure, without taking back what was registered
  // before. Discovery is refreshed last, once the group is in place.
  if (auto st = h.MCP().Server().RegisterGroup(OrchestratorMCPGroup(), tools.Tools()); !st) return st;
  if (auto st = h.MCP().Server().UpsertTool(tools.Handoff()); !st) return st;
  return h.MCP().RefreshGroupDiscovery();
}

// Called without an orchestrator, this succeeds and does nothing, whereas registration reports an
// error in that case. Only the handoff tool is rebuilt, because the group's descriptions do not
// name agents.
Status RefreshHandoffMCPTool(Handler& h) {
  HostOrchestrator* o = h.HostOrchestration();
  if (o == nullptr) return {};
  return h.MCP().Server().UpsertTool(OrchestratorTools(h, *o).Handoff());
}

}  // namespace tulm::handler
