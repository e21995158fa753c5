#include "tulmkernel/installer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fileio.h"
#include "base/path.h"
#include "base/strings.h"

namespace tulm::tulmkernel {

Result<std::string> EnsureInstalled(const std::string& runtime_dir) {
  if (TrimSpace(runtime_dir).empty()) return std::unexpected(Error("runtime directory is required"));
  std::string program = path::Join({runtime_dir, "venv", "bin", "tulm"});
  struct stat st;
  if (::stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(program.c_str(), X_OK) == 0) {
    return program;
  }
  static const Error no_wheel("no kernel wheel is embedded in this build");
  return std::unexpected(
      Wrapf(no_wheel, "tulm executable not found at {}, and no embedded wheel to self-install", program));
}

}  // namespace tulm::tulmkernel
