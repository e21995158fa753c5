/*
 * Runs real programs such as sh, cat and sleep through Spawn, RunCapture and RunForeground and
 * checks what the children saw and how they ended. The tests cover streams, inherited signal state
 * and descriptors, process groups, shared waiting, ownership of a Child, cancellation and lookup
 * errors. Some change process-wide signal state and put it back before asserting. Long sleeps
 * stand for children that must be ended from outside, so a broken kill shows up as a slow or
 * failed test.
 */
#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/fileio.h"
#include "base/procinfo.h"
#include "base/strings.h"
#include "base/testutil/eventually.h"
#include "base/testutil/files.h"

namespace tulm::process {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testutil::TempDir;

void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  // Set separately because the mode of a file made by ofstream depends on the umask.
  chmod(path.c_str(), mode);
}

// A failed run is recorded but does not stop the test; the caller then compares against an empty
// Captured.
Captured MustRun(SpawnOptions options) {
  auto out = RunCapture(Context::Background(), std::move(options));
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  return out.value_or(Captured{});
}

// Reads all of fd up to EOF.
std::string ReadAll(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

TEST(ProcessTest, StreamsEnvironmentAndDirectory) {
  TempDir dir("process_test");
  // The environment holds no PATH, yet sh is found, because the lookup uses the parent's. The
  // script gets by with shell builtins.
  auto out = MustRun({.argv = {"sh", "-c", "echo \"$GREETING\"; pwd; echo oops >&2; exit 3"},
                      .env = std::vector<std::string>{"GREETING=hello there"},
                      .dir = dir.path()});
  // The shell has no PWD to go by and prints the physical directory, so symbolic links in the
  // temporary path must be resolved before comparing.
  EXPECT_EQ(out.stdout_text, "hello there\n" + fs::canonical(dir.path()).string() + "\n");
  EXPECT_EQ(out.stderr_text, "oops\n");
  EXPECT_EQ(out.status.code, 3);
  EXPECT_EQ(out.status.String(), "exit status 3");
  EXPECT_FALSE(out.status.Success());

  // A piped stdin reaches the child and its close ends the child's input;
  // a null stdin reads as empty.
  auto cat = Spawn({.argv = {"cat"}, .stdin_mode = Stdio::kPipe, .stdout_mode = Stdio::kPipe});
  ASSERT_TRUE(cat.has_value()) << cat.error().Message();
  // Four bytes fit in the pipe's buffer, so the write cannot block on cat.
  ASSERT_EQ(write(cat->stdin_fd(), "ping", 4), 4);
  // Must come before ReadAll: cat ends only at end of file, and ReadAll returns only once cat has
  // closed its output.
  cat->CloseStdin();
  EXPECT_EQ(ReadAll(cat->stdout_fd()), "ping");
  auto st = cat->Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->Success());

  auto null_in = MustRun({.argv = {"wc", "-c"}, .stdin_mode = Stdio::kNull});
  // Trimmed because some versions of wc pad the count with spaces.
  EXPECT_EQ(TrimSpace(null_in.stdout_text), "0");
}

TEST(ProcessTest, ChildStartsWithCleanSignalStateAndNoStrayDescriptors) {
  // The server blocks its termination signals and ignores SIGPIPE; its
  // children must not inherit either.
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGHUP);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  auto old_pipe = signal(SIGPIPE, SIG_IGN);
  // A descriptor opened without close-on-exec, at a number that is easy to
  // look for.
  int leaked = dup2(STDERR_FILENO, 57);
  // dup2 leaves the new descriptor without close-on-exec, so only Spawn's own measures can keep 57
  // out of the child.
  ASSERT_EQ(leaked, 57);

  // Read by programs that leave their signal state and descriptors alone.
  auto out = RunCapture(Context::Background(),
                        {.argv = {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}});
  auto fds = RunCapture(Context::Background(), {.argv = {"ls", "/proc/self/fd"}});
  // Everything is restored before the first assertion on the results, since a failing ASSERT
  // returns at once and would leave the signals blocked for later tests.
  close(leaked);
  signal(SIGPIPE, old_pipe);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ASSERT_TRUE(fds.has_value()) << fds.error().Message();
  // The added newline lets an entry on the first line match too, and the newlines around 57 keep
  // 157 or 570 from matching.
  EXPECT_EQ(("\n" + fds->stdout_text).find("\n57\n"), std::string::npos) << fds->stdout_text;
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  // Only the classic signals 1-31 count: the C library keeps its two internal
  // real-time signals ignored across spawn.
  for (std::string key : {"SigBlk:\t", "SigIgn:\t"}) {
    size_t at = out->stdout_text.find(key);
    ASSERT_NE(at, std::string::npos) << out->stdout_text;
    uint64_t bits = 0;
    const char* hex = out->stdout_text.data() + at + key.size();
    std::from_chars(hex, hex + 16, bits, 16);
    // Signal n is bit n - 1, so the mask covers signals 1 to 31.
    EXPECT_EQ(bits & 0x7fffffffu, 0u) << key << out->stdout_text;
  }
}

