/*
 * Both methods work on one map entry per session under mu_: Push sets the entry's draining flag,
 * and Next clears it by erasing the entry once it is empty.
 */
#include "handler/turn_queues.h"

namespace tulm::handler {

bool TurnQueues::Push(const std::string& session_id, QueuedInput input) {
  MutexLock lock(&mu_);
  Queue& q = queues_[session_id];
  q.inputs.push_back(std::move(input));
  bool start = !q.draining;
  q.draining = true;
  return start;
}

std::optional<QueuedInput> TurnQueues::Next(const std::string& session_id) {
  MutexLock lock(&mu_);
  auto it = queues_.find(session_id);
  if (it == queues_.end()) return std::nullopt;
  if (it->second.inputs.empty()) {
    // The empty check and the erase share one lock, so a racing Push is either seen here or finds
    // no entry and starts a new drain.
    queues_.erase(it);
    return std::nullopt;
  }
  QueuedInput next = std::move(it->second.inputs.front());
  it->second.inputs.pop_front();
  return next;
}

}  // namespace tulm::handler
