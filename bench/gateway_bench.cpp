// Measures what the gateway adds to a model call: small non-streamed chat
// completions sent through the local API (middlewares, routing, the provider
// library, the engine's loopback proxy) and directly to the same upstream,
// one client at a time and with 32 concurrent clients; and the time to the
// first byte of a stream. The upstream is an in-process C++ server that
// answers at once, so the figures are the gateway's own cost on loopback.
//
//   gateway_bench [--iterations N]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/httpclient.h"
#include "base/log.h"
#include "handler/handler.h"
#include "internal/httpserver/server.h"
#include "internal/llm/testing.h"

namespace tulm {
namespace {

using Micros = std::chrono::duration<double, std::micro>;

const char kToken[] = "bench-token";
const char kChatBody[] =
    R"({"model":"p1/m1","messages":[{"role":"user","content":"hello"}],"temperature":0.2,"max_tokens":16})";
const char kStreamBody[] = R"({"model":"p1/m1","stream":true,"messages":[{"role":"user","content":"hello"}]})";

struct Target {
  std::string url;
  httpclient::Headers headers;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// One whole call; its latency in microseconds, or a negative number on failure.
double TimeCall(const ContextPtr& ctx, httpclient::Client& client, const Target& t, const char* body) {
  auto start = Clock::now();
  auto resp = client.Do(ctx, httpclient::Request{.method = "POST", .url = t.url, .headers = t.headers, .body = body});
  double us = Micros(Clock::now() - start).count();
  return resp && resp->status == 200 ? us : -1;
}

// Time to the first body piece of a stream.
double TimeFirstByte(const ContextPtr& ctx, httpclient::Client& client, const Target& t) {
  auto start = Clock::now();
  auto stream =
      client.Open(ctx, httpclient::Request{.method = "POST", .url = t.url, .headers = t.headers, .body = kStreamBody});
  if (!stream || (*stream)->status() != 200) return -1;
  auto piece = (*stream)->Next();
  double us = Micros(Clock::now() - start).count();
  if (!piece || !*piece) return -1;
  (void)(*stream)->ReadAll();
  return us;
}

struct Samples {
  std::vector<double> direct, gateway;
  int failures = 0;
};

// Alternates direct and gateway calls so that drift hits both alike. Each
// client has its own context: a shared one would make the clients contend
// for its lock, a cost of the benchmark rather than of the gateway.
template <typename F>
Samples Run(int clients, int iterations, const Target& direct, const Target& gateway, F measure) {
  std::vector<Samples> per(clients);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      auto [ctx, cancel] = WithCancel(Context::Background());
      httpclient::Client client;
      // The first calls open this client's connections (and, with many
      // clients, the gateway's own); they are not timed.
      (void)measure(ctx, client, direct);
      (void)measure(ctx, client, gateway);
      for (int i = 0; i < iterations; ++i) {
        for (int pass = 0; pass < 2; ++pass) {
          bool via_gateway = (i + pass + c) % 2 == 0;
          double us = measure(ctx, client, via_gateway ? gateway : direct);
          if (us < 0) {
            per[c].failures++;
          } else {
            (via_gateway ? per[c].gateway : per[c].direct).push_back(us);
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  Samples all;
  for (auto& s : per) {
    all.direct.insert(all.direct.end(), s.direct.begin(), s.direct.end());
    all.gateway.insert(all.gateway.end(), s.gateway.begin(), s.gateway.end());
    all.failures += s.failures;
  }
  return all;
}

void Report(const char* name, const Samples& s) {
  double d50 = Percentile(s.direct, 0.5), d99 = Percentile(s.direct, 0.99);
  double g50 = Percentile(s.gateway, 0.5), g99 = Percentile(s.gateway, 0.99);
  std::printf("%-34s %8zu %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f %5d\n", name, s.gateway.size(), d50, g50, g50 - d50, d99,
              g99, g99 - d99, s.failures);
}

int Main(int argc, char** argv) {
  int iterations = 2000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--iterations") iterations = std::max(1, std::atoi(argv[i + 1]));
  }
  // Records are formatted as in production but not written.
  log::Default().SetSink([](std::string_view) {});

  const std::string body = llm::testing::ChatCompletionJSON("m1", "hi there");
  llm::testing::FakeUpstream upstream(
      [&](http::ResponseWriter& w, http::Request& r) {
        if (r.body.find("\"stream\":true") == std::string::npos) return llm::testing::WriteJSON(w, 200, body);
        llm::testing::StartSSE(w);
        llm::testing::WriteFrame(w, llm::testing::DataFrame(llm::testing::ChatChunkJSON("m1", "hi")));
        llm::testing::WriteFrame(w, llm::testing::DataFrame(llm::testing::ChatChunkJSON("m1", " there")));
        llm::testing::WriteFrame(w, "data: [DONE]\n\n");
      },
      /*record=*/false);

  auto dir = std::filesystem::temp_directory_path() / ("gateway_bench." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto built = handler::NewHandler(
      handler::Options{.config_dir = dir.string(), .work_root = dir.string(), .local_api_token = kToken});
  if (!built) {
    std::fprintf(stderr, "handler: %s\n", built.error().Message().c_str());
    return 1;
  }
  handler::Handler& h = **built;
  gateway::Provider p;
  p.kind = "openai-compatible";
  p.base_url = upstream.BaseURL() + "/v1";
  p.api_key = "bench-key";
  p.model = "m1";
  auto provider = gateway::ValidateAndNormalizeProvider("p1", p);
  if (!provider || !h.SetGatewayConfig(Context::Background(), {.providers = {{"p1", *provider}}, .default_provider = "p1"})) {
    std::fprintf(stderr, "provider set refused\n");
    return 1;
  }
  http::Server server([&h](http::ResponseWriter& w, http::Request& r) { h.ServeHTTP(w, r); });
  auto address = server.Listen("127.0.0.1", "0");
  if (!address) return 1;
  std::thread serving([&] { (void)server.Serve(); });

  const Target direct{upstream.BaseURL() + "/v1/chat/completions",
                      {{"Content-Type", "application/json"}, {"Authorization", "Bearer bench-key"}}};
  const Target gateway{"http://" + *address + "/v1/chat/completions",
                       {{"Content-Type", "application/json"}, {"X-Tulm-Token", kToken}}};

  auto whole = [](const ContextPtr& ctx, httpclient::Client& c, const Target& t) {
    return TimeCall(ctx, c, t, kChatBody);
  };
  Run(1, 300, direct, gateway, whole);  // warm-up: connections, caches

  std::printf("%-34s %8s %9s %9s %9s %9s %9s %9s %5s\n", "microseconds", "samples", "p50 dir", "p50 gw", "p50 +",
              "p99 dir", "p99 gw", "p99 +", "fail");
  Report("chat, sequential", Run(1, iterations, direct, gateway, whole));
  Report("chat, 32 concurrent clients", Run(32, std::max(1, iterations / 8), direct, gateway, whole));
  Report("stream, time to first byte", Run(1, iterations / 2, direct, gateway, TimeFirstByte));

  server.Close();
  serving.join();
  (void)h.Close();
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace tulm

int main(int argc, char** argv) { return tulm::Main(argc, argv); }
