// What the host adds to a Codex turn, through the built `tulmpro serve`
// with tests/e2e/fakes/fake_codex.py as its Codex, answering at once:
//
// - per turn: from POST /sessions/{id}/input to the "end_turn" state on a
//   GET /events client, less the fake's own time (from reading each
//   request to writing its answer, and from reading turn/start to writing
//   turn/completed, as its log says on the shared steady clock);
// - the stream: one turn whose fake writes --deltas agent message deltas
//   in one go; the rate at which they reach the /events client as parsed
//   frames.
//
// The turn's figure is split into the leg before the fake reads the thread
// request (the session layer's opening of the turn), the leg between the
// fake's two answers, and the leg after turn/completed. Every stored event
// is flushed to disk: CODEX_BENCH_DIR=/dev/shm keeps the disk's fsync time
// out of the figures.
//
//   codex_bench [--turns N] [--deltas N]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fileio.h"
#include "base/json.h"
#include "bench/events_stream.h"
#include "bench/serve_process.h"
#include "bench/session_fixture.h"

#ifndef TULM_FAKE_CODEX
#error "TULM_FAKE_CODEX names tests/e2e/fakes/fake_codex.py"
#endif

namespace tulm::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using benchfix::Percentile;
using benchserve::CallJson;
using json::Json;

