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
#include <charconv>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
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
  // TULMPRO_BIN names another build to compare with.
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
  // A serve that does not stop within its shutdown limit is killed, so that
  // the bench never hangs on it.
  auto deadline = Clock::now() + std::chrono::seconds(15);
  int status;
  while (::waitpid(serve.pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "serve did not stop on SIGTERM; killed\n");
      ::kill(serve.pid, SIGKILL);
      ::waitpid(serve.pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Result<Json> Call(const Serve& serve, std::string_view method, std::string_view target, const Json& body) {
  auto r = http::testing::Do(serve.address, method, target,
                             {{"X-Tulm-Token", kToken}, {"Content-Type", "application/json"}},
                             method == "GET" ? "" : json::Encode(body));
  if (!r) return std::unexpected(r.error());
  if (r->status >= 300) return std::unexpected(Error(std::to_string(r->status) + " " + r->body));
  return json::Parse(r->body);
}

// The CPU time the process has used so far (user and system), in ms; 0
// when it cannot be read.
double CpuMillis(pid_t pid) {
  auto stat = fileio::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return 0;
  // The fields after the command's closing parenthesis; utime and stime are
  // the 12th and 13th of them.
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat->substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && in >> field; ++i) {
    if (i >= 12) ticks += std::atof(field.c_str());
  }
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The turns of the session that have ended: its stored idle states with a
// stop reason. The stream may have ended early; the log says when the turn
// did, and the next turn must not start while this one still streams.
int StoredTurnEnds(const Serve& serve, const std::string& session_id) {
  auto list = Call(serve, "GET", "/sessions/" + session_id + "/events", Json::object());
  if (!list) return -1;
  const Json* events = list->is_array() ? &*list : nullptr;
  if (list->is_object()) {
    for (const auto& [key, value] : list->items()) {
      if (value.is_array()) events = &value;
    }
  }
  if (events == nullptr) return -1;
  int ended = 0;
  for (const Json& e : *events) {
    const Json* update = json::FindMember(e, "params");
    update = update != nullptr ? json::FindMember(*update, "update") : nullptr;
    if (update != nullptr && update->is_object() && update->value("sessionUpdate", "") == "state_update" &&
        update->value("state", "") == "idle" && !update->value("stopReason", "").empty()) {
      ++ended;
    }
  }
  return ended;
}

bool WaitTurnsEnded(const Serve& serve, const std::string& session_id, int turns, Clock::duration wait) {
  auto deadline = Clock::now() + wait;
  for (;;) {
    if (StoredTurnEnds(serve, session_id) >= turns) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// One /events client on a thread of its own: it de-chunks the stream,
// splits it into frames and parses each frame's data as it completes.
class EventsClient {
 public:
  struct Chunks {
    std::vector<double> delay_ms;  // per chunk, from the kernel's write to the parsed frame
    int64_t first_sent_ns = 0, last_sent_ns = 0;
    Clock::time_point first, last;  // when the first and the last were parsed
  };
  enum class End { kTurnEnded, kStreamClosed, kTimedOut };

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

  // True once the reply's head came: the stream is subscribed from then on.
  bool WaitOpen(Clock::duration wait) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return open_ || closed_; }) && open_;
  }
  // Waits for an idle state with a stop reason (the end of the turn), the
  // end of the stream or the deadline, whichever comes first.
  End WaitTurnEnd(Clock::duration wait) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return turn_ended_ || closed_; });
    return turn_ended_ ? End::kTurnEnded : closed_ ? End::kStreamClosed : End::kTimedOut;
  }
  Chunks Take(const std::string& message_id) {
    std::lock_guard lock(mu_);
    return chunks_[message_id];
  }
  int overflows() {
    std::lock_guard lock(mu_);
    return overflows_;
  }
  // One whole agent_message: its text's size and the delay from the
  // kernel's write to the frame's last byte at the client.
  struct Large {
    std::string message_id;
    size_t text_bytes = 0;
    double delay_ms = 0;
  };
  std::string StopReason() {
    std::lock_guard lock(mu_);
    return stop_reason_;
  }
  std::vector<Large> TakeLarge() {
    std::lock_guard lock(mu_);
    return large_;
  }

 private:
  void Run() {
    std::string raw, body;
    // Room for the largest frame, touched once before anything is timed: a
    // frame of megabytes is then timed by its way here, not by the first
    // use of this buffer's memory.
    for (std::string* s : {&raw, &body}) {
      s->resize(size_t{24} << 20);
      s->clear();
    }
    bool head_done = false, body_done = false;
    char buf[1 << 16];
    while (!body_done) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      raw.append(buf, static_cast<size_t>(n));
      if (!head_done) {
        size_t end = raw.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        bool ok = raw.starts_with("HTTP/1.1 200");
        raw.erase(0, end + 4);
        head_done = true;
        std::lock_guard lock(mu_);
        if (!ok) break;
        open_ = true;
        cv_.notify_all();
      }
      // Chunked transfer: size line, data, CRLF; a chunk of size 0 ends the
      // reply (the connection itself stays open for the next request).
      size_t pos = 0;
      for (;;) {
        size_t line_end = raw.find("\r\n", pos);
        if (line_end == std::string::npos) break;
        size_t size = 0;
        auto [ptr, ec] = std::from_chars(raw.data() + pos, raw.data() + line_end, size, 16);
        if (ec != std::errc() || ptr != raw.data() + line_end) {
          body_done = true;  // not a chunked stream we can read
          break;
        }
        if (size == 0) {
          body_done = true;
          break;
        }
        if (raw.size() < line_end + 2 + size + 2) break;
        body.append(raw, line_end + 2, size);
        pos = line_end + 2 + size + 2;
      }
      raw.erase(0, pos);
      size_t frame_start = 0;
      for (;;) {
        // A frame of megabytes arrives in many reads: search only what came.
        size_t end = body.find("\n\n", std::max(frame_start, scanned_ > 0 ? scanned_ - 1 : 0));
        if (end == std::string::npos) {
          scanned_ = body.size();
          break;
        }
        scanned_ = 0;
        Frame(std::string_view(body).substr(frame_start, end - frame_start), Clock::now());
        frame_start = end + 2;
      }
      body.erase(0, frame_start);
      if (scanned_ >= frame_start) scanned_ -= frame_start;
    }
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  // `now`: when the frame's last byte came, before it is parsed.
  void Frame(std::string_view frame, Clock::time_point now) {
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
    std::lock_guard lock(mu_);
    if (update.value("sessionUpdate", "") == "agent_message" && update.contains("_meta") &&
        update["_meta"].contains("sentNs") && update["_meta"]["sentNs"].is_string()) {
      auto sent = Clock::time_point(
          std::chrono::nanoseconds(std::stoll(update["_meta"]["sentNs"].get<std::string>())));
      size_t text_bytes = 0;
      if (update.contains("content") && update["content"].is_array()) {
        for (const Json& block : update["content"]) {
          if (block.is_object() && block.contains("text") && block["text"].is_string()) {
            text_bytes += block["text"].get_ref<const std::string&>().size();
          }
        }
      }
      large_.push_back(Large{update.value("messageId", ""), text_bytes, Millis(now - sent).count()});
    } else if (update.value("sessionUpdate", "") == "agent_message_chunk" && update.contains("_meta") &&
        update["_meta"].contains("sentNs")) {
      Chunks& c = chunks_[update.value("messageId", "")];
      int64_t sent_ns = update["_meta"]["sentNs"].get<int64_t>();
      auto sent = Clock::time_point(std::chrono::nanoseconds(sent_ns));
      if (c.delay_ms.empty()) {
        c.first = now;
        c.first_sent_ns = sent_ns;
      }
      c.last = now;
      c.last_sent_ns = sent_ns;
      c.delay_ms.push_back(Millis(now - sent).count());
    } else if (update.value("sessionUpdate", "") == "state_update" && update.value("state", "") == "idle" &&
               !update.value("stopReason", "").empty()) {
      turn_ended_ = true;
      stop_reason_ = update.value("stopReason", "");
      cv_.notify_all();
    }
  }

  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Chunks> chunks_;
  std::vector<Large> large_;
  std::string stop_reason_;
  size_t scanned_ = 0;  // how far the body was searched for a frame's end
  bool open_ = false, closed_ = false, turn_ended_ = false;
  int overflows_ = 0;
};

