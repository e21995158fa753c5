// Measures what a gateway adds to a model call, against the same upstream
// called directly: sequential small calls, the first and last byte of a
// stream, 1 to 256 concurrent clients, a 1 MiB request and a 1 MiB response.
// Targets are run interleaved (call by call, or round by round for the
// concurrent modes) so that the machine's drift hits them alike.
//
// Without target options it starts everything in-process: a fake upstream
// that answers at once and the local API with one provider. bench/peer_compare
// runs it against a `tulmpro serve`, a peer gateway and the upstream started
// by --serve-upstream, each a process of its own.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/httpclient.h"
#include "base/json.h"
#include "base/log.h"
#include "handler/handler.h"
#include "internal/httpserver/server.h"
#include "internal/llm/testing.h"

namespace tulm {
namespace {

using Micros = std::chrono::duration<double, std::micro>;

// Goes to standard output for --help and to standard error after an unknown option. The defaults
// it quotes are the initial values in Main, and its 20,000 is kCalls there, so a change to either
// has to be made in both places.
constexpr char kUsage[] = R"(usage: gateway_bench [options]

Modes (--mode, default all; several may be given separated by commas):
  seq       sequential small chat completions
  stream    time to the first and to the last byte of a small stream
  clients   concurrent clients (--clients, default 1,8,32,128,256):
            throughput, p99, errors and CPU per call of the gateway process
  bigreq    a chat completion whose request is 1 MiB
  bigresp   a chat completion whose reply is 1 MiB
  rss       20,000 small calls to ours, then the VmRSS of its process
            (needs --ours-pid)
  all       every mode above

Targets (all optional; without --ours everything runs in-process):
  --upstream URL     the upstream, called directly (its /v1/chat/completions)
  --ours URL         tulmpro serve's base URL (provider "p1" on the upstream)
  --token TOKEN      its local API token
  --ours-pid PID     its process, for CPU per call
  --peer URL         the peer gateway's base URL
  --peer-pid PID     its process, for CPU per call
  --other URL        a second tulmpro serve on the same upstream and token
                     (another build, to compare a change side by side)
  --other-pid PID    its process, for CPU per call

Other options:
  --iterations N     calls per target in the sequential modes (default 2000)
  --seconds S        duration per target and client count (default 2)
  --serve-upstream   only run the fake upstream: print {"port": N} and serve
                     until standard input closes
  --help             this text
)";

// Serves both as the in-process gateway's local API token and as the default of --token, so the
// two agree when no option is given.
const char kToken[] = "bench-token";

// One endpoint under test. The position in the target list carries meaning: 0 is the direct
// baseline and 1 is ours, and the reports index them that way; the optional targets follow from 2
// on.
struct Target {
  std::string name;
  std::string url;  // the chat completions URL
  httpclient::Headers headers;
  // "p1/" for the tulmpro targets, so "m1" is sent as "p1/m1"; empty for the direct call and the
  // peer.
  std::string model_prefix;  // prepended to the model id
  int pid = 0;               // for CPU time, 0 = unknown
};

// Request bodies encoded ahead of the timed calls. They differ per target because the model id
// carries the target's prefix.
struct Bodies {
  std::string small, stream, big_request, big_response;
};

// The "stream" key is left out altogether for a plain call. The fake upstream recognises a stream
// by the literal text "stream":true, so the encoding has to stay free of spaces there.
std::string ChatBody(const std::string& model, const std::string& content, bool stream) {
  json::OrderedJson v = json::OrderedJson::object();
  v["model"] = model;
  if (stream) v["stream"] = true;
  v["messages"] = json::OrderedJson::array({{{"role", "user"}, {"content", content}}});
  v["temperature"] = 0.2;
  v["max_tokens"] = 16;
  return json::Encode(v);
}

// 1 MiB of prose with the escapes that real prompts carry.
std::string BigText() {
  std::string text;
  const std::string line = "The quick brown fox \"jumps\" over the lazy dog;\tpath C:\\tmp\\x, <tag> & more.\n";
  while (text.size() < (1 << 20)) text += line;
  // The loop overshoots: a line is 76 bytes, so 13,798 lines make 1,048,648 bytes and 72 are cut
  // off here. The text is plain ASCII, so the cut cannot split a character. Once encoded as JSON
  // it is larger than 1 MiB, because quotes, backslashes, tabs and newlines are escaped.
  text.resize(1 << 20);
  return text;
}

// For the last body the request is small and the model id asks for the large reply. The fake
// upstream looks for "big" with its quotes, so a prefixed id gets that reply only if the gateway
// has taken "p1/" off before forwarding.
Bodies BodiesFor(const Target& t) {
  return Bodies{ChatBody(t.model_prefix + "m1", "hello", false), ChatBody(t.model_prefix + "m1", "hello", true),
                ChatBody(t.model_prefix + "m1", BigText(), false),
                ChatBody(t.model_prefix + "big", "hello", false)};
}

// Nearest rank, without interpolation; the vector is taken by value because it is sorted here.
// With 5 samples, p = 0.5 gives 0.5 * 4 + 0.5 = 2.5, index 2, the middle one; p = 0.99 gives 4.46,
// index 4, the largest. No samples give 0, which is what a target with nothing but failures shows.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The first failure of each target, said once at the end: a target that
// fails every call otherwise shows only a count.
std::mutex failures_mu;
// Keyed by target name and guarded by failures_mu, since the client threads of Load report here at
// the same time.
std::map<std::string, std::string> first_failures;

void NoteFailure(const Target& t, const std::string& why) {
  std::lock_guard lock(failures_mu);
  // try_emplace leaves an existing entry alone, which is what keeps the first reason rather than
  // the latest. Warm-up calls count too, so the reason may stem from before the first table.
  first_failures.try_emplace(t.name, why);
}

void PrintFailures() {
  std::lock_guard lock(failures_mu);
  for (const auto& [name, why] : first_failures) std::printf("\nfirst failure of %s: %s\n", name.c_str(), why.c_str());
}

// One whole call; its latency in microseconds, or a negative number on
// failure.
double TimeCall(const ContextPtr& ctx, httpclient::Client& client, const Target& t, const std::string& body) {
  auto start = Clock::now();
  auto resp = client.Do(ctx, httpclient::Request{.method = "POST", .url = t.url, .headers = t.headers, .body = body});
  // Taken before the status is looked at, so that building a failure message is never part of a
  // latency.
  double us = Micros(Clock::now() - start).count();
  if (resp && resp->status == 200) return us;
  NoteFailure(t, resp ? "status " + std::to_string(resp->status) + ": " + resp->body.substr(0, 200)
                      : resp.error().Message());
  return -1;
}

// Time to the first and to the last body byte of a stream.
std::pair<double, double> TimeStream(const ContextPtr& ctx, httpclient::Client& client, const Target& t,
                                     const std::string& body) {
  auto start = Clock::now();
  auto stream = client.Open(ctx, httpclient::Request{.method = "POST", .url = t.url, .headers = t.headers, .body = body});
  if (!stream) {
    NoteFailure(t, stream.error().Message());
    return {-1, -1};
  }
  // The error body is read only to quote its first 200 bytes; no time is reported for such a
  // stream.
  if ((*stream)->status() != 200) {
    auto rest = (*stream)->ReadAll();
    NoteFailure(t, "status " + std::to_string((*stream)->status()) + ": " + (rest ? rest->substr(0, 200) : ""));
    return {-1, -1};
  }
  auto piece = (*stream)->Next();
  double first = Micros(Clock::now() - start).count();
  // Two ways to have no first byte: the outer result holds a read error, the inner value is empty
  // when the stream ended. The time was already taken above, so these checks do not add to it.
  if (!piece || !*piece) {
    NoteFailure(t, piece ? "the stream ended before its first byte" : piece.error().Message());
    return {-1, -1};
  }
  // Drains the rest, so the second figure is the time to the end of the stream. One that breaks
  // off midway fails as a whole: its first-byte time is dropped as well, which keeps both tables
  // on the same set of calls.
  if (auto rest = (*stream)->ReadAll(); !rest) {
    NoteFailure(t, rest.error().Message());
    return {-1, -1};
  }
  return {first, Micros(Clock::now() - start).count()};
}

// User and system CPU time of a process so far, in microseconds.
double CpuMicros(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name, the second field, stands in parentheses and may itself hold spaces or
  // parentheses, so counting starts after the last ")". A process that cannot be read leaves the
  // text empty and gives 0.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // What follows ") " begins with field 3, hence the start value. Fields 14 and 15 are the user
  // and system time in clock ticks.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  // At 100 ticks a second, 7 ticks become 70,000 microseconds. One tick is then 10 ms, so only a
  // difference over many calls says anything about a single call.
  return (utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The resident set of a process as /proc gives it: all of it and the part
// that is not mapped from files ("VmRSS 17088 kB, RssAnon 2580 kB").
std::string ResidentSet(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string out;
  for (std::string line; std::getline(f, line);) {
    if (!line.starts_with("VmRSS:") && !line.starts_with("RssAnon:")) continue;
    size_t colon = line.find(':');
    size_t start = line.find_first_not_of(" \t", colon + 1);
    // Keeps the label without its colon and the value with its unit, joined by ", ". A process
    // that cannot be read gives an empty string.
    out += (out.empty() ? "" : ", ") + line.substr(0, colon) + " " + (start == std::string::npos ? "" : line.substr(start));
  }
  return out;
}

// Failed calls are counted but leave no time in `us`, so sample counts and percentiles describe
// successful calls only.
struct Latencies {
  std::vector<double> us;
  int failures = 0;
};

// The column widths have to match the row format in ReportLatencies.
void PrintHeader(const char* what) {
  std::printf("\n== %s (microseconds)\n%-10s %8s %10s %10s %10s %10s %6s\n", what, "target", "samples", "p50",
              "p99", "p50 added", "p99 added", "fail");
}

// Per target: p50, p99 and what it adds to the direct call; then the
// ratio of our added p50 to the peer's.
void ReportLatencies(const std::vector<Target>& targets, const std::vector<Latencies>& lat) {
  // Needs the direct target at index 0. What a target adds is the difference of two percentiles,
  // not a percentile of per-call differences: with a direct p50 of 100 and ours at 130, ours adds
  // 30.
  double d50 = Percentile(lat[0].us, 0.5), d99 = Percentile(lat[0].us, 0.99);
  std::vector<double> added(targets.size());
  for (size_t i = 0; i < targets.size(); ++i) {
    double p50 = Percentile(lat[i].us, 0.5), p99 = Percentile(lat[i].us, 0.99);
    added[i] = p50 - d50;
    std::printf("%-10s %8zu %10.1f %10.1f %10.1f %10.1f %6d\n", targets[i].name.c_str(), lat[i].us.size(), p50, p99,
                i == 0 ? 0.0 : p50 - d50, i == 0 ? 0.0 : p99 - d99, lat[i].failures);
  }
  // Begins after ours, so it covers the peer and the other build alike. If ours adds 30 and the
  // peer 60, the ratio is 0.500. A target that adds nothing measurable is skipped, as dividing by
  // zero or a negative number would give a meaningless ratio.
  for (size_t i = 2; i < targets.size(); ++i) {
    if (added[i] > 0) std::printf("ratio of added p50, ours/%s: %.3f\n", targets[i].name.c_str(), added[1] / added[i]);
  }
}

// Sequential calls, one target after the other in turn.
template <typename F>
std::vector<Latencies> Interleave(const std::vector<Target>& targets, int iterations, F measure) {
  // `measure` takes the context, the client, the target and the round, and returns microseconds or
  // a negative number for a failure. The results line up with `targets` by index.
  std::vector<Latencies> lat(targets.size());
  auto [ctx, cancel] = WithCancel(Context::Background());
  httpclient::Client client;
  for (const Target& t : targets) (void)measure(ctx, client, t, 0);  // connections, caches
  for (int i = 0; i < iterations; ++i) {
    for (size_t k = 0; k < targets.size(); ++k) {
      // Rotates who goes first: with three targets the rounds run 0 1 2, then 1 2 0, then 2 0 1,
      // so no target always follows the same pause or load.
      size_t j = (k + static_cast<size_t>(i)) % targets.size();
      double us = measure(ctx, client, targets[j], i);
      if (us < 0) {
        lat[j].failures++;
      } else {
        lat[j].us.push_back(us);
      }
    }
  }
  return lat;
}

struct LoadResult {
  double calls_per_second = 0;
  double p99 = 0;
  int errors = 0;
  // -1 stands for unknown: no process id was given, or no call succeeded to divide by.
  double cpu_per_call = -1;
};

// `clients` clients call one target as fast as it answers for `seconds`.
LoadResult Load(const Target& t, const std::string& body, int clients, double seconds) {
  // One slot per client, sized before the threads start. Each thread writes only its own slot, so
  // no lock is needed and nothing moves while they run.
  std::vector<Latencies> per(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  double cpu_before = t.pid != 0 ? CpuMicros(t.pid) : 0;
  auto start = Clock::now();
  auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      auto [ctx, cancel] = WithCancel(Context::Background());
      // A client of its own for each thread, so that the load comes from separate clients rather
      // than from threads sharing one.
      httpclient::Client client;
      // The deadline is checked only between calls; a call begun just before it runs to its end
      // and still counts.
      while (Clock::now() < until) {
        double us = TimeCall(ctx, client, t, body);
        if (us < 0) {
          per[static_cast<size_t>(c)].failures++;
        } else {
          per[static_cast<size_t>(c)].us.push_back(us);
        }
      }
    });
  }
  // The threads hold references to locals and to the caller's body, so they must all be joined
  // before anything is read or the function returns.
  for (auto& th : threads) th.join();
  // Measured after the join instead of taken from `seconds`, because the last calls run past the
  // deadline and are in the count being divided.
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  Latencies all;
  for (auto& p : per) {
    all.us.insert(all.us.end(), p.us.begin(), p.us.end());
    all.failures += p.failures;
  }
  LoadResult r;
  r.calls_per_second = static_cast<double>(all.us.size()) / elapsed;
  r.p99 = Percentile(all.us, 0.99);
  r.errors = all.failures;
  // The CPU time covers everything the process did in the window, failed calls included, spread
  // over the successful ones.
  if (t.pid != 0 && !all.us.empty()) r.cpu_per_call = (CpuMicros(t.pid) - cpu_before) / static_cast<double>(all.us.size());
  return r;
}

void RunClients(const std::vector<Target>& targets, const std::vector<int>& counts, double seconds, int rounds) {
  std::printf("\n== concurrent clients (%d rounds of %.1f s per target, interleaved)\n", rounds, seconds);
  std::printf("%-8s %-10s %12s %10s %8s %12s\n", "clients", "target", "calls/s", "p99 us", "errors", "cpu us/call");
  for (int clients : counts) {
    std::vector<std::vector<LoadResult>> results(targets.size());
    for (int round = 0; round < rounds; ++round) {
      for (size_t k = 0; k < targets.size(); ++k) {
        size_t j = (k + static_cast<size_t>(round)) % targets.size();
        // The body is built before Load starts its clock, and the temporary lives until Load has
        // returned, which is after its threads are joined.
        results[j].push_back(Load(targets[j], BodiesFor(targets[j]).small, clients, seconds));
      }
    }
    std::vector<double> p99(targets.size());
    for (size_t j = 0; j < targets.size(); ++j) {
      LoadResult sum;
      // The default of -1 would otherwise be added into the mean.
      sum.cpu_per_call = 0;
      std::vector<double> p99s;
      for (const LoadResult& r : results[j]) {
        // Rates and CPU per call are averaged over the rounds, while errors are added up.
        sum.calls_per_second += r.calls_per_second / rounds;
        sum.errors += r.errors;
        sum.cpu_per_call += r.cpu_per_call / rounds;
        p99s.push_back(r.p99);
      }
      // The median of the rounds' own p99s, so with three rounds one disturbed round does not set
      // the figure.
      p99[j] = Percentile(p99s, 0.5);
      std::printf("%-8d %-10s %12.0f %10.1f %8d %12.1f\n", clients, targets[j].name.c_str(), sum.calls_per_second,
                  p99[j], sum.errors, targets[j].pid != 0 ? sum.cpu_per_call : -1.0);
    }
    // Unlike the ratio in ReportLatencies, this compares whole p99s, with the direct call's time
    // still in them. Below 1 means ours was faster.
    for (size_t j = 2; j < targets.size(); ++j) {
      if (p99[j] > 0) std::printf("%-8d p99 ratio ours/%s: %.3f\n", clients, targets[j].name.c_str(), p99[1] / p99[j]);
    }
  }
}

// The fake upstream: answers at once; model "big" gets a 1 MiB reply; a
// request with "stream":true gets a three-chunk stream.
std::unique_ptr<llm::testing::FakeUpstream> StartUpstream() {
  // Static, so that the handler can use them without a capture and the 1 MiB reply is built once,
  // outside the timed calls.
  static const std::string small = llm::testing::ChatCompletionJSON("m1", "hi there");
  static const std::string big = llm::testing::ChatCompletionJSON("big", BigText());
  return std::make_unique<llm::testing::FakeUpstream>(
      [](http::ResponseWriter& w, http::Request& r) {
        // A text search instead of a parse keeps the upstream's own share of the time small. The
        // stream test comes first, so a streamed request gets the short chunks whatever its model.
        if (r.body.find("\"stream\":true") == std::string::npos) {
          return llm::testing::WriteJSON(w, 200, r.body.find("\"big\"") != std::string::npos ? big : small);
        }
        llm::testing::StartSSE(w);
        llm::testing::WriteFrame(w, llm::testing::DataFrame(llm::testing::ChatChunkJSON("m1", "hi")));
        llm::testing::WriteFrame(w, llm::testing::DataFrame(llm::testing::ChatChunkJSON("m1", " there")));
        llm::testing::WriteFrame(w, "data: [DONE]\n\n");
      },
      /*record=*/false);
}

// An item that is not a number, or is below 1, becomes 1: "1,x,8" gives 1, 1, 8.
std::vector<int> ParseList(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(std::max(1, std::atoi(item.c_str())));
  return out;
}

// Items are compared whole and exactly, so spaces around a comma matter, and a name that is no
// mode selects nothing.
bool Has(const std::string& modes, const std::string& mode) {
  if (modes == "all") return true;
  std::stringstream in(modes);
  for (std::string item; std::getline(in, item, ',');) {
    if (item == mode) return true;
  }
  return false;
}

// The in-process gateway: the local API with provider p1 on `upstream`.
struct InProcess {
  std::filesystem::path dir;
  std::unique_ptr<handler::Handler> handler;
  std::unique_ptr<http::Server> server;
  std::thread serving;
  std::string address;

