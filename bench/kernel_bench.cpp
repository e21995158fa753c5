// Measures what the kernel executor adds to the start of a session: with the
// kernel already running, NewSession and the first Prompt of a new session
// against tests/e2e/fakes/fake_kernel.py, which answers at once. The fake
// logs when it read each request and wrote its answer; that time is the
// fake's own and is taken off, so the figures are the host's side: encoding,
// writing, the stdout filter, the peer, the message loop, the update barrier
// (and the pipe hops). Also the cold start: the first NewSession, which
// starts the kernel and initialises it.
//
// With --stream: the kernel -> executor leg of a streamed answer. The fake
// streams agent_message_chunk updates paced at --rate per second for
// --seconds, each stamped with its send time on the shared steady clock;
// the figures are the delay from the fake's write to the event reaching
// Emit, and whether every chunk arrived. Then the same unpaced, for the
// sustained rate.
//
// With --events: the same stream through the built `tulmpro serve` to one
// GET /events client (bench/kernel_events_bench.cpp), then single updates
// of 6 to 7.9 MiB each, in MiB/s from the kernel's write to the client;
// TULMPRO_BIN names another tulmpro to measure instead of the one built
// here.
//
//   kernel_bench [--sessions N]
//   kernel_bench --stream [--rate R] [--seconds S]
//   kernel_bench --events [--rate R] [--seconds S] [--unpaced N]
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <unistd.h>
#include <string>
#include <vector>

#include "base/fileio.h"
#include "base/json.h"
#include "base/process.h"
#include "base/testutil/env.h"
#include "bench/kernel_events_bench.h"
#include "internal/executor/line_io.h"
#include "internal/executor/kernel/kernel.h"
#include "internal/executor/kernel/registration.h"

#ifndef TULM_FAKE_KERNEL
#error "TULM_FAKE_KERNEL names tests/e2e/fakes/fake_kernel.py"
#endif

namespace tulm::executor::kernel {
namespace {

using Millis = std::chrono::duration<double, std::milli>;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Per request id of the fake's log: the seconds from reading the request to
// writing its answer.
std::map<int64_t, double> FakeTimes(const std::string& log_path, size_t* offset) {
  std::ifstream in(log_path);
  in.seekg(static_cast<std::streamoff>(*offset));
  std::map<int64_t, double> read_at, spent;
  std::string line;
  while (std::getline(in, line)) {
    *offset += line.size() + 1;
    auto record = json::Parse(line);
    if (!record || !record->contains("line")) continue;
    auto message = json::Parse((*record)["line"].get<std::string>());
    if (!message || !message->is_object() || !message->contains("id")) continue;
    const Json& id = (*message)["id"];
    if (!id.is_number_integer()) continue;
    double t = (*record)["t"];
    if ((*record)["kind"] == "in" && message->contains("method")) {
      read_at[id.get<int64_t>()] = t;
    } else if ((*record)["kind"] == "out" && !message->contains("method")) {
      auto it = read_at.find(id.get<int64_t>());
      if (it != read_at.end()) spent[it->first] = t - it->second;
    }
  }
  return spent;
}

// The same fake driven straight over its pipes, one request at a time, no
// executor in between: what the pipe hops and the fake's wake-ups cost on
// this machine beyond the fake's own logged time.
std::vector<double> RawRoundTrips(const std::string& log_path, int count) {
  process::SpawnOptions options;
  options.argv = {TULM_FAKE_KERNEL, "acp"};
  options.stdin_mode = process::Stdio::kPipe;
  options.stdout_mode = process::Stdio::kPipe;
  options.stderr_mode = process::Stdio::kNull;
  auto child = process::Spawn(options);
  std::vector<double> out;
  if (!child) return out;
  FdLineReader reader(::dup(child->stdout_fd()), -1);
  size_t offset = 0;
  auto round_trip = [&](int id, const std::string& method) {
    std::string line = R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","method":")" + method +
                       R"(","params":{"sessionId":"s"}})" + "\n";
    auto begin = Clock::now();
    (void)fileio::WriteAll(child->stdin_fd(), line);
    (void)reader.Next();
    return Millis(Clock::now() - begin).count();
  };
  (void)round_trip(1, "initialize");
  (void)FakeTimes(log_path, &offset);
  for (int i = 0; i < count; ++i) {
    double ms = round_trip(100 + i, "session/close");
    double fake_ms = 0;
    for (const auto& [rid, seconds] : FakeTimes(log_path, &offset)) fake_ms += seconds * 1000;
    out.push_back(ms - fake_ms);
  }
  child->CloseStdin();
  (void)child->Wait();
  return out;
}

