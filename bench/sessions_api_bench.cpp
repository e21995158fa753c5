// Measures `tulmpro serve` over a work root of 1,000 sessions (realistic
// meta.json, 20-line logs), warm cache:
//  - spawn of `tulmpro serve` to its ready line on stdout (the first start,
//    which writes the index, is left out);
//  - GET /sessions (all 1,000 views) over one keep-alive loopback
//    connection.
// Run it on a real disk, not tmpfs.
//
//   sessions_api_bench [--dir DIR] [--starts N] [--lists N] [--sessions N] [--tulmpro PATH]
//
// --tulmpro runs another build of the program (an older one, to compare
// with) instead of the one built beside this bench.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "bench/session_fixture.h"
#include "handler/handler.h"
#include "internal/httpserver/testing.h"

extern char** environ;

namespace tulm {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;
using benchfix::Percentile;

// Spawn hands this token to the child in its environment and Run gives it to the in-process
// handler; the requests to both carry it in X-Tulm-Token.
constexpr char kToken[] = "bench-token";

// main may replace this while reading the flags, before Run makes the first Spawn.
std::string tulmpro_path = TULMPRO_PATH;

// Filled by Spawn and ended by Stop, which reaps the process and closes the read end of its
// stdout.
struct Serve {
  pid_t pid = -1;
  int out = -1;
  std::string address;
};

// Starts serve and reads its ready line; the time to that line.
Result<double> Spawn(const fs::path& dir, Serve& serve) {
  int pipe_fds[2];
  // Close-on-exec drops both original ends in the child; the copy that dup2 makes on descriptor 1
  // lacks the flag and stays open as its stdout.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(Error("pipe"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // This is the child's whole environment, so variables of the calling shell cannot change the
  // result. The three folders lie under the directory that Run fills.
  std::vector<std::string> env_text = {
      "HOME=" + (dir / "home").string(), "TULM_HOME=" + (dir / "config").string(),
      "TULM_WORKDIR=" + (dir / "work").string(), std::string("TULM_LOCAL_API_TOKEN=") + kToken,
      "PATH=/usr/bin:/bin"};
  std::vector<char*> env;
  // These pointers refer into env_text, which must not change or go away before posix_spawn has
  // returned.
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string bin = tulmpro_path;
  std::string serve_arg = "serve";
  char* argv[] = {bin.data(), serve_arg.data(), nullptr};
  // The clock starts after the preparations, so the time covers process creation, exec and serve's
  // own start up to the newline.
  auto start = Clock::now();
  int rc = ::posix_spawn(&serve.pid, bin.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  serve.out = pipe_fds[0];
  if (rc != 0) return std::unexpected(Error("spawn tulmpro"));
  std::string line;
  char c;
  // Reading byte by byte stops exactly at the newline. The parent has closed its own write end by
  // now, so a child that exits early gives end of file here instead of blocking the read for good.
  while (line.empty() || line.back() != '\n') {
    if (::read(serve.out, &c, 1) != 1) return std::unexpected(Error("no ready line"));
    line += c;
  }
  // Taken before the line is parsed, to keep the JSON work out of the figure.
  double ms = Millis(Clock::now() - start).count();
  auto ready = json::Parse(line);
  if (!ready) return std::unexpected(ready.error());
  serve.address = (*ready)["address"].get<std::string>();
  return ms;
}

// Waits until the process is gone, so that the next start on the same folder never overlaps with
// it. The pipe is closed last, so the child's stdout has a reader for as long as it runs.
void Stop(Serve& serve) {
  ::kill(serve.pid, SIGTERM);
  int status;
  ::waitpid(serve.pid, &status, 0);
  ::close(serve.out);
}

// Takes three measurements in turn on the same folder: repeated starts, the route inside this
// process, then the route over loopback. Each one ends its user of the folder before the next
// begins. Any failure returns 1 without the remaining figures.
int Run(const fs::path& dir, int sessions, int starts, int lists) {
  fs::create_directories(dir / "home");
  if (!benchfix::WriteSessions(dir / "work", sessions)) return 1;

  std::vector<double> spawn_ms;
  for (int i = 0; i < starts; ++i) {
    Serve serve;
    auto ms = Spawn(dir, serve);
    if (!ms) {
      std::fprintf(stderr, "%s\n", ms.error().Message().c_str());
      return 1;
    }
    // Start 0 is run but not recorded, which is why the report says starts - 1: 21 starts give 20
    // samples.
    if (i > 0) spawn_ms.push_back(*ms);
    Stop(serve);
  }
  std::printf("spawn of tulmpro serve to its ready line, %d sessions: p50 %.2f ms, p90 %.2f ms over %d starts "
              "(target p50 <= 30 ms)\n",
              sessions, Percentile(spawn_ms, 0.5), Percentile(spawn_ms, 0.9), starts - 1);

  {
    // The route's own work in this process, without the loopback hops.
    auto h = handler::NewHandler(handler::Options{.config_dir = (dir / "config").string(),
                                                  .work_root = (dir / "work").string(),
                                                  .local_api_token = kToken});
    if (!h) return 1;
    std::vector<double> route_ms;
    // Ten unrecorded rounds come first, so 200 lists mean 210 requests and 200 samples.
    for (int i = 0; i < lists + 10; ++i) {
      // The recorder and the request are built anew before the clock starts, so only ServeHTTP is
      // timed.
      http::testing::ResponseRecorder w;
      auto r = http::testing::NewRequest("GET", "/sessions");
      r.header.Set("X-Tulm-Token", kToken);
      auto start = Clock::now();
      (*h)->ServeHTTP(w, r);
      double ms = Millis(Clock::now() - start).count();
      if (w.code != 200) return 1;
      if (i >= 10) route_ms.push_back(ms);
    }
    std::printf("GET /sessions in process (route only): p50 %.3f ms, p90 %.3f ms\n", Percentile(route_ms, 0.5),
                Percentile(route_ms, 0.9));
    // Must come before the Spawn below, so that this handler and the serve process do not work on
    // the same folders at once.
    if (!(*h)->Close()) return 1;
  }

  Serve serve;
  if (!Spawn(dir, serve)) return 1;
  // Dialled once outside the loop, so no sample includes the cost of connecting.
  auto client = http::testing::Client::Dial(serve.address);
  if (!client) return 1;
  std::vector<double> list_ms;
  size_t bytes = 0;
  for (int i = 0; i < lists + 10; ++i) {
    // Covers sending the request through to the return of ReadResponse; the status is checked
    // after the clock has stopped.
    auto start = Clock::now();
    if (!client->SendRequest("GET", "/sessions", {{"X-Tulm-Token", kToken}})) return 1;
    auto reply = client->ReadResponse();
    double ms = Millis(Clock::now() - start).count();
    if (!reply || reply->status != 200) return 1;
    // Overwritten each round, so the report shows the size of the last reply.
    bytes = reply->body.size();
    if (i >= 10) list_ms.push_back(ms);  // the first replies warm the caches
  }
  std::printf("GET /sessions, %d views (%zu bytes), keep-alive: p50 %.3f ms, p90 %.3f ms over %d requests "
              "(target p50 <= 2 ms)\n",
              sessions, bytes, Percentile(list_ms, 0.5), Percentile(list_ms, 0.9), lists);
  client->Close();
  Stop(serve);
  return 0;
}

}  // namespace
}  // namespace tulm

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  // Affects this process alone, where the in-process handler runs; the spawned serve has its
  // stderr sent to /dev/null.
  tulm::log::Default().SetLevel(tulm::log::kWarn);
  fs::path base = fs::temp_directory_path();
  int starts = 21;
  int lists = 200;
  int sessions = 1000;
  // Flags are read in pairs with their values. A last flag without a value is ignored, and an
  // unknown flag is skipped together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--dir") base = argv[i + 1];
    // At least two, because the first start is not counted: --starts 1 becomes 2 and leaves one
    // sample. Text that is no number reads as 0 and is raised the same way.
    if (flag == "--starts") starts = std::max(2, std::atoi(argv[i + 1]));
    if (flag == "--lists") lists = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--sessions") sessions = std::max(0, std::atoi(argv[i + 1]));
    if (flag == "--tulmpro") tulm::tulmpro_path = argv[i + 1];
  }
  std::string tmpl = (base / "sessions_api_bench.XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in tmpl, which is the path used from here on.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  fs::path dir = tmpl;
  std::printf("directory %s\n", dir.c_str());
  int rc = tulm::Run(dir, sessions, starts, lists);
  std::error_code ignored;
  // Removes the folder after a failed run as well. The overload with an error code does not throw
  // on a file system error, so rc still reaches the caller.
  fs::remove_all(dir, ignored);
  return rc;
}
