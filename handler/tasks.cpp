#include "handler/tasks.h"

namespace tulm::handler {

TaskGate::~TaskGate() {
  Close();
  Wait();
}

void TaskGate::Start(std::function<void()> task) {
  // Started under the lock that Close takes, so that a Wait after Close
  // covers every task accepted before it.
  std::lock_guard lock(mu_);
  if (closing_) return;
  threads_.Start(std::move(task));
}

void TaskGate::Close() {
  std::lock_guard lock(mu_);
  closing_ = true;
}

bool TaskGate::Closing() {
  std::lock_guard lock(mu_);
  return closing_;
}

void TaskGate::Wait() { threads_.JoinAll(); }

size_t TaskGate::Running() const { return threads_.Running(); }

}  // namespace tulm::handler
