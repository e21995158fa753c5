// Measures tulm-key-listener end to end: the time from an XTEST key event to
// its key line on the listener's standard output, over a number of presses
// and releases of the configured key; then the CPU time the listener takes
// while it waits with no key events (nothing should poll).
//
//   key_listener_bench [--listener PATH] [--presses N] [--idle-seconds S]
//
// Uses DISPLAY when set, otherwise starts its own Xvfb.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/process.h"

// Last: Xlib's macros (Status, Success, None) break other headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

using SteadyClock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

constexpr unsigned kKeycodeA = 38;
constexpr auto kLineTimeout = std::chrono::seconds(5);

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "key_listener_bench: %s\n", message.c_str());
  std::exit(1);
}

// Reads one line from `fd` (without its line feed), keeping what follows in
// `buffer`; nullopt on end of output or after the timeout.
std::optional<std::string> readLine(int fd, std::string& buffer) {
  const auto deadline = SteadyClock::now() + kLineTimeout;
  for (;;) {
    if (auto lf = buffer.find('\n'); lf != std::string::npos) {
      std::string line = buffer.substr(0, lf);
      buffer.erase(0, lf + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

std::string expectLine(int fd, std::string& buffer, const char* what) {
  auto line = readLine(fd, buffer);
  if (!line) die(std::string("no ") + what + " line");
  return *line;
}

void writeLine(int fd, const std::string& line) {
  std::string data = line + "\n";
  if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) die("write to the listener failed");
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// User plus system CPU time of a process, from /proc/<pid>/stat, in clock ticks.
long cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which ends at the last ')'.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  if (fields.size() < 13) die("cannot read /proc/" + std::to_string(pid) + "/stat");
  return std::stol(fields[11]) + std::stol(fields[12]);  // utime, stime
}

// CPU time of every thread of a process in nanoseconds (/proc/<pid>/task/*/schedstat).
long long cpuNanos(pid_t pid) {
  long long total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(task.path() / "schedstat");
    long long ns = 0;
    if (in >> ns) total += ns;
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listenerPath = TULM_KEY_LISTENER_PATH;
  int presses = 2000;
  int idleSeconds = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--listener") {
      listenerPath = argv[i + 1];
    } else if (flag == "--presses") {
      presses = std::atoi(argv[i + 1]);
    } else if (flag == "--idle-seconds") {
      idleSeconds = std::atoi(argv[i + 1]);
    } else {
      die("unknown flag " + flag);
    }
  }
  if (presses <= 0 || idleSeconds < 0) die("--presses must be positive, --idle-seconds not negative");

  std::optional<tulm::process::Child> xvfb;
  std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  if (display.empty()) {
    // -displayfd 1: the free display's number arrives on the piped stdout.
    auto child = tulm::process::Spawn({.argv = {"Xvfb", "-displayfd", "1", "-nolisten", "tcp"},
                                       .stdin_mode = tulm::process::Stdio::kNull,
                                       .stdout_mode = tulm::process::Stdio::kPipe,
                                       .stderr_mode = tulm::process::Stdio::kNull});
    if (!child) die("cannot start Xvfb: " + child.error().Message());
    xvfb.emplace(std::move(*child));
    std::string buffer;
    display = ":" + expectLine(xvfb->stdout_fd(), buffer, "Xvfb display");
    ::setenv("DISPLAY", display.c_str(), 1);
  }

  auto spawned = tulm::process::Spawn({.argv = {listenerPath},
                                       .stdin_mode = tulm::process::Stdio::kPipe,
                                       .stdout_mode = tulm::process::Stdio::kPipe});
  if (!spawned) die("cannot start " + listenerPath + ": " + spawned.error().Message());
  tulm::process::Child listener = std::move(*spawned);
  const int in = listener.stdin_fd();
  const int out = listener.stdout_fd();
  std::string buffer;
  std::string capability = expectLine(out, buffer, "capability");
  std::string ready = expectLine(out, buffer, "ready");
  if (ready.find("\"ready\"") == std::string::npos) die("not ready: " + ready);
  writeLine(in, R"({"type":"configure","generation":1,"enabled":true,"key":{"name":"A"}})");
  expectLine(out, buffer, "configured");

  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) die("cannot open display " + display);
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(x, &event, &error, &major, &minor)) die("no XTEST on " + display);

  std::vector<double> latencies;
  latencies.reserve(static_cast<size_t>(presses) * 2);
  for (int i = 0; i < presses * 2; ++i) {
    const bool press = i % 2 == 0;
    const auto start = SteadyClock::now();
    XTestFakeKeyEvent(x, kKeycodeA, press ? True : False, CurrentTime);
    XFlush(x);
    std::string line = expectLine(out, buffer, press ? "DOWN" : "UP");
    latencies.push_back(Micros(SteadyClock::now() - start).count());
    if (line.find(press ? "\"DOWN\"" : "\"UP\"") == std::string::npos) die("unexpected line " + line);
  }

  std::printf("tulm-key-listener on %s (%s)\n", display.c_str(), xvfb ? "own Xvfb" : "DISPLAY");
  std::printf("key event to line, %zu events (%d presses and releases):\n", latencies.size(), presses);
  std::printf("  p50 %8.1f us\n  p99 %8.1f us\n  max %8.1f us\n", percentile(latencies, 0.5),
              percentile(latencies, 0.99), *std::max_element(latencies.begin(), latencies.end()));

  if (idleSeconds > 0) {
    const long ticksBefore = cpuTicks(listener.pid());
    const long long nanosBefore = cpuNanos(listener.pid());
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const long ticks = cpuTicks(listener.pid()) - ticksBefore;
    const double nanosMs = static_cast<double>(cpuNanos(listener.pid()) - nanosBefore) / 1e6;
    const double ticksMs = static_cast<double>(ticks) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::printf("idle %d s: %.1f ms CPU (/proc/<pid>/stat), %.3f ms (schedstat)\n", idleSeconds, ticksMs, nanosMs);
  }

  XCloseDisplay(x);
  writeLine(in, R"({"type":"shutdown"})");
  expectLine(out, buffer, "stopped");
  auto status = listener.Wait();
  if (!status || status->code != 0) die("the listener did not exit with 0");
  if (xvfb) {
    (void)xvfb->Signal(SIGTERM);  // the bench is done; Xvfb's own status does not matter
    (void)xvfb->Wait();
  }
  return 0;
}
