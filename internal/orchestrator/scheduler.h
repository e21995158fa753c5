// The effect runner: what one effect task does with its effect. It claims
// the effect in the record, carries it out (a worker's first or further
// turn, or stopping a worker) and settles it; a failed stop is tried again
// later, every other failure reaches the planner as an "effect_failed"
// signal.
#ifndef TULM_INTERNAL_ORCHESTRATOR_SCHEDULER_H_
#define TULM_INTERNAL_ORCHESTRATOR_SCHEDULER_H_

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "internal/orchestrator/service.h"
#include "internal/orchestrator/supervisor.h"

namespace tulm::orchestrator {

// "effect already settled": someone else finished the effect.
const Error& ErrEffectAlreadySettled();
// "run no longer dispatchable": the run left the status its turn needs.
const Error& ErrRunNoLongerDispatchable();
// "worker turn already settled": the worker reported, or the run ended.
const Error& ErrWorkerTurnAlreadySettled();

// One turn of an actor, cut off after `timeout` (none when 0 or less);
// returns when the turn has ended. The run id is empty for the planner.
Status StartActorTurn(const ContextPtr& ctx, ActorRuntime& actors, std::chrono::nanoseconds timeout,
                      const std::string& session_id, const std::string& orchestration_id, const Actor& actor,
                      const std::string& run_id, const std::string& prompt);

class DefaultScheduler {
 public:
  // Both outlive the scheduler.
  DefaultScheduler(Repository& repo, ActorRuntime& actors);

  void SetClock(std::function<SystemTime()> now) { now_ = std::move(now); }

  // The work of one effect task. Failures of the work are recorded in the
  // record, not returned; what is returned is a record that could not be
  // stored, the context's own cancellation, or a RetryLaterError.
  Status Dispatch(const ContextPtr& ctx, const ActorTask& task);

 private:
  int64_t NowMs() const { return UnixMilli(now_()); }
  Status Carry(const ContextPtr& ctx, const ActorTask& task);
  Status DispatchWorker(const ContextPtr& ctx, const ActorTask& task);
  Status ResumeWorker(const ContextPtr& ctx, const ActorTask& task);
  Status CancelWorker(const ContextPtr& ctx, const ActorTask& task);
  Status RetryCancel(const ContextPtr& ctx, const ActorTask& task, const Error& failure);
  Status Settle(const ContextPtr& ctx, const ActorTask& task, const Status& outcome);
  Result<State> ReadRun(const ContextPtr& ctx, const ActorTask& task, const Run** run);
  Status WorkerTurn(const ContextPtr& ctx, const ActorTask& task, const State& state, const Run& run,
                    const std::string& prompt);
  // Changes the run in one stored change and flushes ("mark run <id>
  // <what>" names a failed flush); false when the change found the run no
  // longer in a status its turn may start from.
  Result<bool> MarkRun(const ContextPtr& ctx, const std::string& session_id, const std::string& run_id,
                       std::string_view what, const std::function<Status(Run&, int64_t now_ms)>& change);
  Status NormalizeWorkerTurnError(const ContextPtr& ctx, const std::string& session_id, const std::string& run_id,
                                  const std::string& effect_id, const Status& turn);
  Status EnsureWorkerTurnSignaled(const ContextPtr& ctx, const std::string& session_id, const std::string& run_id,
                                  const std::string& effect_id);

  Repository& repo_;
  ActorRuntime& actors_;
  std::function<SystemTime()> now_;
};

}  // namespace tulm::orchestrator

#endif  // TULM_INTERNAL_ORCHESTRATOR_SCHEDULER_H_
