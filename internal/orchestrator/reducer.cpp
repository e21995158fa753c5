// The pure reducer: a batch of planner commands, a worker submission or a
// worker yield applied to a copy of the record, validated, and only then
// copied over the caller's record.
#include <openssl/sha.h>

#include <set>
#include <utility>

#include "base/strings.h"
#include "base/uuid.h"
#include "internal/orchestrator/command.h"

namespace tulm::orchestrator {

namespace {

// Required texts are tested with this, so a value made of spaces is refused like a missing one.
bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

// Tells Apply whether the batch makes a decision; an empty batch gives false, like one made of
// waits.
bool ContainsNonWait(const std::vector<Command>& commands) {
  for (const Command& c : commands) {
    if (!std::holds_alternative<WaitCommand>(c)) return true;
  }
  return false;
}

// A worker effect is open while pending or running. Cancel effects don't count. Since the working
// copy is searched, an effect added earlier in the same batch is found too, which is why a second
// resume of one run in a batch is refused.
bool OpenWorkerEffect(const State& s, std::string_view run_id) {
  for (const Effect& e : s.Effects) {
    if (e.RunID != run_id) continue;
    if (e.Type != kEffectDispatchWorker && e.Type != kEffectResumeWorker) continue;
    if (e.Status == kEffectPending || e.Status == kStatusRunning) return true;
  }
  return false;
}

// The caller must append the result to Effects itself. The fresh id matters: Apply finds the
// effects of a batch by ids that the old record lacks.
Effect NewEffect(std::string_view type, std::string_view run_id, int64_t now) {
  Effect e;
  e.ID = NewUUIDv7();
  e.Type = std::string(type);
  e.RunID = std::string(run_id);
  e.Status = std::string(kEffectPending);
  e.CreatedAt = now;
  e.UpdatedAt = now;
  return e;
}

// Queues a new run together with the pending effect that asks for its worker. An empty parent id
// means no parent; any other must name a run in the record, whatever its status.
Status ApplyOne(State& s, const DispatchCommand& c, int64_t now) {
  if (Blank(c.AgentID) || Blank(c.Objective)) return std::unexpected(Error("dispatch action requires agentId and objective"));
  if (!c.ParentRunID.empty() && FindRun(s, c.ParentRunID) == nullptr) {
    return std::unexpected(Errorf("dispatch parent run {} does not exist", Quote(c.ParentRunID)));
  }
  Run run;
  run.ID = NewUUIDv7();
  run.ParentRunID = c.ParentRunID;
  run.PlanItemID = c.PlanItemID;
  run.Actor = NewActor(kRoleWorker, TrimSpace(c.AgentID), c.Provider, c.Model, now);
  run.Objective = std::string(TrimSpace(c.Objective));
  run.Constraints = c.Constraints;
  run.AcceptanceCriteria = c.AcceptanceCriteria;
  run.Status = std::string(kRunQueued);
  // The first turn counts as attempt 1, and each resume adds one.
  run.Attempt = 1;
  run.CreatedAt = now;
  // Must come before the push below, which moves the run away and leaves run.ID unspecified.
  s.Effects.push_back(NewEffect(kEffectDispatchWorker, run.ID, now));
  s.Runs.push_back(std::move(run));
  return {};
}

// Starts a further turn of an existing run: bumps the attempt, appends the feedback and queues a
// resume effect.
Status ApplyOne(State& s, const ResumeCommand& c, int64_t now) {
  if (Blank(c.RunID)) return std::unexpected(Error("resume action requires runId"));
  if (Blank(c.Feedback)) return std::unexpected(Error("resume action requires feedback"));
  Run* run = FindRun(s, c.RunID);
  if (run == nullptr) return std::unexpected(Errorf("resume run {} does not exist", Quote(c.RunID)));
  // Comes before the status check, so a queued run whose dispatch is still pending is refused for
  // the open effect and not for its status.
  if (OpenWorkerEffect(s, run->ID)) {
    return std::unexpected(Errorf("run {} already has an unfinished worker effect", Quote(run->ID)));
  }
  // Zero means no limit. With a limit of 3, a run at attempt 1 can be resumed twice, to 2 and 3;
  // the third resume finds 3 >= 3 and is refused.
  if (s.Policy.MaxActorTurns > 0 && run->Attempt >= s.Policy.MaxActorTurns) {
    return std::unexpected(
        Errorf("run {} reached the max actor turns policy limit ({})", Quote(run->ID), s.Policy.MaxActorTurns));
  }
  // A submitted run goes to revision_requested, a yielded or running one to running. Other
  // statuses, among them queued and accepted, are refused. A running run gets this far when its
  // earlier worker effect is no longer open.
  std::string next;
  if (run->Status == kRunSubmitted) next = kRunRevisionRequested;
  else if (run->Status == kRunYielded || run->Status == kStatusRunning) next = kStatusRunning;
  else return std::unexpected(Errorf("cannot resume run {} in status {}", Quote(run->ID), Quote(run->Status)));
  run->Attempt += 1;
  run->TurnStartedAt = 0;
  Feedback f;
  f.ID = NewUUIDv7();
  f.Message = std::string(TrimSpace(c.Feedback));
  f.AcceptanceCriteria = c.AcceptanceCriteria;
  f.Status = "pending";
  f.CreatedAt = now;
  // Appended last, where ComposeResumeFeedbackPrompt looks for the message of the next turn.
  run->Feedback.push_back(std::move(f));
  run->Status = std::move(next);
  s.Effects.push_back(NewEffect(kEffectResumeWorker, run->ID, now));
  return {};
}

// Closes a submitted run. No effect is added, and the run no longer blocks a finish later in the
// same batch.
Status ApplyOne(State& s, const AcceptCommand& c, int64_t now) {
  if (Blank(c.RunID)) return std::unexpected(Error("accept action requires runId"));
  Run* run = FindRun(s, c.RunID);
  if (run == nullptr) return std::unexpected(Errorf("accept run {} does not exist", Quote(c.RunID)));
  if (run->Status != kRunSubmitted) {
    return std::unexpected(Errorf("cannot accept run {} in status {}", Quote(run->ID), Quote(run->Status)));
  }
  run->Status = std::string(kRunAccepted);
  run->EndedAt = now;
  return {};
}

Status ApplyOne(State& s, const CancelCommand& c, int64_t now) {
  if (Blank(c.RunID)) return std::unexpected(Error("cancel action requires runId"));
  Run* run = FindRun(s, c.RunID);
  if (run == nullptr) return std::unexpected(Errorf("cancel run {} does not exist", Quote(c.RunID)));
  if (IsTerminalRunStatus(run->Status)) {
    return std::unexpected(Errorf("run {} is already terminal ({})", Quote(run->ID), Quote(run->Status)));
  }
  // Read before the status is overwritten: a run that was running needs an effect to stop its
  // worker, while one in another open status is just marked cancelled.
  bool was_running = run->Status == kStatusRunning;
  run->Status = std::string(kStatusCancelled);
  run->EndedAt = now;
  if (was_running) s.Effects.push_back(NewEffect(kEffectCancelWorker, run->ID, now));
  return {};
}

// Replaces the whole plan, so items left out of the new one are gone. The update time is set here
// over whatever the command carried.
Status ApplyOne(State& s, const UpdatePlanCommand& c, int64_t now) {
  if (!c.Plan) return std::unexpected(Error("update_plan action requires a plan"));
  Plan plan = *c.Plan;
  plan.UpdatedAt = now;
  s.Plan = std::move(plan);
  return {};
}

// Overwrites the running status that Apply sets beforehand, so the orchestration ends the batch
// waiting unless a later command changes it.
Status ApplyOne(State& s, const AskUserCommand& c, int64_t) {
  if (Blank(c.Question)) return std::unexpected(Error("ask_user action requires a question"));
  s.Status = std::string(kStatusWaitingUser);
  return {};
}

// Changes nothing itself; Apply still validates the record and stamps its update time.
Status ApplyOne(State&, const WaitCommand&, int64_t) { return {}; }

Status ApplyOne(State& s, const FinishCommand& c, int64_t) {
  if (Blank(c.Summary)) return std::unexpected(Error("finish action requires a summary"));
  // The comparison is exact, so "Completed" with a capital is refused.
  if (c.Status != kStatusCompleted && c.Status != kStatusFailed && c.Status != kStatusCancelled) {
    return std::unexpected(Errorf("unsupported finish status {}", Quote(c.Status)));
  }
  std::vector<std::string> blocking;
  // Gathers the ids of all open runs so that one error names them together. Earlier commands of
  // the batch count: a run cancelled just before no longer blocks, a run dispatched just before
  // does.
  for (const Run& run : s.Runs) {
    if (!IsTerminalRunStatus(run.Status)) blocking.push_back(run.ID);
  }
  if (!blocking.empty()) {
    return std::unexpected(Errorf("cannot finish while run(s) {} are not accepted or cancelled yet",
                                  JoinStrings(blocking, ", ")));
  }
  s.Status = c.Status;
  return {};
}

// The checks and the stamp every successful change ends with.
Status Finish(const State& before, State& after, int64_t now) {
  // Both checks need the caller's record still unchanged as the before side. The time is stamped
  // after they pass.
  if (auto st = ValidateState(after); !st) return st;
  if (auto st = ValidateTransition(before, after); !st) return st;
  after.UpdatedAt = now;
  return {};
}

// Steps shared by submissions and yields, up to the run status check.
// Returns the run to change, or nothing with no error for an exact retry.
Result<Run*> CheckWorkerRequest(State& work, std::string_view run_id, std::string_view operation_id,
                                std::string_view kind, const std::string& hash, bool& retry) {
  retry = false;
  Run* run = FindRun(work, run_id);
  if (run == nullptr) return std::unexpected(Errorf("run {} does not exist", Quote(run_id)));
  // Before any status check: a retry is answered even after the run moved on.
  if (!operation_id.empty()) {
    for (const OperationReceipt& r : run->Receipts) {
      if (r.OperationID != operation_id) continue;
      // The kind is compared as well, so an id spent on a submission can't be reused for a yield.
      // On a match the run is returned with retry set; callers must test the flag before they
      // change anything.
      if (r.Kind == kind && r.RequestHash == hash) {
        retry = true;
        return run;
      }
      return std::unexpected(Errorf("operation_id {} was already used for a different request", Quote(operation_id)));
    }
  }
  // An ended orchestration is reported first, even when the run isn't running either.
  if (IsTerminal(work.Status)) return std::unexpected(Errorf("orchestration is already {}", Quote(work.Status)));
  if (run->Status != kStatusRunning) {
    return std::unexpected(Errorf("run {} is {}, not running", Quote(run->ID), Quote(run->Status)));
  }
  return run;
}

// Completes the effect behind the turn that just ended. Left running, it would make
// OpenWorkerEffect refuse the next resume of this run. Pending effects stay as they are.
void SettleRunningWorkerEffects(State& s, std::string_view run_id, int64_t now) {
  for (Effect& e : s.Effects) {
    if (e.RunID != run_id || e.Status != kStatusRunning) continue;
    if (e.Type != kEffectDispatchWorker && e.Type != kEffectResumeWorker) continue;
    e.Status = std::string(kStatusCompleted);
    e.UpdatedAt = now;
  }
}

// Keeps absent (null) apart from empty ([]), a difference that the request hashes and the yield
// signal both carry.
OrderedJson OptionalTexts(const std::optional<std::vector<std::string>>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

OrderedJson OptionalRefs(const std::optional<std::vector<Ref>>& v) {
  if (!v) return nullptr;
  OrderedJson list = OrderedJson::array();
  for (const Ref& r : *v) list.push_back(ToJson(r));
  return list;
}

// Drops the difference between absent and empty for the stored submission; the hash is taken from
// the input and still has it.
std::vector<std::string> Or(const std::optional<std::vector<std::string>>& v) { return v.value_or(std::vector<std::string>{}); }

std::string HashOf(const OrderedJson& value) { return SHA256Hex(json::Encode(value)); }

}  // namespace

std::string SHA256Hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  // Each byte gives two lowercase digits, high half first: 0x97 becomes "97". The 32 bytes make 64
  // characters.
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

// Identifies the content of a submission for retry checks. The operation id is left out on
// purpose, as it is compared separately. Keys, their order and the null for absent values are all
// part of the hashed text, and stored receipts depend on them.
std::string SubmitRequestHash(const SubmitResultInput& in) {
  OrderedJson v = OrderedJson::object();
  v["Outcome"] = in.Outcome;
  v["Summary"] = in.Summary;
  v["Reason"] = in.Reason;
  // Sorted keys at every level: Json keeps its members sorted.
  v["Outputs"] = in.Outputs ? OrderedJson(*in.Outputs) : OrderedJson(nullptr);
  v["CompletedWork"] = OptionalTexts(in.CompletedWork);
  v["RemainingWork"] = OptionalTexts(in.RemainingWork);
  v["Discoveries"] = OptionalTexts(in.Discoveries);
  v["Evidence"] = OptionalRefs(in.Evidence);
  v["Artifacts"] = OptionalRefs(in.Artifacts);
  return HashOf(v);
}

std::string YieldRequestHash(const YieldInput& in) {
  OrderedJson v = OrderedJson::object();
  // Hashed as given, while ApplyYield stores the trimmed reason: a retry with "stuck" in place of
  // " stuck " counts as a different request.
  v["Reason"] = in.Reason;
  v["CompletedWork"] = OptionalTexts(in.CompletedWork);
  v["RemainingWork"] = OptionalTexts(in.RemainingWork);
  v["Discoveries"] = OptionalTexts(in.Discoveries);
  v["SuggestedActions"] = OptionalTexts(in.SuggestedActions);
  return HashOf(v);
}

// Runs the commands in order on a copy, each seeing the changes of those before it. The first
// refusal returns an error and leaves the caller's record untouched. On success the record is
// replaced and the newly created effects are returned.
Result<std::vector<Effect>> Apply(State* state, const std::vector<Command>& commands, int64_t now) {
  if (state == nullptr) return std::unexpected(Error("orchestration state is required"));
  State work = Clone(*state);
  if (IsTerminal(work.Status)) return std::unexpected(Errorf("orchestration is already {}", Quote(work.Status)));
  // A decision takes a planning or waiting orchestration back to running. This happens before the
  // commands run, so that ask_user or finish can still set the final status: planning with wait
  // and ask_user goes to running, then waiting_user.
  if ((work.Status == kStatusPlanning || work.Status == kStatusWaitingUser) && ContainsNonWait(commands)) {
    work.Status = std::string(kStatusRunning);
  }
  for (const Command& command : commands) {
    // The overload is picked by the command's type; a new command type needs its own ApplyOne.
    Status st = std::visit([&](const auto& c) { return ApplyOne(work, c, now); }, command);
    if (!st) return std::unexpected(st.error());
  }
  if (auto st = Finish(*state, work, now); !st) return std::unexpected(st.error());
  // Old ids are collected while the caller's record is still the old one, and the new effects are
  // copied out before the working copy is moved into it.
  std::set<std::string, std::less<>> before;
  for (const Effect& e : state->Effects) before.insert(e.ID);
  std::vector<Effect> created;
  for (const Effect& e : work.Effects) {
    if (!before.contains(e.ID)) created.push_back(e);
  }
  *state = std::move(work);
  return created;
}

// Records a worker's result and hands the run to the planner for review. True means applied now,
// false means an exact retry that changed nothing; every refusal is an error and leaves the record
// as it was.
Result<bool> ApplySubmit(State* state, std::string_view run_id, int64_t now, const SubmitResultInput& in) {
  if (state == nullptr) return std::unexpected(Error("orchestration state is required"));
  State work = Clone(*state);
  const std::string hash = SubmitRequestHash(in);
  bool retry = false;
  auto run = CheckWorkerRequest(work, run_id, in.OperationID, kReceiptSubmitResult, hash, retry);
  if (!run) return std::unexpected(run.error());
  if (retry) return false;
  // Judges the form of the outcome. "failed" is a valid submission too: the run becomes submitted
  // and the planner decides what follows.
  if (in.Outcome != "succeeded" && in.Outcome != "blocked" && in.Outcome != "failed") {
    return std::unexpected(Errorf("unsupported submission outcome {}", Quote(in.Outcome)));
  }
  Run& r = **run;
  Submission sub;
  sub.ID = NewUUIDv7();
  sub.Outcome = in.Outcome;
  sub.Summary = in.Summary;
  sub.Reason = in.Reason;
  if (in.Outputs) sub.Outputs = OrderedJson(*in.Outputs);
  sub.CompletedWork = Or(in.CompletedWork);
  sub.RemainingWork = Or(in.RemainingWork);
  sub.Discoveries = Or(in.Discoveries);
  sub.Evidence = in.Evidence.value_or(std::vector<Ref>{});
  sub.Artifacts = in.Artifacts.value_or(std::vector<Ref>{});
  sub.CreatedAt = now;
  r.Submissions.push_back(std::move(sub));
  r.Status = std::string(kRunSubmitted);
  std::string id = r.ID;
  // Without an id there is no receipt, so repeating the call isn't recognised as a retry and fails
  // because the run is no longer running.
  if (!in.OperationID.empty()) r.Receipts.push_back(OperationReceipt{in.OperationID, std::string(kReceiptSubmitResult), hash, now});
  SettleRunningWorkerEffects(work, id, now);
  // The signal starts unhandled and so counts in the planner's next turn prompt.
  work.Signals.push_back(Signal{NewUUIDv7(), std::string(kSignalResultSubmitted), id, nullptr, false, now});
  if (auto st = Finish(*state, work, now); !st) return std::unexpected(st.error());
  *state = std::move(work);
  return true;
}

// Gives the run back to the planner without a result. It follows the same path as ApplySubmit, but
// adds no submission: what the worker reported travels in the signal's data.
Result<bool> ApplyYield(State* state, std::string_view run_id, int64_t now, const YieldInput& in) {
  if (state == nullptr) return std::unexpected(Error("orchestration state is required"));
  State work = Clone(*state);
  const std::string hash = YieldRequestHash(in);
  bool retry = false;
  auto run = CheckWorkerRequest(work, run_id, in.OperationID, kReceiptYield, hash, retry);
  if (!run) return std::unexpected(run.error());
  if (retry) return false;
  // Checked after the run's status, so a blank reason on a run that isn't running gets the status
  // error.
  std::string reason(TrimSpace(in.Reason));
  if (reason.empty()) return std::unexpected(Error("yield requires a reason"));
  Run& r = **run;
  r.Status = std::string(kRunYielded);
  std::string id = r.ID;
  if (!in.OperationID.empty()) r.Receipts.push_back(OperationReceipt{in.OperationID, std::string(kReceiptYield), hash, now});
  SettleRunningWorkerEffects(work, id, now);
  OrderedJson data = OrderedJson::object();
  data["reason"] = reason;
  data["completedWork"] = OptionalTexts(in.CompletedWork);
  data["remainingWork"] = OptionalTexts(in.RemainingWork);
  data["discoveries"] = OptionalTexts(in.Discoveries);
  data["suggestedActions"] = OptionalTexts(in.SuggestedActions);
  work.Signals.push_back(Signal{NewUUIDv7(), std::string(kSignalRunYielded), id, std::move(data), false, now});
  if (auto st = Finish(*state, work, now); !st) return std::unexpected(st.error());
  *state = std::move(work);
  return true;
}

}  // namespace tulm::orchestrator
