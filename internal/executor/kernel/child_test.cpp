// The kernel executor against tests/e2e/fakes/fake_kernel.py as a real child
// process: the wire bytes, the child's arguments, environment and process
// group, bad output, cancellation, losing the kernel, failed starts.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "base/testutil/env.h"
#include "base/testutil/eventually.h"
#include "base/testutil/files.h"
#include "internal/executor/kernel/child_test_util.h"
#include "internal/executor/kernel/registration.h"


namespace tulm::executor::kernel {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;

// "R", "S", "Z"...: the state of a process, "" when there is none.
std::string ProcessState(int pid) {
  // Plain reads: the process may vanish between the open and the read.
  std::string stat;
  int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) stat.assign(buf, static_cast<size_t>(n));
    ::close(fd);
  }
  // The command name stands in parentheses and may itself hold spaces or a ')', so the search runs
  // from the end. In "42 (a) b) S 1" the last ')' is at index 8 and the state at index 10.
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return "";
  return stat.substr(paren + 2, 1);
}

// A child of this process is reaped once its pid names nothing.
bool Reaped(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Live (not zombie) members of a process group.
int LiveInGroup(int pgid) {
  int live = 0;
  DIR* proc = ::opendir("/proc");
  while (dirent* e = ::readdir(proc)) {
    int pid = std::atoi(e->d_name);
    // Names that are not numbers, such as "self", become 0. They must be skipped before getpgid,
    // since getpgid(0) would answer with the group of this test process.
    if (pid <= 0 || ::getpgid(pid) != pgid) continue;
    std::string state = ProcessState(pid);
    // A killed process stays listed as a zombie until its parent reaps it, and an orphan's new
    // parent may take its time. Counting zombies would make the group look alive after a
    // successful kill.
    if (!state.empty() && state != "Z") ++live;
  }
  ::closedir(proc);
  return live;
}

// Listing the directory takes a descriptor itself, so the number is good for comparing two calls,
// not as an exact count.
size_t OpenFds() { return testutil::Entries("/proc/self/fd").size(); }

// Peak resident memory of the test process. It does not fall when memory is freed, so even a
// short-lived buffer shows in the difference between two calls. stoul skips the blanks after the
// colon and stops at the unit; 0 means the line was not found.
size_t VmHWMKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  }
  return 0;
}

// Compares whole lines as text, so key order, request ids and the absence of further traffic are
// all part of what is checked. The summary goes out with blanks around it and has to come back
// trimmed.
TEST(TulmKernelChildTest, WireBytesOfATurn) {
  LogCapture logs;
  ChildFixture f;
  f.Steps(Json::array({{{"answer", {{"stopReason", "end_turn"}, {"_meta", {{"summary", "  done  "}}}}}}}));
  ASSERT_EQ(ErrorText(f.kernel->NewSession(Context::Background(), f.Open("s-1"))), "");
  auto [st, result] = f.RunPrompt("s-1");
  ASSERT_EQ(ErrorText(st), "");
  EXPECT_EQ(result.stop_reason, "end_turn");
  EXPECT_EQ(result.summary, "done");

  // Expected twice in initialize: under the params' own _meta and again under the _meta of the
  // capabilities.
  const std::string flags =
      R"({"historyCompaction":true,"historyEvents":true,"historySchema":3,"historyStream":true})";
  // The model joins the request's provider and model, "p1" and "m1", to "p1/m1", and the name ends
  // in the session id. The same block is expected in session/new and in session/prompt.
  const std::string provider = std::string(R"({"api_key":")") + kToken +
                               R"(","base_url":"http://127.0.0.1:4321/v1","enable":true,"model":"p1/m1","name":"tulm-gateway:s-1","type":"openai"})";
  std::vector<std::string> want = {
      R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"_meta":{"tulm":)" + flags +
          R"(},"capabilities":{"_meta":{"tulm":)" + flags +
          R"(}},"info":{"name":"tulm-cli","version":"0.0.0"},"protocolVersion":2}})",
      R"({"id":2,"jsonrpc":"2.0","method":"session/new","params":{"_meta":{"tulm":{"historySchema":3,"permissionMode":"full-access","provider":)" +
          provider + R"(,"sessionId":"s-1"}},"cwd":")" + f.dir.path() +
          R"(","mcpServers":[{"headers":[{"name":"Authorization","value":"Bearer )" + kToken +
          R"("},{"name":"X-Tulm-Session-ID","value":"s-1"}],"name":"tulm","type":"http","url":"http://127.0.0.1:4321/mcp"}]}})",
      R"({"id":3,"jsonrpc":"2.0","method":"session/prompt","params":{"_meta":{"tulm":{"permissionMode":"full-access","provider":)" +
          provider + R"(}},"prompt":[{"text":"hello","type":"text"}],"sessionId":"s-1"}})",
  };
  EXPECT_EQ(f.In(), want);
  // The token rides in the params, which are never logged.
  EXPECT_EQ(logs.Text().find(kToken), std::string::npos);
}