  // The order matters: the server is closed so that the serving thread can be joined, then the
  // handler its requests call into is closed, and the directory that handler was given goes last.
  // The checks are there because StartInProcess may give up halfway and destroy a partly filled
  // object.
  ~InProcess() {
    if (server) server->Close();
    if (serving.joinable()) serving.join();
    if (handler) (void)handler->Close();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

Result<std::unique_ptr<InProcess>> StartInProcess(const std::string& upstream) {
  auto p = std::make_unique<InProcess>();
  // The process id keeps benchmarks running at the same time out of each other's directories.
  p->dir = std::filesystem::temp_directory_path() / ("gateway_bench." + std::to_string(getpid()));
  std::filesystem::create_directories(p->dir);
  auto built = handler::NewHandler(
      handler::Options{.config_dir = p->dir.string(), .work_root = p->dir.string(), .local_api_token = kToken});
  if (!built) return std::unexpected(built.error());
  p->handler = std::move(*built);
  gateway::Provider provider;
  provider.kind = "openai-compatible";
  provider.base_url = upstream + "/v1";
  provider.api_key = "bench-key";
  provider.model = "m1";
  // "big" is the upstream's model with the 1 MiB reply.
  for (const char* id : {"m1", "big"}) {
    gateway::Model m;
    m.id = id;
    provider.models.push_back(std::move(m));
  }
  // The configuration below is given the normalized provider returned here, not the one filled in
  // above.
  auto valid = gateway::ValidateAndNormalizeProvider("p1", provider);
  if (!valid) return std::unexpected(valid.error());
  if (auto st = p->handler->SetGatewayConfig(Context::Background(), {.providers = {{"p1", *valid}}, .default_provider = "p1"}); !st) {
    return std::unexpected(st.error());
  }
  // The server's callback keeps a plain pointer. It stays valid when the InProcess pointer is
  // handed on, because the handler itself does not move, and the destructor stops the server
  // before it releases the handler.
  handler::Handler* h = p->handler.get();
  p->server = std::make_unique<http::Server>([h](http::ResponseWriter& w, http::Request& r) { h->ServeHTTP(w, r); });
  // Port "0" lets the system pick a free one, so the real address is known only from the result.
  // Listening before the thread starts means the address can be used as soon as this function
  // returns.
  auto address = p->server->Listen("127.0.0.1", "0");
  if (!address) return std::unexpected(address.error());
  p->address = *address;
  p->serving = std::thread([s = p->server.get()] { (void)s->Serve(); });
  return p;
}

int Main(int argc, char** argv) {
  std::string modes = "all", upstream, ours, token = kToken, peer, other, clients = "1,8,32,128,256";
  int ours_pid = 0, peer_pid = 0, other_pid = 0, iterations = 2000;
  double seconds = 2;
  bool serve_upstream = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Steps `i` past the option's value, so the loop goes on with the next option. A missing value
    // ends the process with status 2.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--mode") {
      modes = value();
    } else if (a == "--upstream") {
      upstream = value();
    } else if (a == "--ours") {
      ours = value();
    } else if (a == "--token") {
      token = value();
    } else if (a == "--ours-pid") {
      ours_pid = std::atoi(value().c_str());
    } else if (a == "--peer") {
      peer = value();
    } else if (a == "--peer-pid") {
      peer_pid = std::atoi(value().c_str());
    } else if (a == "--other") {
      other = value();
    } else if (a == "--other-pid") {
      other_pid = std::atoi(value().c_str());
    } else if (a == "--iterations") {
      iterations = std::max(1, std::atoi(value().c_str()));
    } else if (a == "--seconds") {
      seconds = std::max(0.1, std::atof(value().c_str()));
    } else if (a == "--clients") {
      clients = value();
    } else if (a == "--serve-upstream") {
      serve_upstream = true;
    } else {
      std::fprintf(stderr, "unknown option %s\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  // Records are formatted as in production but not written.
  log::Default().SetSink([](std::string_view) {});

  // Declared before in_process, so it is destroyed after it: the gateway shuts down while its
  // upstream still exists.
  std::unique_ptr<llm::testing::FakeUpstream> fake;
  if (serve_upstream || upstream.empty()) {
    fake = StartUpstream();
    if (serve_upstream) {
      std::printf("{\"port\": %s}\n", fake->BaseURL().substr(fake->BaseURL().rfind(':') + 1).c_str());
      // Standard output is buffered when it is a pipe; without the flush a parent process would
      // wait for the port while this one waits for its input.
      std::fflush(stdout);
      std::string ignored;
      // Input is read and dropped; the end of it is the signal to stop, so the upstream also goes
      // when its parent does.
      while (std::getline(std::cin, ignored)) {
      }
      return 0;
    }
    upstream = fake->BaseURL();
  }
  std::unique_ptr<InProcess> in_process;
  if (ours.empty()) {
    auto started = StartInProcess(upstream);
    if (!started) {
      std::fprintf(stderr, "in-process gateway: %s\n", started.error().Message().c_str());
      return 1;
    }
    in_process = std::move(*started);
    ours = "http://" + in_process->address;
  }

  std::vector<Target> targets;
  targets.push_back(Target{"direct", upstream + "/v1/chat/completions",
                           {{"Content-Type", "application/json"}, {"Authorization", "Bearer bench-key"}}, "", 0});
  targets.push_back(Target{"ours", ours + "/v1/chat/completions",
                           {{"Content-Type", "application/json"}, {"X-Tulm-Token", token}}, "p1/", ours_pid});
  // This gateway learns the provider and the upstream's address from headers on each call, so the
  // model id needs no prefix.
  if (!peer.empty()) {
    targets.push_back(Target{"peer",
                             peer + "/v1/chat/completions",
                             {{"Content-Type", "application/json"},
                              {"Authorization", "Bearer bench-key"},
                              {"x-portkey-provider", "openai"},
                              {"x-portkey-custom-host", upstream + "/v1"}},
                             "",
                             peer_pid});
  }
  // Lands at index 2 when there is no peer and at 3 otherwise; the reports tell the two apart by
  // name.
  if (!other.empty()) {
    targets.push_back(Target{"other", other + "/v1/chat/completions",
                             {{"Content-Type", "application/json"}, {"X-Tulm-Token", token}}, "p1/", other_pid});
  }
  std::vector<Bodies> bodies;
  for (const Target& t : targets) bodies.push_back(BodiesFor(t));
  // Pointer arithmetic that works only for references to elements of `targets` itself, not for
  // copies, and only while the vector does not grow. Interleave passes its elements on by
  // reference, which keeps this valid.
  auto index = [&](const Target& t) { return static_cast<size_t>(&t - targets.data()); };

  // Warm-up: connections, caches, the peer's JIT.
  (void)Interleave(targets, 300, [&](const ContextPtr& ctx, httpclient::Client& c, const Target& t, int) {
    return TimeCall(ctx, c, t, bodies[index(t)].small);
  });

  // First, so that the figure is of the small calls alone.
  if (Has(modes, "rss") && ours_pid != 0) {
    // Fixed, independent of --iterations, so that figures from different runs compare. The warm-up
    // calls come before the "before" reading.
    constexpr int kCalls = 20000;
    std::printf("\n== resident set of ours\nbefore: %s\n", ResidentSet(ours_pid).c_str());
    auto [ctx, cancel] = WithCancel(Context::Background());
    httpclient::Client client;
    int failures = 0;
    for (int i = 0; i < kCalls; ++i) {
      if (TimeCall(ctx, client, targets[1], bodies[1].small) < 0) failures++;
    }
    std::printf("after %d small calls (%d failed): %s\n", kCalls, failures, ResidentSet(ours_pid).c_str());
  }
  if (Has(modes, "seq")) {
    PrintHeader("sequential small calls");
    ReportLatencies(targets, Interleave(targets, iterations, [&](const ContextPtr& ctx, httpclient::Client& c,
                                                                 const Target& t, int) {
                      return TimeCall(ctx, c, t, bodies[index(t)].small);
                    }));
  }
  if (Has(modes, "stream")) {
    // Has its own loop because one stream yields two figures while Interleave records one per
    // call. The rotation is the same, and a failure is counted in both tables.
    std::vector<Latencies> first(targets.size()), last(targets.size());
    auto [ctx, cancel] = WithCancel(Context::Background());
    httpclient::Client client;
    for (int i = 0; i < iterations / 2; ++i) {
      for (size_t k = 0; k < targets.size(); ++k) {
        size_t j = (k + static_cast<size_t>(i)) % targets.size();
        auto [f, l] = TimeStream(ctx, client, targets[j], bodies[j].stream);
        if (f < 0) {
          first[j].failures++;
          last[j].failures++;
          continue;
        }
        first[j].us.push_back(f);
        last[j].us.push_back(l);
      }
    }
    PrintHeader("stream, first byte");
    ReportLatencies(targets, first);
    PrintHeader("stream, last byte");
    ReportLatencies(targets, last);
  }
  if (Has(modes, "bigreq")) {
    PrintHeader("1 MiB request");
    // Fewer rounds, since each call moves about a megabyte: the default 2000 iterations give 100,
    // and anything up to 400 gives the minimum of 20.
    ReportLatencies(targets, Interleave(targets, std::max(20, iterations / 20),
                                        [&](const ContextPtr& ctx, httpclient::Client& c, const Target& t, int) {
                                          return TimeCall(ctx, c, t, bodies[index(t)].big_request);
                                        }));
  }
  if (Has(modes, "bigresp")) {
    PrintHeader("1 MiB response");
    ReportLatencies(targets, Interleave(targets, std::max(20, iterations / 20),
                                        [&](const ContextPtr& ctx, httpclient::Client& c, const Target& t, int) {
                                          return TimeCall(ctx, c, t, bodies[index(t)].big_response);
                                        }));
  }
  // The time needed is at least client counts * rounds * targets * seconds: by default 5 * 3 * 2 *
  // 2 s, or a minute, and more with each further target.
  if (Has(modes, "clients")) RunClients(targets, ParseList(clients), seconds, 3);
  // Comes after every mode, so the reasons stand below the tables. Failed calls show up there and
  // in the counts; they do not change the exit status.
  PrintFailures();
  return 0;
}

}  // namespace
}  // namespace tulm

int main(int argc, char** argv) { return tulm::Main(argc, argv); }
