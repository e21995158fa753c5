/*
 * Starts the kernel over three pipes and gives each of the parent's ends one user: stdin goes to a
 * writer, stdout to a filtered line source, and stderr to a drain that runs on the caller's
 * ThreadSet. The filter has no thread of its own and works when its reader asks for a line. The
 * process handle and the drain share one StderrTail, whose mutex lets the text be read while the
 * drain still appends.
 */
#include "internal/executor/kernel/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/fileio.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"

namespace tulm::executor::kernel {

namespace {

class ChildProcess : public KernelProcess {
 public:
  ChildProcess(process::Child child, std::shared_ptr<StderrTail> tail)
      : child_(std::move(child)), tail_(std::move(tail)) {}
  int Pid() const override { return child_.pid(); }
  Error Wait() override {
    auto status = child_.Wait();
    if (!status) return status.error();
    return Error(status->String());
  }
  bool WaitFor(Clock::duration timeout) override { return child_.WaitFor(timeout); }
  void Kill() override {
    // The group first: the leader may be gone while its children live on.
    (void)child_.SignalGroup(SIGKILL);
    (void)child_.Signal(SIGKILL);
  }
  std::string StderrText() const override { return tail_->Text(); }

 private:
  process::Child child_;
  std::shared_ptr<StderrTail> tail_;
};

// The parent's end of a child pipe as a descriptor of our own, so that the
// thread reading it alone decides when it closes.
Result<int> TakeFd(int fd, std::string_view stream) {
  // The floor of 3 keeps the copy off descriptors 0 to 2. Close-on-exec keeps it out of kernels
  // started later, which would otherwise hold this one's stdin open.
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (own < 0) return std::unexpected(Errorf("pipe {}: {}", stream, fileio::ErrnoText(errno)));
  return own;
}

}  // namespace

void StderrTail::AppendLine(std::string_view line) {
  std::lock_guard lock(mu_);
  text_.append(line);
  text_ += '\n';
  // The cut is by bytes, so the oldest kept line may lose its beginning. After a long line of b
  // and then "next", 32762 b's and the 6 bytes "\nnext\n" remain.
  if (text_.size() > kKeep) text_.erase(0, text_.size() - kKeep);
}

std::string StderrTail::Text() const {
  std::lock_guard lock(mu_);
  return text_;
}

Result<std::optional<std::string_view>> StdoutFilter::Next() {
  for (;;) {
    auto line = lines_->Next();
    if (!line) return std::unexpected(Wrapf(line.error(), "read tulm-kernel stdout"));
    // An empty optional is the end of the stream, not a blank line, and has to leave before the
    // dereference below.
    if (!*line) return line;
    std::string_view trimmed = TrimSpace(**line);
    if (trimmed.empty()) continue;
    if (trimmed.front() == '{' && trimmed.back() == '}') return line;
    if (log::Default().Enabled(log::kDebug)) {
      log::Debug("tulm-kernel stdout", {{"line", trimmed}});
    }
  }
}

void CaptureStderr(int fd, int stop_fd, StderrTail& tail) {
  DrainLines(fd, stop_fd, StderrTail::kLongestLine, [&tail](std::string_view line) { tail.AppendLine(line); });
}

Result<LaunchedKernel> LaunchKernelChild(const KernelLaunchSpec& spec, ThreadSet& threads,
                                         int stop_fd) {
  process::SpawnOptions options;
  options.argv.push_back(spec.program);
  options.argv.insert(options.argv.end(), spec.args.begin(), spec.args.end());
  options.env = spec.env;
  options.stdin_mode = process::Stdio::kPipe;
  options.stdout_mode = process::Stdio::kPipe;
  options.stderr_mode = process::Stdio::kPipe;
  options.new_process_group = true;
  auto child = process::Spawn(options);
  if (!child) return std::unexpected(child.error());

  int fds[3] = {-1, -1, -1};
  const int from[3] = {child->stdin_fd(), child->stdout_fd(), child->stderr_fd()};
  const char* names[3] = {"stdin", "stdout", "stderr"};
  for (int i = 0; i < 3; ++i) {
    auto fd = TakeFd(from[i], names[i]);
    if (!fd) {
      // Closes just the copies made so far: with i at 2, those of stdin and stdout.
      for (int j = 0; j < i; ++j) ::close(fds[j]);
      // Destroying the child kills and reaps it.
      return std::unexpected(fd.error());
    }
    fds[i] = *fd;
  }
  // The copies have taken over. A stdin original left open here would keep the kernel from seeing
  // end of file when the writer closes.
  child->CloseStdin();
  child->CloseStdout();
  child->CloseStderr();
  auto tail = std::make_shared<StderrTail>();
  auto process = std::make_shared<ChildProcess>(std::move(*child), tail);

  // The drain takes over fds[2] and holds its own reference to the tail, so it may outlast the
  // process handle.
  threads.Start([fd = fds[2], stop_fd, tail] { CaptureStderr(fd, stop_fd, *tail); });

  LaunchedKernel launched;
  launched.process = process;
  launched.stdin_writer = std::make_unique<FdWriter>(fds[0]);
  launched.stdout_lines =
      std::make_shared<StdoutFilter>(std::make_unique<FdLineReader>(fds[1], stop_fd));
  return launched;
}

}  // namespace tulm::executor::kernel
