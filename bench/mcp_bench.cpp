// Measures the MCP hub: tools/call of "call_group_tool" → session /
// session_list over loopback streamable HTTP, with our own MCP client,
// against the same client calling "echo" of the reference server
// @modelcontextprotocol/server-everything over streamable HTTP.
//  - seq: one client each, calls interleaved (ours, theirs, ours, ...) so
//    that the machine's drift hits both alike; p50, p90, p99 and the ratio.
//  - clients: N clients at once against ours (and, round by round, against
//    the reference): throughput, p50, p99 and errors.
// The local API runs in-process over a work root of --sessions sessions
// (default 1: the calling session; each one adds about 2 KB to the answer,
// which the client decodes twice over, as structured content and as its
// JSON text); the reference server is started with node from
// tests/e2e/node_modules. Also printed: the hub's own share of a call (the
// call and the encoding of its answer, no HTTP) and the client's decoding
// of that answer.
//
//   mcp_bench [--calls N] [--clients N] [--per-client N] [--sessions N] [--no-peer]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "bench/session_fixture.h"
#include "handler/handler.h"
#include "handler/mcp.h"
#include "internal/httpserver/server.h"
#include "internal/mcp/mcp.h"

extern char** environ;

namespace tulm {
namespace {

namespace fs = std::filesystem;
using Micros = std::chrono::duration<double, std::micro>;
using benchfix::Percentile;

constexpr char kToken[] = "bench-token";
const std::string kEverything =
    std::string(TULM_SOURCE_DIR) + "/tests/e2e/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

struct Args {
  int calls = 2000;
  int clients = 32;
  int per_client = 300;
  int sessions = 1;
  bool peer = true;
};

ContextPtr Deadline() { return WithTimeout(Context::Background(), std::chrono::seconds(30)).ctx; }

// One limit for every timed call: a timer per call would be timed too.
const ContextPtr& CallLimit() {
  static ContextPtr ctx = WithTimeout(Context::Background(), std::chrono::minutes(30)).ctx;
  return ctx;
}

// One MCP client and the call it makes, timed.
struct Target {
  std::string name;
  std::string url;
  httpclient::Headers headers;
  std::string tool;
  Json arguments;

  Result<std::unique_ptr<mcp::Client>> Connect() const {
    mcp::HTTPTransportOptions o;
    o.url = url;
    o.headers = headers;
    auto t = mcp::NewStreamableHTTP(o);
    if (!t) return std::unexpected(t.error());
    return mcp::Client::Connect(Deadline(), std::move(*t), {mcp::Implementation{"mcp-bench", "", "1"}});
  }

