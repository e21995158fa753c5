/*
 * Finds, and when needed installs, the managed Node.js in the user's cache directory.
 * EnsureManagedNode returns at once if the executable exists; otherwise InstallNode downloads,
 * verifies and unpacks a release in a scratch directory beside the destination. PlaceInstall then
 * takes a file lock and renames the result into place. Installers in several processes may
 * download at the same time, as the lock covers only this last step, where a complete install
 * already present is kept.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "base/context.h"
#include "base/env.h"
#include "base/fileio.h"
#include "base/path.h"
#include "base/scratchdir.h"
#include "base/strings.h"
#include "base/url.h"
#include "common/paths.h"
#include "internal/noderuntime/download.h"
#include "internal/noderuntime/noderuntime.h"

namespace tulm::noderuntime {

namespace {

using namespace std::chrono_literals;

#if defined(__APPLE__)
constexpr std::string_view kPlatform = "darwin";
#elif defined(__linux__)
constexpr std::string_view kPlatform = "linux";
#else
#error "no Node.js release for this platform"
#endif

#if defined(__x86_64__)
constexpr std::string_view kArch = "x64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "arm64";
#else
#error "no Node.js release for this architecture"
#endif

// An exclusive advisory lock on a file, released when the guard ends (or the
// process dies).
class FileLock {
 public:
  static Result<FileLock> Acquire(const std::string& file) {
    // O_CLOEXEC keeps the descriptor out of programs started later; a child that inherited it
    // would hold the lock after the guard had closed its own copy.
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(fileio::PathError("open", file, errno));
    while (flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int e = errno;
      close(fd);
      return std::unexpected(fileio::PathError("lock", file, e));
    }
    return FileLock(fd);
  }
  // The source is left with -1, so only one guard closes the descriptor and ends the lock.
  FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock() {
    if (fd_ >= 0) close(fd_);
  }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

Result<std::string> FirstNodeFolder(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    // Links are skipped, so the folder moved into place is a real directory and not a pointer to
    // something else.
    if (name.starts_with("node-") && entry.is_directory(ec) && !entry.is_symlink(ec)) {
      names.push_back(name);
    }
  }
  if (ec || names.empty()) return std::unexpected(Error("could not find extracted node folder"));
  // Directory order is unspecified; taking the smallest name gives the same answer each time if
  // there are several.
  return path::Join({dir, *std::min_element(names.begin(), names.end())});
}

// Moves the unpacked release into place. Under the lock, a complete install
// that is already there wins (it may be running); an incomplete leftover is
// moved into `scratch`, which the caller removes.
Status PlaceInstall(const std::string& unpacked, const std::string& dir,
                    const std::string& scratch) {
  // The lock file lies beside dir and not in it, since dir itself is renamed. It stays on disk
  // afterwards: removing it could let two processes lock different files under one name.
  auto lock = FileLock::Acquire(path::Join({path::Dir(dir), ".node-install.lock"}));
  if (!lock) return std::unexpected(lock.error());
  struct stat st;
  if (stat(ManagedNodeExecutable(dir).c_str(), &st) == 0) return {};
  // lstat also sees a dangling link at dir, which stat would report as missing. Whatever is there
  // must go first, because rename does not replace a directory that has contents.
  if (lstat(dir.c_str(), &st) == 0) {
    std::string aside = path::Join({scratch, "previous"});
    if (rename(dir.c_str(), aside.c_str()) != 0)
      return std::unexpected(fileio::PathError("rename", dir, errno));
  }
  if (rename(unpacked.c_str(), dir.c_str()) != 0) {
    return std::unexpected(fileio::PathError("rename", unpacked, errno));
  }
  return {};
}

}  // namespace

Result<PackageMirror> CurrentPackageMirror() {
  std::string raw(TrimSpace(Getenv(kPackageMirrorEnv)));
  if (raw.empty()) raw = kDefaultPackageMirror;
  while (raw.ends_with("/")) raw.pop_back();
  auto u = url::Parse(raw);
  // Callers append a path to the text of the base URL, so a query or fragment would swallow that
  // path. A value such as "host/path" has no scheme and is refused here too.
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty() ||
      !u->raw_query.empty() || !u->fragment.empty()) {
    return std::unexpected(
        Errorf("{} must be an http or https base URL: {}", kPackageMirrorEnv, Quote(raw)));
  }
  return PackageMirror{raw, u->host};
}

std::string NodeArchiveName() {
  return fmt::format("node-{}-{}-{}.{}", kNodeVersion, kPlatform, kArch, "tar.gz");
}

Result<std::string> ManagedNodeDir() {
  auto cache = common::UserCacheDir(Getenv("HOME"), Getenv("XDG_CACHE_HOME"));
  if (!cache) return std::unexpected(Error("neither $XDG_CACHE_HOME nor $HOME are defined"));
  return path::Join({*cache, "tulm-runtimes", "node"});
}

std::string ManagedNodeBinDir(std::string_view dir) { return path::Join({dir, "bin"}); }

std::string ManagedNodeExecutable(std::string_view dir) {
  return path::Join({ManagedNodeBinDir(dir), "node"});
}

std::string ManagedNodeToolExecutable(std::string_view node_executable, std::string_view tool) {
  return path::Join({path::Dir(node_executable), tool});
}

Result<std::string> EnsureManagedNode() {
  auto dir = ManagedNodeDir();
  if (!dir) return std::unexpected(dir.error());
  std::string exe = ManagedNodeExecutable(*dir);
  struct stat st;
  // No lock is needed for this look: dir appears by a single rename, so a visible executable
  // belongs to a fully unpacked tree.
  if (stat(exe.c_str(), &st) == 0) return exe;
  if (auto installed = InstallNode(*dir); !installed) return std::unexpected(installed.error());
  return exe;
}

Status InstallNode(const std::string& dir) {
  // Read before the notice is printed, so a bad mirror setting fails without announcing a
  // download.
  auto mirror = CurrentPackageMirror();
  if (!mirror) return std::unexpected(mirror.error());
  std::string notice =
      fmt::format("Node.js not found. Downloading {} from {}...\n", kNodeVersion, mirror->host);
  std::fwrite(notice.data(), 1, notice.size(), stdout);
  // Flushed now so that the user sees the notice before the long download, even when stdout is a
  // pipe.
  std::fflush(stdout);

  // Everything is prepared in a sibling of dir, on the same file system, so
  // the final step is one rename.
  std::string parent = path::Dir(dir);
  // The parent must exist before both the scratch directory and the lock file can be created in
  // it.
  if (auto made = fileio::MkdirAll(parent, 0755); !made) return made;
  auto scratch = fileio::ScratchDir::Make(parent, "node-extract-");
  if (!scratch) return std::unexpected(scratch.error());

  std::string name = NodeArchiveName();
  // The base URL has no trailing slash and this folder must end in one, because file names are
  // appended to it directly.
  std::string release = fmt::format("{}/-/binary/node/{}/", mirror->base_url, kNodeVersion);
  std::string archive = path::Join({scratch->path(), name});
  if (auto st = DownloadVerified(Context::Background(), release, name, archive, "Node"); !st) {
    return st;
  }

  std::string unpack_dir = path::Join({scratch->path(), "unpacked"});
  std::ifstream in(archive, std::ios::binary);
  if (!in) return std::unexpected(fileio::PathError("open", archive, errno));
  if (auto st = ExtractTarGz(in, unpack_dir); !st) return st;
  auto folder = FirstNodeFolder(unpack_dir);
  if (!folder) return std::unexpected(folder.error());
  // Gives the top folder a known mode, whatever unpacking left on it.
  if (chmod(folder->c_str(), 0755) != 0)
    return std::unexpected(fileio::PathError("chmod", *folder, errno));
  // scratch is still alive during this call, so a leftover can be moved into it, and is cleaned up
  // on return.
  return PlaceInstall(*folder, dir, scratch->path());
}

}  // namespace tulm::noderuntime
