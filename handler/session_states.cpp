/*
 * Guards two independent tables with one reader/writer lock: the live state by session id, and the
 * set of started ids. Lookups share the lock and changes take it alone. Forgetting or closing an
 * unknown id does nothing.
 */
#include "handler/session_states.h"

#include "handler/session_view.h"

namespace tulm::handler {

std::string SessionStates::Live(std::string_view id) const {
  ReaderLock lock(&mu_);
  auto it = live_.find(id);
  return it == live_.end() ? "" : it->second;
}

void SessionStates::SetLive(std::string_view id, std::string_view state) {
  WriterLock lock(&mu_);
  auto it = live_.find(id);
  if (it == live_.end()) {
    live_.emplace(id, state);
  } else {
    it->second = state;
  }
}

// The check and the write share one exclusive lock, so a turn that ends in between cannot have its
// idle state overwritten.
bool SessionStates::SetLiveIfBusy(std::string_view id, std::string_view state) {
  WriterLock lock(&mu_);
  auto it = live_.find(id);
  if (it == live_.end() || !IsBusySessionState(it->second)) return false;
  it->second = state;
  return true;
}

void SessionStates::ForgetLive(std::string_view id) {
  WriterLock lock(&mu_);
  if (auto it = live_.find(id); it != live_.end()) live_.erase(it);
}

bool SessionStates::Started(std::string_view id) const {
  ReaderLock lock(&mu_);
  return started_.contains(id);
}

void SessionStates::MarkStarted(std::string_view id) {
  WriterLock lock(&mu_);
  if (!started_.contains(id)) started_.emplace(id);
}

void SessionStates::MarkClosed(std::string_view id) {
  WriterLock lock(&mu_);
  if (auto it = started_.find(id); it != started_.end()) started_.erase(it);
}

}  // namespace tulm::handler