  // The time of one call in µs; negative when it failed.
  double Call(mcp::Client& c) const {
    auto start = Clock::now();
    auto r = c.CallTool(CallLimit(), tool, arguments);
    double us = Micros(Clock::now() - start).count();
    if (!r || r->is_error) return -1;
    return us;
  }
};

int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

void Report(const char* what, std::vector<double> us, int errors) {
  std::printf("%-34s n=%-6zu p50=%8.1f µs  p90=%8.1f µs  p99=%8.1f µs  errors=%d\n", what, us.size(),
              Percentile(us, 0.5), Percentile(us, 0.9), Percentile(us, 0.99), errors);
}

// `clients` clients at once, each `per_client` calls; latencies of all.
struct RoundResult {
  std::vector<double> us;
  int errors = 0;
  double seconds = 0;
};
RoundResult Round(const Target& target, int clients, int per_client) {
  std::vector<std::unique_ptr<mcp::Client>> conns;
  RoundResult out;
  for (int i = 0; i < clients; ++i) {
    auto c = target.Connect();
    if (!c) {
      ++out.errors;
      continue;
    }
    conns.push_back(std::move(*c));
  }
  std::vector<std::vector<double>> each(conns.size());
  std::atomic<int> errors = 0;
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (size_t i = 0; i < conns.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < per_client; ++n) {
        double us = target.Call(*conns[i]);
        if (us < 0) {
          ++errors;
        } else {
          each[i].push_back(us);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& v : each) out.us.insert(out.us.end(), v.begin(), v.end());
  out.errors += errors;
  for (auto& c : conns) (void)c->Close();
  return out;
}

int Run(const Args& args) {
  log::Default().SetLevel(log::kError);
  ::signal(SIGPIPE, SIG_IGN);
  fs::path dir = fs::temp_directory_path() / ("mcp_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir / "work");
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};

  auto built = handler::NewHandler(
      handler::Options{.config_dir = (dir / "config").string(), .work_root = (dir / "work").string(), .local_api_token = kToken});
  if (!built) {
    std::fprintf(stderr, "NewHandler: %s\n", built.error().Message().c_str());
    return 1;
  }
  std::unique_ptr<handler::Handler> h = std::move(*built);
  std::string caller;
  for (int i = 0; i < args.sessions; ++i) {
    sessionstore::CreateSession req;
    req.Title = "bench session " + std::to_string(i);
    req.Instruction = std::string(600, 'i');
    auto s = h->SessionStore().CreateSessionContext(Context::Background(), req);
    if (!s) {
      std::fprintf(stderr, "create session: %s\n", s.error().Message().c_str());
      return 1;
    }
    if (caller.empty()) caller = s->ID;
  }
  http::Server server([&h](http::ResponseWriter& w, http::Request& r) { h->ServeHTTP(w, r); });
  auto address = server.Listen("127.0.0.1", "0");
  if (!address) {
    std::fprintf(stderr, "listen: %s\n", address.error().Message().c_str());
    return 1;
  }
  h->SetEndpoint("http://" + *address);
  std::thread serving([&] { (void)server.Serve(); });

  Target ours{"ours: call_group_tool session_list", "http://" + *address + "/mcp",
              {{"X-Tulm-Token", kToken}, {"X-Tulm-Session-ID", caller}}, "call_group_tool",
              Json{{"groupName", "session"}, {"toolName", "session_list"}}};

  std::unique_ptr<process::Child> peer;
  Target theirs{"server-everything: echo", "", {}, "echo", Json{{"message", "hi"}}};
  if (args.peer) {
    if (!fs::exists(kEverything)) {
      std::fprintf(stderr, "%s is missing: run scripts/setup (or pass --no-peer)\n", kEverything.c_str());
      return 1;
    }
    int port = FreePort();
    process::SpawnOptions o;
    o.argv = {"node", kEverything, "streamableHttp"};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (!std::string_view(*e).starts_with("PORT=")) env.push_back(*e);
    }
    env.push_back("PORT=" + std::to_string(port));
    o.env = std::move(env);
    o.stdin_mode = process::Stdio::kNull;
    o.stdout_mode = process::Stdio::kNull;
    o.stderr_mode = process::Stdio::kNull;
    o.new_process_group = true;
    auto c = process::Spawn(o);
    if (!c) {
      std::fprintf(stderr, "start server-everything: %s\n", c.error().Message().c_str());
      return 1;
    }
    peer = std::make_unique<process::Child>(std::move(*c));
    theirs.url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  }
  struct StopPeer {
    std::unique_ptr<process::Child>& peer;
    ~StopPeer() {
      if (!peer) return;
      (void)peer->SignalGroup(SIGKILL);
      (void)peer->Wait();
    }
  } stop_peer{peer};

  auto ours_client = ours.Connect();
  if (!ours_client) {
    std::fprintf(stderr, "connect to ours: %s\n", ours_client.error().Message().c_str());
    return 1;
  }
  std::unique_ptr<mcp::Client> theirs_client;
  if (peer) {
    auto deadline = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto c = theirs.Connect();
      if (c) {
        theirs_client = std::move(*c);
        break;
      }
      if (Clock::now() > deadline) {
        std::fprintf(stderr, "connect to server-everything: %s\n", c.error().Message().c_str());
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  std::printf("mcp_bench: %d sessions in the work root; session_list returns them all\n", args.sessions);
  {
    // The hub's own share: the call and the encoding of its answer, no HTTP.
    mcp::CallToolRequest req;
    req.name = ours.tool;
    req.arguments = ours.arguments;
    req.headers = http::Header();
    req.headers->Set("X-Tulm-Session-ID", caller);
    std::vector<double> us;
    size_t bytes = 0;
    for (int i = 0; i < args.calls; ++i) {
      auto start = Clock::now();
      auto r = h->MCP().Server().CallTool(Context::Background(), req);
      std::string text = json::Encode(mcp::Message::Response(1, r->ToJson()).ToJson());
      us.push_back(Micros(Clock::now() - start).count());
      bytes = text.size();
    }
    std::printf("answer: %zu bytes\n", bytes);
    Report("in-process: call and encode", us, 0);
    std::vector<double> parse_us;
    std::string text = json::Encode(mcp::Message::Response(1, h->MCP().Server().CallTool(Context::Background(), req)->ToJson()).ToJson());
    for (int i = 0; i < args.calls; ++i) {
      auto start = Clock::now();
      auto v = json::Parse(text);
      auto m = mcp::DecodeMessage(std::move(*v));
      auto r = mcp::CallToolResult::FromJson(*m->result);
      parse_us.push_back(Micros(Clock::now() - start).count());
    }
    Report("in-process: client's decoding", parse_us, 0);
  }
  // Warm up both.
  for (int i = 0; i < 200; ++i) {
    (void)ours.Call(**ours_client);
    if (theirs_client) (void)theirs.Call(*theirs_client);
  }
  std::vector<double> ours_us, theirs_us;
  int ours_errors = 0, theirs_errors = 0;
  for (int i = 0; i < args.calls; ++i) {
    double us = ours.Call(**ours_client);
    us < 0 ? ++ours_errors : (ours_us.push_back(us), 0);
    if (theirs_client) {
      us = theirs.Call(*theirs_client);
      us < 0 ? ++theirs_errors : (theirs_us.push_back(us), 0);
    }
  }
  std::printf("\nsequential, interleaved:\n");
  Report(ours.name.c_str(), ours_us, ours_errors);
  if (theirs_client) {
    Report(theirs.name.c_str(), theirs_us, theirs_errors);
    std::printf("ratio of p50s (ours / theirs): %.3f\n", Percentile(ours_us, 0.5) / Percentile(theirs_us, 0.5));
  }

  std::printf("\n%d clients at once, %d calls each (rounds alternate):\n", args.clients, args.per_client);
  for (int round = 0; round < 2; ++round) {
    RoundResult r = Round(ours, args.clients, args.per_client);
    Report(ours.name.c_str(), r.us, r.errors);
    std::printf("%-34s %.0f calls/s\n", "", static_cast<double>(r.us.size()) / r.seconds);
    if (theirs_client) {
      RoundResult t = Round(theirs, args.clients, args.per_client);
      Report(theirs.name.c_str(), t.us, t.errors);
      std::printf("%-34s %.0f calls/s\n", "", static_cast<double>(t.us.size()) / t.seconds);
    }
  }

  (void)(*ours_client)->Close();
  if (theirs_client) (void)theirs_client->Close();
  server.Close();
  serving.join();
  (void)h->Close();
  return 0;
}

}  // namespace
}  // namespace tulm

int main(int argc, char** argv) {
  tulm::Args args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> int { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
    if (a == "--calls") {
      args.calls = next();
    } else if (a == "--clients") {
      args.clients = next();
    } else if (a == "--per-client") {
      args.per_client = next();
    } else if (a == "--sessions") {
      args.sessions = next();
    } else if (a == "--no-peer") {
      args.peer = false;
    } else {
      std::fprintf(stderr, "usage: mcp_bench [--calls N] [--clients N] [--per-client N] [--sessions N] [--no-peer]\n");
      return 2;
    }
  }
  return tulm::Run(args);
}