struct Leg {
  std::string name;  // also the message id of its chunks
  int count = 0;
  Clock::duration wait;
  int turn = 1;  // the session's how-manieth turn
};

// One turn through its own /events client; the figures are printed whatever
// happened (a missed chunk, an overflow, a time-out are figures too).
// `start` begins the turn and returns the session's id. True when every
// chunk arrived, no overflow came and the turn ended.
template <typename Start>
bool RunLeg(const Serve& serve, const Leg& leg, Start start) {
  EventsClient events(serve.port);
  if (!events.WaitOpen(std::chrono::seconds(5))) {
    std::printf("%s: GET /events did not open\n", leg.name.c_str());
    return false;
  }
  double cpu_before = CpuMillis(serve.pid);
  auto session_id = start();
  if (!session_id) {
    std::printf("%s: the turn did not start: %s\n", leg.name.c_str(), session_id.error().Message().c_str());
    return false;
  }
  EventsClient::End end = events.WaitTurnEnd(leg.wait);
  bool ended = WaitTurnsEnded(serve, *session_id, leg.turn, leg.wait);
  double cpu_ms = CpuMillis(serve.pid) - cpu_before;
  EventsClient::Chunks c = events.Take(leg.name);
  int overflows = events.overflows();
  const auto& d = c.delay_ms;
  double span = std::chrono::duration<double>(c.last - c.first).count();
  double sent_span = static_cast<double>(c.last_sent_ns - c.first_sent_ns) / 1e9;
  std::printf("%s: delivered %zu of %d, %d overflow frames%s%s\n", leg.name.c_str(), d.size(), leg.count, overflows,
              end == EventsClient::End::kStreamClosed ? ", the stream ended before the turn" : "",
              ended ? "" : ", the turn did not end in time");
  std::printf("  delay from the kernel's write to the parsed frame  p50 %.3f ms  p99 %.3f ms  max %.3f ms\n",
              Percentile(d, 0.5), Percentile(d, 0.99), d.empty() ? 0.0 : *std::max_element(d.begin(), d.end()));
  std::printf("  %.0f updates/s at the client; the kernel wrote them at %.0f/s\n",
              d.size() > 1 && span > 0 ? static_cast<double>(d.size() - 1) / span : 0.0,
              d.size() > 1 && sent_span > 0 ? static_cast<double>(d.size() - 1) / sent_span : 0.0);
  std::printf("  serve's CPU time for the turn %.0f ms, %.1f us per update\n", cpu_ms,
              leg.count > 0 ? cpu_ms * 1000 / leg.count : 0.0);
  std::fflush(stdout);
  if (!ended) return false;
  return end == EventsClient::End::kTurnEnded && overflows == 0 && d.size() == static_cast<size_t>(leg.count);
}

