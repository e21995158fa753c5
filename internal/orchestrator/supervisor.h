// The supervision of each parent session's running orchestrator work
// (effect tasks, wake timers, planner turns): whether new work may start,
// how much runs, and stopping, draining and releasing a session while it
// is cancelled or deleted. One per process.
#ifndef TULM_INTERNAL_ORCHESTRATOR_SUPERVISOR_H_
#define TULM_INTERNAL_ORCHESTRATOR_SUPERVISOR_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace tulm::orchestrator {

class EffectSupervisor {
 public:
  EffectSupervisor();
  ~EffectSupervisor();
  EffectSupervisor(const EffectSupervisor&) = delete;
  EffectSupervisor& operator=(const EffectSupervisor&) = delete;

  // Counts one piece of work of the session and hands out the session's
  // context, which StopSession and Close end; nothing once the session is
  // stopped or the supervisor closed. Each begun piece is finished once.
  std::optional<ContextPtr> BeginSessionWork(const std::string& session_id);
  void FinishSessionWork(const std::string& session_id);

  // True once closed, or while the session is stopped.
  bool IsStopped(const std::string& session_id);
  // Refuses later work of the session (also before any work began) and
  // ends the context of the work running now.
  void StopSession(const std::string& session_id);
  // Waits until the session's running work has finished, or ctx ends (its
  // error).
  Status DrainSession(const ContextPtr& ctx, const std::string& session_id);
  // Forgets a stopped session without running work.
  void RemoveSession(const std::string& session_id);
  // Lifts a stop; false when the session was not stopped.
  bool UnstopSession(const std::string& session_id);
  // Ends every session's context; later work is refused. Idempotent.
  void Close();

 private:
  struct Supervised {
    ContextPtr ctx;
    CancelFunc cancel;
    bool stopped = false;
    int64_t active = 0;
    uint64_t drains = 0;  // times `active` returned to 0
  };
  Supervised& SessionLocked(const std::string& session_id) REQUIRES(mu_);

  ContextPtr root_;
  CancelFunc root_cancel_;
  Mutex mu_;
  CondVar drained_{&mu_};
  bool closed_ GUARDED_BY(mu_) = false;
  std::map<std::string, Supervised> sessions_ GUARDED_BY(mu_);
};

}  // namespace tulm::orchestrator

#endif  // TULM_INTERNAL_ORCHESTRATOR_SUPERVISOR_H_
