/*
 * Runs a tool in the foreground and passes its outcome on as this program's own. The three public
 * runners end in one helper and differ in the environment they give it.
 */
#include "cmd/run_tool.h"

#include <cstdlib>

#include "base/env.h"
#include "internal/processenv/processenv.h"

namespace tulm::cmd {

namespace {

Status Run(const std::string& path, const std::vector<std::string>& args, std::vector<std::string> env) {
  process::SpawnOptions options;
  options.argv = {path};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = std::move(env);
  auto status = process::RunForeground(options);
  if (!status) return std::unexpected(status.error());
  // Does not return after a failed tool, so callers of the runners see either success or an error
  // from RunForeground.
  ExitUnlessSuccess(*status);
  return {};
}

}  // namespace

void ExitUnlessSuccess(const process::ExitStatus& status) {
  if (status.Success()) return;
  std::exit(status.signal != 0 ? 255 : status.code);
}

Status RunRuntime(const runtimebin::Runtime& runtime, const std::vector<std::string>& args) {
  return Run(runtime.Path, args, runtime.Environ(processenv::Current()));
}

Status RunExecutable(const std::string& path, const std::vector<std::string>& args) {
  return RunRuntime(runtimebin::Runtime{.Path = path, .ExtraEnv = {}, .PrependBinToPATH = true}, args);
}

Status RunGitExecutable(const std::string& path, const std::vector<std::string>& args) {
  return Run(path, args, processenv::Current());
}

std::optional<std::string> LookPathNotSelf(const std::string& name) {
  auto found = process::LookPath(name, Getenv("PATH"));
  // Starting this program again under the tool's name could go on forever, as each new process
  // would look up the same name and find itself.
  if (!found || runtimebin::SameExecutable(*found)) return std::nullopt;
  return *found;
}

}  // namespace tulm::cmd
