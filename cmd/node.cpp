/*
 * Runs node and its companion tools as foreground children: each handler settles on an executable
 * and hands it to the shared runner.
 */
#include <sys/stat.h>

#include <cerrno>

#include "base/fileio.h"
#include "cmd/run_tool.h"
#include "cmd/tools.h"
#include "internal/noderuntime/noderuntime.h"

namespace tulm::cmd {

Status NodeHandler(const std::vector<std::string>& args) {
  auto runtime = runtimebin::Node();
  if (!runtime) return std::unexpected(runtime.error());
  return RunRuntime(*runtime, args);
}

Status NodeToolHandler(const std::string& tool, const std::vector<std::string>& args) {
  // A copy on PATH wins; the managed Node.js is ensured only when none is found or the one found
  // is this program itself.
  if (auto found = LookPathNotSelf(tool)) return RunExecutable(*found, args);
  auto node = noderuntime::EnsureManagedNode();
  if (!node) return std::unexpected(node.error());
  std::string exe = noderuntime::ManagedNodeToolExecutable(*node, tool);
  struct stat st;
  if (stat(exe.c_str(), &st) != 0) {
    return std::unexpected(Wrapf(fileio::PathError("stat", exe, errno), "{} not found in managed Node.js", tool));
  }
  return RunExecutable(exe, args);
}

}  // namespace tulm::cmd