// One /events client, counting what the benchmark asks about: turn ends
// and agent message chunks, with when they came.
class EventsClient {
 public:
  explicit EventsClient(int port)
      : stream_(port, benchserve::kToken,
                {.opened =
                     [this] {
                       std::lock_guard lock(mu_);
                       open_ = true;
                       cv_.notify_all();
                     },
                 .update = [this](const Json& update, Clock::time_point now) { Update(update, now); },
                 .closed = nullptr}) {}
  bool WaitOpen() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return open_; });
  }
  // The time the n-th turn end arrived; nullopt after `wait`.
  std::optional<Clock::time_point> WaitTurnEnd(size_t n, Clock::duration wait) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, wait, [&] { return ends_.size() >= n; })) return std::nullopt;
    return ends_[n - 1];
  }
  struct Chunks {
    size_t count = 0;
    Clock::time_point first, last;
  };
  Chunks chunks() {
    std::lock_guard lock(mu_);
    return chunks_;
  }
  int overflows() const { return stream_.overflows(); }

 private:
  void Update(const Json& update, Clock::time_point now) {
    std::string kind = update.value("sessionUpdate", "");
    std::lock_guard lock(mu_);
    if (kind == "agent_message_chunk") {
      if (chunks_.count++ == 0) chunks_.first = now;
      chunks_.last = now;
    } else if (kind == "state_update" && update.value("state", "") == "idle" &&
               update.value("stopReason", "") == "end_turn") {
      ends_.push_back(now);
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::vector<Clock::time_point> ends_;
  Chunks chunks_;
  benchserve::EventsStream stream_;  // last: its thread stops before the state it fills goes
};

// When the fake read and wrote the messages of each turn it served, on the
// shared steady clock (seconds), in the order of the turns.
struct FakeTurn {
  double thread_in = 0, thread_out = 0;  // thread/start or thread/resume, and its answer
  double turn_in = 0, completed = 0;     // turn/start, and turn/completed
  double Own() const { return (thread_out - thread_in) + (completed - turn_in); }
};

std::vector<FakeTurn> FakeTurns(const fs::path& log_path) {
  std::ifstream in(log_path);
  std::string line;
  std::string thread_call;  // the id of the thread request being served
  std::vector<FakeTurn> turns;
  FakeTurn cur;
  while (std::getline(in, line)) {
    auto r = json::Parse(line);
    if (!r || !r->contains("line")) continue;
    auto m = json::Parse((*r)["line"].get<std::string>());
    if (!m || !m->is_object()) continue;
    double t = (*r)["t"];
    std::string kind = (*r)["kind"];
    std::string method = m->value("method", "");
    if (kind == "in" && (method == "thread/start" || method == "thread/resume")) {
      cur.thread_in = t;
      thread_call = json::Encode((*m)["id"]);
    } else if (kind == "out" && method.empty() && m->contains("id") && json::Encode((*m)["id"]) == thread_call) {
      cur.thread_out = t;
    } else if (kind == "in" && method == "turn/start") {
      cur.turn_in = t;
    } else if (kind == "out" && method == "turn/completed") {
      cur.completed = t;
      turns.push_back(cur);
      cur = FakeTurn{};
    }
  }
  return turns;
}

double Seconds(Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

int Run(const fs::path& dir, int turns, int deltas) {
  fs::create_directories(dir / "config/runtime/node_modules/.bin");
  fs::create_symlink(TULM_FAKE_CODEX, dir / "config/runtime/node_modules/.bin/codex");
  Json script = {{"turns", {{"stream", Json::array({{{"deltas", deltas}, {"itemId", "stream"}}})}}}};
  if (!fileio::WriteFile((dir / "script.json").string(), json::Encode(script), 0600)) return 1;
  auto serve = benchserve::Start(
      dir, {"FAKE_CODEX_SCRIPT=" + (dir / "script.json").string(), "FAKE_CODEX_LOG=" + (dir / "fake.jsonl").string()});
  if (!serve) {
    std::fprintf(stderr, "%s\n", serve.error().Message().c_str());
    return 1;
  }
  bool ok = true;
  {
    EventsClient events(serve->port);
    Json providers = {{"providers", Json::array({{{"name", "p1"},
                                                   {"baseUrl", "http://127.0.0.1:9/v1"},
                                                   {"models", Json::array({{{"id", "m1"}}})}}})}};
    auto put = CallJson(*serve, "PUT", "/providers", providers);
    auto created =
        CallJson(*serve, "POST", "/sessions", {{"agent", "codex"}, {"instruction", "warm up"}, {"model", "p1/m1"}});
    if (!events.WaitOpen() || !put || !created) {
      std::fprintf(stderr, "set-up failed: %s\n", created ? "" : created.error().Message().c_str());
      benchserve::Stop(*serve);
      return 1;
    }
    std::string id = (*created)["session"]["id"];
    // The first turn starts the child; it is not measured.
    ok = events.WaitTurnEnd(1, std::chrono::seconds(30)).has_value();
    std::vector<std::pair<Clock::time_point, Clock::time_point>> measured;
    for (int i = 0; ok && i < turns; ++i) {
      // The previous turn still flushes the store and lets go of the
      // session's lease after its end went out: each turn starts from rest.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      auto began = Clock::now();
      if (!CallJson(*serve, "POST", "/sessions/" + id + "/input", {{"input", "turn"}})) ok = false;
      auto ended = events.WaitTurnEnd(static_cast<size_t>(i) + 2, std::chrono::seconds(30));
      if (!ended) ok = false;
      if (ok) measured.emplace_back(began, *ended);
    }
    std::vector<FakeTurn> fake = FakeTurns(dir / "fake.jsonl");
    std::vector<double> wall, own, host, before, between, after;
    for (size_t i = 0; i < measured.size() && i + 1 < fake.size(); ++i) {
      const FakeTurn& f = fake[i + 1];
      double b = Seconds(measured[i].first), e = Seconds(measured[i].second);
      wall.push_back((e - b) * 1000);
      own.push_back(f.Own() * 1000);
      host.push_back((e - b - f.Own()) * 1000);
      before.push_back((f.thread_in - b) * 1000);
      between.push_back((f.turn_in - f.thread_out) * 1000);
      after.push_back((e - f.completed) * 1000);
    }
    std::printf("one Codex turn, %zu turns: POST input -> end_turn on /events\n", wall.size());
    std::printf("  wall p50 %.3f ms  p99 %.3f ms; the fake's own p50 %.3f ms\n", Percentile(wall, 0.5),
                Percentile(wall, 0.99), Percentile(own, 0.5));
    std::printf("  host-side overhead p50 %.3f ms  p99 %.3f ms, of which (p50):\n", Percentile(host, 0.5),
                Percentile(host, 0.99));
    std::printf("    POST -> thread request read by the fake   %.3f ms\n", Percentile(before, 0.5));
    std::printf("    thread answer -> turn/start read         %.3f ms\n", Percentile(between, 0.5));
    std::printf("    turn/completed -> end_turn on /events    %.3f ms\n", Percentile(after, 0.5));

    if (ok) {
      if (!CallJson(*serve, "POST", "/sessions/" + id + "/input", {{"input", "stream"}})) ok = false;
      ok = ok && events.WaitTurnEnd(static_cast<size_t>(turns) + 2, std::chrono::seconds(120)).has_value();
      auto c = events.chunks();
      double span = std::chrono::duration<double>(c.last - c.first).count();
      std::printf("stream of %d deltas: %zu reached /events, %d overflow frames, %.0f events/s\n", deltas, c.count,
                  events.overflows(), c.count > 1 && span > 0 ? static_cast<double>(c.count - 1) / span : 0.0);
      ok = ok && c.count == static_cast<size_t>(deltas) && events.overflows() == 0;
    }
  }
  benchserve::Stop(*serve);
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace tulm::bench

int main(int argc, char** argv) {
  int turns = 200;
  int deltas = 50000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--turns") == 0) turns = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--deltas") == 0) deltas = std::atoi(argv[i + 1]);
  }
  turns = std::max(1, turns);
  deltas = std::max(2, deltas);
  const char* base = std::getenv("CODEX_BENCH_DIR");
  return tulm::benchserve::InScratchDir(
      base != nullptr && *base != 0 ? std::filesystem::path(base) : std::filesystem::temp_directory_path(),
      "codex_bench", [&](const std::filesystem::path& dir) { return tulm::bench::Run(dir, turns, deltas); });
}
