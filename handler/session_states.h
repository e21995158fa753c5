// What the server knows of its sessions in memory only: the live state the
// turn engine last recorded for each session, and the sessions that have an
// open executor session in this process. Both start empty in every process:
// after a restart a view falls back to the stored state and the first turn
// opens its executor session again.
#ifndef TULM_HANDLER_SESSION_STATES_H_
#define TULM_HANDLER_SESSION_STATES_H_

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/mutex.h"

namespace tulm::handler {

class SessionStates {
 public:
  SessionStates() = default;
  SessionStates(const SessionStates&) = delete;
  SessionStates& operator=(const SessionStates&) = delete;

  // The live state, "" when none was recorded.
  std::string Live(std::string_view id) const EXCLUDES(mu_);
  void SetLive(std::string_view id, std::string_view state) EXCLUDES(mu_);
  // Sets the state only over a busy one (IsBusySessionState); true when it
  // did. A session without a live state is not busy.
  bool SetLiveIfBusy(std::string_view id, std::string_view state) EXCLUDES(mu_);
  // Drops the live state, so that a session created again under the id
  // starts without it.
  void ForgetLive(std::string_view id) EXCLUDES(mu_);

  bool Started(std::string_view id) const EXCLUDES(mu_);
  void MarkStarted(std::string_view id) EXCLUDES(mu_);
  void MarkClosed(std::string_view id) EXCLUDES(mu_);

 private:
  // Lookups by string_view without building a key.
  struct Hash : std::hash<std::string_view> {
    using is_transparent = void;
  };
  using Equal = std::equal_to<>;

  // Views read the states for every listed session; writers are turns.
  mutable SharedMutex mu_;
  std::unordered_map<std::string, std::string, Hash, Equal> live_ GUARDED_BY(mu_);
  std::unordered_set<std::string, Hash, Equal> started_ GUARDED_BY(mu_);
};

}  // namespace tulm::handler

#endif  // TULM_HANDLER_SESSION_STATES_H_
