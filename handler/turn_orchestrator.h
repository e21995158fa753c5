// The orchestrator's part in turns, resumes and cancels. The orchestrator
// fills it; while there is none, input to a waiting orchestration fails,
// a resume records that it failed, and a cancel leaves the orchestration be.
#ifndef TULM_HANDLER_TURN_ORCHESTRATOR_H_
#define TULM_HANDLER_TURN_ORCHESTRATOR_H_

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "internal/sessionstore/session.h"

namespace tulm::handler {

class TurnOrchestrator {
 public:
  virtual ~TurnOrchestrator() = default;
  // Records the input and hands it to the orchestration; the caller holds
  // the session's execution lease.
  virtual Status ContinueTurnLocked(const ContextPtr& ctx, const sessionstore::Session& session,
                                    const std::string& input) = 0;
  // Runs the session's orchestration as far as its state allows; the caller
  // holds the session's execution lease.
  virtual Status Advance(const ContextPtr& ctx, const std::string& session_id) = 0;
  // Takes the lease itself, advances, flushes and releases.
  virtual void ResumeAsync(const std::string& session_id) = 0;
  virtual Status Cancel(const ContextPtr& ctx, const std::string& session_id) = 0;

  // Supervision of a session while it is being deleted. Stop marks the
  // session stopped and ends its running effects' contexts and its wake
  // timers; Unstop lifts the mark (true when it was set) and wakes the
  // orchestration; Drain waits for running work within ctx; Remove drops a
  // stopped session without running work.
  virtual void StopSession(const std::string& session_id) = 0;
  virtual bool UnstopSession(const std::string& session_id) = 0;
  virtual Status DrainSession(const ContextPtr& ctx, const std::string& session_id) = 0;
  virtual void RemoveSession(const std::string& session_id) = 0;
};

}  // namespace tulm::handler

#endif  // TULM_HANDLER_TURN_ORCHESTRATOR_H_
