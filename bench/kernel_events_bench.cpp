// The whole road of a streamed answer: the fake kernel writes
// agent_message_chunk updates, the built `tulmpro serve` translates them and
// broadcasts them, and one GET /events client parses the frames. Each chunk
// carries its send time on the shared steady clock (`_meta.sentNs`), so the
// delay is from the kernel's write to the parsed frame. A paced turn for the
// latency, then an unpaced one for the sustained rate.
#include "bench/kernel_events_bench.h"

#include <unistd.h>

#include <algorithm>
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
#include "bench/events_stream.h"
#include "bench/serve_process.h"
#include "bench/session_fixture.h"

namespace tulm::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;
using benchfix::Percentile;
using benchserve::CallJson;
using json::Json;

using benchserve::Serve;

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
  auto list = CallJson(serve, "GET", "/sessions/" + session_id + "/events");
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

// One /events client: it parses each frame's data as it completes.
class EventsClient {
 public:
  struct Chunks {
    std::vector<double> delay_ms;  // per chunk, from the kernel's write to the parsed frame
    int64_t first_sent_ns = 0, last_sent_ns = 0;
    Clock::time_point first, last;  // when the first and the last were parsed
  };
  enum class End { kTurnEnded, kStreamClosed, kTimedOut };

  explicit EventsClient(int port)
      : stream_(port, benchserve::kToken,
                {.opened = [this] { Set(open_); },
                 .update = [this](const Json& update, Clock::time_point now) { Update(update, now); },
                 .closed = [this] { Set(closed_); }},
                kFrameRoom) {}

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
  int overflows() const { return stream_.overflows(); }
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
  // Room for the largest frame, the large leg's.
  static constexpr size_t kFrameRoom = size_t{24} << 20;

  void Set(bool& flag) {
    std::lock_guard lock(mu_);
    flag = true;
    cv_.notify_all();
  }

  // `now`: when the frame's last byte came, before it is parsed.
  void Update(const Json& update, Clock::time_point now) {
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

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Chunks> chunks_;
  std::vector<Large> large_;
  std::string stop_reason_;
  bool open_ = false, closed_ = false, turn_ended_ = false;
  benchserve::EventsStream stream_;  // last: its thread stops before the state it fills goes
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
  if (auto input = CallJson(serve, "POST", "/sessions/" + session_id + "/input", {{"input", "large"}}); !input) {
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

int RunIn(const fs::path& dir, double rate, double seconds, int unpaced_count) {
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

  auto serve = benchserve::Start(dir, benchserve::FakeKernelEnv(TULM_FAKE_KERNEL, dir / "script.json"));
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
    if (auto put = CallJson(*serve, "PUT", "/providers", providers); !put) return std::unexpected(put.error());
    auto created = CallJson(*serve, "POST", "/sessions", {{"agent", "tulm"}, {"instruction", "paced"}});
    if (!created) return std::unexpected(created.error());
    session_id = (*created)["session"]["id"].get<std::string>();
    return session_id;
  });
  if (!session_id.empty()) {
    ok = RunLeg(*serve, unpaced, [&]() -> Result<std::string> {
           auto input = CallJson(*serve, "POST", "/sessions/" + session_id + "/input", {{"input", "unpaced"}});
           if (!input) return std::unexpected(input.error());
           return session_id;
         }) && ok;
  }
  if (!session_id.empty()) ok = RunLargeLeg(*serve, session_id) && ok;
  benchserve::Stop(*serve);
  return ok ? 0 : 1;
}

}  // namespace

int RunEventsBench(double rate, double seconds, int unpaced_count) {
  return benchserve::InScratchDir(fs::temp_directory_path(), "kernel_events_bench", [&](const fs::path& dir) {
    return RunIn(dir, rate, seconds, unpaced_count);
  });
}

}  // namespace tulm::bench