TEST(TulmKernelChildTest, TheChildsArgumentsEnvironmentAndGroup) {
  // Taken before the fixture exists, so that the comparison at the end covers every descriptor the
  // executor opened for the kernel.
  size_t fds_before = OpenFds();
  ChildFixture f;
  ASSERT_EQ(ErrorText(f.kernel->NewSession(Context::Background(), f.Open("s1"))), "");
  auto starts = f.Records("start");
  ASSERT_EQ(starts.size(), 1u);
  const Json& start = starts[0];
  EXPECT_EQ(start["argv"], Json::array({TULM_FAKE_KERNEL, "acp"}));
  EXPECT_EQ(start["cwd"], std::filesystem::current_path().string());
  // Being the leader of its own group is what lets a signal to the group reach the kernel's
  // children without touching the host.
  EXPECT_EQ(start["pgid"], start["pid"]);
  EXPECT_EQ(f.kernel->KernelPid(), start["pid"].get<int>());
  const Json& env = start["env"];
  // The fixture sets both variables in the host, so their absence here shows that the host's
  // environment is not simply passed on.
  EXPECT_FALSE(env.contains("TULM_LOCAL_API_TOKEN"));
  EXPECT_FALSE(env.contains("OPENAI_API_KEY"));
  EXPECT_EQ(env["TULM_HOME"], f.runtime_dir + "/home");
  EXPECT_EQ(env["PYTHONIOENCODING"], "UTF-8");
  EXPECT_EQ(env["PYTHONUNBUFFERED"], "1");
  EXPECT_EQ(env["FAKE_KERNEL_LOG"], f.log_path);
  EXPECT_EQ(testutil::ModeOf(f.runtime_dir + "/home") & 07777, 0755u);
  // Its standard streams and the descriptor of its own listing, nothing the
  // host had open.
  EXPECT_EQ(start["fds"], Json::array({0, 1, 2, 3}));

  int pid = f.kernel->KernelPid();
  // The check that follows has no retry: the child has to be reaped by the time the last reference
  // is dropped, not some time later.
  f.kernel.reset();
  EXPECT_TRUE(Reaped(pid));
  // No pipe end of the kernel is left open in the host.
  EXPECT_EQ(OpenFds(), fds_before);
}

// Output that is no message must neither end the turn nor the kernel. The two well-formed requests
// name methods the host does not serve, and each has to be answered with error -32601 under its
// own id.
TEST(TulmKernelChildTest, BadOutputIsSkippedAndUnknownRequestsRefused) {
  LogCapture logs;
  ChildFixture f;
  f.Steps(Json::array({
      {{"text", "booting"}},
      {{"raw", "/wBiYWQg/g=="}},  // invalid UTF-8 with a NUL
      {{"text", "[1,2]"}},
      {{"text", "{not json}"}},
      {{"text", R"(   {"id":5,"jsonrpc":"2.0","method":"fs/read_text_file","params":{}}   )"}},
      {{"text", R"({"id":6,"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1"}})"}},
  }));
  ASSERT_EQ(ErrorText(f.kernel->NewSession(Context::Background(), f.Open("s1"))), "");
  auto [st, result] = f.RunPrompt("s1");
  EXPECT_EQ(ErrorText(st), "");
  EXPECT_EQ(result.stop_reason, "end_turn");
  auto answered = [&](const std::string& line) {
    auto in = f.In();
    return std::find(in.begin(), in.end(), line) != in.end();
  };
  // The answers are looked up in the kernel's log, which may lag behind the end of the turn, so
  // both checks poll.
  EXPECT_TRUE(Eventually([&] {
    return answered(
        R"({"error":{"code":-32601,"message":"method \"fs/read_text_file\" not found"},"id":5,"jsonrpc":"2.0"})");
  }));
  EXPECT_TRUE(Eventually([&] {
    return answered(
        R"({"error":{"code":-32601,"message":"method \"session/update\" not found"},"id":6,"jsonrpc":"2.0"})");
  }));
  EXPECT_NE(logs.Text().find("msg=\"tulm-kernel stdout\" line=booting"), std::string::npos) << logs.Text();
  // One start record: the bad lines did not cost a restart.
  EXPECT_EQ(f.Pids().size(), 1u);
}

