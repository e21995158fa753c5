#include "common/paths.h"

#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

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

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::optional<std::string> AbsoluteExecutable(const PathInputs& in) {
  if (!in.executable || in.executable->empty()) return std::nullopt;
  std::string exe = *in.executable;
  if (path::IsAbs(exe)) return path::Clean(exe);
  if (!in.working_dir) return std::nullopt;
  if (exe.starts_with("./")) exe.erase(0, 2);
  return path::Join({*in.working_dir, exe});
}

std::string FindResourcesDir(const PathInputs& in, const std::optional<std::string>& exe) {
  // Installed inside the desktop application as resources/bin/tulmpro; the
  // link's own location counts, so exe is deliberately not resolved.
  if (exe) {
    std::string bin = path::Dir(*exe);
    std::string parent = path::Dir(bin);
    if (path::Base(bin) == "bin" && path::Base(parent) == "resources") return parent;
  }
  if (!in.working_dir) return "desktop/resources";
  auto is_dir = in.is_dir ? in.is_dir : RealIsDir;
  // A development checkout: the nearest ancestor holding "desktop".
  for (std::string dir = path::Clean(*in.working_dir);;) {
    if (is_dir(path::Join({dir, "desktop"}))) return path::Join({dir, "desktop", "resources"});
    std::string parent = path::Dir(dir);
    if (parent == dir) break;
    dir = parent;
  }
  return path::Join({path::Dir(path::Dir(*in.working_dir)), "desktop", "resources"});
}

std::string UserCacheDir(const PathInputs& in) {
  if (path::IsAbs(in.xdg_cache_home)) return in.xdg_cache_home;
  return path::Join({in.home, ".cache"});
}

}  // namespace

PathInputs ProcessPathInputs(int argc, char** argv) {
  PathInputs in;
  in.home = Getenv("HOME");
  in.xdg_cache_home = Getenv("XDG_CACHE_HOME");
  // AT_EXECFN is the name the program was started by, as given to execve.
  if (auto execfn = reinterpret_cast<const char*>(::getauxval(AT_EXECFN)); execfn && *execfn) {
    in.executable = execfn;
  } else if (argc > 0 && argv != nullptr && argv[0] != nullptr && *argv[0]) {
    in.executable = argv[0];
  }
  std::string buf(4096, '\0');
  if (::getcwd(buf.data(), buf.size()) != nullptr) in.working_dir = buf.c_str();
  return in;
}

SharedPaths ComputeSharedPaths(const PathInputs& in) {
  SharedPaths p;
  p.AppConfigFileName = std::string("tulm") + std::string(kEdition) + ".toml";
  auto exe = AbsoluteExecutable(in);
  p.ExecutablePath = exe.value_or("");
  p.ResourcesDir = FindResourcesDir(in, exe);
  p.UserDataDir = path::Join({in.home, "Library", "Application Support", "tulm-pro"});
  p.DesktopDBPath = path::Join({p.UserDataDir, "tulm"});
  p.RuntimeCacheDir = path::Join({UserCacheDir(in), "tulm-runtimes"});
  p.VenvDir = path::Join({p.RuntimeCacheDir, "venv"});
  if (!in.home.empty()) p.ConfigDir = path::Join({in.home, ".dazazuz"});
  return p;
}

void InitSharedPaths(int argc, char** argv) {
  MutablePaths() = ComputeSharedPaths(ProcessPathInputs(argc, argv));
}

const SharedPaths& Paths() { return MutablePaths(); }

std::string ConfigFilePath(std::string_view dir) {
  return path::Join({dir, Paths().AppConfigFileName});
}

}  // namespace tulm::common
