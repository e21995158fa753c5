// Child processes: the one way the system starts programs. Children start
// with a clean signal state (empty mask, every disposition at its default,
// whatever the parent blocks or ignores) and inherit no descriptor besides
// their three standard streams.
#ifndef TULM_BASE_PROCESS_H_
#define TULM_BASE_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tulm::process {

// Where a child's standard stream goes.
enum class Stdio {
  kInherit,  // the parent's own stream
  kPipe,     // a pipe whose other end the Child owns
  kNull,     // /dev/null
};

struct SpawnOptions {
  // argv[0] names the program: a name without "/" is looked up on the
  // parent's PATH (not on `env`'s), a path is used as it is (relative to
  // `dir` when both are relative).
  std::vector<std::string> argv = {};
  // The child's whole environment; nullopt inherits the parent's.
  std::optional<std::vector<std::string>> env = std::nullopt;
  // Working directory; empty keeps the parent's.
  std::string dir = {};
  Stdio stdin_mode = Stdio::kInherit;
  Stdio stdout_mode = Stdio::kInherit;
  Stdio stderr_mode = Stdio::kInherit;
  // The child leads a new process group (whose id is its pid), so that
  // SignalGroup reaches it and everything it starts.
  bool new_process_group = false;
};

// How a child ended.
struct ExitStatus {
  // The exit code, or -1 when a signal ended the child.
  int code = -1;
  // The terminating signal, 0 when the child exited by itself.
  int signal = 0;

  bool Success() const { return signal == 0 && code == 0; }
  // "exit status 3" or "signal: killed".
  std::string String() const;
};

// A started child. Waiting and signalling are safe from several threads at
// once; a signal never reaches a recycled pid, because the child is reaped
// only under the same lock that signalling takes. A Child destroyed before
// it was waited for is killed and reaped, so no zombie outlives its owner.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }

  // The parent's ends of the piped streams (-1 when not piped or closed).
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }
  // Closing stdin is how a child learns that no more input comes.
  void CloseStdin();
  void CloseStdout();
  void CloseStderr();

  // Blocks until the child ends; later calls return the same status.
  Result<ExitStatus> Wait();
  // True when the child ended within the timeout; Wait then returns at once.
  bool WaitFor(Clock::duration timeout);
  // Sends a signal to the child; an error once it has been reaped.
  Status Signal(int sig);
  // Sends a signal to the child's process group (new_process_group only),
  // also after the leader ended, to reach what it left running.
  Status SignalGroup(int sig);
  // Gives the child up: it is neither killed nor waited for by this object,
  // and outlives it (a program that starts a window and returns at once).
  // Its piped streams are closed; only destruction or assignment may follow.
  void Detach();

 private:
  friend Result<Child> Spawn(const SpawnOptions& options);
  struct State;
  Child(pid_t pid, bool group, int in, int out, int err);
  void Release();

  pid_t pid_ = -1;
  bool group_ = false;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::unique_ptr<State> state_;
};

Result<Child> Spawn(const SpawnOptions& options);

// The error of LookPath when nothing is found (tested with Is).
const Error& ErrNotFound();  // "executable file not found in $PATH"

// Finds an executable the way a shell does: a name holding "/" is checked
// as it is; otherwise the first executable regular file named `name` in the
// absolute directories of `path_env` (a ":"-separated list). Relative and
// empty entries are skipped so that the working directory never supplies
// the program.
Result<std::string> LookPath(const std::string& name, const std::string& path_env);

// The collected output of a child run to its end.
struct Captured {
  ExitStatus status;
  std::string stdout_text;
  std::string stderr_text;
};

// Runs a child in the foreground, as a shell runs a command: it keeps this
// process's group (and so its terminal), and while it runs this process
// ignores SIGINT and SIGQUIT, so that Ctrl-C ends the child alone and the
// caller still learns how it ended. The previous dispositions come back
// before this returns.
Result<ExitStatus> RunForeground(const SpawnOptions& options);

// Runs a child to its end with stdout and stderr piped and collected (a piped
// stdin is replaced by /dev/null). When ctx ends first, the child (its group
// with new_process_group) is killed and reaped and ctx's error is returned.
Result<Captured> RunCapture(const ContextPtr& ctx, SpawnOptions options);

}  // namespace tulm::process

#endif  // TULM_BASE_PROCESS_H_
