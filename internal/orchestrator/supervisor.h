// The supervision of each parent session's running orchestrator work
// (effect tasks, wake timers, planner turns): whether new work may start,
// how much runs, and stopping, draining and releasing a session while it
// is cancelled or deleted. One per process.
#ifndef TULM_INTERNAL_ORCHESTRATOR_SUPERVISOR_H_
#define TULM_INTERNAL_ORCHESTRATOR_SUPERVISOR_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_set.h"
#include "base/timeutil.h"
#include "internal/orchestrator/model.h"

namespace tulm::orchestrator {

// Starts an asynchronous Advance of the session.
class AdvanceWakeup {
 public:
  virtual ~AdvanceWakeup() = default;
  virtual void Wake(const std::string& session_id) = 0;
};

// One effect as a pass of the loop read it, handed to an effect task.
struct ActorTask {
  std::string SessionID = {};
  std::string OrchestrationID = {};
  orchestrator::Effect Effect = {};
  orchestrator::Actor Actor = {};             // the run's worker; empty without a run
  std::optional<orchestrator::Run> Run = {};  // none when no run has the effect's runId
};

using DispatchFunc = std::function<Status(const ContextPtr& ctx, const ActorTask& task)>;

// "Try this effect again later": the supervisor arms a wake timer instead
// of waking the loop at once.
struct RetryLaterPayload final : ErrorPayload {
  explicit RetryLaterPayload(std::chrono::milliseconds after) : After(after) {}
  std::chrono::milliseconds After;
};
// "retry after 1s: cause", or "retry after 1s" without one.
Error RetryLaterError(std::chrono::milliseconds after, const std::optional<Error>& cause);

class EffectSupervisor {
 public:
  // The wake-up may be given later (SetWakeup), before any work starts.
  explicit EffectSupervisor(AdvanceWakeup* wakeup = nullptr);
  ~EffectSupervisor();
  EffectSupervisor(const EffectSupervisor&) = delete;
  EffectSupervisor& operator=(const EffectSupervisor&) = delete;

  void SetWakeup(AdvanceWakeup* wakeup) EXCLUDES(mu_);

  // Runs dispatch(session context, task) on a task of its own; false when
  // refused: closed, the effect already in flight, its worker already busy
  // with a dispatch or resume, or the session stopped. The end of the task
  // wakes the loop, or arms a wake timer for a RetryLaterError.
  bool Start(DispatchFunc dispatch, ActorTask task) EXCLUDES(mu_);
  // Wakes the session's loop at `at` unless the effect already has a timer,
  // the session is stopped or the supervisor closed. A timer is dropped when
  // its effect is started before it fires.
  void ScheduleWake(const std::string& effect_id, const std::string& session_id, SystemTime at) EXCLUDES(mu_);

  // A planner turn counted as the session's work; none once stopped or
  // closed. Each begun turn is finished once.
  std::optional<ContextPtr> BeginPlannerTurn(const std::string& session_id) EXCLUDES(mu_);
  void FinishPlannerTurn(const std::string& session_id) EXCLUDES(mu_) { FinishSessionWork(session_id); }

  // Counts one piece of work of the session and hands out the session's
  // context, which StopSession and Close end; nothing once the session is
  // stopped or the supervisor closed. Each begun piece is finished once.
  std::optional<ContextPtr> BeginSessionWork(const std::string& session_id) EXCLUDES(mu_);
  void FinishSessionWork(const std::string& session_id) EXCLUDES(mu_);

  // True once closed, or while the session is stopped.
  bool IsStopped(const std::string& session_id) EXCLUDES(mu_);
  // Refuses later work of the session (also before any work began), ends
  // the context of the work running now and drops its wake timers.
  void StopSession(const std::string& session_id) EXCLUDES(mu_);
  // Waits until the session's running work has finished, or ctx ends (its
  // error).
  Status DrainSession(const ContextPtr& ctx, const std::string& session_id) EXCLUDES(mu_);
  // Forgets a stopped session without running work.
  void RemoveSession(const std::string& session_id) EXCLUDES(mu_);
  // Lifts a stop; false when the session was not stopped.
  bool UnstopSession(const std::string& session_id) EXCLUDES(mu_);
  // Ends every session's context and timer, then waits for the effect and
  // timer tasks (planner turns run on their callers' tasks). Idempotent.
  void Close() EXCLUDES(mu_);

  // For tests: how many wake timers are armed.
  size_t TimerCount() EXCLUDES(mu_);

 private:
  struct Supervised {
    ContextPtr ctx;
    CancelFunc cancel;
    bool stopped = false;
    int64_t active = 0;
    uint64_t drains = 0;  // times `active` returned to 0
  };
  struct Timer {
    std::string session_id;
    CancelFunc cancel;
    uint64_t serial = 0;  // tells a re-armed timer of the same effect apart
  };
  Supervised& SessionLocked(const std::string& session_id) REQUIRES(mu_);
  std::optional<ContextPtr> BeginSessionWorkLocked(const std::string& session_id) REQUIRES(mu_);
  void ScheduleWakeLocked(const std::string& effect_id, const std::string& session_id, SystemTime at)
      REQUIRES(mu_);
  void RunEffect(const DispatchFunc& dispatch, const ActorTask& task, const ContextPtr& ctx,
                 const std::string& actor_key) EXCLUDES(mu_);

  ContextPtr root_;
  CancelFunc root_cancel_;
  Mutex mu_;
  CondVar drained_{&mu_};
  AdvanceWakeup* wakeup_ GUARDED_BY(mu_) = nullptr;
  bool closed_ GUARDED_BY(mu_) = false;
  std::map<std::string, Supervised> sessions_ GUARDED_BY(mu_);
  std::set<std::string> in_flight_ GUARDED_BY(mu_);                         // effect ids
  std::map<std::string, std::string> actor_in_flight_ GUARDED_BY(mu_);      // actor session -> effect id
  std::map<std::string, Timer> timers_ GUARDED_BY(mu_);                     // effect id -> timer
  uint64_t next_serial_ GUARDED_BY(mu_) = 1;
  ThreadSet tasks_;  // effect and timer tasks
};

}  // namespace tulm::orchestrator

#endif  // TULM_INTERNAL_ORCHESTRATOR_SUPERVISOR_H_
