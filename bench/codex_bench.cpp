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
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fileio.h"
#include "base/json.h"
#include "bench/session_fixture.h"
#include "internal/httpserver/testing.h"

#ifndef TULM_FAKE_CODEX
#error "TULM_FAKE_CODEX names tests/e2e/fakes/fake_codex.py"
#endif

namespace tulm::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;
using benchfix::Percentile;
using json::Json;

constexpr char kToken[] = "bench-token";

struct Serve {
  pid_t pid = -1;
  std::string address;
  int port = 0;
};

Result<Serve> StartServe(const fs::path& dir) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(Error("pipe"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  std::string stderr_path = (dir / "serve.stderr").string();
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> env_text = {
      "HOME=" + (dir / "home").string(),
      "TULM_HOME=" + (dir / "config").string(),
      "TULM_WORKDIR=" + (dir / "work").string(),
      std::string("TULM_LOCAL_API_TOKEN=") + kToken,
      "PATH=/usr/bin:/bin",
      "FAKE_CODEX_SCRIPT=" + (dir / "script.json").string(),
      "FAKE_CODEX_LOG=" + (dir / "fake.jsonl").string()};
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  const char* other = std::getenv("TULMPRO_BIN");
  std::string bin = other != nullptr && *other != '\0' ? other : TULMPRO_PATH;
  std::string serve_arg = "serve";
  char* argv[] = {bin.data(), serve_arg.data(), nullptr};
  Serve serve;
  int rc = ::posix_spawn(&serve.pid, bin.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return std::unexpected(Error("spawn tulmpro"));
  }
  std::string line;
  char c;
  while ((line.empty() || line.back() != '\n') && ::read(pipe_fds[0], &c, 1) == 1) line += c;
  ::close(pipe_fds[0]);
  auto ready = json::Parse(line);
  if (!ready || !ready->contains("address")) return std::unexpected(Error("no ready line: " + line));
  serve.address = (*ready)["address"].get<std::string>();
  serve.port = std::stoi(serve.address.substr(serve.address.rfind(':') + 1));
  return serve;
}

void StopServe(const Serve& serve) {
  ::kill(serve.pid, SIGTERM);
  auto deadline = Clock::now() + std::chrono::seconds(15);
  int status;
  while (::waitpid(serve.pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(serve.pid, SIGKILL);
      ::waitpid(serve.pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Result<Json> Call(const Serve& serve, std::string_view method, std::string_view target, const Json& body) {
  auto r = http::testing::Do(serve.address, method, target,
                             {{"X-Tulm-Token", kToken}, {"Content-Type", "application/json"}}, json::Encode(body));
  if (!r) return std::unexpected(r.error());
  if (r->status >= 300) return std::unexpected(Error(std::to_string(r->status) + " " + r->body));
  return json::Parse(r->body);
}

// One /events client on a thread of its own, counting what the benchmark
// asks about: turn ends and agent message chunks, with when they came.
class EventsClient {
 public:
  explicit EventsClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    std::string request = std::string("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tulm-Token: ") + kToken + "\r\n\r\n";
    if (::write(fd_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return;
    thread_ = std::thread([this] { Run(); });
  }
  ~EventsClient() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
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
  int overflows() {
    std::lock_guard lock(mu_);
    return overflows_;
  }

 private:
  void Run() {
    std::string raw, body;
    bool head_done = false;
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      raw.append(buf, static_cast<size_t>(n));
      if (!head_done) {
        size_t end = raw.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        raw.erase(0, end + 4);
        head_done = true;
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
      }
      size_t pos = 0;
      for (;;) {
        size_t line_end = raw.find("\r\n", pos);
        if (line_end == std::string::npos) break;
        size_t size = 0;
        auto [ptr, ec] = std::from_chars(raw.data() + pos, raw.data() + line_end, size, 16);
        if (ec != std::errc() || size == 0) return;
        if (raw.size() < line_end + 2 + size + 2) break;
        body.append(raw, line_end + 2, size);
        pos = line_end + 2 + size + 2;
      }
      raw.erase(0, pos);
      size_t frame_start = 0;
      for (;;) {
        size_t end = body.find("\n\n", frame_start);
        if (end == std::string::npos) break;
        Frame(std::string_view(body).substr(frame_start, end - frame_start));
        frame_start = end + 2;
      }
      body.erase(0, frame_start);
    }
  }

  void Frame(std::string_view frame) {
    auto now = Clock::now();
    if (frame.starts_with("event: overflow")) {
      std::lock_guard lock(mu_);
      ++overflows_;
      return;
    }
    size_t data = frame.find("data: ");
    if (data == std::string_view::npos) return;
    auto event = json::Parse(frame.substr(data + 6));
    if (!event || !event->is_object() || (*event)["type"] != "session:event") return;
    const Json& update = (*event)["data"]["params"]["update"];
    if (!update.is_object()) return;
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

  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::vector<Clock::time_point> ends_;
  Chunks chunks_;
  int overflows_ = 0;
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

int Run(int turns, int deltas) {
  const char* base = std::getenv("CODEX_BENCH_DIR");
  std::string tmpl = ((base != nullptr && *base != 0 ? fs::path(base) : fs::temp_directory_path()) / "codex_bench.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  fs::path dir = tmpl;
  for (const char* d : {"home", "config/runtime/node_modules/.bin", "work"}) fs::create_directories(dir / d);
  fs::create_symlink(TULM_FAKE_CODEX, dir / "config/runtime/node_modules/.bin/codex");
  Json script = {{"turns", {{"stream", Json::array({{{"deltas", deltas}, {"itemId", "stream"}}})}}}};
  if (!fileio::WriteFile((dir / "script.json").string(), json::Encode(script), 0600)) return 1;
  auto serve = StartServe(dir);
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
    auto put = Call(*serve, "PUT", "/providers", providers);
    auto created = Call(*serve, "POST", "/sessions", {{"agent", "codex"}, {"instruction", "warm up"}, {"model", "p1/m1"}});
    if (!events.WaitOpen() || !put || !created) {
      std::fprintf(stderr, "set-up failed: %s\n", created ? "" : created.error().Message().c_str());
      StopServe(*serve);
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
      if (!Call(*serve, "POST", "/sessions/" + id + "/input", {{"input", "turn"}})) ok = false;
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
      if (!Call(*serve, "POST", "/sessions/" + id + "/input", {{"input", "stream"}})) ok = false;
      ok = ok && events.WaitTurnEnd(static_cast<size_t>(turns) + 2, std::chrono::seconds(120)).has_value();
      auto c = events.chunks();
      double span = std::chrono::duration<double>(c.last - c.first).count();
      std::printf("stream of %d deltas: %zu reached /events, %d overflow frames, %.0f events/s\n", deltas, c.count,
                  events.overflows(), c.count > 1 && span > 0 ? static_cast<double>(c.count - 1) / span : 0.0);
      ok = ok && c.count == static_cast<size_t>(deltas) && events.overflows() == 0;
    }
  }
  StopServe(*serve);
  if (!ok) {
    std::fprintf(stderr, "failed; serve's log kept in %s\n", (dir / "serve.stderr").c_str());
    return 1;
  }
  fs::remove_all(dir);
  return 0;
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
  return tulm::bench::Run(std::max(1, turns), std::max(2, deltas));
}
