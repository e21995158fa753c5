/*
 * Copies and removes whole directory trees without following symbolic links inside them. CopyTree
 * makes each directory empty and writable, queues it in pending, fills it later, and sets the
 * final modes and times of directories in a last pass, once nothing more is added to them.
 * RemoveTree keeps a stack of its own and visits each directory twice, before and after its
 * contents. Neither recurses, so a deep tree cannot exhaust the call stack, and a failure they
 * report leaves the work done so far in place.
 */
#include "base/filetree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "base/fileio.h"
#include "base/path.h"
#include "base/unique_fd.h"

namespace tulm::filetree {

namespace {

using fileio::PathError;
using fileio::UniqueFd;

constexpr size_t kCopyBuffer = 256 * 1024;

Result<std::vector<std::string>> ListNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::unexpected(PathError("open", dir, errno));
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared first, tells the
    // two apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return std::unexpected(PathError("readdirent", dir, err));
  return names;
}

Status CopyFile(const std::string& src, const std::string& dst, const struct stat& st, char* buf) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) return std::unexpected(PathError("open", src, errno));
  // O_EXCL refuses an existing file or link, and 0600 keeps the contents private until the final
  // mode is set.
  UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return std::unexpected(PathError("open", dst, errno));
  for (;;) {
    ssize_t n = ::read(in.get(), buf, kCopyBuffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(PathError("read", src, errno));
    if (n == 0) break;
    if (int err = fileio::WriteAll(out.get(), std::string_view(buf, static_cast<size_t>(n))); err != 0) {
      return std::unexpected(PathError("write", dst, err));
    }
  }
  // Mode and times follow the writes, since writing can clear set-id bits and changes the
  // modification time; unlike the mode given to open, this one is not cut by the umask.
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return std::unexpected(PathError("chmod", dst, errno));
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out.get(), times) != 0) return std::unexpected(PathError("chtimes", dst, errno));
  // Last, so that the flush covers data, mode and times.
  if (::fsync(out.get()) != 0) return std::unexpected(PathError("sync", dst, errno));
  if (int err = out.Close(); err != 0) return std::unexpected(PathError("close", dst, err));
  return {};
}

Status CopyLink(const std::string& src, const std::string& dst, const struct stat& st) {
  // st_size is the target's length, unless the link changed since the lstat.
  std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
  // A full buffer may mean a cut-off target, so it doubles and tries again. A 5-byte target fits
  // the 6-byte buffer at once; one that has grown to 9 returns 6, then fits in 12.
  for (;;) {
    ssize_t n = ::readlink(src.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(PathError("readlink", src, errno));
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      break;
    }
    target.resize(target.size() * 2);
  }
  if (::symlink(target.c_str(), dst.c_str()) != 0) return std::unexpected(PathError("symlink", dst, errno));
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  // A file system that cannot set a link's own times still has the link.
  (void)::utimensat(AT_FDCWD, dst.c_str(), times, AT_SYMLINK_NOFOLLOW);
  return {};
}

// What a finished directory should look like, kept from the source's lstat until its contents are
// written.
struct DirToFinish {
  std::string path;
  mode_t mode;
  struct timespec times[2];
};

// One entry; a directory is made (still empty, writable) and queued.
Status CopyEntry(const std::string& src, const std::string& dst, const struct stat& st, char* buf,
                 std::vector<std::pair<std::string, std::string>>& pending, std::vector<DirToFinish>& dirs) {
  if (S_ISDIR(st.st_mode)) {
    // The source's own mode might forbid creating entries, so it waits in dirs.
    if (::mkdir(dst.c_str(), 0700) != 0) return std::unexpected(PathError("mkdir", dst, errno));
    dirs.push_back(DirToFinish{dst, st.st_mode & 07777, {st.st_atim, st.st_mtim}});
    pending.emplace_back(src, dst);
    return {};
  }
  if (S_ISREG(st.st_mode)) return CopyFile(src, dst, st, buf);
  if (S_ISLNK(st.st_mode)) return CopyLink(src, dst, st);
  if (S_ISFIFO(st.st_mode)) {
    if (::mkfifo(dst.c_str(), 0600) != 0) return std::unexpected(PathError("mkfifo", dst, errno));
    if (::chmod(dst.c_str(), st.st_mode & 07777) != 0) return std::unexpected(PathError("chmod", dst, errno));
    return {};
  }
  // A socket is left out and still counts as success.
  if (S_ISSOCK(st.st_mode)) return {};
  return std::unexpected(Errorf("copy {}: unsupported file type", src));
}