// Updates of these sizes, one at a time: each is one agent_message whose
// text is that long, and the figure is the size over the time from the
// kernel's write to the last byte of its frame at the /events client.
constexpr size_t kLargeSizes[] = {6u << 20, 7u << 20, (79u << 20) / 10};
constexpr double kLargePause = 3.0;

Json LargeSteps() {
  Json steps = Json::array();
  for (size_t i = 0; i < std::size(kLargeSizes); ++i) {
    if (i > 0) steps.push_back({{"sleep", kLargePause}});
    steps.push_back({{"large", {{"bytes", kLargeSizes[i]}, {"messageId", "large-" + std::to_string(i)}}}});
  }
  return steps;
}

// The session's third turn. True when every update arrived and the turn
// ended "end_turn".
bool RunLargeLeg(const Serve& serve, const std::string& session_id) {
  EventsClient events(serve.port);
  if (!events.WaitOpen(std::chrono::seconds(5))) {
    std::printf("large: GET /events did not open\n");
    return false;
  }
  double cpu_before = CpuMillis(serve.pid);
  if (auto input = Call(serve, "POST", "/sessions/" + session_id + "/input", {{"input", "large"}}); !input) {
    std::printf("large: the turn did not start: %s\n", input.error().Message().c_str());
    return false;
  }
  auto wait = std::chrono::seconds(60);
  EventsClient::End end = events.WaitTurnEnd(wait);
  bool ended = WaitTurnsEnded(serve, session_id, 3, wait);
  double cpu_ms = CpuMillis(serve.pid) - cpu_before;
  std::vector<EventsClient::Large> large = events.TakeLarge();
  std::string stop = events.StopReason();
  std::printf("large updates, one agent_message at a time (%.0f s apart): the turn ended %s\n", kLargePause,
              end == EventsClient::End::kTurnEnded ? ("\"" + stop + "\"").c_str() : "not at all");
  for (const auto& l : large) {
    double mib = static_cast<double>(l.text_bytes) / (1 << 20);
    std::printf("  %.2f MiB: %.1f ms from the kernel's write to the client, %.0f MiB/s\n", mib, l.delay_ms,
                l.delay_ms > 0 ? mib / (l.delay_ms / 1000) : 0.0);
  }
  std::printf("  serve's CPU time for the turn %.0f ms\n", cpu_ms);
  std::fflush(stdout);
  return ended && stop == "end_turn" && large.size() == std::size(kLargeSizes);
}

}  // namespace

