// Finds the node and uv programs that the system runs for the user's tools
// and extensions. A program on the search path that is this program itself
// (a link named node or uv leading to tulmpro) is skipped, so the system
// never starts itself in place of the real runtime.
#ifndef TULM_INTERNAL_RUNTIMEBIN_RUNTIMEBIN_H_
#define TULM_INTERNAL_RUNTIMEBIN_RUNTIMEBIN_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tulm::runtimebin {

struct Runtime {
  std::string Path;                   // the executable to start
  std::vector<std::string> ExtraEnv;  // NAME=value entries appended to the child's environment
  bool PrependBinToPATH = false;      // put Path's directory first on the child's PATH

  // The base entries, then ExtraEnv, then (when asked) Path's directory
  // first on PATH. The base is not changed.
  std::vector<std::string> Environ(const std::vector<std::string>& base) const;
};

// A copy of env whose first PATH entry (any letter case) becomes
// "PATH=<dir>:<old value>"; "PATH=<dir>" is appended when there is none.
std::vector<std::string> PrependPATH(const std::vector<std::string>& env, std::string_view dir);

// What resolution looks at. Host::Process() reads this process's values;
// tests give their own.
struct Host {
  std::string path_env;      // PATH
  std::string electron_bin;  // TULM_ELECTRON_BIN
  std::string executable;    // this program's path as started; "" when unknown
  std::string working_dir;   // "" when unknown
  std::function<Result<std::string>()> ensure_managed_node;

  static Host Process();
};

// Whether path and this program's executable, links resolved, are the same.
bool SameExecutable(std::string_view path);
bool SameExecutable(std::string_view path, std::string_view own_executable);

// node from PATH, else the desktop application's executable in node mode,
// else the managed Node.js (downloaded when missing; its error is returned).
Result<Runtime> Node();
Result<Runtime> Node(const Host& host);

// uv from PATH, else bin/uv beside this program's bin directory, else
// bin/uv in the development tree's desktop/resources; else "uv not found".
Result<Runtime> UV();
Result<Runtime> UV(const Host& host);

// The desktop application's Electron executable: TULM_ELECTRON_BIN when it
// names a file, else a "Tulm*" file in Contents/MacOS of a ".app" bundle
// that encloses this program.
std::optional<std::string> FindElectron();
std::optional<std::string> FindElectron(const Host& host);

}  // namespace tulm::runtimebin

#endif  // TULM_INTERNAL_RUNTIMEBIN_RUNTIMEBIN_H_
