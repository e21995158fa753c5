// Inputs accepted but not yet run, per session, in acceptance order. One
// task at a time drains a session's queue: Push tells its caller when to
// start that task, and Next hands it the inputs until the queue is empty.
#ifndef TULM_HANDLER_TURN_QUEUES_H_
#define TULM_HANDLER_TURN_QUEUES_H_

#include <deque>
#include <map>
#include <optional>
#include <string>

#include "base/mutex.h"

namespace tulm::handler {

struct QueuedInput {
  std::string input;
  std::string model;
};

class TurnQueues {
 public:
  TurnQueues() = default;
  TurnQueues(const TurnQueues&) = delete;
  TurnQueues& operator=(const TurnQueues&) = delete;

  // Queues the input; true when no task drains the session's queue yet, so
  // that the caller starts one.
  bool Push(const std::string& session_id, QueuedInput input) EXCLUDES(mu_);
  // The session's next input; none when its queue is empty, which also ends
  // the drain: the next Push asks for a new task.
  std::optional<QueuedInput> Next(const std::string& session_id) EXCLUDES(mu_);

 private:
  struct Queue {
    std::deque<QueuedInput> inputs;
    bool draining = false;
  };

  Mutex mu_;
  std::map<std::string, Queue, std::less<>> queues_ GUARDED_BY(mu_);
};

}  // namespace tulm::handler

#endif  // TULM_HANDLER_TURN_QUEUES_H_
