/*
 * Runs each effect and each wake timer on a task of its own and counts it as active work of its
 * session, with the shared maps guarded by one mutex. Start admits an effect, RunEffect calls the
 * dispatch without the lock and then wakes the loop or arms a timer, and the finished work lowers
 * the count that DrainSession watches. Session contexts are children of one root context, so
 * closing ends them together. A session is released by stopping, draining and removing it, in that
 * order.
 */
#include "internal/orchestrator/supervisor.h"

#include <chrono>
#include <utility>

namespace tulm::orchestrator {

namespace {

// The worker actor session a dispatch or resume runs in; empty for every
// other effect, which may run beside it.
std::string WorkerActorRuntimeID(const ActorTask& task) {
  if (task.Effect.Type != kEffectDispatchWorker && task.Effect.Type != kEffectResumeWorker) return "";
  if (!task.Actor.RuntimeSessionID.empty()) return task.Actor.RuntimeSessionID;
  // The run's worker is the fallback when the task's own actor has no session. With neither, the
  // key is empty and Start takes no worker slot.
  return task.Run ? task.Run->Actor.RuntimeSessionID : std::string();
}

}  // namespace

Error RetryLaterError(std::chrono::milliseconds after, const std::optional<Error>& cause) {
  std::string text = "retry after " + FormatDuration(after);
  std::vector<Error> causes;
  if (cause) {
    text += ": " + cause->Message();
    // Keeping the cause as a nested error, besides its text, lets Is() still find it through the
    // wrapper.
    causes.push_back(*cause);
  }
  return Error::WithPayload(std::move(text), std::make_shared<RetryLaterPayload>(after), std::move(causes));
}

EffectSupervisor::EffectSupervisor(AdvanceWakeup* wakeup) : wakeup_(wakeup) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  root_ = std::move(ctx);
  root_cancel_ = std::move(cancel);
}

// The tasks capture this, so they must be joined before the members go away.
EffectSupervisor::~EffectSupervisor() { Close(); }

void EffectSupervisor::SetWakeup(AdvanceWakeup* wakeup) {
  MutexLock lock(&mu_);
  wakeup_ = wakeup;
}

// Creates the entry on first use, so even a session that never had work can carry a stop. The
// returned reference is to be used under mu_, since the entry can be erased once the lock is free.
EffectSupervisor::Supervised& EffectSupervisor::SessionLocked(const std::string& session_id) {
  auto it = sessions_.find(session_id);
  if (it != sessions_.end()) return it->second;
  auto [ctx, cancel] = WithCancel(root_);
  Supervised& s = sessions_[session_id];
  s.ctx = std::move(ctx);
  s.cancel = std::move(cancel);
  return s;
}

std::optional<ContextPtr> EffectSupervisor::BeginSessionWorkLocked(const std::string& session_id) {
  Supervised& s = SessionLocked(session_id);
  if (s.stopped) return std::nullopt;
  s.active += 1;
  return s.ctx;
}

std::optional<ContextPtr> EffectSupervisor::BeginSessionWork(const std::string& session_id) {
  MutexLock lock(&mu_);
  if (closed_) return std::nullopt;
  return BeginSessionWorkLocked(session_id);
}

std::optional<ContextPtr> EffectSupervisor::BeginPlannerTurn(const std::string& session_id) {
  return BeginSessionWork(session_id);
}

void EffectSupervisor::FinishSessionWork(const std::string& session_id) {
  MutexLock lock(&mu_);
  auto it = sessions_.find(session_id);
  // A surplus finish is ignored, so the count cannot fall below zero.
  if (it == sessions_.end() || it->second.active <= 0) return;
  if (--it->second.active == 0) {
    // Counting the drains lets a waiter that wakes late see that zero was reached, even if new
    // work has raised the count again.
    it->second.drains += 1;
    drained_.SignalAll();
  }
}

