/*
 * Fills a randomly named sibling of the target, sets its mode, syncs and closes it, and then
 * renames it over the target. The JSON writers encode their value and pass the text to
 * WriteFileAtomic, which makes the directory and passes the bytes to ReplaceFileAtomic, where the
 * steps are carried out. Errors come back as Status values naming the operation and the path.
 */
#include "base/atomicfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "base/fileio.h"
#include "base/json.h"
#include "base/path.h"
#include "base/uuid.h"

namespace tulm {

namespace {

using fileio::PathError;

struct TempFile {
  int fd = -1;
  std::string name;
};

// Puts the file in the target's own directory, so the later rename stays within one filesystem.
// For cfg.toml the name is .cfg.toml.tmp- followed by a random 32-bit number. The caller owns the
// returned descriptor and the file.
Result<TempFile> CreateTemp(const std::string& dir, const std::string& base) {
  std::string prefix = path::Join({dir, "." + base + ".tmp-"});
  for (int attempt = 0; attempt < 10000; ++attempt) {
    uint32_t suffix;
    RandomBytes(&suffix, sizeof suffix);
    std::string name = prefix + std::to_string(suffix);
    // O_EXCL makes open fail on a name that is taken, so a file belonging to another writer is not
    // reused.
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{fd, name};
    // Just a name collision is worth another draw; a missing directory, for instance, would fail
    // the same way each time.
    if (errno != EEXIST) return std::unexpected(PathError("open", prefix + "*", errno));
  }
  return std::unexpected(PathError("open", prefix + "*", EEXIST));
}

Status WriteAll(int fd, const std::string& name, std::string_view data) {
  if (int err = fileio::WriteAll(fd, data); err != 0) return std::unexpected(PathError("write", name, err));
  return {};
}

Status SyncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(PathError("open", dir, errno));
  // Both results are collected so that the descriptor is closed even when the sync fails.
  std::vector<Status> results;
  if (::fsync(fd) != 0) results.push_back(std::unexpected(PathError("sync", dir, errno)));
  if (::close(fd) != 0) results.push_back(std::unexpected(PathError("close", dir, errno)));
  return JoinStatus(results);
}

}  // namespace

Status ReplaceFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string dir = path::Dir(path);
  auto tmp = CreateTemp(dir, path::Base(path));
  if (!tmp) return std::unexpected(tmp.error());
  bool renamed = false;
  // Only the temporary name is ever removed: once renamed it is the target.
  struct Cleanup {
    const std::string& name;
    // A reference, so the destructor sees the value at scope exit rather than the false it was
    // built with.
    const bool& renamed;
    ~Cleanup() {
      if (!renamed) ::unlink(name.c_str());
    }
  } cleanup{tmp->name, renamed};

  // fchmod ignores the umask, which the mode given to open does not. Coming before the fsync, the
  // change is covered by it.
  if (::fchmod(tmp->fd, mode & 07777) != 0) {
    // The error is built first because close may overwrite errno.
    Error err = PathError("chmod", tmp->name, errno);
    ::close(tmp->fd);
    return std::unexpected(err);
  }
  std::vector<Status> results;
  Status written = WriteAll(tmp->fd, tmp->name, data);
  results.push_back(written);
  // Syncing is pointless after a failed write, but the close below must still happen.
  if (written && ::fsync(tmp->fd) != 0) {
    results.push_back(std::unexpected(PathError("sync", tmp->name, errno)));
  }
  if (::close(tmp->fd) != 0)
    results.push_back(std::unexpected(PathError("close", tmp->name, errno)));
  // The target is not touched until write, sync and close have succeeded.
  if (auto s = JoinStatus(results); !s) return s;

  if (::rename(tmp->name.c_str(), path.c_str()) != 0) {
    return std::unexpected(PathError("rename", tmp->name + " " + path, errno));
  }
  renamed = true;
  // The rename changes the directory, so the directory needs its own sync for the new entry to
  // survive a crash.
  return SyncDirectory(dir);
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  if (auto s = fileio::MkdirAll(path::Dir(path), 0700); !s) return s;
  return ReplaceFileAtomic(path, data, mode);
}

Status WriteJSONAtomic(const std::string& path, const nlohmann::json& value, mode_t mode) {
  return WriteFileAtomic(path, json::Encode(value, {.indent = 2}) + "\n", mode);
}

Status WriteJSONAtomic(const std::string& path, const nlohmann::ordered_json& value, mode_t mode) {
  return WriteFileAtomic(path, json::Encode(value, {.indent = 2}) + "\n", mode);
}

mode_t FileModeOrDefault(const std::string& path, mode_t def) {
  struct stat st;
  // The mask drops set-uid, set-gid and sticky bits: a file at 04755 yields 0755.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 0777) != 0) return st.st_mode & 0777;
  return def;
}

}  // namespace tulm