int Run(int sessions) {
  char tmpl[] = "/tmp/kernel_bench.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  std::string dir = tmpl;
  std::string log_path = dir + "/kernel.log";
  std::string script_path = dir + "/script.json";
  std::ofstream(script_path) << "{}";
  testutil::ScopedEnv env({{"FAKE_KERNEL_LOG", log_path.c_str()}, {"FAKE_KERNEL_SCRIPT", script_path.c_str()}});

  auto kernel = NewTulmKernel(TULM_FAKE_KERNEL, {}, dir + "/runtime/tulm-kernel", nullptr, nullptr);
  auto request = [&](const std::string& id) {
    NewSessionRequest r;
    r.session_id = id;
    r.cwd = dir;
    r.provider = "p1";
    r.model = "m1";
    r.gateway_url = "http://127.0.0.1:9/v1";
    r.local_api_token = "bench-token";
    r.mcp_url = "http://127.0.0.1:9/mcp";
    return r;
  };
  auto prompt = [&](const std::string& id) {
    PromptRequest r;
    r.session_id = id;
    r.cwd = dir;
    r.prompt = {acp::Text("hello")};
    r.provider = "p1";
    r.model = "m1";
    r.gateway_url = "http://127.0.0.1:9/v1";
    r.local_api_token = "bench-token";
    r.mcp_url = "http://127.0.0.1:9/mcp";
    return r;
  };

  auto cold_begin = Clock::now();
  if (auto st = kernel->NewSession(Context::Background(), request("cold")); !st) {
    std::fprintf(stderr, "cold start failed: %s\n", st.error().Message().c_str());
    return 1;
  }
  double cold_ms = Millis(Clock::now() - cold_begin).count();
  size_t offset = 0;
  (void)FakeTimes(log_path, &offset);

  std::vector<double> total, host;
  for (int i = 0; i < sessions; ++i) {
    std::string id = "bench-" + std::to_string(i);
    auto begin = Clock::now();
    Status st = kernel->NewSession(Context::Background(), request(id));
    PromptResult result;
    if (st) st = kernel->Prompt(Context::Background(), prompt(id), &result);
    double ms = Millis(Clock::now() - begin).count();
    if (!st) {
      std::fprintf(stderr, "session %d failed: %s\n", i, st.error().Message().c_str());
      return 1;
    }
    double fake_ms = 0;
    for (const auto& [rid, seconds] : FakeTimes(log_path, &offset)) fake_ms += seconds * 1000;
    total.push_back(ms);
    host.push_back(ms - fake_ms);
  }
  kernel.reset();
  std::vector<double> raw = RawRoundTrips(log_path, sessions);
  std::filesystem::remove_all(dir);

  std::printf("kernel executor, warm kernel, NewSession + first Prompt, %d sessions\n", sessions);
  std::printf("  host overhead  p50 %.3f ms  p99 %.3f ms\n", Percentile(host, 0.5), Percentile(host, 0.99));
  std::printf("  wall (with the fake's own time)  p50 %.3f ms  p99 %.3f ms\n", Percentile(total, 0.5),
              Percentile(total, 0.99));
  std::printf("cold start (start, initialize, session/new): %.1f ms\n", cold_ms);
  std::printf("for scale: one raw round trip to the fake without the executor, beyond its own time:\n");
  std::printf("  p50 %.3f ms  p99 %.3f ms (a session above makes two)\n", Percentile(raw, 0.5),
              Percentile(raw, 0.99));
  return 0;
}

// What Emit saw of one streamed turn.
struct StreamSeen {
  std::mutex mu;
  std::vector<double> delay_ms;  // per chunk, from the fake's write
  Clock::time_point first, last;
};

