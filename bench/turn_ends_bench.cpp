// Measures 1,000 sessions' turns ending at once in `tulmpro serve`: every
// session gets an input at the same moment (from a few keep-alive clients),
// the fake kernel answers each prompt at once, and each turn ends by
// flushing its record and the index and releasing its execution lease. The
// figures: the time from the first input to the last lease released, the
// most threads serve had meanwhile, and whether the index afterwards holds
// every session once. A first round starts the sessions on the kernel; the
// second is the one of turn ends alone. Run it on a real disk.
//
//   turn_ends_bench [--dir DIR] [--sessions N] [--clients N]
//
// TULMPRO_BIN names another build of tulmpro to compare with.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/fileio.h"
#include "base/json.h"
#include "bench/serve_process.h"
#include "internal/httpserver/testing.h"

namespace tulm::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using benchserve::Serve;

// The turns of a session that have ended, as its log says: idle states
// with a stop reason.
int TurnEnds(const fs::path& log) {
  auto text = fileio::ReadFile(log.string());
  if (!text) return 0;
  int n = 0;
  for (size_t at = text->find("\"state\":\"idle\",\"stopReason\":\""); at != std::string::npos;
       at = text->find("\"state\":\"idle\",\"stopReason\":\"", at + 1)) {
    ++n;
  }
  return n;
}

bool LeasesHeld(const fs::path& config) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(config / ".leases", ec)) {
    if (e.path().extension() == ".lease") return true;
  }
  return false;
}

// Posts `body` to every session of `ids` whose index modulo `clients` is
// the client's, over one keep-alive connection per client.
bool PostAll(const Serve& serve, const std::vector<std::string>& ids, int clients, const std::string& what) {
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      auto client = http::testing::Client::Dial(serve.address);
      if (!client) {
        failed = true;
        return;
      }
      for (size_t i = static_cast<size_t>(c); i < ids.size(); i += static_cast<size_t>(clients)) {
        std::string target = what == "create" ? "/sessions" : "/sessions/" + ids[i] + "/input";
        std::string body = what == "create" ? R"({"agent":"tulm"})" : R"({"input":"go"})";
        if (!client->SendRequest("POST", target,
                                 {{"X-Tulm-Token", benchserve::kToken}, {"Content-Type", "application/json"}}, body)) {
          failed = true;
          return;
        }
        auto reply = client->ReadResponse(std::chrono::seconds(60));
        if (!reply || reply->status >= 300) {
          std::fprintf(stderr, "%s %s: %s\n", what.c_str(), target.c_str(),
                       reply ? reply->body.c_str() : reply.error().Message().c_str());
          failed = true;
          return;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  return !failed;
}

struct Round {
  double seconds = 0;
  int64_t peak_threads = 0;
  bool ok = false;
};

Round RunRound(const Serve& serve, const fs::path& dir, const std::vector<std::string>& ids,
               const std::vector<fs::path>& logs, int clients, int round) {
  Round out;
  std::atomic<bool> sampling{true};
  std::atomic<int64_t> peak{0};
  std::thread sampler([&] {
    while (sampling) {
      int64_t threads = benchserve::StatusField(serve.pid, "Threads");
      if (threads > peak) peak = threads;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  auto start = Clock::now();
  bool posted = PostAll(serve, ids, clients, "input");
  std::vector<size_t> waiting(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) waiting[i] = i;
  auto deadline = start + std::chrono::seconds(120);
  while (posted && Clock::now() < deadline) {
    std::erase_if(waiting, [&](size_t i) { return TurnEnds(logs[i]) >= round; });
    if (waiting.empty() && !LeasesHeld(dir / "config")) {
      out.ok = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  out.seconds = Seconds(Clock::now() - start).count();
  sampling = false;
  sampler.join();
  out.peak_threads = peak;
  if (!out.ok) std::fprintf(stderr, "round %d: %zu turns did not end\n", round, waiting.size());
  return out;
}

int Run(const fs::path& dir, int sessions, int clients) {
  fs::path script = dir / "script.json";
  if (!fileio::WriteFile(script.string(), R"({"protocol":1,"default":[]})", 0600)) return 1;
  auto serve = benchserve::Start(dir, TULM_FAKE_KERNEL, script);
  if (!serve) {
    std::fprintf(stderr, "%s\n", serve.error().Message().c_str());
    return 1;
  }
  auto put = benchserve::Call(*serve, "PUT", "/providers",
                              R"({"providers":[{"name":"p1","baseUrl":"http://127.0.0.1:9/v1","models":[{"id":"m1"}]}]})");
  if (!put || !PostAll(*serve, std::vector<std::string>(static_cast<size_t>(sessions)), clients, "create")) {
    benchserve::Stop(*serve);
    return 1;
  }
  std::vector<std::string> ids;
  std::vector<fs::path> logs;
  auto listed = benchserve::Call(*serve, "GET", "/sessions");
  if (listed) {
    auto body = json::Parse(*listed);
    for (const json::Json& s : (*body)["sessions"]) {
      ids.push_back(s["id"].get<std::string>());
      logs.push_back(fs::path(s["workdir"].get<std::string>()) / ".tulm" / "session.jsonl");
    }
  }
  if (ids.size() != static_cast<size_t>(sessions)) {
    benchserve::Stop(*serve);
    return 1;
  }
  std::printf("%d sessions, the fake kernel answering every prompt at once, %d clients posting\n", sessions, clients);
  int rc = 0;
  for (int round = 1; round <= 2 && rc == 0; ++round) {
    Round r = RunRound(*serve, dir, ids, logs, clients, round);
    std::printf("  round %d (%s): %.2f s from the first input to the last lease released, peak %lld threads\n",
                round, round == 1 ? "first turns: kernel sessions start" : "turn ends alone", r.seconds,
                static_cast<long long>(r.peak_threads));
    if (!r.ok) rc = 1;
  }
  std::printf("  (targets: under 3 s and fewer than 100 threads for 1,000 turn ends)\n");
  benchserve::Stop(*serve);

  // The index as the server left it: every session once.
  auto text = fileio::ReadFile((dir / "work" / "sessions.json").string());
  size_t members = 0;
  bool each_once = text.has_value();
  for (const std::string& id : ids) {
    std::string member = "\n  \"" + id + "\": {";
    size_t at = text ? text->find(member) : std::string::npos;
    if (at == std::string::npos || text->find(member, at + 1) != std::string::npos) {
      each_once = false;
    } else {
      ++members;
    }
  }
  std::printf("  index afterwards: %zu of %d sessions, %s\n", members, sessions,
              each_once ? "each once" : "NOT each once");
  return rc == 0 && each_once ? 0 : 1;
}

}  // namespace
}  // namespace tulm::bench

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  namespace fs = std::filesystem;
  fs::path base = fs::temp_directory_path();
  int sessions = 1000;
  int clients = 16;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--dir") == 0) base = argv[i + 1];
    if (std::strcmp(argv[i], "--sessions") == 0) sessions = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--clients") == 0) clients = std::max(1, std::atoi(argv[i + 1]));
  }
  return tulm::benchserve::InScratchDir(base, "turn_ends_bench",
                                       [&](const fs::path& dir) { return tulm::bench::Run(dir, sessions, clients); });
}
