/*
 * Starts programs with posix_spawn and tracks them until they are reaped. Spawn resolves the
 * program, sets up streams, signal state and directory, and hands the parent's pipe ends to a
 * Child, which kills and reaps its process on destruction unless detached. Waiting and signalling
 * meet at the mutex in Child::State, whose reaped flag tells whether the pid may still be
 * signalled. RunForeground and RunCapture build on Spawn and Wait: one ignores keyboard signals
 * meanwhile, the other polls both output pipes and a wake pipe written by the context's callback.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "base/fileio.h"
#include "base/strings.h"

extern char** environ;

namespace tulm::process {

namespace {

// Takes the error number as an argument because the posix_spawn family returns it instead of
// setting errno.
Error SysError(std::string_view op, int errnum) {
  return Errorf("{}: {}", op, fileio::ErrnoText(errnum));
}

// Resetting fd to -1 makes a repeated close a no-op, which lets the explicit Close calls and the
// destructors overlap.
void CloseFd(int& fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

// A pipe whose ends never land on 0-2: the child end is dup2'ed onto a
// standard stream, and dup2 onto itself would keep its close-on-exec flag.
Status MakePipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(SysError("pipe", errno));
  for (int i = 0; i < 2; ++i) {
    if (fds[i] > 2) continue;
    // Takes the lowest free descriptor from 3 up. errno is saved next because the close that
    // follows may overwrite it.
    int moved = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    int saved = errno;
    close(fds[i]);
    fds[i] = moved;
    // fds[i] is already -1 here, so only the other end gets closed.
    if (moved < 0) {
      CloseFd(fds[0]);
      CloseFd(fds[1]);
      return std::unexpected(SysError("pipe", saved));
    }
  }
  return {};
}

// Directories often carry the x bit, hence the regular-file test. AT_EACCESS checks with the
// effective ids, as exec does, not the real ones.
bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// Sets one field and leaves the other at its default: exit 3 gives code 3 and signal 0, a kill
// gives code -1 and signal 9.
ExitStatus FromWaitStatus(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
  }
  return s;
}

// Owns the posix_spawn attribute objects for the length of one Spawn.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// The parent's and child's ends of the three streams during a Spawn.
struct StreamEnds {
  int parent[3] = {-1, -1, -1};
  int child[3] = {-1, -1, -1};
  // Runs on every way out of Spawn. The parent must drop its copies of the child's ends, or
  // reading a piped output would never reach end of file.
  ~StreamEnds() {
    for (int i = 0; i < 3; ++i) {
      CloseFd(parent[i]);
      CloseFd(child[i]);
    }
  }
};

// Records what the child has to do for one stream; nothing is opened or duplicated onto the target
// until posix_spawn runs. Pipes are the exception: they are created here and belong to ends from
// then on.
Status AddStream(SpawnSetup& setup, StreamEnds& ends, int target, Stdio mode) {
  int rc = 0;
  switch (mode) {
    case Stdio::kInherit:
      return {};
    case Stdio::kNull:
      rc = posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                            target == 0 ? O_RDONLY : O_WRONLY, 0);
      break;
    case Stdio::kPipe: {
      int fds[2];
      if (auto st = MakePipe(fds); !st) return st;
      // fds[0] reads, fds[1] writes; the child reads its stdin.
      ends.child[target] = target == 0 ? fds[0] : fds[1];
      ends.parent[target] = target == 0 ? fds[1] : fds[0];
      // The duplicate on the target has no close-on-exec flag and survives the exec, while the
      // original descriptor is closed by it.
      rc = posix_spawn_file_actions_adddup2(&setup.actions, ends.child[target], target);
      break;
    }
  }
  if (rc != 0) return std::unexpected(SysError("spawn file actions", rc));
  return {};
}

}  // namespace

std::string ExitStatus::String() const {
  if (signal == 0) return "exit status " + std::to_string(code);
  const char* name = strsignal(signal);
  std::string text = name ? name : "signal " + std::to_string(signal);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return "signal: " + text;
}

// Lives on the heap because a mutex cannot move while a Child can. Once reaped is true, either
// status or wait_error holds the final result. A null state_ marks a Child that was detached or
// moved from.
struct Child::State {
  std::mutex mu;
  bool reaped = false;
  std::optional<Error> wait_error;
  ExitStatus status;
};

Child::Child(pid_t pid, bool group, int in, int out, int err)
    : pid_(pid),
      group_(group),
      stdin_fd_(in),
      stdout_fd_(out),
      stderr_fd_(err),
      state_(std::make_unique<State>()) {}

// Leaves other with no descriptors, pid -1 and a null state_, so its destructor neither closes nor
// kills anything.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      group_(other.group_),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      state_(std::move(other.state_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The child held so far is killed and reaped before its fields are overwritten.
    Release();
    pid_ = std::exchange(other.pid_, -1);
    group_ = other.group_;
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
    state_ = std::move(other.state_);
  }
  return *this;
}

Child::~Child() { Release(); }

// Kills before waiting, so that Wait does not sit out the child's natural run time. For a child
// already reaped, Signal returns an error and Wait the stored result, both ignored.
void Child::Release() {
  CloseFd(stdin_fd_);
  CloseFd(stdout_fd_);
  CloseFd(stderr_fd_);
  if (!state_) return;
  (void)Signal(SIGKILL);
  (void)Wait();
  state_.reset();
}

// Dropping state_ is what disarms Release. Wait, WaitFor and Signal dereference state_ and must
// not be called afterwards.
void Child::Detach() {
  CloseFd(stdin_fd_);
  CloseFd(stdout_fd_);
  CloseFd(stderr_fd_);
  state_.reset();
  pid_ = -1;
}

void Child::CloseStdin() { CloseFd(stdin_fd_); }
void Child::CloseStdout() { CloseFd(stdout_fd_); }
void Child::CloseStderr() { CloseFd(stderr_fd_); }

// Each pass either returns the stored result or waits for the end and stores it, so the value is
// handed out in one place, at the top of the loop. The blocking waitid runs without the lock,
// leaving Signal usable meanwhile.
Result<ExitStatus> Child::Wait() {
  for (;;) {
    {
      std::lock_guard lock(state_->mu);
      if (state_->reaped) {
        if (state_->wait_error) return std::unexpected(*state_->wait_error);
        return state_->status;
      }
    }
    // Wait for the end without reaping, so that Signal, which holds the lock,
    // still addresses this child and not a process that reused its pid.
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    int rc = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    if (rc != 0 && errno == EINTR) continue;
    int wait_errno = rc != 0 ? errno : 0;

    std::lock_guard lock(state_->mu);
    // Another waiter may have reaped the child since waitid was called, which can make waitid fail
    // with ECHILD. That error is dropped here and the next pass returns the stored result.
    if (!state_->reaped) {
      int status = 0;
      pid_t got = -1;
      if (wait_errno == 0) {
        do {
          // Does not block for long under the lock, since waitid has already seen the child end.
          got = waitpid(pid_, &status, 0);
        } while (got < 0 && errno == EINTR);
        if (got < 0) wait_errno = errno;
      }
      state_->reaped = true;
      if (got == pid_) {
        state_->status = FromWaitStatus(status);
      } else {
        state_->wait_error = SysError("wait", wait_errno);
      }
    }
  }
}

// Polls without blocking, sleeping 1, 2, 4, 8 and then 10 ms between checks and never past the
// deadline. The check comes before the deadline test, so a zero timeout still looks once.
bool Child::WaitFor(Clock::duration timeout) {
  auto deadline = Clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    {
      std::lock_guard lock(state_->mu);
      if (state_->reaped) return true;
    }
    siginfo_t info;
    // Zeroed so that a stale si_pid cannot be mistaken for an ended child.
    std::memset(&info, 0, sizeof info);
    int rc = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    // si_pid stays 0 while the child runs; an error means it is gone.
    if ((rc == 0 && info.si_pid == pid_) || (rc != 0 && errno != EINTR)) {
      (void)Wait();
      return true;
    }
    auto now = Clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(10));
  }
}

Status Child::Signal(int sig) {
  std::lock_guard lock(state_->mu);
  // Reaping frees the pid for reuse, so from then on kill must not run. An ended child that is not
  // yet reaped still holds its pid.
  if (state_->reaped) return std::unexpected(Error("process already finished"));
  if (kill(pid_, sig) != 0) return std::unexpected(SysError("kill", errno));
  return {};
}

Status Child::SignalGroup(int sig) {
  if (!group_) return std::unexpected(Error("process has no group of its own"));
  // pid_ doubles as the group id because Spawn passed 0 to posix_spawnattr_setpgroup.
  if (killpg(pid_, sig) != 0) return std::unexpected(SysError("kill process group", errno));
  return {};
}

const Error& ErrNotFound() {
  static const Error err("executable file not found in $PATH");
  return err;
}

Result<std::string> LookPath(const std::string& name, const std::string& path_env) {
  if (name.find('/') != std::string::npos) {
    if (IsExecutableFile(name)) return name;
    // This failure does not wrap ErrNotFound; only the search through path_env does.
    return std::unexpected(Errorf("exec: {}: not an executable file", Quote(name)));
  }
  if (!name.empty()) {
    for (const std::string& dir : Split(path_env, ":")) {
      if (dir.empty() || dir[0] != '/') continue;
      std::string candidate = dir.back() == '/' ? dir + name : dir + "/" + name;
      if (IsExecutableFile(candidate)) return candidate;
    }
  }
  // Wrapping keeps the name in the message while Is still matches ErrNotFound.
  return std::unexpected(Error::Wrap(
      fmt::format("exec: {}: {}", Quote(name), ErrNotFound().Message()), ErrNotFound()));
}

Result<Child> Spawn(const SpawnOptions& options) {
  if (options.argv.empty()) return std::unexpected(Error("spawn: no program given"));
  std::string program = options.argv[0];
  if (program.find('/') == std::string::npos) {
    const char* path_env = std::getenv("PATH");
    auto found = LookPath(program, path_env ? path_env : "");
    if (!found) return std::unexpected(found.error());
    program = *found;
  }
  // Checked in the parent so that a bad directory is reported as a chdir error with its own path,
  // not as a failure to spawn the program.
  if (!options.dir.empty()) {
    struct stat st;
    if (stat(options.dir.c_str(), &st) != 0) {
      return std::unexpected(fileio::PathError("chdir", options.dir, errno));
    }
    if (!S_ISDIR(st.st_mode))
      return std::unexpected(fileio::PathError("chdir", options.dir, ENOTDIR));
  }

  // File actions run in the child in the order they are added. The streams must come before the
  // closing of descriptors from 3 up, which would otherwise close the pipe ends before they are
  // duplicated.
  SpawnSetup setup;
  StreamEnds ends;
  const Stdio modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  for (int i = 0; i < 3; ++i) {
    if (auto st = AddStream(setup, ends, i, modes[i]); !st) return std::unexpected(st.error());
  }
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors opened elsewhere without close-on-exec stay out of the child.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
#elif defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  if (!options.dir.empty()) {
    int rc = posix_spawn_file_actions_addchdir_np(&setup.actions, options.dir.c_str());
    if (rc != 0) return std::unexpected(SysError("spawn file actions", rc));
  }
  if (options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group whose id is the child's own pid.
    posix_spawnattr_setpgroup(&setup.attr, 0);
  }
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  sigset_t all;
  sigfillset(&all);
  // The dispositions of SIGKILL and SIGSTOP cannot be changed, so both stay out of the set.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  // Set once with all flags collected, because each call replaces the earlier value.
  posix_spawnattr_setflags(&setup.attr, flags);

  // The pointers borrow from the strings in options, which must stay unchanged until posix_spawn
  // returns. The list ends with a null pointer.
  std::vector<char*> argv;
  argv.reserve(options.argv.size() + 1);
  for (const std::string& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  // An empty vector differs from nullopt: it gives the child an environment with no variables.
  if (options.env) {
    envp.reserve(options.env->size() + 1);
    for (const std::string& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  // Runs the resolved path, while argv[0] stays as the caller wrote it.
  int rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), env);
  if (rc != 0) return std::unexpected(fileio::PathError("spawn", program, rc));
  // Exchanging in -1 passes ownership to the Child; otherwise the destructor of ends would close
  // the same descriptors.
  Child child(pid, options.new_process_group, std::exchange(ends.parent[0], -1),
              std::exchange(ends.parent[1], -1), std::exchange(ends.parent[2], -1));
  return child;
}

Result<ExitStatus> RunForeground(const SpawnOptions& options) {
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction old_int{}, old_quit{};
  // Ignored before the child exists, so an interrupt during the start cannot end this process.
  // Both dispositions are restored below even when Spawn fails.
  sigaction(SIGINT, &ignore, &old_int);
  sigaction(SIGQUIT, &ignore, &old_quit);
  // The child starts with default dispositions (Spawn resets them).
  auto child = Spawn(options);
  Result<ExitStatus> status =
      child ? child->Wait() : Result<ExitStatus>(std::unexpected(child.error()));
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGQUIT, &old_quit, nullptr);
  return status;
}

Result<Captured> RunCapture(const ContextPtr& ctx, SpawnOptions options) {
  // A context that has already ended starts no child.
  if (auto err = ctx->Err()) return std::unexpected(*err);
  if (options.stdin_mode == Stdio::kPipe) options.stdin_mode = Stdio::kNull;
  options.stdout_mode = Stdio::kPipe;
  options.stderr_mode = Stdio::kPipe;

  // Wakes the poll below the moment ctx ends; the callback owns its copy.
  int wake_fds[2];
  if (auto st = MakePipe(wake_fds); !st) return std::unexpected(st.error());
  struct WakePipe {
    WakePipe(int r, int w) : fds{r, w} {}
    ~WakePipe() {
      close(fds[0]);
      close(fds[1]);
    }
    int fds[2];
  };
  auto wake = std::make_shared<WakePipe>(wake_fds[0], wake_fds[1]);
  // Non-blocking, so the callback cannot hang on a full pipe.
  fcntl(wake->fds[1], F_SETFL, O_NONBLOCK);
  AfterFuncHandle on_done = ctx->AfterFunc([wake] {
    char b = 1;
    (void)!write(wake->fds[1], &b, 1);
  });

  auto child = Spawn(options);
  if (!child) {
    on_done.Stop();
    return std::unexpected(child.error());
  }
  Captured out;
  std::string* sinks[2] = {&out.stdout_text, &out.stderr_text};
  bool canceled = false;
  // A closed stream has descriptor -1, which poll skips, so one can finish before the other.
  // Reading both together keeps a child from blocking on a full stderr pipe while stdout is being
  // read.
  while (!canceled && (child->stdout_fd() >= 0 || child->stderr_fd() >= 0)) {
    pollfd pfds[3] = {{child->stdout_fd(), POLLIN, 0},
                      {child->stderr_fd(), POLLIN, 0},
                      {wake->fds[0], POLLIN, 0}};
    if (poll(pfds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      on_done.Stop();
      return std::unexpected(SysError("poll", saved));
    }
    if (pfds[2].revents != 0) {
      canceled = true;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Takes any event, not just POLLIN: a hang-up without data must still lead to the read that
      // returns 0 and closes the stream.
      if (pfds[i].fd < 0 || pfds[i].revents == 0) continue;
      char buf[16384];
      ssize_t n = read(pfds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        i == 0 ? child->CloseStdout() : child->CloseStderr();
      }
    }
  }
  // The pipes can close before the child ends; keep watching ctx meanwhile.
  while (!canceled && !child->WaitFor(std::chrono::milliseconds(20))) canceled = ctx->IsDone();
  on_done.Stop();
  if (canceled) {
    // The child has not been reaped on this path, so its pid and group id are still its own. The
    // group goes first, then the child itself, which covers a child without a group.
    if (options.new_process_group) (void)child->SignalGroup(SIGKILL);
    (void)child->Signal(SIGKILL);
    (void)child->Wait();
    return std::unexpected(ctx->Err().value_or(ErrCanceled()));
  }
  // WaitFor has already reaped the child, so this returns the stored result.
  auto status = child->Wait();
  if (!status) return std::unexpected(status.error());
  out.status = *status;
  return out;
}

}  // namespace tulm::process
