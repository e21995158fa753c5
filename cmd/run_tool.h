// Running a developer tool in the foreground, as the runtime commands and
// term do: the tool gets this program's standard streams and terminal, and
// its exit status becomes this program's.
#ifndef TULM_CMD_RUN_TOOL_H_
#define TULM_CMD_RUN_TOOL_H_

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "internal/runtimebin/runtimebin.h"

namespace tulm::cmd {

// Returns when the status is success; otherwise ends this process at once
// with the tool's exit code, or 255 when a signal ended it.
void ExitUnlessSuccess(const process::ExitStatus& status);

// Runs the tool with `args` and the runtime's environment. Exit status 0
// returns no error; any other status ends this process with it (see
// ExitUnlessSuccess); a tool that cannot be started gives the error.
Status RunRuntime(const runtimebin::Runtime& runtime, const std::vector<std::string>& args);
// The same for a bare executable, its directory first on PATH.
Status RunExecutable(const std::string& path, const std::vector<std::string>& args);
// The same with this program's environment unchanged.
Status RunGitExecutable(const std::string& path, const std::vector<std::string>& args);

// The executable `name` on PATH, unless it is this program itself (a link
// named like the tool that leads back to tulmpro).
std::optional<std::string> LookPathNotSelf(const std::string& name);

}  // namespace tulm::cmd

#endif  // TULM_CMD_RUN_TOOL_H_
