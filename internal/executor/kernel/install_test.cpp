// The kernel executor with no kernel command: the real installer puts this
// build's kernel wheel into a venv made by Debian's /usr/bin/python3, and a
// turn runs through that kernel against the scripted upstream
// (tests/e2e/fakes/fake_upstream.py) — executor, kernel and upstream as in
// production.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/testutil/env.h"
#include "base/testutil/files.h"
#include "internal/executor/kernel/kernel.h"
#include "internal/executor/kernel/registration.h"
#include "tulmkernel/embedded.h"

#ifndef TULM_FAKE_UPSTREAM
#error "TULM_FAKE_UPSTREAM names tests/e2e/fakes/fake_upstream.py"
#endif

namespace tulm::executor::kernel {
namespace {

// Installs the embedded kernel into a fresh directory, runs one turn through it against a local
// scripted upstream, then opens the session again with a second executor to show that the
// installation is reused. The evidence comes from files: the version stamp, the kernel's journal
// and the upstream's request log. The environment must be set and the upstream's port known before
// the first session opens, and the first executor is closed before the second starts.
const char kToken[] = "install-test-token";

// A listing that fails counts as no wheel, so the test is then skipped, not failed.
bool WheelEmbedded() {
  auto entries = tulmkernel::PyWheel().List();
  if (!entries) return false;
  for (const auto& e : *entries) {
    if (e.name.ends_with(".whl")) return true;
  }
  return false;
}

// The scripted upstream, its port read from its ready line.
struct Upstream {
  process::Child child;
  int port = 0;

  // Returns once the child has printed its first line, so the port is known before a URL is built
  // from it. The child's stderr is discarded; a failed start shows up as a missing ready line.
  static Upstream Start(const std::string& log, const std::string& script) {
    process::SpawnOptions options;
    options.argv = {"/usr/bin/python3", TULM_FAKE_UPSTREAM, "--log", log, "--script", script};
    options.stdin_mode = process::Stdio::kNull;
    options.stdout_mode = process::Stdio::kPipe;
    options.stderr_mode = process::Stdio::kNull;
    auto child = process::Spawn(options);
    if (!child) throw std::runtime_error(child.error().Message());
    // Reading byte by byte takes nothing beyond the newline. End of output also ends the loop, and
    // the empty or partial line is then rejected below.
    std::string line;
    char c;
    while (::read(child->stdout_fd(), &c, 1) == 1 && c != '\n') line.push_back(c);
    auto ready = json::Parse(line);
    if (!ready || !ready->contains("port")) throw std::runtime_error("no ready line from the upstream: " + line);
    return Upstream{std::move(*child), (*ready)["port"].get<int>()};
  }
};

// A file that cannot be opened reads as an empty string, so a missing journal or stamp fails at
// the check of its content.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(TulmKernelInstallTest, TheInstalledKernelRunsATurnAndARestartInstallsNothing) {
  if (!WheelEmbedded()) GTEST_SKIP() << "this build carries no kernel wheel (TULM_EMBED_KERNEL_WHEEL=OFF)";
  ::signal(SIGPIPE, SIG_IGN);
  testutil::TempDir dir("kernelinstall");
  std::string home = dir.path("home");
  std::filesystem::create_directories(home);
  // Debian's interpreter comes first: a version manager's shims must not win.
  testutil::ScopedEnv env{{"PATH", "/usr/bin:/bin"},
                          {"HOME", home.c_str()},
                          {"XDG_CACHE_HOME", home.c_str()},
                          {"TMPDIR", dir.path().c_str()},
                          {"TULM_LOCAL_API_TOKEN", kToken}};
  std::string log = dir.path("upstream.jsonl");
  std::string script = dir.path("script.json");
  // The temporary stream is closed at the end of this statement, so the script is completely
  // written before the upstream starts.
  std::ofstream(script) << R"(["hello from the installed kernel"])";
  Upstream upstream = Upstream::Start(log, script);
  std::string runtime_dir = dir.path("config/runtime/tulm-kernel");

  NewSessionRequest open;
  open.session_id = "s1";
  open.cwd = dir.path();
  open.provider = "p1";
  open.model = "m1";
  open.gateway_url = "http://127.0.0.1:" + std::to_string(upstream.port) + "/v1";
  open.local_api_token = kToken;
  PromptRequest turn;
  turn.session_id = "s1";
  turn.cwd = dir.path();
  turn.prompt = {acp::Text("hi")};
  turn.provider = "p1";
  turn.model = "m1";
  turn.gateway_url = open.gateway_url;
  turn.local_api_token = kToken;

  // The empty command leads `KernelProgram` to the installer, and the empty argument list becomes
  // `acp`.
  auto kernel = NewTulmKernel("", {}, runtime_dir, nullptr, nullptr);
  // Opening the session installs and starts the kernel, so the stamp can be checked before any
  // prompt.
  Status opened = kernel->NewSession(Context::Background(), open);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  std::string stamp = ReadText(runtime_dir + "/version.txt");
  // Names the exact wheel file, so this line has to change together with the wheel's version.
  EXPECT_TRUE(stamp.starts_with("tulm_kernel-0.1.6-py3-none-any.whl:")) << stamp;
  EXPECT_TRUE(stamp.ends_with(":3.11") || stamp.ends_with(":3.12") || stamp.ends_with(":3.13")) << stamp;
  EXPECT_TRUE(std::filesystem::exists(runtime_dir + "/venv/bin/tulm"));
  EXPECT_TRUE(std::filesystem::is_directory(runtime_dir + "/home"));

  PromptResult result;
  Status prompted = kernel->Prompt(Context::Background(), turn, &result);
  ASSERT_TRUE(prompted.has_value()) << prompted.error().Message();
  EXPECT_EQ(result.stop_reason, "end_turn");
  // The installed kernel keeps its journal in the home the executor gave it.
  std::string journal = ReadText(runtime_dir + "/home/sessions/s1/session.jsonl");
  // The closing quote matters: without it `agent_message_chunk` would match as well, and streamed
  // chunks would pass for the final message.
  EXPECT_NE(journal.find(R"("sessionUpdate":"agent_message")"), std::string::npos) << journal;
  EXPECT_NE(journal.find("hello from the installed kernel"), std::string::npos);
  std::string requests = ReadText(log);
  // The upstream sees provider and model joined as `p1/m1`. The space after the colon belongs to
  // the log's format.
  EXPECT_NE(requests.find(R"("model": "p1/m1")"), std::string::npos) << requests;
  EXPECT_NE(requests.find(std::string("Bearer ") + kToken), std::string::npos);
  ASSERT_TRUE(kernel->Close().has_value());
  // Destroying the executor joins its threads, so nothing of the first one is running when the
  // second begins.
  kernel.reset();

  // A new host process (a new executor) finds the kernel installed.
  struct stat before;
  ASSERT_EQ(::stat((runtime_dir + "/venv/bin/tulm").c_str(), &before), 0);
  auto again = NewTulmKernel("", {}, runtime_dir, nullptr, nullptr);
  Status reopened = again->NewSession(Context::Background(), open);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().Message();
  struct stat after;
  ASSERT_EQ(::stat((runtime_dir + "/venv/bin/tulm").c_str(), &after), 0);
  // A replaced file would normally show another inode, and one rewritten in place another
  // modification time, so the two checks complement each other.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(ReadText(runtime_dir + "/version.txt"), stamp);
  ASSERT_TRUE(again->Close().has_value());
}

}  // namespace
}  // namespace tulm::executor::kernel