int RunEventsBench(double rate, double seconds, int unpaced_count) {
  std::string tmpl = (fs::temp_directory_path() / "kernel_events_bench.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  fs::path dir = tmpl;
  for (const char* d : {"home", "config", "work"}) fs::create_directories(dir / d);
  char paced_name[96];
  std::snprintf(paced_name, sizeof paced_name, "paced at %.0f/s for %.1f s", rate, seconds);
  Leg paced{paced_name, static_cast<int>(rate * seconds),
            std::chrono::seconds(30) + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds))};
  // Even a slow road carries 2,000 updates a second.
  Leg unpaced{"unpaced", unpaced_count, std::chrono::seconds(30 + unpaced_count / 2000), 2};
  Json script = {{"protocol", 1},
                 {"prompts",
                  {{"paced", Json::array({{{"stream", {{"count", paced.count}, {"rate", rate}, {"messageId", paced.name}}}}})},
                   {"unpaced",
                    Json::array({{{"stream", {{"count", unpaced.count}, {"rate", 0}, {"messageId", unpaced.name}}}}})},
                   {"large", LargeSteps()}}}};
  if (!fileio::WriteFile((dir / "script.json").string(), json::Encode(script), 0600)) return 1;

  auto serve = StartServe(dir);
  if (!serve) {
    std::fprintf(stderr, "%s\n", serve.error().Message().c_str());
    return 1;
  }
  std::printf("kernel -> serve -> /events, one session, one client\n");
  std::string session_id;
  bool ok = RunLeg(*serve, paced, [&]() -> Result<std::string> {
    Json providers = {{"providers", Json::array({{{"name", "p1"},
                                                   {"baseUrl", "http://127.0.0.1:9/v1"},
                                                   {"models", Json::array({{{"id", "m1"}}})}}})}};
    if (auto put = Call(*serve, "PUT", "/providers", providers); !put) return std::unexpected(put.error());
    auto created = Call(*serve, "POST", "/sessions", {{"agent", "tulm"}, {"instruction", "paced"}});
    if (!created) return std::unexpected(created.error());
    session_id = (*created)["session"]["id"].get<std::string>();
    return session_id;
  });
  if (!session_id.empty()) {
    ok = RunLeg(*serve, unpaced, [&]() -> Result<std::string> {
           auto input = Call(*serve, "POST", "/sessions/" + session_id + "/input", {{"input", "unpaced"}});
           if (!input) return std::unexpected(input.error());
           return session_id;
         }) && ok;
  }
  if (!session_id.empty()) ok = RunLargeLeg(*serve, session_id) && ok;
  StopServe(*serve);
  if (!ok) {
    std::fprintf(stderr, "serve's log kept in %s\n", (dir / "serve.stderr").c_str());
    return 1;
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}

}  // namespace tulm::bench
