// The local API killed with SIGKILL at random points while turns run: after
// a restart every session loads and every file it wrote still reads.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/testutil/eventually.h"
#include "base/testutil/files.h"
#include "internal/httpserver/testing.h"
#include "internal/sessionstore/eventfile.h"
#include "internal/sessionstore/store.h"

namespace tulm::handler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts the test server and reads its address.
struct Server {
  process::Child child;
  std::string address;
};

// Waits for the first full line on the child's output, up to 20 seconds. A child that exits early
// or stays silent fails an expectation and gives an empty address, which the caller has to check.
Server Start(const std::string& config, const std::string& work) {
  process::SpawnOptions opts;
  opts.argv = {CRASHTOOL, config, work};
  opts.stdout_mode = process::Stdio::kPipe;
  opts.stderr_mode = process::Stdio::kNull;
  auto child = process::Spawn(opts);
  EXPECT_TRUE(child) << child.error().Message();
  std::string buf;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (buf.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{child->stdout_fd(), POLLIN, 0};
    // Polling in slices of 100 ms brings the loop back to its deadline even when the child prints
    // nothing.
    if (::poll(&p, 1, 100) <= 0) continue;
    char chunk[256];
    ssize_t n = ::read(child->stdout_fd(), chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
  }
  std::string line = buf.substr(0, buf.find('\n'));
  EXPECT_TRUE(line.starts_with("listening ")) << line;
  // The prefix "listening " is ten characters long, so the address starts at offset 10; a line no
  // longer than that gives an empty address.
  return Server{std::move(*child), line.size() > 10 ? line.substr(10) : ""};
}

// A request that gets no response comes back as a default Response, so callers that care compare
// the status.
http::testing::Response Call(const std::string& address, const std::string& method, const std::string& target,
                             const std::string& body = "") {
  auto r = http::testing::Do(address, method, target, {{"X-Tulm-Token", "t"}}, body);
  return r ? *r : http::testing::Response{};
}

// The lease files a killed server left behind, made as old as they would be
// half a minute later, when the next server may take them over.
void AgeLeases(const std::vector<std::string>& roots) {
  for (const std::string& root : roots) {
    std::error_code ec;
    // The error_code forms keep a file or directory that vanishes during the walk from throwing;
    // an error ends the walk of that root only.
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::string name = it->path().filename().string();
      if (name.ends_with(".lock") || name.ends_with(".lease")) {
        fs::last_write_time(it->path(), fs::file_time_type::clock::now() - 60s, ec);
      }
    }
  }
}

// Each round starts a server on the same two directories, posts a burst, kills it and ages its
// leases. The files are examined only after the last kill, by opening the store directly with no
// server running.
TEST(CrashTest, KilledDuringTurnsEverySessionLoadsAfterRestart) {
  testutil::TempDir tmp("handler_crash_test");
  const std::string config = tmp.path("config");
  const std::string work = tmp.path("work");
  // The fixed seed repeats burst sizes and pauses from run to run; where a kill lands in the
  // server's work still varies with scheduling.
  std::mt19937 rng(20261217);
  std::vector<std::string> ids;
  int posted = 0;
  while (posted < 100) {
    Server s = Start(config, work);
    ASSERT_FALSE(s.address.empty());
    // Only the first round creates the agent and its three sessions. Later rounds reuse the ids,
    // so the restarted server must have loaded them from disk.
    if (ids.empty()) {
      ASSERT_EQ(Call(s.address, "PUT", "/agents/k", R"({"executor":"fake","provider":"up","model":"m1","enabled":true})").status, 200);
      for (int i = 0; i < 3; ++i) {
        auto created = Call(s.address, "POST", "/sessions", R"({"agent":"k","instruction":"first"})");
        ASSERT_EQ(created.status, 201) << created.body;
        ids.push_back(json::Parse(created.body).value()["session"]["id"]);
      }
    }
    // A burst of inputs, then SIGKILL after a random pause.
    int burst = std::uniform_int_distribution<int>(5, 25)(rng);
    // Inputs go round the sessions in turn: number 4 goes to index 4 % 3 = 1. The count covers
    // attempts, whether or not the server accepted them, so the outer loop ends after 100.
    for (int i = 0; i < burst && posted < 100; ++i, ++posted) {
      (void)Call(s.address, "POST", "/sessions/" + ids[posted % ids.size()] + "/input",
                 R"({"input":"turn )" + std::to_string(posted) + R"("})");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 40)(rng)));
    // SIGKILL cannot be caught, so the server gets no chance to flush or release anything. Waiting
    // for the child before ageing the leases makes sure it can no longer touch them.
    ASSERT_TRUE(s.child.Signal(SIGKILL));
    (void)s.child.Wait();
    AgeLeases({config, work});
  }

  auto store = sessionstore::Store::New(config, work);
  ASSERT_TRUE(store) << store.error().Message();
  ASSERT_EQ((*store)->ListSessions(0, 0).size(), ids.size());
  ASSERT_TRUE(json::Parse(testutil::ReadAll((*store)->IndexPath())));
  for (const std::string& id : ids) {
    auto session = (*store)->GetSession(id);
    ASSERT_TRUE(session) << id;
    fs::path data = fs::path(session->Workdir) / ".tulm";
    EXPECT_TRUE(json::Parse(testutil::ReadAll(data / "meta.json"))) << id;
    std::string log = testutil::ReadAll(data / "session.jsonl");
    std::vector<std::string> lines = Split(log, "\n");
    // A log that ends in a newline splits into one extra empty string: "a\nb\n" gives "a", "b" and
    // "". It is no line and is dropped.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    for (size_t i = 0; i < lines.size(); ++i) {
      bool last = i + 1 == lines.size();
      // Only the last line may fail to parse, and only when the log lacks its final newline, as
      // after a kill in the middle of an append. A broken line anywhere else is an error.
      EXPECT_TRUE(json::Parse(lines[i]) || (last && !log.ends_with("\n"))) << id << " line " << i + 1;
    }
    EXPECT_TRUE((*store)->Events(id)) << id;
  }
  size_t prompts = 0;
  for (const std::string& id : ids) {
    for (const auto& e : (*store)->Events(id).value_or(std::vector<acp::SessionEvent>{})) prompts += e.method == "session/prompt";
  }
  // The instructions given at creation could account for one prompt per session, so only a larger
  // count shows that inputs of the bursts were recorded too.
  EXPECT_GT(prompts, ids.size()) << "turns ran between the kills";
  ASSERT_TRUE((*store)->Close());
}

}  // namespace
}  // namespace tulm::handler
