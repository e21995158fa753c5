// What the executor's files share of a running child: the child (its process,
// line peer, context and last standard error lines) and the box a turn's
// outcome arrives in.
// Private to the executor's own files.
#ifndef TULM_INTERNAL_EXECUTOR_CODEX_CHILD_H_
#define TULM_INTERNAL_EXECUTOR_CODEX_CHILD_H_

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "internal/executor/codex/codex.h"

namespace tulm::executor::codex {

struct Codex::Child {
  std::shared_ptr<process::Child> proc;
  std::shared_ptr<CodexRPC> rpc;
  // Ends when the child ends: its questions and tool calls end with it.
  ContextPtr ctx;
  CancelFunc cancel;

  void AppendStderr(std::string_view line) {
    std::lock_guard lock(err_mu);
    stderr_tail.append(line);
    stderr_tail += '\n';
    if (stderr_tail.size() > kCodexStderrKeep) stderr_tail.erase(0, stderr_tail.size() - kCodexStderrKeep);
  }
  std::string StderrTail() const {
    std::lock_guard lock(err_mu);
    return stderr_tail;
  }
  void EndStderr() {
    {
      std::lock_guard lock(err_mu);
      stderr_ended = true;
    }
    err_cv.notify_all();
  }
  // The tail once the stream has ended, or after `limit`: the exit is seen
  // on another thread than the last lines, which a failure must still name.
  // (A command the child started may hold the stream open: hence the limit.)
  std::string FinalStderrTail(std::chrono::milliseconds limit) {
    std::unique_lock lock(err_mu);
    err_cv.wait_for(lock, limit, [&] { return stderr_ended; });
    return stderr_tail;
  }

  mutable std::mutex err_mu;
  std::condition_variable err_cv;
  std::string stderr_tail;
  bool stderr_ended = false;

  // Set, under Codex::mu_, once the child has exited: a turn registered
  // after that (its turn/start answered just before the end) fails at once
  // with it instead of waiting for an outcome nobody will give.
  std::optional<Error> exit_error;
};

class Codex::OutcomeBox : public std::enable_shared_from_this<Codex::OutcomeBox> {
 public:
  // A second outcome is dropped.
  bool TryPut(TurnOutcome outcome) {
    std::lock_guard lock(mu_);
    if (value_) return false;
    value_ = std::move(outcome);
    cv_.notify_all();
    return true;
  }
  // The outcome, or nullopt when ctx ends first.
  std::optional<TurnOutcome> Take(const ContextPtr& ctx) {
    AfterFuncHandle wake = ctx->AfterFunc([self = shared_from_this()] {
      std::lock_guard lock(self->mu_);
      self->cv_.notify_all();
    });
    std::optional<TurnOutcome> out;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return value_.has_value() || ctx->IsDone(); });
      out = std::move(value_);
      value_.reset();
    }
    wake.Stop();
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<TurnOutcome> value_;
};

}  // namespace tulm::executor::codex

#endif  // TULM_INTERNAL_EXECUTOR_CODEX_CHILD_H_