TEST(TulmKernelChildTest, AnOverLongLineEndsTheKernel) {
  ChildFixture f;
  // The length is well over the reader's limit of 8388608 bytes. The sleep afterwards keeps the
  // kernel from leaving by itself, so its end within 2s has to be the executor's doing.
  f.Steps(Json::array({{{"line", 20'000'000}}, {{"sleep", 30}}}));
  ASSERT_EQ(ErrorText(f.kernel->NewSession(Context::Background(), f.Open("s1"))), "");
  int pid = f.kernel->KernelPid();
  // Read only by the memory check below, which is left out under the address sanitizer; hence
  // maybe_unused.
  [[maybe_unused]] size_t hwm_before = VmHWMKiB();
  auto [st, result] = f.RunPrompt("s1");
  // The reader's own error: the turn ended without waiting on a barrier.
  EXPECT_EQ(ErrorText(st), "session/prompt: read tulm-kernel stdout: line longer than 8388608 bytes");
  EXPECT_EQ(result.stop_reason, "refusal");
  EXPECT_TRUE(Eventually([&] { return LiveInGroup(pid) == 0 && Reaped(pid); }, 2s));
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's own bookkeeping dwarfs what is measured here
  // Holding all 20'000'000 bytes would take about 19531 KiB, more than the 16384 KiB allowed,
  // while a reader that stops at its 8192 KiB limit fits.
  EXPECT_LT(VmHWMKiB() - hwm_before, 16u * 1024) << "VmHWM grew from " << hwm_before << " KiB";
#endif

  // The same session goes on without another NewSession: the prompt itself has to bring up a
  // second kernel.
  f.Steps(Json::array());
  auto [next, next_result] = f.RunPrompt("s1");
  EXPECT_EQ(ErrorText(next), "");
  ASSERT_EQ(f.Pids().size(), 2u);
  EXPECT_NE(f.Pids()[1], pid);
}

// Cancelling is a matter of the turn, not of the process: the turn ends without an error, and the
// next prompt is served by the same pid with no second initialize.
TEST(TulmKernelChildTest, CancelEndsTheTurnInTheSameKernel) {
  ChildFixture f;
  f.Steps(Json::array({{{"waitCancel", 10}}}));
  ASSERT_EQ(ErrorText(f.kernel->NewSession(Context::Background(), f.Open("s1"))), "");
  auto turn = f.PromptAsync("s1");
  // Cancel may only be sent once the kernel has read the prompt; before that there might be no
  // turn for it to end.
  ASSERT_TRUE(Eventually([&] { return f.InMethod("session/prompt").size() == 1; }));
  EXPECT_EQ(ErrorText(f.kernel->Cancel(Context::Background(), "s1")), "");
  auto [st, result] = turn.get();
  EXPECT_EQ(ErrorText(st), "");
  EXPECT_EQ(result.stop_reason, "cancelled");
  // The message has no id, which in JSON-RPC makes it a notification: no reply belongs to it.
  EXPECT_EQ(f.InMethod("session/cancel"),
            std::vector<std::string>{R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s1"}})"});

  f.Steps(Json::array());
  auto [next, next_result] = f.RunPrompt("s1");
  EXPECT_EQ(ErrorText(next), "");
  EXPECT_EQ(f.Pids().size(), 1u);
  EXPECT_EQ(f.InMethod("initialize").size(), 1u);
}