TEST(ProcessTest, SignalsWaitForAndProcessGroups) {
  auto child = Spawn({.argv = {"sleep", "30"}});
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  // A timeout leaves the child running and not reaped, so it can still be signalled below.
  EXPECT_FALSE(child->WaitFor(30ms));
  EXPECT_FALSE(child->SignalGroup(SIGTERM).has_value());  // not a group leader
  ASSERT_TRUE(child->Signal(SIGTERM).has_value());
  EXPECT_TRUE(child->WaitFor(5s));
  // WaitFor has reaped the child, and Wait hands out the status stored then.
  auto st = child->Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, -1);
  EXPECT_EQ(st->signal, SIGTERM);
  EXPECT_EQ(st->String(), "signal: terminated");
  // Reaped: a later signal must not reach whatever reuses the pid.
  EXPECT_EQ(child->Signal(SIGKILL).error().Message(), "process already finished");

  // A group leader's grandchild goes down with SignalGroup.
  auto leader = Spawn({.argv = {"sh", "-c", "sleep 30 & echo $!; wait"},
                       .stdout_mode = Stdio::kPipe,
                       .new_process_group = true});
  ASSERT_TRUE(leader.has_value()) << leader.error().Message();
  EXPECT_EQ(getpgid(leader->pid()), leader->pid());
  std::string line;
  char c;
  while (read(leader->stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
  pid_t grandchild = 0;
  std::from_chars(line.data(), line.data() + line.size(), grandchild);
  // Also guards the calls below: a failed parse leaves 0.
  ASSERT_GT(grandchild, 0) << line;
  ASSERT_TRUE(leader->SignalGroup(SIGKILL).has_value());
  EXPECT_EQ(leader->Wait()->String(), "signal: killed");
  // The grandchild is not this process's child and cannot be waited for here, so its end is
  // polled.
  EXPECT_TRUE(testutil::Eventually([&] { return !ProcessAlive(grandchild); }));
}

TEST(ProcessTest, ConcurrentWaitersShareOneStatus) {
  auto child = Spawn({.argv = {"sh", "-c", "sleep 0.1; exit 4"}});
  ASSERT_TRUE(child.has_value());
  // Starts as an error, so a waiter that never stored a result fails the assertion.
  Result<ExitStatus> a = std::unexpected(Error("unset"));
  std::thread waiter([&] { a = child->Wait(); });
  // Competes with the waiter thread; either may reap the child, and both must see exit code 4.
  // Reading a is left until after join.
  EXPECT_TRUE(child->WaitFor(5s));
  auto b = child->Wait();
  waiter.join();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->code, 4);
  EXPECT_EQ(b->code, 4);
}

TEST(ProcessTest, DestroyingAnUnwaitedChildKillsAndReapsIt) {
  pid_t pid;
  {
    auto child = Spawn({.argv = {"sleep", "30"}});
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
    // moved is destroyed first and kills the process; child, now empty, then does nothing. No
    // polling is needed afterwards, because the destructor waits for the end.
    Child moved = std::move(*child);
  }
  EXPECT_FALSE(ProcessAlive(pid));
}

