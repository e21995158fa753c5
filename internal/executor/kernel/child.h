// The kernel as a child process: how the kernel executor starts it, filters
// its standard output into protocol lines, drains its standard error and
// ends it. The executor reaches a started kernel only through
// KernelProcess and LaunchedKernel, so tests can put an in-process kernel in
// its place.
#ifndef TULM_INTERNAL_EXECUTOR_KERNEL_CHILD_H_
#define TULM_INTERNAL_EXECUTOR_KERNEL_CHILD_H_

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_set.h"
#include "internal/executor/line_io.h"

namespace tulm::executor::kernel {

// A started kernel.
class KernelProcess {
 public:
  virtual ~KernelProcess() = default;
  virtual int Pid() const = 0;
  // Blocks until the process has ended and is reaped; how it ended ("exit
  // status 3", "signal: killed"), or why waiting failed.
  virtual Error Wait() = 0;
  // Whether the process ended within `timeout`; may run beside Wait.
  virtual bool WaitFor(Clock::duration timeout) = 0;
  // SIGKILL to the kernel's process group, also after the kernel ended, so
  // that nothing it started outlives it.
  virtual void Kill() = 0;
  // The kept tail of its standard error ("" when none is kept).
  virtual std::string StderrText() const { return {}; }
};

struct KernelLaunchSpec {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;  // the whole environment
};

struct LaunchedKernel {
  std::shared_ptr<KernelProcess> process;
  std::unique_ptr<LineWriter> stdin_writer;
  std::shared_ptr<LineSource> stdout_lines;  // what the stdout filter accepted
};

using KernelLauncher = std::function<Result<LaunchedKernel>(const KernelLaunchSpec&)>;

// The last bytes of the kernel's standard error, kept for diagnosis only:
// never logged, since the kernel may echo what it was sent.
class StderrTail {
 public:
  static constexpr size_t kKeep = 32 * 1024;
  static constexpr size_t kLongestLine = 64 * 1024;
  void AppendLine(std::string_view line);
  std::string Text() const;

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// The kernel's standard output as the peer sees it: only the lines that,
// trimmed, begin with "{" and end with "}", as they were read. Other
// non-empty lines are logged at debug level and dropped. A failed read
// becomes "read tulm-kernel stdout: %w". It filters on the peer's reading
// thread, so a line passes no further hand-over.
class StdoutFilter : public LineSource {
 public:
  explicit StdoutFilter(std::unique_ptr<LineSource> lines) : lines_(std::move(lines)) {}
  Result<std::optional<std::string_view>> Next() override;
  void Close() override { lines_->Close(); }

 private:
  std::unique_ptr<LineSource> lines_;
};
// Reads `fd` (owned) to its end, lines cut at StderrTail::kLongestLine,
// keeping the tail; ends early only when `stop_fd` becomes readable.
void CaptureStderr(int fd, int stop_fd, StderrTail& tail);

// Starts `spec` with three pipes as the leader of its own process group, in
// the host's working directory. The stderr drain runs on `threads`; it and
// the stdout reader stop early when `stop_fd` becomes readable.
Result<LaunchedKernel> LaunchKernelChild(const KernelLaunchSpec& spec, ThreadSet& threads,
                                         int stop_fd);

}  // namespace tulm::executor::kernel

#endif  // TULM_INTERNAL_EXECUTOR_KERNEL_CHILD_H_
