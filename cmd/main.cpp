#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.h"
#include "cmd/root.h"
#include "cmd/serve.h"
#include "common/cli/cli.h"
#include "common/paths.h"
#include "internal/executor/codex/registration.h"
#include "internal/executor/kernel/registration.h"

int main(int argc, char** argv) {
  // A peer that goes away must surface as a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  tulm::common::InitSharedPaths(argc, argv);
  int64_t level = tulm::cmd::ResolveLogLevel(std::getenv("TULM_LOG"), tulm::common::Paths().ConfigDir);
  tulm::log::Default().SetLevel(static_cast<int>(std::clamp<int64_t>(level, INT32_MIN, INT32_MAX)));

  // Executor kinds are registered here, once, before any server reads them.
  tulm::executor::kernel::RegisterTulmKernel();
  tulm::executor::codex::RegisterCodex();

  tulm::cli::Commands commands;
  tulm::cmd::RegisterCommands(commands);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto st = tulm::cmd::ParseArgs(args, argc > 0 ? argv[0] : "", commands);
  if (!st) tulm::log::Info(st.error().Message());
  int status = st ? 0 : 1;
  // Threads that serve left computing must not meet the static destructors
  // of a normal exit.
  if (tulm::cmd::LeftThreadsRunning()) std::_Exit(status);
  return status;
}
