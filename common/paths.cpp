/*
 * Works out the program's directories once and keeps them in one shared record. ProcessPathInputs
 * gathers the environment, executable name and working directory; ComputeSharedPaths turns them
 * into paths, touching the file system only to look for a development tree. InitSharedPaths stores
 * the result, and must run before Paths or ConfigFilePath can give useful values.
 */
#include "common/paths.h"

#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/env.h"
#include "base/path.h"

namespace tulm::common {

namespace {

constexpr std::string_view kEdition = "pro";

SharedPaths& MutablePaths() {
  static SharedPaths paths;
  return paths;
}

bool RealIsDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> AbsoluteExecutable(const PathInputs& in) {
  if (!in.executable || in.executable->empty()) return std::nullopt;
  std::string exe = *in.executable;
  if (path::IsAbs(exe)) return path::Clean(exe);
  // A relative name means nothing without a directory to start from; ComputeSharedPaths then
  // leaves ExecutablePath empty.
  if (!in.working_dir) return std::nullopt;
  if (exe.starts_with("./")) exe.erase(0, 2);
  return path::Join({*in.working_dir, exe});
}

std::string FindResourcesDir(const PathInputs& in, const std::optional<std::string>& exe) {
  // Installed inside the desktop application as resources/bin/tulmpro; the
  // link's own location counts, so exe is deliberately not resolved.
  if (exe) {
    // Compares names only: /opt/app/resources/bin/tulmpro gives /opt/app/resources without
    // checking that it exists.
    std::string bin = path::Dir(*exe);
    std::string parent = path::Dir(bin);
    if (path::Base(bin) == "bin" && path::Base(parent) == "resources") return parent;
  }
  if (!in.working_dir) return "desktop/resources";
  return DevelopmentResourcesDir(*in.working_dir, in.is_dir ? in.is_dir : RealIsDir);
}

}  // namespace

std::string DevelopmentResourcesDir(std::string_view working_dir,
                                    const std::function<bool(const std::string&)>& is_dir) {
  for (std::string dir = path::Clean(working_dir);;) {
    // The test is for "desktop" alone, so the nearest ancestor holding it wins even if it has no
    // resources directory.
    if (is_dir(path::Join({dir, "desktop"}))) return path::Join({dir, "desktop", "resources"});
    std::string parent = path::Dir(dir);
    // The root is its own parent, which ends the climb.
    if (parent == dir) break;
    dir = parent;
  }
  // With no match, the guess is two levels up: /a/b/c gives /a/desktop/resources.
  return path::Join({path::Dir(path::Dir(working_dir)), "desktop", "resources"});
}

std::optional<std::string> UserCacheDir(std::string_view home, std::string_view xdg_cache_home) {
  // A relative value is ignored and the home directory is used instead.
  if (path::IsAbs(xdg_cache_home)) return std::string(xdg_cache_home);
  if (home.empty()) return std::nullopt;
  return path::Join({home, ".cache"});
}

std::string UserDataDirFor(std::string_view home, std::string_view xdg_config_home) {
#if defined(__APPLE__)
  (void)xdg_config_home;
  return path::Join({home, "Library", "Application Support", "tulm-pro"});
#else
  if (path::IsAbs(xdg_config_home)) return path::Join({xdg_config_home, "tulm-pro"});
  return path::Join({home, ".config", "tulm-pro"});
#endif
}

PathInputs ProcessPathInputs(int argc, char** argv) {
  PathInputs in;
  in.home = Getenv("HOME");
  in.xdg_cache_home = Getenv("XDG_CACHE_HOME");
  in.xdg_config_home = Getenv("XDG_CONFIG_HOME");
  // AT_EXECFN is the name the program was started by, as given to execve.
  if (auto execfn = reinterpret_cast<const char*>(::getauxval(AT_EXECFN)); execfn && *execfn) {
    in.executable = execfn;
  } else if (argc > 0 && argv != nullptr && argv[0] != nullptr && *argv[0]) {
    in.executable = argv[0];
  }
  std::string buf(4096, '\0');
  // Assigning from c_str() stops at the first NUL and so drops the unused rest of the buffer. If
  // getcwd fails, for instance on a path too long for it, working_dir stays unset.
  if (::getcwd(buf.data(), buf.size()) != nullptr) in.working_dir = buf.c_str();
  return in;
}

SharedPaths ComputeSharedPaths(const PathInputs& in) {
  SharedPaths p;
  p.AppConfigFileName = std::string("tulm") + std::string(kEdition) + ".toml";
  auto exe = AbsoluteExecutable(in);
  p.ExecutablePath = exe.value_or("");
  p.ResourcesDir = FindResourcesDir(in, exe);
  p.UserDataDir = UserDataDirFor(in.home, in.xdg_config_home);
  // Builds on UserDataDir, which must already be set, just as VenvDir below builds on
  // RuntimeCacheDir.
  p.DesktopDBPath = path::Join({p.UserDataDir, "tulm"});
  // Without any cache folder the runtimes go to a relative ".cache".
  p.RuntimeCacheDir =
      path::Join({UserCacheDir(in.home, in.xdg_cache_home).value_or(".cache"), "tulm-runtimes"});
  p.VenvDir = path::Join({p.RuntimeCacheDir, "venv"});
  if (!in.home.empty()) p.ConfigDir = path::Join({in.home, ".dazazuz"});
  return p;
}

void InitSharedPaths(int argc, char** argv) {
  // Assigns into the existing object, so references obtained earlier from Paths see the new
  // values. There is no lock, so no other thread may be reading meanwhile.
  MutablePaths() = ComputeSharedPaths(ProcessPathInputs(argc, argv));
}

const SharedPaths& Paths() { return MutablePaths(); }

std::string ConfigFilePath(std::string_view dir) {
  return path::Join({dir, Paths().AppConfigFileName});
}

}  // namespace tulm::common
