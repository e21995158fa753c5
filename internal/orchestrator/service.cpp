/*
 * Holds the orchestration's public operations and the loop that drives it. Start stores the first
 * state, Commit turns the planner's decisions into runs and effects, worker reports and user
 * messages add to the record, and Advance reads the record over and over to signal timeouts, start
 * effects and give the planner its turns. Changes go through the repository and are flushed before
 * events or broadcasts announce them. Effects run in tasks of the supervisor, which call the
 * scheduler, and the same supervisor admits planner turns and stops a session. Mutations test the
 * stored state again, because reports, cancellation and turns can overlap.
 */
#include "internal/orchestrator/service.h"

#include <utility>

#include "base/strings.h"
#include "base/uuid.h"
#include "internal/orchestrator/advance.h"
#include "internal/orchestrator/prompts.h"
#include "internal/orchestrator/scheduler.h"
#include "internal/sessionstore/orchestration.h"

namespace tulm::orchestrator {

namespace {

// The failed-worker rule: a planner may not consume a worker failure and
// dispatch new work while the failed run is left running.
Status CheckFailedWorkerSignals(const State& s, const std::vector<std::string>& handled,
                                const std::vector<Command>& commands) {
  // The whole batch is scanned before the check, so it does not matter here whether the resume or
  // cancel stands before or after the dispatch.
  bool dispatches = false;
  std::vector<std::string> settled;  // runs the batch resumes or cancels
  for (const Command& c : commands) {
    if (std::holds_alternative<DispatchCommand>(c)) dispatches = true;
    if (const auto* r = std::get_if<ResumeCommand>(&c)) settled.push_back(r->RunID);
    if (const auto* x = std::get_if<CancelCommand>(&c)) settled.push_back(x->RunID);
  }
  // Without a dispatch, or without handled signals, the rule has nothing to forbid.
  if (!dispatches || handled.empty()) return {};
  auto contains = [](const std::vector<std::string>& list, std::string_view id) {
    for (const std::string& item : list) {
      if (item == id) return true;
    }
    return false;
  };
  std::vector<std::string> noted;
  for (const Signal& signal : s.Signals) {
    // Signals without a run, or of another type, cannot point to a failed worker.
    if (!contains(handled, signal.ID) || signal.Type != kSignalEffectFailed || signal.RunID.empty()) continue;
    // Signal data is not always an object: a user message carries a plain string and the start
    // signal carries null.
    if (!signal.Data.is_object()) continue;
    auto effect_id = signal.Data.find("effectId");
    if (effect_id == signal.Data.end() || !effect_id->is_string() || effect_id->get_ref<const std::string&>().empty()) {
      continue;
    }
    bool failed_worker_effect = false;
    // The signal alone is not enough. The stored effect must match by id and run, be a dispatch or
    // resume, and have the status failed; one recorded as outcome uncertain does not count.
    for (const Effect& e : s.Effects) {
      if (e.ID == effect_id->get_ref<const std::string&>() && e.RunID == signal.RunID && e.Status == kStatusFailed &&
          (e.Type == kEffectDispatchWorker || e.Type == kEffectResumeWorker)) {
        failed_worker_effect = true;
        break;
      }
    }
    const Run* run = FindRun(s, signal.RunID);
    // A run that has ended, or that this batch resumes or cancels, no longer blocks new work.
    if (failed_worker_effect && run != nullptr && !IsTerminalRunStatus(run->Status) &&
        !contains(settled, signal.RunID)) {
      noted.push_back(signal.RunID);
    }
  }
  if (noted.empty()) return {};
  return std::unexpected(
      Errorf("cannot dispatch while handling failed worker effect for run(s) {}: cancel or resume each run in this "
             "commit first",
             JoinStrings(noted, ", ")));
}

}  // namespace

Error DurabilityUnknown(const Error& flush, std::string_view what) {
  // With "claim effect e1" as `what` and "disk full" from the flush, the text is the general
  // message, then ": claim effect e1: disk full". An empty `what` leaves out the middle part.
  std::string text = ErrDurabilityUnknown().Message() + ": ";
  if (!what.empty()) {
    text += what;
    text += ": ";
  }
  text += flush.Message();
  // Both errors are wrapped, the general one and the cause of the failed flush, so a caller can
  // test for either.
  return Error::WrapAll(std::move(text), {ErrDurabilityUnknown(), flush});
}

// Hands out the store's own error object, so conflicts raised there can be tested under this name
// too.
const Error& ErrRevisionConflict() { return sessionstore::ErrRevisionConflict(); }

const Error& ErrDurabilityUnknown() {
  static const Error err(
      "orchestration state changed in memory but durable persistence failed; reload state before retrying");
  return err;
}

// Returned from inside a change to abandon it when there is nothing left to do. The callers in
// this file test for it and go on as for a success.
const Error& ErrOperationAlreadyApplied() {
  static const Error err("operation already applied (no-op retry)");
  return err;
}

Service::Service(Repository& repo, ActorRuntime& actors, AgentResolver& agents, PolicyResolver& policies,
                 EventSink& events, EffectSupervisor& supervisor, AdvanceWakeup* wakeup)
    : repo_(repo),
      actors_(actors),
      agents_(agents),
      policies_(policies),
      events_(events),
      supervisor_(supervisor),
      wakeup_(wakeup),
      now_([] { return std::chrono::system_clock::now(); }),
      scheduler_(std::make_unique<DefaultScheduler>(repo, actors)) {}

// The body runs before the members are destroyed, so the supervisor is closed while scheduler_,
// which effect tasks hold by raw pointer, still exists.
Service::~Service() { supervisor_.Close(); }

void Service::SetClock(std::function<SystemTime()> now) {
  // The scheduler gets its copy first. After the move below, `now` must no longer be used.
  scheduler_->SetClock(now);
  now_ = std::move(now);
}

Status Service::Durable(const ContextPtr& ctx, std::string_view what) {
  if (auto st = repo_.Flush(ctx); !st) return std::unexpected(DurabilityUnknown(st.error(), what));
  return {};
}

Result<State> Service::ExistingStart(const ContextPtr& ctx, State state) {
  // The earlier start may have changed memory and then failed to flush. Flushing again keeps a
  // retry from reporting success for a state that was never stored.
  if (auto st = Durable(ctx, "persist recovered start"); !st) return std::unexpected(st.error());
  return state;
}

Result<State> Service::Start(const ContextPtr& ctx, const std::string& session_id, const StartCommand& command) {
  // The trimmed id is both compared and stored, so " a " and "a" name the same start. An empty id
  // turns off the recognition of repeats.
  const std::string op(TrimSpace(command.StartOperationID));
  auto found_start = [&]() -> Result<std::optional<State>> {
    auto current = repo_.Get(ctx, session_id);
    if (!current) return std::unexpected(current.error());
    if (*current && (*current)->StartOperationID == op) return current;
    return std::optional<State>();
  };
  if (!op.empty()) {
    // A repeated start returns the existing state before anything is resolved or created, and it
    // records no event.
    auto existing = found_start();
    if (!existing) return std::unexpected(existing.error());
    if (*existing) return ExistingStart(ctx, std::move(**existing));
  }
  const std::string planner_agent(TrimSpace(command.PlannerAgentID));
  if (planner_agent.empty()) return std::unexpected(Error("plannerAgentId is required"));
  auto resolved = agents_.Resolve(planner_agent, "");
  if (!resolved) return std::unexpected(Wrapf(resolved.error(), "planner agent {}", Quote(planner_agent)));
  auto policy = policies_.Resolve("");
  if (!policy) return std::unexpected(Wrapf(policy.error(), "resolve default policy"));
  policy->Prompt = std::string(TrimSpace(command.PolicyPrompt));

  const int64_t now = NowMs();
  Actor planner = NewActor(kRolePlanner, planner_agent, resolved->Provider, resolved->Model, now);
  const std::string orchestration_id = NewUUIDv7();
  // The planner's session is created before the state that refers to it, so a stored orchestration
  // does not lack its planner. The price is the cleanup below when storing fails.
  if (auto st = actors_.Ensure(ctx, planner, session_id, orchestration_id, ""); !st) {
    return std::unexpected(Wrapf(st.error(), "create planner shadow session"));
  }
  auto started = repo_.UpdateSession(ctx, session_id, [&](State& s) -> Status {
    s.ID = orchestration_id;
    s.Status = std::string(kStatusPlanning);
    s.Goal = command.Goal;
    s.Constraints = command.Constraints.value_or(std::vector<std::string>{});
    s.Policy = *policy;
    s.Planner = planner;
    s.StartOperationID = op;
    // The first unhandled signal, which gives Advance a reason to call the planner. Start itself
    // does not wake the loop.
    s.Signals.push_back(Signal{NewUUIDv7(), std::string(kSignalOrchestrationStarted), "", nullptr, false, now});
    return {};
  });
  if (!started) {
    // The store may have refused this start because another call with the same operation id got in
    // first. Looking again tells that case from a real failure.
    if (!op.empty()) {
      auto winner = found_start();
      if (winner && *winner) {
        // A concurrent identical start won: this call's planner goes.
        if (auto st = actors_.Delete(ctx, planner); !st) {
          // The start as a whole succeeded, so a planner session that could not be deleted is only
          // recorded as an event.
          OrderedJson data = OrderedJson::object();
          data["runtimeSessionId"] = planner.RuntimeSessionID;
          data["error"] = st.error().Message();
          events_.RecordEvent(session_id, "start_retry_cleanup_failed", std::move(data));
        }
        return ExistingStart(ctx, std::move(**winner));
      }
    }
    // No orchestration will own the new planner session, so it is removed. If that fails as well,
    // the caller gets both errors, the storing error first.
    if (auto st = actors_.Delete(ctx, planner); !st) {
      Error cleanup = Wrapf(st.error(), "cleanup planner shadow session {}", planner.RuntimeSessionID);
      std::vector<Error> both = {started.error(), cleanup};
      return std::unexpected(*Join(both));
    }
    return std::unexpected(started.error());
  }
  // When this flush fails, no event is sent. A retry with the same operation id can find the state
  // in memory and flush it through ExistingStart.
  if (auto st = Durable(ctx); !st) return std::unexpected(st.error());
  OrderedJson data = OrderedJson::object();
  data["orchestrationId"] = started->ID;
  data["goal"] = command.Goal;
  events_.RecordEvent(session_id, "started", std::move(data));
  events_.BroadcastSessionUpdate(session_id, &*started);
  return started;
}

Result<CommitResult> Service::Commit(const ContextPtr& ctx, const std::string& session_id, const CommitInput& input) {
  if (input.Actions.empty()) {
    return std::unexpected(
        Error("orchestrator commit requires at least one action; use wait when no other decision is needed"));
  }
  std::vector<Command> commands;
  // All actions are decoded before anything is stored, so one bad action rejects the whole batch.
  for (const ActionDTO& action : input.Actions) {
    auto command = DecodeAction(action.Type, action.Payload);
    if (!command) return std::unexpected(command.error());
    commands.push_back(std::move(*command));
  }
  for (Command& command : commands) {
    auto* dispatch = std::get_if<DispatchCommand>(&command);
    if (dispatch == nullptr) continue;
    std::string agent(TrimSpace(dispatch->AgentID));
    auto resolved = agents_.Resolve(agent, dispatch->Model);
    if (!resolved) return std::unexpected(Wrapf(resolved.error(), "dispatch agent {}", Quote(agent)));
    // The trimmed agent and the resolved provider and model are written back into the command, so
    // that Apply and the decision record both see the final choice and not what was asked for.
    dispatch->AgentID = agent;
    dispatch->Provider = resolved->Provider;
    dispatch->Model = resolved->Model;
  }
  std::vector<RecordedAction> recorded;
  // Encoding has to follow the resolution above, or the recorded actions would lack the resolved
  // values.
  for (const Command& command : commands) {
    auto encoded = EncodeAction(command);
    if (!encoded) return std::unexpected(encoded.error());
    recorded.push_back(RecordedAction{std::move(encoded->Kind), PayloadJson(command)});
  }

  std::vector<Effect> created;
  const int64_t now = NowMs();
  // ExpectedRevision ties the commit to the state the planner saw. Marking signals, applying
  // commands and recording the decision are one change, so a failing step abandons them together.
  auto stored = repo_.Update(ctx, session_id, input.ExpectedRevision, [&](State& s) -> Status {
    // Checked against the state being changed and before any command is applied, while the failed
    // run still has its old status.
    if (auto st = CheckFailedWorkerSignals(s, input.HandledSignalIDs, commands); !st) return st;
    for (const std::string& id : input.HandledSignalIDs) {
      Signal* signal = nullptr;
      for (Signal& candidate : s.Signals) {
        if (candidate.ID == id) {
          signal = &candidate;
          break;
        }
      }
      // An unknown signal id fails the commit instead of being skipped.
      if (signal == nullptr) return std::unexpected(Errorf("handled signal {} not found", Quote(id)));
      signal->Handled = true;
    }
    auto effects = Apply(&s, commands, now);
    if (!effects) return std::unexpected(effects.error());
    // The effects leave the change through this variable and are returned to the caller. Nothing
    // here starts them; that is left to Advance.
    created = std::move(*effects);
    DecisionRecord decision;
    decision.ID = NewUUIDv7();
    // The state still has its old revision here: at 4 the decision is recorded under 5.
    decision.Revision = s.Revision + 1;
    decision.Summary = input.Summary;
    decision.HandledSignalIDs = input.HandledSignalIDs;
    decision.Actions = recorded;
    decision.CreatedAt = s.UpdatedAt;
    s.Decisions.push_back(std::move(decision));
    return {};
  });
  if (!stored) return std::unexpected(stored.error());
  if (auto st = Durable(ctx); !st) return std::unexpected(st.error());

  OrderedJson data = OrderedJson::object();
  data["revision"] = stored->Revision;
  data["summary"] = input.Summary;
  data["actions"] = commands.size();
  // Sent only after the flush, so nobody is told of a decision that was not stored.
  events_.RecordEvent(session_id, "decision_committed", std::move(data));
  for (const Command& command : commands) {
    // A question to the user and the final summary also appear as messages in the session; other
    // commands do not.
    if (const auto* ask = std::get_if<AskUserCommand>(&command)) events_.RecordSystemMessage(session_id, ask->Question);
    if (const auto* fin = std::get_if<FinishCommand>(&command)) events_.RecordSystemMessage(session_id, fin->Summary);
  }
  events_.BroadcastSessionUpdate(session_id, &*stored);
  return CommitResult{std::move(*stored), std::move(created)};
}

Result<State> Service::UpdateDurably(const ContextPtr& ctx, const std::string& session_id, const Mutation& mutation) {
  auto stored = repo_.UpdateAny(ctx, session_id, mutation);
  // Errors of the mutation are passed on unwrapped, so callers can still test for the shared ones.
  // After a failed flush the change may already be in memory.
  if (!stored) return std::unexpected(stored.error());
  if (auto st = Durable(ctx); !st) return std::unexpected(st.error());
  return stored;
}

Result<State> Service::ApplyWorkerReport(const ContextPtr& ctx, const std::string& session_id,
                                         const std::function<Result<bool>(State&)>& apply, const std::string& event,
                                         OrderedJson data) {
  auto stored = UpdateDurably(ctx, session_id, [&](State& s) -> Status {
    // `apply` returns false for a report that was already applied. The shared error then abandons
    // the change, so a repeat stores nothing.
    auto applied = apply(s);
    if (!applied) return std::unexpected(applied.error());
    if (!*applied) return std::unexpected(ErrOperationAlreadyApplied());
    return {};
  });
  if (!stored) {
    if (!Is(stored.error(), ErrOperationAlreadyApplied())) return std::unexpected(stored.error());
    // A repeated report is answered with the current state, without an event, a broadcast or a
    // wake.
    auto current = repo_.Get(ctx, session_id);
    if (!current) return std::unexpected(current.error());
    if (!*current) return std::unexpected(Errorf("session {} has no orchestration state", Quote(session_id)));
    return std::move(**current);
  }
  events_.RecordEvent(session_id, event, std::move(data));
  events_.BroadcastSessionUpdate(session_id, &*stored);
  // Comes last, so the loop that wakes up finds the report stored. wakeup_ may be null.
  if (wakeup_ != nullptr) wakeup_->Wake(session_id);
  return stored;
}

Result<State> Service::SubmitResult(const ContextPtr& ctx, const std::string& session_id, const std::string& run_id,
                                    const SubmitResultInput& input) {
  const int64_t now = NowMs();
  OrderedJson data = OrderedJson::object();
  data["runId"] = run_id;
  data["outcome"] = input.Outcome;
  // The time is taken once before the change. ApplySubmit decides whether the result is new, and
  // the shared path does the rest.
  return ApplyWorkerReport(
      ctx, session_id, [&](State& s) { return ApplySubmit(&s, run_id, now, input); }, "result_submitted",
      std::move(data));
}

Result<State> Service::Yield(const ContextPtr& ctx, const std::string& session_id, const std::string& run_id,
                             const YieldInput& input) {
  const int64_t now = NowMs();
  OrderedJson data = OrderedJson::object();
  data["runId"] = run_id;
  data["reason"] = input.Reason;
  // Takes the same path as SubmitResult; only the change, the event name and the event data
  // differ.
  return ApplyWorkerReport(
      ctx, session_id, [&](State& s) { return ApplyYield(&s, run_id, now, input); }, "run_yielded", std::move(data));
}

Status Service::Cancel(const ContextPtr& ctx, const std::string& session_id) {
  auto current = repo_.Get(ctx, session_id);
  if (!current) return std::unexpected(current.error());
  if (!*current) return {};
  const State& before = **current;
  // Completed and failed end here, but cancelled does not: a second call skips the change and
  // repeats the cleanup, which helps when the first one could not finish it.
  if (before.Status == kStatusCompleted || before.Status == kStatusFailed) return {};

  const int64_t now = NowMs();
  bool applied = true;
  auto stored = repo_.UpdateAny(ctx, session_id, [now](State& s) -> Status {
    if (s.Status == kStatusCancelled) return std::unexpected(ErrOperationAlreadyApplied());
    for (Run& run : s.Runs) {
      // Runs that have ended keep their status and end time.
      if (IsTerminalRunStatus(run.Status)) continue;
      run.Status = std::string(kStatusCancelled);
      run.EndedAt = now;
    }
    for (Effect& e : s.Effects) {
      // Pending and running effects are closed. A task still working on one later finds it settled
      // in Settle, which then drops the outcome.
      if (e.Status != kEffectPending && e.Status != kStatusRunning) continue;
      e.Status = std::string(kStatusCancelled);
      e.UpdatedAt = now;
      e.NextAttemptAt = 0;
    }
    s.Status = std::string(kStatusCancelled);
    return {};
  });
  if (!stored) {
    if (!Is(stored.error(), ErrOperationAlreadyApplied())) {
      return std::unexpected(Wrapf(stored.error(), "persist orchestration cancellation"));
    }
    applied = false;
  }
  Status flushed;
  // A failed flush is kept for later instead of returned at once, because the actors must be
  // stopped in either case.
  if (applied) flushed = repo_.Flush(ctx);

  // The supervision is stopped before the actors are cancelled, so no new effect or planner turn
  // starts behind the cleanup. Draining comes last, when the actors have been told to stop.
  supervisor_.StopSession(session_id);
  // The cleanup finishes even when the caller gives up.
  ContextPtr cleanup = WithoutCancel(ctx);
  std::vector<Error> failures;
  // Uses the state read at the beginning, which names the planner and the actors of the runs known
  // then.
  if (auto st = CancelActors(cleanup, before); !st) failures.push_back(st.error());
  if (auto st = supervisor_.DrainSession(cleanup, session_id); !st) failures.push_back(st.error());
  std::optional<Error> joined = Join(failures);
  if (!flushed) {
    Error durability = DurabilityUnknown(flushed.error());
    if (!joined) return std::unexpected(durability);
    std::vector<Error> all = {*joined, durability};
    return std::unexpected(*Join(all));
  }
  // `stored` holds a state only if this call made the change, hence the test. Failed cleanup does
  // not hold back the broadcast, since the cancellation itself is stored.
  if (applied) events_.BroadcastSessionUpdate(session_id, &*stored);
  if (joined) return std::unexpected(*joined);
  return {};
}

Result<State> Service::SignalUserMessage(const ContextPtr& ctx, const std::string& session_id,
                                         const std::string& text) {
  const int64_t now = NowMs();
  return UpdateDurably(ctx, session_id, [&](State& s) -> Status {
    // The text is stored as a plain JSON string, with no run. The message waits as an unhandled
    // signal; this method does not wake the loop.
    s.Signals.push_back(Signal{NewUUIDv7(), std::string(kSignalUserMessage), "", OrderedJson(text), false, now});
    return {};
  });
}

Status Service::CancelActors(const ContextPtr& ctx, const State& state) {
  std::vector<Error> failures;
  if (auto st = actors_.Cancel(ctx, state.Planner); !st) failures.push_back(Wrapf(st.error(), "cancel planner"));
  // One failure does not end the loop, so the remaining actors are still cancelled. Runs that have
  // already ended are included.
  for (const Run& run : state.Runs) {
    if (auto st = actors_.Cancel(ctx, run.Actor); !st) {
      failures.push_back(Wrapf(st.error(), "cancel run {} actor", run.ID));
    }
  }
  if (auto joined = Join(failures)) return std::unexpected(*joined);
  return {};
}

Status Service::Advance(const ContextPtr& ctx, const std::string& session_id) {
  // Each pass reads the state afresh, because a planner turn or a timeout signal changes it. The
  // limit ends a session that never comes to rest.
  for (int pass = 0; pass < kMaxAdvancePasses; ++pass) {
    // A stopped supervision can start no effect and no planner turn: every
    // pass would end the same way.
    if (supervisor_.IsStopped(session_id)) return {};
    auto current = repo_.Get(ctx, session_id);
    if (!current) return std::unexpected(current.error());
    if (!*current) return {};
    const State& state = **current;
    auto timed_out = CheckRunTimeouts(ctx, session_id, state);
    if (!timed_out) return std::unexpected(timed_out.error());
    // The signals just stored are not in this pass's state, so it is read again before effects or
    // the planner are considered.
    if (*timed_out) continue;
    std::vector<Effect> effects = DispatchableEffects(state, NowMs());
    // The end of an effect task wakes the loop again; the planner waits.
    if (!effects.empty() && DispatchEffects(session_id, state, effects)) return {};
    // Reached when no effect was started. An effect due later, such as a stop waiting for its
    // retry, gets a timed wake, and the planner may still have its turn meanwhile.
    if (auto next = NearestFutureEffect(state, NowMs())) {
      supervisor_.ScheduleWake(next->ID, session_id, FromUnixMilli(next->NextAttemptAt));
    }
    // The loop rests when the orchestration is over or there is nothing new to tell the planner.
    if (IsTerminal(state.Status) || !HasUnhandledSignals(state)) return {};
    if (auto st = InvokePlanner(ctx, session_id, state); !st) return st;
  }
  return std::unexpected(Errorf("orchestrator exceeded {} advance iterations", kMaxAdvancePasses));
}

Result<bool> Service::CheckRunTimeouts(const ContextPtr& ctx, const std::string& session_id, const State& state) {
  const std::chrono::nanoseconds timeout(state.Policy.Timeout);
  std::vector<std::string> runs = TimedOutRuns(state, NowMs(), timeout);
  if (runs.empty()) return false;
  auto stored = UpdateDurably(ctx, session_id, [&](State& s) -> Status {
    const int64_t now = NowMs();
    for (const std::string& id : runs) {
      const Run* run = FindRun(s, id);
      // The list came from an earlier read, so each run is tested again inside the change. A run
      // that has reported since, or already has a timeout signal waiting, gets none.
      if (run == nullptr || run->Status != kStatusRunning || RunHasPendingTimeoutSignal(s, id)) continue;
      OrderedJson data = OrderedJson::object();
      data["reason"] = "policy_timeout";
      s.Signals.push_back(Signal{NewUUIDv7(), std::string(kSignalRunTimeout), id, std::move(data), false, now});
    }
    return {};
  });
  if (!stored) return std::unexpected(stored.error());
  // True means that the state should be read again, even if every listed run was skipped above. A
  // timeout only adds signals; what becomes of the run is left to the planner.
  return true;
}

bool Service::DispatchEffects(const std::string& session_id, const State& state, const std::vector<Effect>& effects) {
  bool started = false;
  for (const Effect& effect : effects) {
    ActorTask task{.SessionID = session_id, .OrchestrationID = state.ID, .Effect = effect};
    // If the run is not found, task.Run stays empty, and the worker handlers in the scheduler turn
    // that into a failed effect.
    if (const Run* run = FindRun(state, effect.RunID)) {
      task.Actor = run->Actor;
      task.Run = *run;
    }
    // The task outlives this call, so it holds the scheduler's address and not a reference to a
    // local variable.
    DefaultScheduler* scheduler = scheduler_.get();
    auto dispatch = [scheduler](const ContextPtr& task_ctx, const ActorTask& t) {
      return scheduler->Dispatch(task_ctx, t);
    };
    // One started task is enough for true, and Advance then waits for it. If none could be
    // started, Advance goes on to the planner.
    if (supervisor_.Start(dispatch, std::move(task))) started = true;
  }
  return started;
}

Status Service::UpdateUnlessTerminal(const ContextPtr& ctx, const std::string& session_id,
                                     const std::function<void(State&)>& change) {
  auto stored = UpdateDurably(ctx, session_id, [&](State& s) -> Status {
    // Tested inside the change, so an orchestration that was cancelled or finished during the turn
    // is not altered afterwards. The caller sees success.
    if (IsTerminal(s.Status)) return std::unexpected(ErrOperationAlreadyApplied());
    change(s);
    return {};
  });
  if (!stored && !Is(stored.error(), ErrOperationAlreadyApplied())) return std::unexpected(stored.error());
  return {};
}

Status Service::InvokePlanner(const ContextPtr& ctx, const std::string& session_id, const State& state) {
  auto session_ctx = supervisor_.BeginPlannerTurn(session_id);
  // Without a session context there is no turn to run, and nothing has to be finished.
  if (!session_ctx) return {};
  // Ends the planner turn on every return path below. It is created only after BeginPlannerTurn
  // succeeded, so a refused turn is not finished.
  struct Finish {
    EffectSupervisor& supervisor;
    const std::string& session_id;
    ~Finish() { supervisor.FinishPlannerTurn(session_id); }
  } finish{supervisor_, session_id};

  // Counted before the turn, because a new decision is the proof that the planner committed. With
  // 3 before and 3 after, it ended without a commit; with 4 it did its part.
  const size_t decisions = state.Decisions.size();
  const bool nudged = state.Planner.Status == "nudged";
  Status turn;
  {
    // Stopping or closing the session's supervision ends the turn too.
    auto [turn_ctx, cancel] = WithCancel(ctx);
    // The callback holds its own copy of the cancel function and does not refer to this block's
    // variable.
    AfterFuncHandle tie = (*session_ctx)->AfterFunc([cancel = cancel] { cancel(); });
    turn = StartActorTurn(turn_ctx, actors_, std::chrono::nanoseconds(state.Policy.Timeout), session_id, state.ID,
                          state.Planner, "", ComposePlannerTurnPrompt(state));
    // Detached from the session context first, since that context can outlive this turn.
    tie.Stop();
    cancel();
  }
  if (!turn) {
    // A turn cut off by stopping the session, or one that ended after the orchestration was over,
    // is not a planner failure and leaves no trace in the record.
    if (supervisor_.IsStopped(session_id)) return {};
    auto after = repo_.Get(WithoutCancel(ctx), session_id);
    if (after && *after && IsTerminal((*after)->Status)) return {};
    return RecordPlannerFailure(ctx, session_id, state, turn.error());
  }
  auto after = repo_.Get(ctx, session_id);
  if (!after) return std::unexpected(after.error());
  if (!*after) return std::unexpected(Errorf("orchestration {} disappeared mid-turn", Quote(session_id)));
  if (IsTerminal((*after)->Status) || supervisor_.IsStopped(session_id)) return {};
  if ((*after)->Decisions.size() <= decisions) {
    // The first turn without a commit sets "nudged" and gives the planner another chance; a second
    // one in a row fails the orchestration.
    if (nudged) {
      if (auto st = UpdateUnlessTerminal(ctx, session_id, [](State& s) { s.Status = std::string(kStatusFailed); });
          !st) {
        return st;
      }
      return std::unexpected(
          Error("planner protocol error: ended two consecutive turns without calling orchestrator_commit"));
    }
    return UpdateUnlessTerminal(ctx, session_id, [](State& s) { s.Planner.Status = "nudged"; });
  }
  // A commit clears the mark, so only consecutive silent turns count.
  if (nudged) return UpdateUnlessTerminal(ctx, session_id, [](State& s) { s.Planner.Status = "idle"; });
  return {};
}

Status Service::RecordPlannerFailure(const ContextPtr& ctx, const std::string& session_id, const State& state,
                                     const Error& turn) {
  bool failed_before = false;
  for (const Signal& s : state.Signals) {
    // Only an unhandled failure signal counts as an earlier failure. Once the planner has handled
    // it in a commit, the next failed turn is again a first one.
    if (!s.Handled && s.Type == kSignalPlannerFailed) failed_before = true;
  }
  // The record must learn of the failure even when the turn was cut off.
  ContextPtr record_ctx = WithoutCancel(ctx);
  std::vector<Error> errors = {turn};
  const int64_t now = NowMs();
  auto stored = repo_.UpdateAny(record_ctx, session_id, [&](State& s) -> Status {
    if (IsTerminal(s.Status)) return std::unexpected(ErrOperationAlreadyApplied());
    // The first failure becomes a signal that the planner can react to on its next turn; a further
    // one while that signal is still open fails the orchestration.
    if (failed_before) {
      s.Status = std::string(kStatusFailed);
    } else {
      OrderedJson data = OrderedJson::object();
      data["reason"] = turn.Message();
      s.Signals.push_back(Signal{NewUUIDv7(), std::string(kSignalPlannerFailed), "", std::move(data), false, now});
    }
    return {};
  });
  if (!stored && !Is(stored.error(), ErrOperationAlreadyApplied())) errors.push_back(stored.error());
  if (auto st = repo_.Flush(record_ctx); !st) errors.push_back(DurabilityUnknown(st.error()));
  // The turn's error is returned in every case, alone if the record was stored and otherwise first
  // among the joined errors. Advance therefore ends after a failed turn.
  if (errors.size() == 1) return std::unexpected(turn);
  return std::unexpected(*Join(errors));
}

bool Service::UnstopSession(const std::string& session_id) {
  // If the supervisor had nothing to lift, the loop is not woken.
  if (!supervisor_.UnstopSession(session_id)) return false;
  if (wakeup_ != nullptr) wakeup_->Wake(session_id);
  return true;
}

}  // namespace tulm::orchestrator
