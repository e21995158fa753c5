/*
 * Copies a file, link or directory tree. CopyRecursive looks at the source itself and either
 * recreates a link, hands a regular file to CopyFile, or makes the directory and calls itself for
 * each name from SortedNames. The first error ends the copy, and what has been copied so far
 * stays.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "base/fileio.h"
#include "base/path.h"
#include "internal/noderuntime/noderuntime.h"

namespace tulm::noderuntime {

namespace {

Status CopyFile(const std::string& src, const std::string& dst, mode_t perm) {
  int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(fileio::PathError("open", src, errno));
  int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    // close may change errno, so it is kept first.
    int e = errno;
    close(in);
    return std::unexpected(fileio::PathError("open", dst, e));
  }
  Status result;
  char buf[65536];
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = std::unexpected(fileio::PathError("read", src, errno));
      break;
    }
    if (n == 0) break;
    if (int e = fileio::WriteAll(out, {buf, static_cast<size_t>(n)}); e != 0) {
      result = std::unexpected(fileio::PathError("write", dst, e));
      break;
    }
  }
  close(in);
  // An earlier error takes precedence over one from close.
  if (close(out) != 0 && result) result = std::unexpected(fileio::PathError("close", dst, errno));
  // Comes last because chmod is not cut by the umask, and because writing can clear the
  // set-user-ID bit.
  if (result && chmod(dst.c_str(), perm) != 0) {
    result = std::unexpected(fileio::PathError("chmod", dst, errno));
  }
  return result;
}

Result<std::vector<std::string>> SortedNames(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return std::unexpected(fileio::PathError("open", dir, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it must
  // start at zero.
  errno = 0;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  int e = errno;
  closedir(d);
  if (e != 0) return std::unexpected(fileio::PathError("readdir", dir, e));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Status CopyRecursive(const std::string& src, const std::string& dst) {
  struct stat st;
  // lstat does not follow a link, so a dangling one can still be copied.
  if (lstat(src.c_str(), &st) != 0) return std::unexpected(fileio::PathError("lstat", src, errno));
  mode_t perm = st.st_mode & 07777;
  if (S_ISLNK(st.st_mode)) {
    // Some file systems give a link's size as 0, hence the 256. readlink adds no terminator, so
    // the string is cut to the count it returns.
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    ssize_t n = readlink(src.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(fileio::PathError("readlink", src, errno));
    target.resize(static_cast<size_t>(n));
    if (symlink(target.c_str(), dst.c_str()) != 0) {
      return std::unexpected(fileio::PathError("symlink", dst, errno));
    }
    return {};
  }
  if (S_ISREG(st.st_mode)) return CopyFile(src, dst, perm);
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(Errorf("copy {}: not a file, link or directory", src));

  if (auto made = fileio::MkdirAll(dst, perm & 0777); !made) return made;
  auto names = SortedNames(src);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    if (auto st2 = CopyRecursive(path::Join({src, name}), path::Join({dst, name})); !st2)
      return st2;
  }
  return {};
}

}  // namespace tulm::noderuntime
