// Finding and installing Codex, with tests/e2e/fakes/fake_npm.py as npm
// (it installs a wrapper of the fake app-server; nothing is downloaded).
#include "internal/executor/codex/install.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "base/fileio.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/testutil/env.h"
#include "base/testutil/eventually.h"
#include "base/testutil/files.h"
#include "internal/acp/content.h"
#include "internal/executor/codex/codex.h"

namespace tulm::executor::codex {
namespace {

using testutil::Eventually;

// Checks version parsing and comparison on tables of cases, then drives whole prompts through a
// Codex whose PATH leads to a fake npm. The fixture gathers evidence from two sides: the events
// the executor emits, reduced by Install, and the log the fake npm writes, read by NpmRuns.
// Environment variables steer the fake into failing, sleeping or installing an old version. The
// tests then compare the updates, the npm runs and the prompt's error.
TEST(CodexVersion, ParseAndCompare) {
  struct {
    const char* text;
    const char* version;
  } parsed[] = {{"codex-cli 0.169.0", "0.169.0"}, {"v1.2.3-beta", "1.2.3"}, {"10.20.30.40", "10.20.30"},
                {"1.2 then 3.4.5", "3.4.5"},       {"no version", ""},           {"", ""}};
  for (const auto& c : parsed) EXPECT_EQ(ParseCodexVersion(c.text), c.version) << c.text;
  struct {
    const char* a;
    const char* b;
    int want;
  } compared[] = {{"0.145.0", "0.145.0", 0}, {"0.144.9", "0.145.0", -1}, {"0.150.0", "0.145.0", 1},
                  {"1", "0.999.999", 1},     {"0.x.1", "0.0.1", 0},        {"1.2.3.9", "1.2.3", 0}};
  for (const auto& c : compared) EXPECT_EQ(CompareSemver(c.a, c.b), c.want) << c.a << " " << c.b;
}

// Each test gets its own temporary directory, so runtime directory, npm log and programs start
// empty. Within one test they are shared by all executors made with Make.
class CodexInstallTest : public ::testing::Test {
 protected:
  // A write to a pipe whose reader has exited would otherwise kill the whole test process;
  // ignored, it fails with EPIPE.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  CodexInstallTest()
      : dir_("codex-install"),
        bin_(dir_.path("bin")),
        path_(bin_ + ":/usr/bin:/bin"),
        npm_log_(dir_.path("npm.jsonl")),
        env_({{"PATH", path_.c_str()}, {"FAKE_NPM_LOG", npm_log_.c_str()}}) {
    EXPECT_TRUE(fileio::MkdirAll(bin_, 0755));
    EXPECT_EQ(::symlink(TULM_FAKE_NPM, (bin_ + "/npm").c_str()), 0);
  }

  // A program on PATH named `name` that reports `version`.
  void Program(const std::string& name, const std::string& output) {
    // The script ignores its arguments and so answers --version like any other call. The output
    // sits in single quotes in the shell line and must not contain one itself.
    std::string file = bin_ + "/" + name;
    std::ofstream(file) << "#!/bin/sh\necho '" << output << "'\n";
    ::chmod(file.c_str(), 0755);
  }

  // The callback captures the fixture, so the returned Codex must be gone before the fixture is.
  // The tests hold it in a local variable.
  std::shared_ptr<Codex> Make(std::string command = "") {
    CodexConfig config;
    config.command = std::move(command);
    config.runtime_dir = dir_.path("runtime");
    config.home_dir = dir_.path("runtime/codex");
    config.on_event = [this](CodexEvent e) {
      // Events may arrive on a thread other than the one reading them, as when a prompt runs in
      // the background, hence the lock here and in each reader.
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
    };
    return std::make_shared<Codex>(std::move(config));
  }

  Status Prompt(Codex& codex) {
    PromptRequest r;
    r.session_id = "s1";
    r.cwd = dir_.path();
    r.prompt = {acp::Text("hi")};
    r.gateway_url = "http://127.0.0.1:9/v1";
    PromptResult result;
    return codex.Prompt(Context::Background(), r, &result);
  }

  // (status or "chunk", text) of the install tool call's updates.
  std::vector<std::pair<std::string, std::string>> Install() {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, std::string>> out;
    for (const CodexEvent& e : events_) {
      if (e.method != "session/update") continue;
      const Json& u = e.params["update"];
      EXPECT_EQ(u["toolCallId"], "codex-auto-install");
      EXPECT_EQ(e.session_id, "s1");
      if (u["sessionUpdate"] == "tool_call_content_chunk") {
        out.emplace_back("chunk", u["content"]["content"]["text"]);
      } else {
        // The starting update has only rawInput (the command), the final one rawOutput (the path
        // or the error), so one pair type covers both.
        out.emplace_back(u["status"], json::Encode(u.contains("rawOutput") ? u["rawOutput"] : u["rawInput"]));
      }
    }
    return out;
  }

  std::vector<Json> NpmRuns() {
    std::vector<Json> out;
    // Before npm has run there is no log, and the failed read counts as no runs. That lets a test
    // poll this while it waits for npm to start.
    auto text = fileio::ReadFile(npm_log_);
    for (const std::string& line : Split(text.value_or(""), "\n")) {
      if (!line.empty()) out.push_back(json::Parse(line).value());
    }
    return out;
  }