// Both calls may find no kernel running. They have to share one start and one handshake, yet each
// must still open its own session.
TEST(TulmKernelChildTest, OneKernelForConcurrentSessions) {
  ChildFixture f;
  auto a = std::async(std::launch::async, [&] { return f.kernel->NewSession(Context::Background(), f.Open("a")); });
  auto b = std::async(std::launch::async, [&] { return f.kernel->NewSession(Context::Background(), f.Open("b")); });
  EXPECT_EQ(ErrorText(a.get()), "");
  EXPECT_EQ(ErrorText(b.get()), "");
  EXPECT_EQ(f.Pids().size(), 1u);
  EXPECT_EQ(f.InMethod("initialize").size(), 1u);
  // A set, because the order in which the two threads get their requests out is not fixed.
  std::set<std::string> ids;
  for (const std::string& line : f.InMethod("session/new")) {
    ids.insert((*json::Parse(line))["params"]["_meta"]["tulm"]["sessionId"].get<std::string>());
  }
  EXPECT_EQ(ids, (std::set<std::string>{"a", "b"}));
}

// The kernel is lost in mid-turn, once by its own exit and once by a signal while it has a child.
// The caller sees the same error and stop reason in both cases, and the next prompt restores the
// session in a new kernel.
TEST(TulmKernelChildTest, LosingTheKernelAndRestoringTheSession) {
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "SIGKILL with a grandchild" : "exit 3");
    ChildFixture f;
    if (killed) {
      f.Steps(Json::array({{{"spawn", {"sleep", "60"}}}, {{"sleep", 30}}}));
    } else {
      f.Steps(Json::array({{{"exit", 3}}}));
    }
    ASSERT_EQ(ErrorText(f.kernel->NewSession(Context::Background(), f.Open("s1"))), "");
    int pid = f.kernel->KernelPid();
    auto turn = f.PromptAsync("s1");
    int grandchild = 0;
    if (killed) {
      // The kill has to wait for this record; otherwise there might be no grandchild yet whose end
      // could be checked.
      ASSERT_TRUE(Eventually([&] { return !f.Records("spawn").empty(); }));
      grandchild = f.Records("spawn")[0]["child"];
      ASSERT_EQ(::kill(pid, SIGKILL), 0);
    }
    auto [st, result] = turn.get();
    EXPECT_EQ(ErrorText(st), "session/prompt: unexpected EOF");
    EXPECT_EQ(result.stop_reason, "refusal");
    EXPECT_TRUE(Eventually([&] { return Reaped(pid); }, 1s));
    if (killed) {
      EXPECT_TRUE(Eventually([&] {
        // The grandchild is not a child of this process, so the test cannot reap it and a zombie
        // has to count as ended. Reaped would not do here, since signal 0 still succeeds on a
        // zombie.
        std::string state = ProcessState(grandchild);
        return state.empty() || state == "Z";
      }, 1s));
    }

    f.Steps(Json::array());
    auto [next, next_result] = f.RunPrompt("s1");
    EXPECT_EQ(ErrorText(next), "");
    ASSERT_EQ(f.Pids().size(), 2u);
    int second = f.Pids()[1];
    std::vector<std::string> methods;
    for (const std::string& line : f.In(second)) methods.push_back((*json::Parse(line))["method"]);
    // The order matters: the new kernel knows nothing of "s1" until session/load, so the load has
    // to come before the prompt.
    EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "session/load", "session/prompt"}));
    Json load = *json::Parse(f.InMethod("session/load", second)[0]);
    Json created = *json::Parse(f.InMethod("session/new")[0]);
    EXPECT_EQ(load["params"]["sessionId"], "s1");
    // The restored session gets the same settings, provider block included, as the first kernel
    // got in session/new.
    EXPECT_EQ(load["params"]["_meta"], created["params"]["_meta"]);
  }
}

