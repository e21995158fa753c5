// The background task gate: work started on behalf of requests runs on
// threads of its own, counted so that shutdown can wait for all of it. Once
// the gate closes, new tasks are dropped without a word to the caller.
#ifndef TULM_HANDLER_TASKS_H_
#define TULM_HANDLER_TASKS_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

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
  // Waits for every accepted task and joins its thread.
  void Wait();
  size_t Running() const;

 private:
  void ReapLocked(std::vector<std::thread>& out);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool closing_ = false;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::thread> threads_;
  std::vector<uint64_t> finished_;
  size_t running_ = 0;
};

}  // namespace tulm::handler

#endif  // TULM_HANDLER_TASKS_H_