// One turn of `count` chunks at `rate` per second (0: unpaced).
bool StreamTurn(const std::string& dir, int count, double rate, StreamSeen* seen) {
  std::string script_path = dir + "/stream.json";
  Json step = {{"stream", {{"count", count}, {"rate", rate}, {"messageId", "m"}}}};
  std::ofstream(script_path) << json::Encode(Json{{"protocol", 2}, {"default", Json::array({step})}});
  testutil::ScopedEnv env({{"FAKE_KERNEL_LOG", nullptr}, {"FAKE_KERNEL_SCRIPT", script_path.c_str()}});
  seen->delay_ms.reserve(static_cast<size_t>(count));
  auto on_event = [seen](TulmKernelEvent e) {
    auto now = Clock::now();
    const auto* notification = e.session_event->params.AsSessionNotification();
    if (notification == nullptr || notification->update->Kind() != "agent_message_chunk") return;
    const Json* meta = notification->update->Meta();
    if (meta == nullptr || !meta->contains("sentNs")) return;
    auto sent = Clock::time_point(std::chrono::nanoseconds((*meta)["sentNs"].get<int64_t>()));
    std::lock_guard lock(seen->mu);
    if (seen->delay_ms.empty()) seen->first = now;
    seen->last = now;
    seen->delay_ms.push_back(Millis(now - sent).count());
  };
  auto kernel = NewTulmKernel(TULM_FAKE_KERNEL, {}, dir + "/runtime/tulm-kernel", on_event, nullptr);
  NewSessionRequest open;
  open.session_id = "stream";
  open.cwd = dir;
  PromptRequest prompt;
  prompt.session_id = "stream";
  prompt.cwd = dir;
  prompt.prompt = {acp::Text("go")};
  PromptResult result;
  Status st = kernel->NewSession(Context::Background(), open);
  if (st) st = kernel->Prompt(Context::Background(), prompt, &result);
  if (!st) std::fprintf(stderr, "stream turn failed: %s\n", st.error().Message().c_str());
  return static_cast<bool>(st);
}

int RunStream(double rate, double seconds) {
  char tmpl[] = "/tmp/kernel_bench.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  std::string dir = tmpl;
  int count = static_cast<int>(rate * seconds);
  StreamSeen paced;
  bool ok = StreamTurn(dir, count, rate, &paced);
  int unpaced_count = std::max(count, 100000);
  StreamSeen unpaced;
  ok = StreamTurn(dir, unpaced_count, 0, &unpaced) && ok;
  std::filesystem::remove_all(dir);
  if (!ok) return 1;

  std::printf("kernel -> executor, agent_message_chunk paced at %.0f/s for %.1f s\n", rate, seconds);
  std::printf("  delivered %zu of %d\n", paced.delay_ms.size(), count);
  std::printf("  delay from the kernel's write to Emit  p50 %.3f ms  p99 %.3f ms  max %.3f ms\n",
              Percentile(paced.delay_ms, 0.5), Percentile(paced.delay_ms, 0.99),
              paced.delay_ms.empty() ? 0.0 : *std::max_element(paced.delay_ms.begin(), paced.delay_ms.end()));
  double span = std::chrono::duration<double>(unpaced.last - unpaced.first).count();
  std::printf("unpaced: delivered %zu of %d, %.0f updates/s\n", unpaced.delay_ms.size(), unpaced_count,
              span > 0 ? static_cast<double>(unpaced.delay_ms.size()) / span : 0.0);
  return paced.delay_ms.size() == static_cast<size_t>(count) &&
                 unpaced.delay_ms.size() == static_cast<size_t>(unpaced_count)
             ? 0
             : 1;
}

}  // namespace
}  // namespace tulm::executor::kernel

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);  // as tulmpro's main does
  int sessions = 200;
  bool stream = false, events = false;
  double rate = 20000, seconds = 5;
  int unpaced = 200000;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--stream") == 0) stream = true;
    if (std::strcmp(argv[i], "--events") == 0) events = true;
    if (i + 1 >= argc) continue;
    if (std::strcmp(argv[i], "--sessions") == 0) sessions = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rate") == 0) rate = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--unpaced") == 0) unpaced = std::atoi(argv[i + 1]);
  }
  if (events) return tulm::bench::RunEventsBench(rate, seconds, unpaced);
  if (stream) return tulm::executor::kernel::RunStream(rate, seconds);
  return tulm::executor::kernel::Run(sessions);
}