TEST(ProcessTest, DetachedChildOutlivesItsObject) {
  pid_t pid;
  {
    auto child = Spawn({.argv = {"sleep", "30"}, .stdout_mode = Stdio::kPipe});
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
    child->Detach();
    EXPECT_EQ(child->stdout_fd(), -1);
  }
  EXPECT_TRUE(ProcessAlive(pid));
  // After Detach the process is the test's own to end. That waitpid returns its pid shows that the
  // Child did not reap it.
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
}

TEST(ProcessTest, ForegroundChildTakesTheInterruptAlone) {
  struct sigaction before{};
  ASSERT_EQ(sigaction(SIGINT, nullptr, &before), 0);
  // The child interrupts its parent, then itself: only the child dies.
  auto status = RunForeground({.argv = {"sh", "-c", "kill -INT $PPID; kill -QUIT $PPID; kill -INT $$; exit 9"}});
  ASSERT_TRUE(status.has_value()) << status.error().Message();
  // A child that had inherited the ignored SIGINT would survive its own kill and report exit code
  // 9 instead.
  EXPECT_EQ(status->signal, SIGINT);
  struct sigaction after{};
  ASSERT_EQ(sigaction(SIGINT, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler) << "the disposition comes back";

  status = RunForeground({.argv = {"sh", "-c", "exit 7"}});
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 7);
  EXPECT_FALSE(RunForeground({.argv = {"tulm-no-such-program"}}).has_value());
}

TEST(ProcessTest, RunCaptureStopsWhenContextEnds) {
  // The background sleep also holds the output pipes open, so they would reach end of file only
  // after 30 seconds. Returning within 5 shows that the context cut the run short.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  auto start = Clock::now();
  auto out = RunCapture(ctx, {.argv = {"sh", "-c", "sleep 30 & wait"}, .new_process_group = true});
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Is(ErrDeadlineExceeded()));
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(ProcessTest, SpawnFailures) {
  TempDir dir("process_test");
  auto missing = Spawn({.argv = {"tulm-no-such-program"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrNotFound()));
  EXPECT_EQ(missing.error().Message(),
            "exec: \"tulm-no-such-program\": executable file not found in $PATH");

  // A name with a slash skips the PATH search, so this error comes from posix_spawn and matches
  // ErrNotExist, not ErrNotFound.
  auto no_file = Spawn({.argv = {dir.path() + "/absent"}});
  ASSERT_FALSE(no_file.has_value());
  EXPECT_TRUE(no_file.error().Is(fileio::ErrNotExist())) << no_file.error().Message();

  auto bad_dir = Spawn({.argv = {"true"}, .dir = dir.path() + "/absent"});
  ASSERT_FALSE(bad_dir.has_value());
  EXPECT_EQ(bad_dir.error().Message(),
            "chdir " + dir.path() + "/absent: no such file or directory");

  // An empty argv is refused before anything is looked up.
  EXPECT_FALSE(Spawn({}).has_value());
}

TEST(ProcessTest, LookPath) {
  TempDir a("process_test"), b("process_test");
  WriteFile(a.path() + "/tool", "#!/bin/sh\n", 0644);  // not executable
  // A directory usually has the x bit, so only the regular-file check makes the search go on to
  // the second directory.
  fs::create_directory(a.path() + "/dirtool");
  WriteFile(b.path() + "/tool", "#!/bin/sh\n", 0755);
  WriteFile(b.path() + "/dirtool", "#!/bin/sh\n", 0755);
  WriteFile(b.path() + "/only-relative", "#!/bin/sh\n", 0755);
  // The double colon adds an empty entry, which must be skipped, and the trailing slash must not
  // be doubled in the result.
  std::string path_env = a.path() + "::" + b.path() + "/";

  struct Case {
    std::string name;
    std::string path_env;
    std::string want;  // empty: not found
  } cases[] = {
      {"tool", path_env, b.path() + "/tool"},
      {"dirtool", path_env, b.path() + "/dirtool"},
      {"missing", path_env, ""},
      {"", path_env, ""},
      {b.path() + "/tool", "", b.path() + "/tool"},
      {a.path() + "/tool", "", ""},
      // A relative PATH entry never supplies a program.
      {"only-relative", fs::relative(b.path()).string(), ""},
  };
  for (const Case& c : cases) {
    auto got = LookPath(c.name, c.path_env);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << c.name << " -> " << got.value_or("");
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace tulm::process
