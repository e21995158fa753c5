/*
 * Prepares this process's environment, runs uv in the foreground and passes its outcome on as this
 * process's own exit. Exec calls SyncEnv before SyncConfig, because the latter reads PELMAROOK_
 * variables that the former may export. Only then does it copy the environment for ChildEnv, as an
 * earlier copy would lack those changes.
 */
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/fileio.h"
#include "base/log.h"
#include "base/path.h"
#include "base/process.h"
#include "common/paths.h"
#include "dazazuz/launcher.h"
#include "internal/processenv/processenv.h"

namespace tulm::dazazuz {

// The caller's arguments come after the module name, so {"chat", "-v"} ends the list as "-m
// dazazuz chat -v".
std::vector<std::string> UvArgs(const std::string& resources_dir, const std::vector<std::string>& args) {
  std::vector<std::string> out = {"uv", "run", "--directory", path::Join({resources_dir, "dazazuz"}), "-m",
                                  "dazazuz"};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

std::vector<std::string> ChildEnv(const std::vector<std::string>& environ_list) {
  std::vector<std::string> out;
  // A later duplicate would be ignored by some programs; replace instead.
  for (const std::string& entry : environ_list) {
    // The "=" in the prefix keeps variables whose names merely begin the same way.
    if (entry.starts_with("PYTHONIOENCODING=") || entry.starts_with("PYTHONUNBUFFERED=")) continue;
    out.push_back(entry);
  }
  out.emplace_back("PYTHONIOENCODING=UTF-8");
  out.emplace_back("PYTHONUNBUFFERED=1");
  return out;
}

Status Exec(const std::vector<std::string>& args) {
  log::Debug("Starting tulm cli", {{"args", args}});
  if (auto st = SyncEnv(); !st) {
    (void)fileio::WriteAll(STDERR_FILENO, fmt::format("syncEnv err: {}\n", st.error().Message()));
  }
  if (auto st = SyncConfig(); !st) {
    (void)fileio::WriteAll(STDERR_FILENO, fmt::format("syncConfig err: {}\n", st.error().Message()));
  }
  const common::SharedPaths& paths = common::Paths();
  log::Debug("main", {{"userData", paths.UserDataDir}, {"computed resourcesDir", paths.ResourcesDir}});

  // "uv" is looked up on the PATH that SyncEnv has just set.
  process::SpawnOptions options;
  options.argv = UvArgs(paths.ResourcesDir, args);
  options.env = ChildEnv(processenv::Current());
  log::Debug("main: executing uv", {{"args", options.argv}});
  log::Debug("main: calling cmd.Run()");
  Result<process::ExitStatus> status = process::RunForeground(options);
  if (status && status->Success()) return {};
  // A status means uv did run, so no message is added here; its exit code 3, say, becomes ours,
  // and a signal becomes 255.
  if (status) {
    log::Debug("main: cmd.Run() failed", {{"error", status->String()}});
    std::exit(status->signal != 0 ? 255 : status->code);
  }
  log::Debug("main: cmd.Run() failed", {{"error", status.error()}});
  (void)fileio::WriteAll(STDERR_FILENO, fmt::format("cmd run error: {}\n", status.error().Message()));
  std::exit(1);
}

}  // namespace tulm::dazazuz