bool EffectSupervisor::Start(DispatchFunc dispatch, ActorTask task) {
  std::string key = WorkerActorRuntimeID(task);
  ContextPtr ctx;
  {
    MutexLock lock(&mu_);
    if (closed_ || in_flight_.contains(task.Effect.ID)) return false;
    if (!key.empty() && actor_in_flight_.contains(key)) return false;
    // The effect runs now: its pending wake-up has nothing left to do.
    if (auto it = timers_.find(task.Effect.ID); it != timers_.end()) {
      it->second.cancel();
      timers_.erase(it);
    }
    // The work is counted under the same lock as the checks above, so a stop followed by a drain
    // waits for this task even before it has begun to run.
    auto session_ctx = BeginSessionWorkLocked(task.SessionID);
    if (!session_ctx) return false;
    ctx = std::move(*session_ctx);
    // The slots are taken after the last possible refusal, so a refused Start leaves nothing to
    // clear.
    in_flight_.insert(task.Effect.ID);
    if (!key.empty()) actor_in_flight_[key] = task.Effect.ID;
  }
  tasks_.Start([this, dispatch = std::move(dispatch), task = std::move(task), ctx = std::move(ctx),
                key = std::move(key)] { RunEffect(dispatch, task, ctx, key); });
  return true;
}

void EffectSupervisor::RunEffect(const DispatchFunc& dispatch, const ActorTask& task, const ContextPtr& ctx,
                                 const std::string& actor_key) {
  Status result;
  // A standard exception becomes an ordinary error result, so the slots and the active count below
  // are still given back.
  try {
    result = dispatch(ctx, task);
  } catch (const std::exception& e) {
    result = std::unexpected(Errorf("effect task failed: {}", e.what()));
  }
  AdvanceWakeup* wakeup = nullptr;
  bool go_on = false;
  {
    MutexLock lock(&mu_);
    // The slots are freed before the wake, so the pass it starts can dispatch the same effect or
    // use the same worker again.
    in_flight_.erase(task.Effect.ID);
    if (auto it = actor_in_flight_.find(actor_key); it != actor_in_flight_.end() && it->second == task.Effect.ID) {
      actor_in_flight_.erase(it);
    }
    auto session = sessions_.find(task.SessionID);
    const bool stopped = session != sessions_.end() && session->second.stopped;
    go_on = !closed_ && !stopped;
    if (go_on && !result) {
      if (const auto* later = result.error().As<RetryLaterPayload>()) {
        // The timer is counted before this task is finished. The active count goes 1, 2, 1 and a
        // drain does not end between the two.
        ScheduleWakeLocked(task.Effect.ID, task.SessionID, std::chrono::system_clock::now() + later->After);
        go_on = false;
      }
    }
    wakeup = wakeup_;
  }
  // The wake runs without mu_, since it may lead back into Start. Finishing comes last, so this
  // task stays counted until the wake call has returned.
  if (go_on && wakeup != nullptr) wakeup->Wake(task.SessionID);
  FinishSessionWork(task.SessionID);
}

void EffectSupervisor::ScheduleWake(const std::string& effect_id, const std::string& session_id, SystemTime at) {
  MutexLock lock(&mu_);
  ScheduleWakeLocked(effect_id, session_id, at);
}

void EffectSupervisor::ScheduleWakeLocked(const std::string& effect_id, const std::string& session_id,
                                          SystemTime at) {
  // The first timer of an effect wins: a second call changes nothing, even with an earlier time.
  if (closed_ || timers_.contains(effect_id)) return;
  auto session_ctx = BeginSessionWorkLocked(session_id);
  if (!session_ctx) return;
  // As a child of the session's context, the wait ends on a stop or a close, while cancelling the
  // timer leaves the session's other work alone.
  auto [timer_ctx, cancel] = WithCancel(*session_ctx);
  const uint64_t serial = next_serial_++;
  timers_[effect_id] = Timer{session_id, cancel, serial};
  // The target is a system clock time but the wait uses Clock, so the remaining delay is carried
  // over. A target one second ago gives -1s, is raised to zero and fires at once.
  auto delay = at - std::chrono::system_clock::now();
  if (delay < decltype(delay)::zero()) delay = decltype(delay)::zero();
  const Clock::time_point due = Clock::now() + std::chrono::duration_cast<Clock::duration>(delay);
  tasks_.Start([this, effect_id, session_id, timer_ctx = timer_ctx, cancel = cancel, serial, due] {
    const bool ended = timer_ctx->WaitUntil(due);
    AdvanceWakeup* wakeup = nullptr;
    bool fire = false;
    if (!ended) {
      MutexLock lock(&mu_);
      auto it = timers_.find(effect_id);
      // A timer re-armed for the same effect after this one was dropped is
      // not this one's to remove or fire for.
      if (it != timers_.end() && it->second.serial == serial) {
        timers_.erase(it);
        auto session = sessions_.find(session_id);
        fire = !closed_ && !(session != sessions_.end() && session->second.stopped);
        wakeup = wakeup_;
      }
    }
    cancel();
    if (fire && wakeup != nullptr) wakeup->Wake(session_id);
    // A dropped timer stays counted until its task gets here, so a drain waits for it too.
    FinishSessionWork(session_id);
  });
}

