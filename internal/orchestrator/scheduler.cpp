/*
 * Takes one effect from claim to settlement. Dispatch claims it in the stored record and flushes,
 * Carry does the work its type asks for, and Settle or RetryCancel writes the outcome back. A
 * worker turn first marks its run through MarkRun, blocks in StartActorTurn, and is then judged
 * against the record, which a worker's report may have changed in the meantime. The scheduler
 * keeps no state of its own about an effect, so every stored change looks up its effect or run
 * again. The three shared errors are returned from inside a change when the record has moved on,
 * and callers do not treat them as failures.
 */
#include "internal/orchestrator/scheduler.h"

#include <utility>
#include <vector>

#include "base/strings.h"
#include "base/uuid.h"
#include "internal/orchestrator/advance.h"
#include "internal/orchestrator/prompts.h"

namespace tulm::orchestrator {

namespace sched_detail {

Status Failed(Error err) { return std::unexpected(std::move(err)); }

// The first error alone, or all of them joined.
Error JoinedErrors(const std::vector<Error>& errors) {
  // A single error is returned as it is. The list must hold at least one error, because the result
  // of Join is dereferenced without a test.
  if (errors.size() == 1) return errors[0];
  return *Join(errors);
}

// A worker that names an agent no longer there cannot be running: a retry
// of its stop can never help.
bool AgentUnavailable(const Error& err) {
  const std::string& text = err.Message();
  // The match is on the message text, so it depends on that wording. In `agent "w1" is
  // unavailable` the first search stops at 0 and the second at 9, the closing quote; whatever
  // stands between the two is accepted as the name.
  const size_t at = text.find("agent \"");
  return at != std::string::npos && text.find("\" is unavailable", at) != std::string::npos;
}

// Built from the task's copy of the effect. The key is "reason" for an uncertain outcome and
// "error" for failed work. The failed-worker check behind Service::Commit finds the effect again
// through effectId, so that field has to stay a non-empty string.
Signal EffectFailedSignal(const Effect& effect, std::string_view key, const std::string& value, int64_t now) {
  OrderedJson data = OrderedJson::object();
  data["effectId"] = effect.ID;
  data["effectType"] = effect.Type;
  data[std::string(key)] = value;
  return Signal{NewUUIDv7(), std::string(kSignalEffectFailed), effect.RunID, std::move(data), false, now};
}

}  // namespace sched_detail

using sched_detail::Failed;

const Error& ErrEffectAlreadySettled() {
  static const Error err("effect already settled");
  return err;
}

const Error& ErrRunNoLongerDispatchable() {
  static const Error err("run no longer dispatchable");
  return err;
}

const Error& ErrWorkerTurnAlreadySettled() {
  static const Error err("worker turn already settled");
  return err;
}

Status StartActorTurn(const ContextPtr& ctx, ActorRuntime& actors, std::chrono::nanoseconds timeout,
                      const std::string& session_id, const std::string& orchestration_id, const Actor& actor,
                      const std::string& run_id, const std::string& prompt) {
  if (timeout <= std::chrono::nanoseconds::zero()) {
    return actors.StartTurn(ctx, actor, session_id, orchestration_id, run_id, prompt);
  }
  auto [turn_ctx, cancel] = WithTimeout(ctx, std::chrono::duration_cast<Clock::duration>(timeout));
  Status st = actors.StartTurn(turn_ctx, actor, session_id, orchestration_id, run_id, prompt);
  // The turn has ended by now, so the timeout context is released here instead of lasting until
  // its deadline.
  cancel();
  return st;
}

DefaultScheduler::DefaultScheduler(Repository& repo, ActorRuntime& actors)
    : repo_(repo), actors_(actors), now_([] { return std::chrono::system_clock::now(); }) {}

Status DefaultScheduler::Dispatch(const ContextPtr& ctx, const ActorTask& task) {
  const std::string& effect_id = task.Effect.ID;
  bool claimed = false;
  auto stored = repo_.UpdateAny(ctx, task.SessionID, [&](State& s) -> Status {
    // Set anew on each run of the change, so the flag reflects the last run only.
    claimed = false;
    Effect* e = FindEffect(s, effect_id);
    if (e == nullptr) return Failed(Errorf("effect {} not found", Quote(effect_id)));
    // A pending effect is the normal claim. Clearing NextAttemptAt removes the retry time that
    // RetryCancel may have left.
    if (e->Status == kEffectPending) {
      e->Status = std::string(kStatusRunning);
      e->Attempt += 1;
      e->NextAttemptAt = 0;
      claimed = true;
    } else if (e->Status == kStatusRunning && e->Type == kEffectCancelWorker) {
      // A stop found already running is claimed again and counted as a further attempt, unlike a
      // worker turn, which the next branch refuses to repeat.
      e->Attempt += 1;
      claimed = true;
    } else if (e->Status == kStatusRunning) {
      // No task of this process carries it: the process restarted, or an
      // earlier task ended without settling it. Doing it again could do it
      // twice.
      e->Status = std::string(kEffectOutcomeUncertain);
      s.Signals.push_back(sched_detail::EffectFailedSignal(task.Effect, "reason", std::string(kOutcomeUncertainReason),
                                                           NowMs()));
    } else {
      return Failed(ErrEffectAlreadySettled());
    }
    return {};
  });
  if (!stored) {
    if (Is(stored.error(), ErrEffectAlreadySettled())) return {};
    return Failed(stored.error());
  }
  // The claim must be stored before the work begins. After a restart the effect is then found
  // running, not pending, and a worker turn is not started a second time. If the flush fails, no
  // work is done.
  if (auto st = repo_.Flush(ctx); !st) {
    return Failed(DurabilityUnknown(st.error(), fmt::format("claim effect {}", effect_id)));
  }
  // Only the uncertain branch gets here: its new status and signal are stored, and there is
  // nothing to carry out.
  if (!claimed) return {};

  Status outcome = Carry(ctx, task);
  if (!outcome && task.Effect.Type == kEffectCancelWorker) {
    // task.Effect was copied before the claim, so its count is one behind the record. With 2 in
    // the copy the record now holds 3, and 3 is compared with the limit. At the limit, or when the
    // agent is gone, the stop is settled as failed like other work.
    const int64_t attempt = task.Effect.Attempt + 1;  // this claim's
    if (attempt < kMaxCancelAttempts && !sched_detail::AgentUnavailable(outcome.error())) {
      return RetryCancel(ctx, task, outcome.error());
    }
  }
  return Settle(ctx, task, outcome);
}

Status DefaultScheduler::Carry(const ContextPtr& ctx, const ActorTask& task) {
  const std::string& type = task.Effect.Type;
  if (type == kEffectCancelWorker) return CancelWorker(ctx, task);
  if (type == kEffectResumeWorker) return ResumeWorker(ctx, task);
  if (type == kEffectDispatchWorker) return DispatchWorker(ctx, task);
  // An unknown type comes back as an ordinary failure, so Settle marks the effect failed and
  // signals it instead of leaving it running.
  return Failed(Errorf("unsupported effect type {}", Quote(type)));
}

Status DefaultScheduler::RetryCancel(const ContextPtr& ctx, const ActorTask& task, const Error& failure) {
  // The backoff takes the count from before this claim, so a first failed stop passes 0.
  const auto delay = CancelRetryBackoff(task.Effect.Attempt);
  std::vector<Error> errors = {failure};
  auto stored = repo_.UpdateAny(ctx, task.SessionID, [&](State& s) -> Status {
    Effect* e = FindEffect(s, task.Effect.ID);
    if (e == nullptr) return Failed(Errorf("effect {} not found", Quote(task.Effect.ID)));
    // Back to pending, so that a later Dispatch can claim the stop as new work once NextAttemptAt
    // is reached.
    e->Status = std::string(kEffectPending);
    e->LastError = failure.Message();
    e->NextAttemptAt = NowMs() + delay.count();
    return {};
  });
  if (!stored) errors.push_back(stored.error());
  if (auto st = repo_.Flush(WithoutCancel(ctx)); !st) errors.push_back(st.error());
  // A RetryLaterError is returned only when the retry itself was stored and flushed. Otherwise the
  // caller gets the stop's failure joined with the storage errors.
  if (errors.size() > 1) return Failed(*Join(errors));
  return Failed(RetryLaterError(delay, failure));
}

Status DefaultScheduler::Settle(const ContextPtr& ctx, const ActorTask& task, const Status& outcome) {
  const std::string next(outcome ? kStatusCompleted : kStatusFailed);
  auto stored = repo_.UpdateAny(ctx, task.SessionID, [&](State& s) -> Status {
    Effect* e = FindEffect(s, task.Effect.ID);
    if (e == nullptr) return Failed(Errorf("effect {} not found", Quote(task.Effect.ID)));
    // An effect with a final status is left alone. This happens when Service::Cancel marked it
    // cancelled while the turn was still going on.
    if (e->Status == kStatusFailed || e->Status == kStatusCancelled || e->Status == kStatusCompleted ||
        e->Status == kEffectOutcomeUncertain) {
      return Failed(ErrEffectAlreadySettled());
    }
    e->Status = next;
    if (!outcome) {
      s.Signals.push_back(sched_detail::EffectFailedSignal(task.Effect, "error", outcome.error().Message(), NowMs()));
    }
    return {};
  });
  if (!stored) {
    // Settled by someone else (a submission, a cancellation): this task's
    // failure no longer matters.
    if (Is(stored.error(), ErrEffectAlreadySettled())) return {};
    std::vector<Error> errors = {stored.error()};
    // The failure of the work goes first, followed by the failure to record it.
    if (!outcome) errors.insert(errors.begin(), outcome.error());
    return Failed(sched_detail::JoinedErrors(errors));
  }
  // Flushed without the caller's cancellation, so that a turn ended by cancelling ctx can still
  // have its outcome written.
  if (auto st = repo_.Flush(WithoutCancel(ctx)); !st) {
    Error durability = DurabilityUnknown(st.error(), fmt::format("finalize effect {}", task.Effect.ID));
    if (outcome) return Failed(durability);
    return Failed(sched_detail::JoinedErrors({outcome.error(), durability}));
  }
  // A cancelled turn is recorded as failed and also returned, so the caller can tell that its own
  // context ended the work.
  if (!outcome && Is(outcome.error(), ErrCanceled())) return outcome;
  return {};
}

Result<State> DefaultScheduler::ReadRun(const ContextPtr& ctx, const ActorTask& task, const Run** run) {
  auto current = repo_.Get(ctx, task.SessionID);
  if (!current) return std::unexpected(current.error());
  if (!*current) return std::unexpected(Errorf("orchestration {} not found", Quote(task.SessionID)));
  State state = std::move(**current);
  *run = FindRun(state, task.Run->ID);
  // Callers that get a state back can rely on a non-null run; a missing one is an error here.
  if (*run == nullptr) return std::unexpected(Errorf("run {} not found", Quote(task.Run->ID)));
  return state;
}

Status DefaultScheduler::DispatchWorker(const ContextPtr& ctx, const ActorTask& task) {
  if (!task.Run) return Failed(Errorf("dispatch_worker effect {} has no run", Quote(task.Effect.ID)));
  const Run* found = nullptr;
  auto state = ReadRun(ctx, task, &found);
  if (!state) return Failed(state.error());
  // This copy keeps the run as it was before MarkRun changes it, and the prompt is composed from
  // it.
  const Run run = *found;
  if (run.Status == kStatusRunning) {
    // The turn is started again.
    auto marked = MarkRun(ctx, task.SessionID, run.ID, "turn started", [](Run& r, int64_t now) -> Status {
      if (r.StartedAt == 0) r.StartedAt = now;
      r.TurnStartedAt = now;
      return {};
    });
    // The change above never returns ErrRunNoLongerDispatchable, so only a real error has to be
    // checked here, not a false result.
    if (!marked) return Failed(marked.error());
    return WorkerTurn(ctx, task, *state, run, ComposeWorkerTurnPrompt(run));
  }
  // A run that is neither running nor queued needs no first turn. The effect then counts as
  // completed.
  if (run.Status != kRunQueued) return {};
  if (auto st = actors_.Ensure(ctx, run.Actor, task.SessionID, state->ID, run.ID); !st) return st;
  auto marked = MarkRun(ctx, task.SessionID, run.ID, "running", [](Run& r, int64_t now) -> Status {
    // Ensure may take a while, so the status is tested again inside the change. A run cancelled in
    // the meantime is not set back to running.
    if (r.Status != kRunQueued) return Failed(ErrRunNoLongerDispatchable());
    r.Status = std::string(kStatusRunning);
    r.StartedAt = now;
    r.TurnStartedAt = now;
    return {};
  });
  if (!marked) return Failed(marked.error());
  if (!*marked) return {};
  return WorkerTurn(ctx, task, *state, run, ComposeWorkerTurnPrompt(run));
}

Status DefaultScheduler::ResumeWorker(const ContextPtr& ctx, const ActorTask& task) {
  if (!task.Run) return Failed(Errorf("resume_worker effect {} has no run", Quote(task.Effect.ID)));
  const Run* found = nullptr;
  auto state = ReadRun(ctx, task, &found);
  if (!state) return Failed(state.error());
  const Run run = *found;
  if (run.Status != kStatusRunning && run.Status != kRunRevisionRequested) return {};
  auto marked = MarkRun(ctx, task.SessionID, run.ID, "feedback delivered", [](Run& r, int64_t now) -> Status {
    if (r.Status != kStatusRunning && r.Status != kRunRevisionRequested) return Failed(ErrRunNoLongerDispatchable());
    r.Status = std::string(kStatusRunning);
    if (r.StartedAt == 0) r.StartedAt = now;
    r.TurnStartedAt = now;
    // Delivered is recorded before the turn starts, while the prompt below still comes from the
    // earlier copy, in which this feedback is pending.
    for (Feedback& f : r.Feedback) {
      if (f.Status == "pending") f.Status = "delivered";
    }
    return {};
  });
  if (!marked) return Failed(marked.error());
  if (!*marked) return {};
  return WorkerTurn(ctx, task, *state, run, ComposeResumeFeedbackPrompt(run));
}

Status DefaultScheduler::CancelWorker(const ContextPtr& ctx, const ActorTask& task) {
  if (!task.Run) return Failed(Errorf("cancel_worker effect {} has no run", Quote(task.Effect.ID)));
  return actors_.Cancel(ctx, task.Run->Actor);
}

Status DefaultScheduler::WorkerTurn(const ContextPtr& ctx, const ActorTask& task, const State& state, const Run& run,
                                    const std::string& prompt) {
  // This call blocks for the whole turn. The checks that follow read the record again, since
  // `state` and `run` date from before it.
  Status turn = StartActorTurn(ctx, actors_, std::chrono::nanoseconds(state.Policy.Timeout), task.SessionID,
                               state.ID, run.Actor, run.ID, prompt);
  if (auto st = NormalizeWorkerTurnError(ctx, task.SessionID, run.ID, task.Effect.ID, turn); !st) return st;
  return EnsureWorkerTurnSignaled(ctx, task.SessionID, run.ID, task.Effect.ID);
}

Result<bool> DefaultScheduler::MarkRun(const ContextPtr& ctx, const std::string& session_id,
                                       const std::string& run_id, std::string_view what,
                                       const std::function<Status(Run&, int64_t)>& change) {
  auto marked = repo_.UpdateAny(ctx, session_id, [&](State& s) -> Status {
    Run* r = FindRun(s, run_id);
    if (r == nullptr) return Failed(Errorf("run {} not found", Quote(run_id)));
    return change(*r, NowMs());
  });
  if (!marked) {
    // A run that left its status becomes false, and the caller ends the effect quietly without a
    // turn.
    if (Is(marked.error(), ErrRunNoLongerDispatchable())) return false;
    return std::unexpected(marked.error());
  }
  if (auto st = repo_.Flush(ctx); !st) {
    return std::unexpected(DurabilityUnknown(st.error(), fmt::format("mark run {} {}", run_id, what)));
  }
  return true;
}

Status DefaultScheduler::NormalizeWorkerTurnError(const ContextPtr& ctx, const std::string& session_id,
                                                  const std::string& run_id, const std::string& effect_id,
                                                  const Status& turn) {
  if (turn) return {};
  // The turn may have failed because ctx was cancelled, so the record is read without that
  // cancellation.
  auto current = repo_.Get(WithoutCancel(ctx), session_id);
  if (!current) return Failed(sched_detail::JoinedErrors({turn.error(), current.error()}));
  if (!*current) return turn;
  State& state = **current;
  // A completed effect means the work was accepted, even if the turn then ended with an error.
  if (const Effect* e = FindEffect(state, effect_id); e != nullptr && e->Status == kStatusCompleted) return {};
  const Run* run = FindRun(state, run_id);
  if (run == nullptr) return turn;
  // The worker reported, or the run was settled otherwise: the error of a
  // turn whose work is done does not count.
  if (run->Status != kStatusRunning) return {};
  return turn;
}

Status DefaultScheduler::EnsureWorkerTurnSignaled(const ContextPtr& ctx, const std::string& session_id,
                                                  const std::string& run_id, const std::string& effect_id) {
  auto stored = repo_.UpdateAny(ctx, session_id, [&](State& s) -> Status {
    Effect* e = FindEffect(s, effect_id);
    Run* r = FindRun(s, run_id);
    if (e == nullptr || r == nullptr) {
      return Failed(Errorf("worker turn state not found: run={} effect={}", Quote(run_id), Quote(effect_id)));
    }
    // Both still running means that the turn ended and nobody reported. The signal tells the
    // planner, while the run keeps its running status. If either has moved on, the shared error
    // stops the change and is dropped below.
    if (e->Status != kStatusRunning || r->Status != kStatusRunning) return Failed(ErrWorkerTurnAlreadySettled());
    OrderedJson data = OrderedJson::object();
    data["reason"] = kWorkerEndedWithoutResult;
    s.Signals.push_back(Signal{NewUUIDv7(), std::string(kSignalRunTimeout), run_id, std::move(data), false, NowMs()});
    return {};
  });
  if (!stored && !Is(stored.error(), ErrWorkerTurnAlreadySettled())) return Failed(stored.error());
  return {};
}

}  // namespace tulm::orchestrator
