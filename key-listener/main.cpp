// tulm-key-listener: reports presses and releases of one push-to-talk key as
// JSON lines and takes its configuration as JSON lines.
#include <csignal>
#include <memory>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

#include "key-listener/accessibility_guide.h"
#include "key-listener/args.h"
#include "key-listener/backend.h"
#include "key-listener/command_reader.h"
#include "key-listener/fdio.h"
#include "key-listener/limiter.h"
#include "key-listener/lines.h"
#include "key-listener/listener_state.h"
#include "key-listener/output_queue.h"
#include "key-listener/tap_handler.h"
#include "key-listener/version.h"

namespace tulm::keylistener {
namespace {

// Lines the command reader lets wait before it reads more commands.
constexpr size_t kMaxQueuedLines = 1024;

// Every exit once threads run is _exit: no static destructor may race the
// threads still running.
[[noreturn]] void exitNow(int status) { ::_exit(status); }

// drainAndExit returns only when its exit function does, which _exit never does.
[[noreturn]] void drainAndExit(OutputQueue& out, int status) {
  out.drainAndExit(status);
  exitNow(status);
}

[[noreturn]] void runListener(OutputQueue& out) {
  ListenerState state;
  state.setOnEmit([&out](std::string line) { out.writeOutputAsync(std::move(line)); });
  ReenableLimiter limiter([] { return std::chrono::system_clock::now(); });
  TapHandler tap(state, limiter, out);
  std::unique_ptr<Backend> backend = makeBackend();

  out.writeOutputAsync(capabilityLine(backend->capability(), buildVersion));
  if (!backend->hasPermission()) {
    out.writeOutputAsync(std::string(kAccessibilityPermissionLine));
    drainAndExit(out, 1);
  }
  if (!backend->start([&tap](const TapEvent& event) { return tap.tapCallback(event); })) {
    out.writeOutputAsync(std::string(kEventTapFailedLine));
    drainAndExit(out, 1);
  }
  out.writeOutputAsync(std::string(kReadyLine));

  // Never joined: the process ends by _exit from whichever thread decides.
  std::thread reader([&] {
    int status = readCommands(STDIN_FILENO, state, out, [&out] { out.waitForRoom(kMaxQueuedLines); });
    // End of input exits at once, without waiting for queued lines.
    exitNow(status);
  });
  backend->run();
  // The event source gave out without saying so.
  tap.tapCallback(TapEvent{.type = EventType::connectionLost});
  exitNow(1);
}

int run(int argc, char** argv) {
  // A closed standard output is a failed write (status 1), never a signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Arguments parsed = parseArguments(args);
  if (parsed.mode == Arguments::Mode::version) {
    return writeAll(STDOUT_FILENO, versionLine(buildVersion, gitCommit())) ? 0 : 1;
  }

  // From here on the process ends only by _exit.
  OutputQueue out(STDOUT_FILENO, [](int status) { exitNow(status); });
  if (parsed.mode == Arguments::Mode::guide) {
    if (parsed.appPath.empty()) {
      out.writeOutputAsync(std::string(kMissingAppPathLine));
      drainAndExit(out, 1);
    }
    runAccessibilityGuide(parsed.appPath, parsed.lang, out);
    exitNow(0);
  }
  runListener(out);
}

}  // namespace
}  // namespace tulm::keylistener

int main(int argc, char** argv) { return tulm::keylistener::run(argc, argv); }