  // Order matters: members are initialised as declared, and the environment takes pointers into
  // the path and log strings, so those must come first.
  testutil::TempDir dir_;
  std::string bin_;
  std::string path_;
  std::string npm_log_;
  testutil::ScopedEnv env_;
  std::mutex mu_;
  std::vector<CodexEvent> events_;
};

// The configured path is missing, the runtime directory does not exist yet, and PATH has 0.144.9.
// The only candidate that runs is thus too old, which makes this an upgrade and not a first
// install.
TEST_F(CodexInstallTest, UpgradesATooOldCodexWithThePinnedPackage) {
  Program("codex", "codex-cli 0.144.9");
  auto codex = Make(dir_.path("missing/codex"));  // a configured command that is not there is skipped
  auto st = Prompt(*codex);
  ASSERT_TRUE(st) << st.error().Message();

  auto runs = NpmRuns();
  ASSERT_EQ(runs.size(), 1u);
  const std::string runtime = dir_.path("runtime");
  // The first argument is the link in the fake directory, not its target: npm's path is used as
  // found, whereas Codex candidates are resolved through realpath.
  EXPECT_EQ(runs[0]["argv"], (Json{bin_ + "/npm", "install", "--prefix", runtime, "--no-audit", "--no-fund",
                                   "@openai/codex@0.169.0"}));
  EXPECT_EQ(runs[0]["cwd"], runtime);
  EXPECT_EQ(fileio::ReadFile(runtime + "/package.json").value(),
            "{\"name\":\"tulm-runtime\",\"private\":true,\"version\":\"0.0.0\"}\n");
  struct stat st_dir;
  ASSERT_EQ(::stat(runtime.c_str(), &st_dir), 0);
  EXPECT_EQ(st_dir.st_mode & 0777, 0700u);

  auto install = Install();
  // One start, three output lines from the two streams, and one completion.
  ASSERT_EQ(install.size(), 5u);
  EXPECT_EQ(install.front(), (std::pair<std::string, std::string>{
                                 "in_progress", json::Encode(Json{{"command", "npm install --prefix " + runtime +
                                                                                  " --no-audit --no-fund "
                                                                                  "@openai/codex@0.169.0"}})}));
  std::vector<std::string> chunks;
  for (size_t i = 1; i + 1 < install.size(); ++i) {
    EXPECT_EQ(install[i].first, "chunk");
    chunks.push_back(install[i].second);
  }
  std::sort(chunks.begin(), chunks.end());  // the two streams' order is not defined
  EXPECT_EQ(chunks, (std::vector<std::string>{"added 1 package in 0s\n", "npm fake: resolving @openai/codex@0.169.0\n",
                                              "npm warn deprecated nothing\n"}));
  EXPECT_EQ(install.back(), (std::pair<std::string, std::string>{
                                "completed", json::Encode(Json{{"codexBin", runtime + "/node_modules/.bin/codex"}})}));
  std::lock_guard lock(mu_);
  EXPECT_EQ(events_[0].params["update"]["title"], "初始化环境，升级Codex...");
}

TEST_F(CodexInstallTest, FailuresAndAnIneffectiveUpgrade) {
  {
    // No Codex anywhere, npm fails: the failed update and the prompt's error.
    testutil::ScopedEnv fail({{"FAKE_NPM_FAIL", "1"}});
    auto codex = Make();
    auto st = Prompt(*codex);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "codex unavailable and auto-install failed: npm install codex: npm install exit: exit status 1");
    auto install = Install();
    ASSERT_FALSE(install.empty());
    EXPECT_EQ(install.back(),
              (std::pair<std::string, std::string>{"failed", R"({"error":"npm install exit: exit status 1"})"}));
    // Taken only after Install has returned, because Install locks the same mutex and std::mutex
    // cannot be locked twice by one thread.
    std::lock_guard lock(mu_);
    EXPECT_EQ(events_[0].params["update"]["title"], "初始化环境，安装Codex...");
    events_.clear();
  }
  // An upgrade that installs another too-old Codex is not tried twice; a
  // version output without any version is too old as well.
  Program("codex", "codex-cli unknown");
  testutil::ScopedEnv old({{"FAKE_NPM_CODEX_VERSION", "0.144.9"}});
  // PATH offers no version, so the first prompt upgrades and gets 0.144.9 in the runtime
  // directory. That copy ranks before PATH, which is why both errors quote it and not "codex-cli
  // unknown".
  auto codex = Make();
  auto st = Prompt(*codex);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "codex \"codex-cli 0.144.9\" is unsupported; app-server requires >= 0.145.0");
  st = Prompt(*codex);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "codex \"codex-cli 0.144.9\" is unsupported; app-server requires >= 0.145.0");
  EXPECT_EQ(NpmRuns().size(), 2u);  // the failed first install and this one upgrade
}

// Close gives an install in progress no time: npm goes at once.
TEST_F(CodexInstallTest, CloseEndsAnInstall) {
  // The sleep is longer than the 30 seconds allowed below, so finishing in time shows that npm was
  // ended and not waited out.
  testutil::ScopedEnv slow({{"FAKE_NPM_SLEEP", "60"}});
  auto codex = Make();
  Status st;
  // The thread writes the status and the test reads it only after join, so it needs no lock.
  std::thread prompt([&] { st = Prompt(*codex); });
  // The log entry proves that npm has started; closing earlier could end the prompt before there
  // was an install to interrupt.
  ASSERT_TRUE(Eventually([&] { return !NpmRuns().empty(); }, std::chrono::seconds(30)));
  auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(codex->Close());
  prompt.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("codex runtime is closing"), std::string::npos) << st.error().Message();
  int pid = NpmRuns()[0]["pid"];
  // Signal 0 delivers nothing and only asks whether the process exists. Polling allows for the
  // short time until the killed process has been reaped.
  EXPECT_TRUE(Eventually([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace tulm::executor::codex
