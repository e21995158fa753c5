// The launcher of the older Python application: every command line that
// names no registered command ends here and runs the application through uv.
#ifndef TULM_DAZAZUZ_LAUNCHER_H_
#define TULM_DAZAZUZ_LAUNCHER_H_

#include <string>
#include <vector>

#include "base/error.h"

namespace tulm::dazazuz {

// uv's arguments: run --directory <resources>/dazazuz -m dazazuz <args...>.
std::vector<std::string> UvArgs(const std::string& resources_dir, const std::vector<std::string>& args);
// The child's environment: `environ` with the two Python variables set.
std::vector<std::string> ChildEnv(const std::vector<std::string>& environ);

// Runs uv with inherited standard streams and waits. Returns (with no
// error) only when uv exits with 0; otherwise ends this process with uv's
// status (255 when a signal ended it), or, when uv cannot be run, writes
// "cmd run error: <cause>" to standard error and exits with 1.
Status Exec(const std::vector<std::string>& args);

}  // namespace tulm::dazazuz

#endif  // TULM_DAZAZUZ_LAUNCHER_H_
