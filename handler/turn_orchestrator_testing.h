// A TurnOrchestrator for tests: it records each call as one line ("Cancel
// s1", "ContinueTurnLocked s1 <input>", ...) and answers with the status a
// test set for that operation (success by default).
#ifndef TULM_HANDLER_TURN_ORCHESTRATOR_TESTING_H_
#define TULM_HANDLER_TURN_ORCHESTRATOR_TESTING_H_

#include <map>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "handler/turn_orchestrator.h"

namespace tulm::handler::testing {

// The overrides all end in Call, which works under mu_, so the handler's turn tasks and the test's
// own thread can use one instance at the same time.
class FakeTurnOrchestrator : public TurnOrchestrator {
 public:
  Status ContinueTurnLocked(const ContextPtr&, const sessionstore::Session& session,
                            const std::string& input) override {
    // Of the session only the ID is logged: session "o" with input "go on" gives
    // "ContinueTurnLocked o go on".
    return Call("ContinueTurnLocked", session.ID + " " + input);
  }
  Status Advance(const ContextPtr&, const std::string& session_id) override { return Call("Advance", session_id); }
  // Nothing is returned here, so a status set for this operation has no effect; the line is still
  // recorded.
  void ResumeAsync(const std::string& session_id) override { (void)Call("ResumeAsync", session_id); }
  Status Cancel(const ContextPtr&, const std::string& session_id) override { return Call("Cancel", session_id); }
  void StopSession(const std::string& session_id) override { (void)Call("StopSession", session_id); }
  // Success stands for true, so this answers true until a test sets an error for "UnstopSession".
  bool UnstopSession(const std::string& session_id) override { return Call("UnstopSession", session_id).has_value(); }
  Status DrainSession(const ContextPtr&, const std::string& session_id) override {
    return Call("DrainSession", session_id);
  }
  void RemoveSession(const std::string& session_id) override { (void)Call("RemoveSession", session_id); }

  // Later calls of the operation answer `status`.
  void SetResult(const std::string& operation, Status status) EXCLUDES(mu_) {
    // The status stays in force for later calls until another one replaces it; a call does not use
    // it up.
    MutexLock lock(&mu_);
    results_[operation] = std::move(status);
  }
  std::vector<std::string> Calls() const EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return calls_;
  }

 private:
  // Recording and lookup share one lock. The operation is matched by its exact text, so SetResult
  // must be given the method's name as spelled above.
  Status Call(const std::string& operation, const std::string& args) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    calls_.push_back(operation + " " + args);
    auto it = results_.find(operation);
    return it == results_.end() ? Status{} : it->second;
  }

  mutable Mutex mu_;
  std::vector<std::string> calls_ GUARDED_BY(mu_);
  std::map<std::string, Status> results_ GUARDED_BY(mu_);
};

}  // namespace tulm::handler::testing

#endif  // TULM_HANDLER_TURN_ORCHESTRATOR_TESTING_H_