size_t EffectSupervisor::TimerCount() {
  MutexLock lock(&mu_);
  return timers_.size();
}

bool EffectSupervisor::IsStopped(const std::string& session_id) {
  MutexLock lock(&mu_);
  if (closed_) return true;
  auto it = sessions_.find(session_id);
  return it != sessions_.end() && it->second.stopped;
}

void EffectSupervisor::StopSession(const std::string& session_id) {
  MutexLock lock(&mu_);
  Supervised& s = SessionLocked(session_id);
  if (!s.stopped) {
    s.stopped = true;
    s.cancel();
  }
  for (auto it = timers_.begin(); it != timers_.end();) {
    if (it->second.session_id == session_id) {
      it->second.cancel();
      it = timers_.erase(it);
    } else {
      ++it;
    }
  }
}

Status EffectSupervisor::DrainSession(const ContextPtr& ctx, const std::string& session_id) {
  MutexLock lock(&mu_);
  auto it = sessions_.find(session_id);
  // With nothing running the drain succeeds, even if ctx has already ended.
  if (it == sessions_.end() || it->second.active <= 0) return {};
  const uint64_t drains = it->second.drains;
  for (;;) {
    // The wait releases the lock, and the entry may be removed meanwhile, so the iterator is
    // looked up anew each round. If drains was 2 at the call and is 3 now, the earlier work has
    // ended, whatever has begun since.
    it = sessions_.find(session_id);
    if (it == sessions_.end() || it->second.active <= 0 || it->second.drains != drains) return {};
    if (auto err = ctx->Err()) return std::unexpected(*err);
    // The caller's context has no hook into this condition: look again
    // now and then.
    drained_.WaitFor(std::chrono::milliseconds(50));
  }
}

void EffectSupervisor::RemoveSession(const std::string& session_id) {
  MutexLock lock(&mu_);
  auto it = sessions_.find(session_id);
  // An entry with running work must stay, because it holds the count that the finish calls lower.
  if (it == sessions_.end() || !it->second.stopped || it->second.active > 0) return;
  sessions_.erase(it);
}

bool EffectSupervisor::UnstopSession(const std::string& session_id) {
  MutexLock lock(&mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end() || !it->second.stopped) return false;
  if (it->second.active > 0) {
    // The work still running keeps its ended context; new work gets a
    // fresh one.
    auto [ctx, cancel] = WithCancel(root_);
    it->second.ctx = std::move(ctx);
    it->second.cancel = std::move(cancel);
    it->second.stopped = false;
  } else {
    it->second.cancel();
    // Without running work there is no count to keep, so the entry goes and the next work creates
    // a new one with a live context.
    sessions_.erase(it);
  }
  return true;
}

void EffectSupervisor::Close() {
  {
    MutexLock lock(&mu_);
    if (closed_) return;
    closed_ = true;
    root_cancel_();
    for (auto& [id, timer] : timers_) timer.cancel();
    timers_.clear();
  }
  // The join happens outside the lock, because ending tasks take mu_ for their own clean-up and
  // would otherwise never finish.
  tasks_.JoinAll();
}

}  // namespace tulm::orchestrator
