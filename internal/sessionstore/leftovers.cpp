// What a process that died leaves behind: temporary files of its atomic
// writes and of its lease files, and lease files whose owner is gone (a
// waiter would take such a lease over at once). Start-up removes them so
// that they do not pile up.
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"
#include "base/path.h"
#include "internal/lock/lease.h"
#include "internal/sessionstore/index.h"
#include "internal/sessionstore/store.h"

namespace tulm::sessionstore {

namespace {

// The configuration files this program replaces atomically in the
// configuration directory; the directory is shared with the older
// application, so no other name is touched there.
constexpr std::string_view kConfigFileNames[] = {"tulmpro.toml", "mcp.json"};
// The directories of the configuration directory that hold only the
// store's own lease files, markers and records.
constexpr std::string_view kLeaseDirNames[] = {".leases", ".locks", ".deletions"};

}  // namespace

bool IsTempFileOf(std::string_view name, std::string_view base) {
  return name.size() > base.size() + 1 && name[0] == '.' && name.substr(1, base.size()) == base &&
         name.substr(1 + base.size()).starts_with(".tmp-");
}

bool WrittenBefore(const std::string& p, SystemTime before) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto mtime = SystemTime(std::chrono::seconds(st.st_mtim.tv_sec)) +
               std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  return mtime < before;
}

void RemoveLeftover(const std::string& p) {
  if (::unlink(p.c_str()) == 0) log::Debug("sessionstore removed leftover", {{"path", p}});
}

void Store::RemoveConfigLeftovers() {
  // Younger temporary files may be writes of another live process.
  if (auto entries = ListDir(config_dir_)) {
    for (const DirEntry& e : *entries) {
      for (std::string_view base : kConfigFileNames) {
        if (!IsTempFileOf(e.name, base) && !IsTempFileOf(e.name, std::string(base) + ".lock")) continue;
        std::string p = path::Join({config_dir_, e.name});
        if (WrittenBefore(p, started_)) RemoveLeftover(p);
      }
    }
  }
  for (std::string_view dir_name : kLeaseDirNames) {
    std::string dir = path::Join({config_dir_, dir_name});
    auto entries = ListDir(dir);
    if (!entries) continue;
    for (const DirEntry& e : *entries) {
      if (e.is_dir) continue;
      std::string p = path::Join({dir, e.name});
      if (e.name.starts_with('.') && e.name.find(".tmp-") != std::string::npos) {
        if (WrittenBefore(p, started_)) RemoveLeftover(p);
      } else if (e.name.ends_with(".lease") || e.name.ends_with(".lock")) {
        if (lock::RemoveAbandoned(p)) log::Debug("sessionstore removed abandoned lease", {{"path", p}});
      }
    }
  }
}

}  // namespace tulm::sessionstore
