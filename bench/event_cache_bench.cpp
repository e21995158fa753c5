// Measures the memory of `tulmpro serve` reading long event logs: 20
// sessions with logs of 20 MB each (messages, tool results and state
// changes of mixed sizes, as long sessions have them) are read one after
// another through GET /sessions/{id}/events. The figures: serve's resident
// memory after each read and at its peak, and whether every reply equals
// the one a freshly started serve gives. Run it on a real disk.
//
//   event_cache_bench [--dir DIR] [--sessions N] [--mb N]
//
// TULMPRO_BIN names another build of tulmpro to compare with.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/fileio.h"
#include "base/json.h"
#include "bench/serve_process.h"
#include "internal/acp/session_event.h"
#include "internal/sessionstore/session.h"

namespace tulm::bench {
namespace {

namespace fs = std::filesystem;
using benchserve::Serve;

// A log of about `bytes`: a deterministic mix of events.
std::string LongLog(const std::string& id, size_t bytes) {
  std::string out;
  uint64_t x = std::hash<std::string>{}(id) | 1;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (int64_t n = 1; out.size() < bytes; ++n) {
    acp::SessionEvent e;
    e.id = id.substr(0, 8) + "-" + std::to_string(n);
    e.time = 1700000000000 + n;
    e.ordinal = n;
    uint64_t kind = next() % 10;
    json::Json update;
    if (kind < 5) {
      update = {{"sessionUpdate", "agent_message"},
                {"content", json::Json::array({{{"type", "text"}, {"text", std::string(500 + next() % 3000, 'm')}}})}};
      e.seq = n;
    } else if (kind < 8) {
      update = {{"sessionUpdate", "tool_call_update"},
                {"toolCallId", "call-" + std::to_string(n)},
                {"status", "completed"},
                {"rawOutput", std::string(2000 + next() % 12000, 'o')},
                {"content", json::Json::array({{{"type", "content"},
                                                {"content", {{"type", "text"}, {"text", std::string(200, 'c')}}}}})}};
      e.seq = n;
    } else {
      update = {{"sessionUpdate", "state_update"}, {"state", kind == 8 ? "running" : "idle"}};
    }
    e.method = "session/update";
    e.params = json::Json{{"sessionId", id}, {"update", update}};
    out += *acp::Marshal(e) + "\n";
  }
  return out;
}

bool WriteSessions(const fs::path& work, int sessions, size_t bytes) {
  for (int n = 1; n <= sessions; ++n) {
    fs::path w = work / std::to_string(n);
    sessionstore::Session s;
    s.ID = "long-" + std::to_string(n);
    s.Agent = "tulm";
    s.Type = "task";
    s.Workdir = w.string();
    s.CreateTime = s.UpdateTime = 1700000000000 + n;
    s.Source = "local";
    s.TaskKind = "manual";
    s.PermissionMode = "full-access";
    if (!fileio::MkdirAll((w / ".tulm").string(), 0700)) return false;
    if (!fileio::WriteFile((w / ".tulm" / "meta.json").string(), sessionstore::EncodeSessionFile(s), 0600)) {
      return false;
    }
    if (!fileio::WriteFile((w / ".tulm" / "session.jsonl").string(), LongLog(s.ID, bytes), 0600)) return false;
  }
  return true;
}

int Run(const fs::path& dir, int sessions, size_t mb) {
  if (!WriteSessions(dir / "work", sessions, mb << 20)) return 1;
  fs::path script = dir / "script.json";
  if (!fileio::WriteFile(script.string(), R"({"protocol":1,"default":[]})", 0600)) return 1;
  auto serve = benchserve::Start(dir, TULM_FAKE_KERNEL, script);
  if (!serve) {
    std::fprintf(stderr, "%s\n", serve.error().Message().c_str());
    return 1;
  }
  std::printf("%d sessions with logs of %zu MB, read one after another\n", sessions, mb);
  std::printf("  serve at start: %lld MB resident\n",
              static_cast<long long>(benchserve::StatusField(serve->pid, "VmRSS") / 1024));
  std::vector<size_t> digests;
  int64_t most = 0;
  for (int n = 1; n <= sessions; ++n) {
    auto body = benchserve::Call(*serve, "GET", "/sessions/long-" + std::to_string(n) + "/events");
    if (!body) {
      std::fprintf(stderr, "read long-%d: %s\n", n, body.error().Message().c_str());
      benchserve::Stop(*serve);
      return 1;
    }
    digests.push_back(std::hash<std::string>{}(*body));
    int64_t rss = benchserve::StatusField(serve->pid, "VmRSS") / 1024;
    most = std::max(most, rss);
    std::printf("  after log %2d (%zu MB of JSON): %lld MB resident\n", n, body->size() >> 20,
                static_cast<long long>(rss));
  }
  int64_t peak = benchserve::StatusField(serve->pid, "VmHWM") / 1024;
  benchserve::Stop(*serve);
  std::printf("  most after a read: %lld MB; peak resident: %lld MB (target: under 150 MB)\n",
              static_cast<long long>(most), static_cast<long long>(peak));

  // A fresh serve reads every log once: the replies must be the same.
  auto fresh = benchserve::Start(dir, TULM_FAKE_KERNEL, script);
  if (!fresh) return 1;
  int differ = 0;
  for (int n = 1; n <= sessions; ++n) {
    auto body = benchserve::Call(*fresh, "GET", "/sessions/long-" + std::to_string(n) + "/events");
    if (!body || std::hash<std::string>{}(*body) != digests[static_cast<size_t>(n - 1)]) ++differ;
  }
  benchserve::Stop(*fresh);
  std::printf("  replies equal to a fresh serve's: %d of %d\n", sessions - differ, sessions);
  return differ == 0 ? 0 : 1;
}

}  // namespace
}  // namespace tulm::bench

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  namespace fs = std::filesystem;
  fs::path base = fs::temp_directory_path();
  int sessions = 20;
  size_t mb = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--dir") == 0) base = argv[i + 1];
    if (std::strcmp(argv[i], "--sessions") == 0) sessions = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--mb") == 0) mb = static_cast<size_t>(std::max(1, std::atoi(argv[i + 1])));
  }
  return tulm::benchserve::InScratchDir(base, "event_cache_bench",
                                       [&](const fs::path& dir) { return tulm::bench::Run(dir, sessions, mb); });
}