// A kernel that answers with version 3 is refused and reaped, not kept for another try. The
// failure does not stick to the executor: once the script says 1, the next call starts a second
// kernel and succeeds.
TEST(TulmKernelChildTest, AnUnsupportedVersionEndsThatKernel) {
  ChildFixture f;
  f.Script({{"protocol", 3}});
  EXPECT_EQ(ErrorText(f.kernel->NewSession(Context::Background(), f.Open("s1"))),
            "unsupported ACP protocol version: 3");
  ASSERT_EQ(f.Pids().size(), 1u);
  int first = f.Pids()[0];
  EXPECT_TRUE(Eventually([&] { return Reaped(first); }, 1s));
  f.Script({{"protocol", 1}});
  EXPECT_EQ(ErrorText(f.kernel->NewSession(Context::Background(), f.Open("s1"))), "");
  ASSERT_EQ(f.Pids().size(), 2u);
}

TEST(TulmKernelChildTest, ASilentKernelTimesOutAndHoldsNobodyUp) {
  ChildFixture f;
  // Comes after the fixture, whose own environment passes nullptr for this variable, so this value
  // is the one in force during the test.
  testutil::ScopedEnv timeout({{"TULM_KERNEL_INIT_TIMEOUT", "1s"}});
  f.Script({{"protocol", "never"}});
  auto begin = Clock::now();
  auto first = std::async(std::launch::async,
                          [&] { return f.kernel->NewSession(Context::Background(), f.Open("s1")); });
  // The kernel runs (and may not even have come far enough to log).
  int pid = 0;
  ASSERT_TRUE(Eventually([&] { return (pid = f.kernel->KernelPid()) != 0; }));
  // Started only once a pid is visible, so that this call meets a start already under way and not
  // one of its own.
  auto second = std::async(std::launch::async,
                           [&] { return f.kernel->NewSession(Context::Background(), f.Open("s2")); });
  EXPECT_EQ(ErrorText(first.get()), "initialize tulm-kernel: kernel did not answer within 1s");
  EXPECT_LT(Clock::now() - begin, 3s);
  EXPECT_TRUE(Eventually([&] { return LiveInGroup(pid) == 0; }, 1s));
  // The other session's call, which waited for the start, fails too.
  EXPECT_EQ(ErrorText(second.get()), "initialize tulm-kernel: kernel did not answer within 1s");
  EXPECT_LT(Clock::now() - begin, 5s);
}

TEST(TulmKernelChildTest, CloseEndsAStoppedKernelAndItsGroup) {
  ChildFixture f;
  f.Steps(Json::array({{{"spawn", {"sleep", "60"}}}, {{"sleep", 30}}}));
  ASSERT_EQ(ErrorText(f.kernel->NewSession(Context::Background(), f.Open("s1"))), "");
  int pid = f.kernel->KernelPid();
  auto turn = f.PromptAsync("s1");
  ASSERT_TRUE(Eventually([&] { return !f.Records("spawn").empty(); }));
  // A stopped process cannot react to a closed pipe or a polite signal, while SIGKILL still ends
  // it. Close therefore cannot succeed by waiting for the kernel to leave.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  auto begin = Clock::now();
  EXPECT_EQ(ErrorText(f.kernel->Close()), "");
  auto [st, result] = turn.get();
  EXPECT_EQ(result.stop_reason, "refusal");
  // Group members include the spawned "sleep 60", which would outlive the 5s if only the leader
  // were killed.
  EXPECT_TRUE(Eventually([&] { return LiveInGroup(pid) == 0; }, 5s));
  f.kernel.reset();
  EXPECT_TRUE(Reaped(pid));
  EXPECT_LT(Clock::now() - begin, 5s);
}

