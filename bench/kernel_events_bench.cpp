// The whole road of a streamed answer: the fake kernel writes
// agent_message_chunk updates, the built `tulmpro serve` translates them and
// broadcasts them, and one GET /events client parses the frames. Each chunk
// carries its send time on the shared steady clock (`_meta.sentNs`), so the
// delay is from the kernel's write to the parsed frame. A paced turn for the
// latency, then an unpaced one for the sustained rate.
#include "bench/kernel_events_bench.h"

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
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fileio.h"
#include "base/json.h"
#include "bench/session_fixture.h"
#include "internal/httpserver/testing.h"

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
      std::string("TULM_KERNEL_COMMAND=") + TULM_FAKE_KERNEL,
      "FAKE_KERNEL_SCRIPT=" + (dir / "script.json").string()};
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string bin = TULMPRO_PATH;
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
  int status;
  ::waitpid(serve.pid, &status, 0);
}

Result<Json> Call(const Serve& serve, std::string_view method, std::string_view target, const Json& body) {
  auto r = http::testing::Do(serve.address, method, target,
                             {{"X-Tulm-Token", kToken}, {"Content-Type", "application/json"}},
                             json::Encode(body));
  if (!r) return std::unexpected(r.error());
  if (r->status >= 300) return std::unexpected(Error(std::to_string(r->status) + " " + r->body));
  return json::Parse(r->body);
}

// One /events client on a thread of its own: it de-chunks the stream,
// splits it into frames and parses each frame's data as it completes.
class EventsClient {
 public:
  struct Turn {
    std::vector<double> delay_ms;  // per chunk
    Clock::time_point first, last;
    bool ended = false;
  };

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

  // Waits until the turn of `message_id` has ended (an idle state with a
  // stop reason after its chunks began); false after `wait`.
  bool WaitTurn(const std::string& message_id, std::chrono::seconds wait) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return turns_[message_id].ended || closed_; }) && turns_[message_id].ended;
  }
  Turn TakeTurn(const std::string& message_id) {
    std::lock_guard lock(mu_);
    return turns_[message_id];
  }
  int overflows() const { return overflows_.load(); }
  void SetCurrent(const std::string& message_id) {
    std::lock_guard lock(mu_);
    current_ = message_id;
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
      }
      // Chunked transfer: size line, data, CRLF.
      size_t pos = 0;
      for (;;) {
        size_t line_end = raw.find("\r\n", pos);
        if (line_end == std::string::npos) break;
        size_t size = std::stoul(raw.substr(pos, line_end - pos), nullptr, 16);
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
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  void Frame(std::string_view frame) {
    if (frame.starts_with("event: overflow") || frame.find("\nevent: overflow") != std::string_view::npos) {
      ++overflows_;
      return;
    }
    size_t data = frame.find("data: ");
    if (data == std::string_view::npos) return;
    auto event = json::Parse(frame.substr(data + 6));
    auto now = Clock::now();
    if (!event || !event->is_object()) return;
    if ((*event)["type"] == "stream_overflow") ++overflows_;
    if ((*event)["type"] != "session:event") return;
    const Json& update = (*event)["data"]["params"]["update"];
    if (!update.is_object()) return;
    std::lock_guard lock(mu_);
    if (update.value("sessionUpdate", "") == "agent_message_chunk" && update.contains("_meta") &&
        update["_meta"].contains("sentNs")) {
      Turn& t = turns_[update.value("messageId", "")];
      auto sent = Clock::time_point(std::chrono::nanoseconds(update["_meta"]["sentNs"].get<int64_t>()));
      if (t.delay_ms.empty()) t.first = now;
      t.last = now;
      t.delay_ms.push_back(Millis(now - sent).count());
    } else if (update.value("sessionUpdate", "") == "state_update" && update.value("state", "") == "idle" &&
               !update.value("stopReason", "").empty() && !current_.empty()) {
      turns_[current_].ended = true;
      cv_.notify_all();
    }
  }

  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Turn> turns_;
  std::string current_;
  bool closed_ = false;
  std::atomic<int> overflows_{0};
};

