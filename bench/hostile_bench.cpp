// Measures what hostile requests cost the local API: one request with 75,000
// header fields, PUT /providers with 200,000 members, a chat body nested
// 100,000 levels deep, and the JSON reader, writer and copier on values at
// the depth limit. Requests go over loopback to an in-process server; CPU is
// the whole process's (client and server), so it bounds the server's share.
// The many-fields request is written on a raw socket: the HTTP client's own
// header handling would dominate it.
//
//   hostile_bench [--iterations N]
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/httpclient.h"
#include "base/json.h"
#include "base/log.h"
#include "handler/handler.h"
#include "internal/httpserver/server.h"

namespace tulm {
namespace {

// Drives an in-process handler behind a loopback HTTP server and prints one row of timings per
// hostile input. Main builds the inputs once, then passes a closure per case to Measure, whose
// Figures go straight to Report. A closure returns true only for the expected outcome, so a
// refusal can count as success. Client and server threads share the process, and the teardown
// order at the end of Main keeps the handler alive until serving has stopped.
const char kToken[] = "bench-token";

double CpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// wall_ms and cpu_ms hold one entry per run in the same order; failed runs are timed too, so a
// nonzero failures count means the figures mix both outcomes.
struct Figures {
  std::vector<double> wall_ms, cpu_ms;
  int failures = 0;
};

// Runs `f` (true on success) `iterations` times, timing each run.
Figures Measure(int iterations, const std::function<bool()>& f) {
  Figures out;
  for (int i = 0; i < iterations; ++i) {
    // The CPU reading brackets the wall clock, so cpu_ms also covers the two clock reads and the
    // push_back into wall_ms.
    double cpu = CpuSeconds();
    auto start = std::chrono::steady_clock::now();
    bool ok = f();
    out.wall_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    out.cpu_ms.push_back((CpuSeconds() - cpu) * 1e3);
    if (!ok) out.failures++;
  }
  return out;
}

// Takes a copy because sorting reorders it. With an even count it picks the upper middle value: 10
// runs give index 5, the sixth smallest.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Needs at least one run, since max_element on an empty vector has nothing to dereference; Main
// clamps the iterations to 1 or more.
void Report(const char* name, const Figures& f) {
  std::printf("%-48s %10.2f %10.2f %10.2f %5d\n", name, Median(f.wall_ms), Median(f.cpu_ms),
              *std::max_element(f.cpu_ms.begin(), f.cpu_ms.end()), f.failures);
}

// Sends `raw` on a new connection and reads until the server closes; true
// when the reply has the wanted status line.
bool RawExchange(const std::string& address, const std::string& raw, std::string_view want) {
  // Only the port is taken from the address, the digits after the last colon; the connection
  // itself goes to the loopback address.
  size_t colon = address.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    for (size_t sent = 0; sent < raw.size();) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
      // would end the process. A failed send stops only the sending: a reply the server has
      // already written is still read and judged.
      ssize_t n = ::send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply.starts_with(want);
}

// Levels counts the innermost object, so it must be at least 1. Nested(3) wraps twice and gives
// {"a":{"a":{"type":"object"}}}.
std::string Nested(int levels) {
  std::string s;
  for (int i = 1; i < levels; ++i) s += R"({"a":)";
  s += R"({"type":"object"})";
  s += std::string(levels - 1, '}');
  return s;
}

int Main(int argc, char** argv) {
  int iterations = 10;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--iterations") iterations = std::max(1, std::atoi(argv[i + 1]));
  }
  log::Default().SetSink([](std::string_view) {});

  auto dir = std::filesystem::temp_directory_path() / ("hostile_bench." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto built = handler::NewHandler(
      handler::Options{.config_dir = dir.string(), .work_root = dir.string(), .local_api_token = kToken});
  if (!built) {
    std::fprintf(stderr, "handler: %s\n", built.error().Message().c_str());
    return 1;
  }
  handler::Handler& h = **built;
  // The server's callback holds a reference to the handler owned by `built`, so `built` must
  // outlive the serving thread.
  http::Server server([&h](http::ResponseWriter& w, http::Request& r) { h.ServeHTTP(w, r); });
  auto address = server.Listen("127.0.0.1", "0");
  if (!address) return 1;
  std::thread serving([&] { (void)server.Serve(); });
  const std::string base = "http://" + *address;
  httpclient::Client client;
  const ContextPtr ctx = Context::Background();

  // Arguments are taken by value, so copying a large body is part of each timed run. A transport
  // failure counts as a failed run, just like an unexpected status.
  auto call = [&](std::string method, std::string path, httpclient::Headers headers, std::string body, int want) {
    headers.emplace_back("X-Tulm-Token", kToken);
    auto r = client.Do(ctx, httpclient::Request{.method = std::move(method),
                                               .url = base + path,
                                               .headers = std::move(headers),
                                               .body = std::move(body)});
    return r && r->status == want;
  };

  // RawExchange reads until the server closes, so Connection: close is what lets each run finish.
  std::string many_fields = "GET /health HTTP/1.1\r\nHost: h\r\nConnection: close\r\n";
  for (int i = 0; i < 75'000; ++i) many_fields += "X" + std::to_string(i) + ": 0\r\n";
  many_fields += "\r\n";

  std::string many_members = R"({"providers":[{"name":"p","baseUrl":"http://127.0.0.1:9/v1","model":"m"}])";
  for (int i = 0; i < 200'000; ++i) many_members += ",\"x" + std::to_string(i) + "\":" + std::to_string(i);
  many_members += "}";

  const std::string deep_chat = R"({"model":"p/m","messages":[],"tools":[{"type":"function","function":)"
                                R"({"name":"t","parameters":)" +
                                Nested(100'000) + "}}]}";
  const std::string at_limit = Nested(json::kMaxDepth);

  std::printf("%-48s %10s %10s %10s %5s\n", "milliseconds", "wall p50", "cpu p50", "cpu max", "fail");
  Report("GET /health with 75,000 header fields",
         Measure(iterations, [&] { return RawExchange(*address, many_fields, "HTTP/1.1 200 "); }));
  Report("PUT /providers with 200,000 members", Measure(iterations, [&] {
           return call("PUT", "/providers", {{"Content-Type", "application/json"}}, many_members, 200);
         }));
  Report("chat body nested 100,000 deep (refused)", Measure(iterations, [&] {
           return call("POST", "/v1/chat/completions", {{"Content-Type", "application/json"}}, deep_chat, 400);
         }));
  // Runs ten times as often as the other rows, 100 times by default. Comparing sizes works because
  // Nested writes no whitespace, so a compact encoding has the input's length.
  Report("json: parse, copy, encode 1,000 deep", Measure(iterations * 10, [&] {
           auto v = json::Parse(at_limit);
           return v && json::Encode(json::Copy(*v)).size() == at_limit.size();
         }));
  Report("json: ordered parse of 200,000 members",
         Measure(iterations, [&] { return json::ParseOrdered(many_members).has_value(); }));

  // Close comes first so that Serve can return and the join can finish; only then is the handler
  // closed and its directory removed.
  server.Close();
  serving.join();
  (void)h.Close();
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace tulm

int main(int argc, char** argv) { return tulm::Main(argc, argv); }
