// The launcher of the older Python application: every command line that
// names no registered command ends here and runs the application through
// uv, after the two synchronisations that prepare its environment (the term
// command runs them too).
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

// Runs SyncEnv and SyncConfig (their errors are written to standard error
// and the launch goes on), then uv in the foreground with inherited
// standard streams. Returns (with no error) only when uv exits with 0;
// otherwise ends this process with uv's status (255 when a signal ended it),
// or, when uv cannot be run, writes "cmd run error: <cause>" to standard
// error and exits with 1.
Status Exec(const std::vector<std::string>& args);

// Sets this process's environment for the desktop application's tools:
// PATH with their directories first, the Python and uv defaults, and, from
// the desktop database when it exists, the hosted LLM service and the
// package-index settings. Call before any thread starts: it changes the
// environment in place.
Status SyncEnv();

// Makes sure the older application's provider file has an enabled entry for
// the hosted service when its address is known, and exports the file's
// default provider as the OPENAI_ variables.
Status SyncConfig();

}  // namespace tulm::dazazuz

#endif  // TULM_DAZAZUZ_LAUNCHER_H_