TEST(TulmKernelChildTest, ProtocolTwoTurnAndResume) {
  ChildFixture f;
  f.Steps(Json::array({{{"sleep", 1}}}), {{"protocol", 2}});
  ASSERT_EQ(ErrorText(f.kernel->NewSession(Context::Background(), f.Open("s1"))), "");
  auto begin = Clock::now();
  auto [st, result] = f.RunPrompt("s1");
  EXPECT_EQ(ErrorText(st), "");
  EXPECT_EQ(result.stop_reason, "end_turn");
  // The script sleeps for one second, so a Prompt that returned before the kernel's steps were
  // done would show as a shorter time.
  EXPECT_GE(Clock::now() - begin, 1s);

  int pid = f.kernel->KernelPid();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The pid being reaped is not enough: KernelPid must also be 0, which shows that the executor
  // has noticed the loss before the next prompt is sent.
  ASSERT_TRUE(Eventually([&] { return Reaped(pid) && f.kernel->KernelPid() == 0; }));
  f.Steps(Json::array(), {{"protocol", 2}});
  auto [next, next_result] = f.RunPrompt("s1");
  EXPECT_EQ(ErrorText(next), "");
  ASSERT_EQ(f.Pids().size(), 2u);
  // With protocol 2 the session comes back through session/resume, where the default script's
  // kernel gets session/load.
  auto resumes = f.InMethod("session/resume", f.Pids()[1]);
  ASSERT_EQ(resumes.size(), 1u);
  Json resume = *json::Parse(resumes[0]);
  EXPECT_EQ(resume["params"]["replayFrom"], Json({{"type", "start"}}));
  EXPECT_EQ(resume["params"]["sessionId"], "s1");
}

// The real install runs in tulm_kernel_install_test.cpp; here only how its
// failure reaches the caller.
TEST(TulmKernelChildTest, WithoutACommandAFailedInstallStartsNothing) {
  ChildFixture f("");
  // With the empty command given above, the start goes through the install step. PATH is narrowed
  // to one directory under the fixture's own, so none of the names searched for is found there.
  testutil::ScopedEnv no_python{{"PATH", f.dir.path("empty").c_str()}};
  EXPECT_EQ(ErrorText(f.kernel->NewSession(Context::Background(), f.Open("s1"))),
            "ensure tulm-kernel installed: no Python >= 3.11 found on PATH (searched: python3.14, python3.13, "
            "python3.12, python3.11, python3, python)");
  EXPECT_TRUE(f.Pids().empty());
}

TEST(TulmKernelChildTest, RegistrationBuildsKernelsFromOptions) {
  KindTable kinds;
  RegisterTulmKernel(kinds);
  auto entries = kinds.Snapshot();
  ASSERT_EQ(entries.count("tulm"), 1u);
  EXPECT_EQ(entries["tulm"].description, "通用任务执行 agent");
  EXPECT_TRUE(entries["tulm"].is_default);

  // Outer blanks are trimmed and repeated or trailing slashes folded: "/cfg//x/" gives "/cfg/x"
  // before the fixed part is added. A directory of blanks alone is an error, not a relative path.
  EXPECT_EQ(*TulmKernelRuntimeDir("  /cfg/ "), "/cfg/runtime/tulm-kernel");
  EXPECT_EQ(*TulmKernelRuntimeDir("/cfg//x/"), "/cfg/x/runtime/tulm-kernel");
  auto blank = TulmKernelRuntimeDir(" \t");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Message(), "tulm kernel executor requires an Tulm config directory");

  Options options;
  options.config_dir = " ";
  auto failed = NewTulmKernelExecutor(options);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "tulm kernel executor requires an Tulm config directory");

  // Two agents get two independent executors over the same runtime directory.
  ChildFixture f;
  // From this directory the executors derive the same runtime path that the fixture spells out in
  // runtime_dir, which is why TULM_HOME can be compared with it below.
  options.config_dir = f.dir.path("config");
  options.tulm_kernel_command = TULM_FAKE_KERNEL;
  auto one = NewTulmKernelExecutor(options);
  auto two = NewTulmKernelExecutor(options);
  ASSERT_TRUE(one.has_value() && two.has_value());
  EXPECT_NE(one->get(), two->get());
  EXPECT_EQ(ErrorText((*one)->NewSession(Context::Background(), f.Open("a"))), "");
  EXPECT_EQ(ErrorText((*two)->NewSession(Context::Background(), f.Open("b"))), "");
  // One start for each of the two executors; the fixture's own kernel is never asked for a session
  // and adds none.
  EXPECT_EQ(f.Pids().size(), 2u);
  for (const Json& start : f.Records("start")) EXPECT_EQ(start["env"]["TULM_HOME"], f.runtime_dir + "/home");
}

}  // namespace
}  // namespace tulm::executor::kernel
