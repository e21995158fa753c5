/*
 * Obtains the uv runtime and runs it with the arguments unchanged; a failure to obtain it is
 * returned as is.
 */
#include "base/log.h"
#include "cmd/run_tool.h"
#include "cmd/tools.h"

namespace tulm::cmd {

Status UVHandler(const std::vector<std::string>& args) {
  auto runtime = runtimebin::UV();
  if (!runtime) return std::unexpected(runtime.error());
  log::Debug("executing uv", {{"path", runtime->Path}, {"args", args}});
  return RunRuntime(*runtime, args);
}

}  // namespace tulm::cmd