Status SyncPath(const std::string& p) {
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(PathError("open", p, errno));
  if (::fsync(fd.get()) != 0) return std::unexpected(PathError("sync", p, errno));
  if (int err = fd.Close(); err != 0) return std::unexpected(PathError("close", p, err));
  return {};
}

}  // namespace

Status SyncDir(const std::string& dir) { return SyncPath(dir); }

// Needs a dst that does not exist yet, in a parent that does.
Status CopyTree(const std::string& src, const std::string& dst) {
  struct stat st;
  // lstat, so that a link given as src is copied as a link.
  if (::lstat(src.c_str(), &st) != 0) return std::unexpected(PathError("lstat", src, errno));
  auto buf = std::make_unique<char[]>(kCopyBuffer);
  std::vector<std::pair<std::string, std::string>> pending;
  std::vector<DirToFinish> dirs;
  if (auto s = CopyEntry(src, dst, st, buf.get(), pending, dirs); !s) return s;
  while (!pending.empty()) {
    // Moved out before the pop, because CopyEntry may add to pending while these names are in use.
    auto [from, to] = std::move(pending.back());
    pending.pop_back();
    auto names = ListNames(from);
    if (!names) return std::unexpected(names.error());
    for (const std::string& name : *names) {
      std::string child = path::Join({from, name});
      struct stat cst;
      if (::lstat(child.c_str(), &cst) != 0) return std::unexpected(PathError("lstat", child, errno));
      if (auto s = CopyEntry(child, path::Join({to, name}), cst, buf.get(), pending, dirs); !s) return s;
    }
  }
  // Every directory is full now. Children before parents: a parent's final
  // mode may forbid reaching into it, and its times must come last.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    // Opened for the sync while still 0700, since a final mode without read permission could make
    // the open fail. For a, a/b and a/b/c, made in that order, this runs c, b, a.
    if (auto s = SyncPath(it->path); !s) return s;
    if (::chmod(it->path.c_str(), it->mode) != 0) return std::unexpected(PathError("chmod", it->path, errno));
    if (::utimensat(AT_FDCWD, it->path.c_str(), it->times, 0) != 0) {
      return std::unexpected(PathError("chtimes", it->path, errno));
    }
  }
  // Makes the new name itself durable in its parent directory.
  return SyncPath(path::Dir(dst));
}

Status RemoveTree(const std::string& root) {
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(PathError("lstat", root, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(root.c_str()) != 0 && errno != ENOENT) return std::unexpected(PathError("remove", root, errno));
    return {};
  }
  // listed tells the second visit, which removes the directory, from the first, which empties it.
  struct Frame {
    std::string path;
    bool listed;
  };
  std::vector<Frame> stack{{root, false}};
  // For root holding file f and directory d: root is listed, f unlinked and d pushed; then d is
  // listed, d removed, and root removed last.
  while (!stack.empty()) {
    if (stack.back().listed) {
      if (::rmdir(stack.back().path.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(PathError("remove", stack.back().path, errno));
      }
      stack.pop_back();
      continue;
    }
    // Set before anything is pushed: push_back may move the frames, which is also why the path is
    // copied.
    stack.back().listed = true;
    std::string dir = stack.back().path;
    struct stat dst;
    if (::lstat(dir.c_str(), &dst) != 0) {
      // Already gone; the next round's rmdir gets ENOENT as well and drops the frame.
      if (errno == ENOENT) continue;
      return std::unexpected(PathError("lstat", dir, errno));
    }
    // Entries leave only a directory its owner may read, write and search.
    if ((dst.st_mode & S_IRWXU) != S_IRWXU && ::chmod(dir.c_str(), (dst.st_mode & 07777) | S_IRWXU) != 0) {
      return std::unexpected(PathError("chmod", dir, errno));
    }
    auto names = ListNames(dir);
    if (!names) return std::unexpected(names.error());
    for (const std::string& name : *names) {
      std::string child = path::Join({dir, name});
      struct stat cst;
      if (::lstat(child.c_str(), &cst) != 0) {
        if (errno == ENOENT) continue;
        return std::unexpected(PathError("lstat", child, errno));
      }
      if (S_ISDIR(cst.st_mode)) {
        stack.push_back(Frame{std::move(child), false});
      } else if (::unlink(child.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(PathError("remove", child, errno));
      }
    }
  }
  return {};
}

}  // namespace tulm::filetree
