// The places on disk every command works with, computed once at start-up and
// read-only afterwards.
#ifndef TULM_COMMON_PATHS_H_
#define TULM_COMMON_PATHS_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tulm::common {

struct SharedPaths {
  std::string AppConfigFileName = "tulmpro.toml";
  // Holds the literal "~/.dazazuz" until start-up, and keeps it when there is
  // no home directory.
  std::string ConfigDir = "~/.dazazuz";
  std::string ResourcesDir;
  std::string UserDataDir;
  std::string DesktopDBPath;
  std::string RuntimeCacheDir;
  std::string VenvDir;
  // The running program as invoked, absolute, symbolic links not resolved;
  // empty when unknown.
  std::string ExecutablePath;
};

// Everything ComputeSharedPaths looks at, so tests can give their own.
struct PathInputs {
  std::string home;                        // $HOME; empty means no home directory
  std::string xdg_cache_home;              // $XDG_CACHE_HOME
  std::string xdg_config_home;             // $XDG_CONFIG_HOME
  std::optional<std::string> executable;   // as the system reports it, maybe relative
  std::optional<std::string> working_dir;  // absolute; nullopt when unknown
  // Whether the path names a directory (links followed); the real file
  // system when null.
  std::function<bool(const std::string&)> is_dir;
};

// The inputs of this process: environment, executable and working directory.
PathInputs ProcessPathInputs(int argc, char** argv);
SharedPaths ComputeSharedPaths(const PathInputs& in);

// Call once, first thing in main, before any other thread exists.
void InitSharedPaths(int argc, char** argv);
const SharedPaths& Paths();

// The app file of a configuration directory.
std::string ConfigFilePath(std::string_view dir);

// The rules below read no global state, so callers can apply them to the
// environment as it is now.

// The resources of a development checkout, from an absolute working
// directory: "desktop/resources" in the nearest ancestor holding a "desktop"
// directory (the working directory itself included), else in its grandparent.
std::string DevelopmentResourcesDir(std::string_view working_dir,
                                    const std::function<bool(const std::string&)>& is_dir);
// The user's cache folder: $XDG_CACHE_HOME when absolute, else home's
// ".cache"; nullopt when there is neither.
std::optional<std::string> UserCacheDir(std::string_view home, std::string_view xdg_cache_home);
// The desktop application's user data directory. On Linux it lives where
// desktop applications keep theirs: $XDG_CONFIG_HOME/tulm-pro when that is
// absolute, else home's ".config/tulm-pro" (relative when there is no home);
// on macOS in home's "Library/Application Support/tulm-pro".
std::string UserDataDirFor(std::string_view home, std::string_view xdg_config_home);

}  // namespace tulm::common

#endif  // TULM_COMMON_PATHS_H_
