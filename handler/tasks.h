// The background task gate: work started on behalf of requests runs on
// threads of its own, counted so that shutdown can wait for all of it. Once
// the gate closes, new tasks are dropped without a word to the caller.
#ifndef TULM_HANDLER_TASKS_H_
#define TULM_HANDLER_TASKS_H_

#include <functional>
#include <mutex>

#include "base/thread_set.h"

namespace tulm::handler {

class TaskGate {
 public:
  TaskGate() = default;
  ~TaskGate();  // closes and waits
  TaskGate(const TaskGate&) = delete;
  TaskGate& operator=(const TaskGate&) = delete;

  // Runs `task` on a thread of its own, or drops it once Close has begun.
  void Start(std::function<void()> task);
  // From now on Start runs nothing.
  void Close();
  // Whether Close has begun.
  bool Closing();
  // Waits for every accepted task and joins its thread.
  void Wait();
  size_t Running() const;

 private:
  std::mutex mu_;
  bool closing_ = false;
  ThreadSet threads_;
};

}  // namespace tulm::handler

#endif  // TULM_HANDLER_TASKS_H_