void Report(const char* what, const EventsClient::Turn& t, int count) {
  const auto& d = t.delay_ms;
  double span = std::chrono::duration<double>(t.last - t.first).count();
  std::printf("%s: delivered %zu of %d; delay from the kernel's write to the parsed frame  p50 %.3f ms  "
              "p99 %.3f ms  max %.3f ms; %.0f updates/s at the client\n",
              what, d.size(), count, Percentile(d, 0.5), Percentile(d, 0.99),
              d.empty() ? 0.0 : *std::max_element(d.begin(), d.end()),
              span > 0 ? static_cast<double>(d.size()) / span : 0.0);
}

}  // namespace

int RunEventsBench(double rate, double seconds, int unpaced_count) {
  std::string tmpl = (fs::temp_directory_path() / "kernel_events_bench.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  fs::path dir = tmpl;
  for (const char* d : {"home", "config", "work"}) fs::create_directories(dir / d);
  const int paced_count = static_cast<int>(rate * seconds);
  Json script = {{"protocol", 1},
                 {"prompts",
                  {{"paced", Json::array({{{"stream", {{"count", paced_count}, {"rate", rate}, {"messageId", "paced"}}}}})},
                   {"unpaced",
                    Json::array({{{"stream", {{"count", unpaced_count}, {"rate", 0}, {"messageId", "unpaced"}}}}})}}}};
  if (!fileio::WriteFile((dir / "script.json").string(), json::Encode(script), 0600)) return 1;

  int rc = 1;
  auto serve = StartServe(dir);
  if (!serve) {
    std::fprintf(stderr, "%s\n", serve.error().Message().c_str());
    return 1;
  }
  {
    Json providers = {{"providers", Json::array({{{"name", "p1"},
                                                   {"baseUrl", "http://127.0.0.1:9/v1"},
                                                   {"models", Json::array({{{"id", "m1"}}})}}})}};
    EventsClient events(serve->port);
    events.SetCurrent("paced");
    auto put = Call(*serve, "PUT", "/providers", providers);
    auto created = put ? Call(*serve, "POST", "/sessions", {{"agent", "tulm"}, {"instruction", "paced"}})
                       : std::move(put);
    if (!created) {
      std::fprintf(stderr, "start: %s\n", created.error().Message().c_str());
    } else if (!events.WaitTurn("paced", std::chrono::seconds(static_cast<int>(seconds) + 60))) {
      std::fprintf(stderr, "the paced turn did not end: %zu chunks, %d overflow frames\n",
                   events.TakeTurn("paced").delay_ms.size(), events.overflows());
    } else {
      std::string id = (*created)["session"]["id"].get<std::string>();
      events.SetCurrent("unpaced");
      auto input = Call(*serve, "POST", "/sessions/" + id + "/input", {{"input", "unpaced"}});
      if (!input || !events.WaitTurn("unpaced", std::chrono::seconds(120))) {
        std::fprintf(stderr, "the unpaced turn did not end: %zu chunks, %d overflow frames\n",
                     events.TakeTurn("unpaced").delay_ms.size(), events.overflows());
      } else {
        EventsClient::Turn paced = events.TakeTurn("paced");
        EventsClient::Turn unpaced = events.TakeTurn("unpaced");
        std::printf("kernel -> serve -> /events, one session, one client\n");
        char what[96];
        std::snprintf(what, sizeof what, "paced at %.0f/s for %.1f s", rate, seconds);
        Report(what, paced, paced_count);
        Report("unpaced", unpaced, unpaced_count);
        std::printf("overflow frames: %d\n", events.overflows());
        rc = paced.delay_ms.size() == static_cast<size_t>(paced_count) &&
                     unpaced.delay_ms.size() == static_cast<size_t>(unpaced_count) && events.overflows() == 0
                 ? 0
                 : 1;
      }
    }
  }
  StopServe(*serve);
  if (rc != 0) {
    std::fprintf(stderr, "serve's log kept in %s\n", (dir / "serve.stderr").c_str());
    return rc;
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return rc;
}

}  // namespace tulm::bench
