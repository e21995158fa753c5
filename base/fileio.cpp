/*
 * Wraps POSIX file calls so that a failure becomes an Error with the operation, the path and the
 * system's reason. PathError is where errno values turn into errors: it attaches the number as a
 * payload, which Errno finds again, and wraps a fixed kind for the common cases. WriteAll and
 * ReadAt work on an open descriptor instead and return the bare errno, so their callers add the
 * path themselves.
 */
#include "base/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/path.h"

namespace tulm::fileio {

namespace {

struct ErrnoPayload : ErrorPayload {
  explicit ErrnoPayload(int e) : errnum(e) {}
  int errnum;
};

}  // namespace

const Error& ErrNotExist() {
  // One instance for the whole process: Is compares identity, so a second Error with the same text
  // would not match.
  static const Error err("file does not exist");
  return err;
}

const Error& ErrExist() {
  static const Error err("file already exists");
  return err;
}

const Error& ErrPermission() {
  static const Error err("permission denied");
  return err;
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // The GNU strerror_r may return a static string instead of filling buf.
  std::string text = ::strerror_r(errnum, buf, sizeof buf);
  // "No such file" reads "no such file" after a colon; leave acronyms alone.
  bool acronym = text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1]));
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) && !acronym) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string text = std::string(op) + " " + std::string(path) + ": " + ErrnoText(errnum);
  std::vector<Error> kinds;
  // Other numbers wrap no kind and can be recognised through Errno alone.
  switch (errnum) {
    case ENOENT:
      kinds.push_back(ErrNotExist());
      break;
    case EEXIST:
    case ENOTEMPTY:
      kinds.push_back(ErrExist());
      break;
    case EACCES:
    case EPERM:
      kinds.push_back(ErrPermission());
      break;
    default:
      break;
  }
  return Error::WithPayload(std::move(text), std::make_shared<ErrnoPayload>(errnum),
                            std::move(kinds));
}

std::optional<int> Errno(const Error& err) {
  if (const auto* p = err.As<ErrnoPayload>()) return p->errnum;
  return std::nullopt;
}

// In effect no limit, one below the largest size_t so that max_bytes + 1 does not wrap to 0.
Result<std::string> ReadFile(const std::string& path) { return ReadFile(path, SIZE_MAX - 1); }

Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  // Opening a named pipe for reading would wait for a writer, perhaps for
  // ever; without waiting it opens at once and is refused below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(PathError("open", path, errno));
  // Read straight into the result, sized for the usual file that does not
  // change while it is read; it grows when the file does.
  std::string out;
  struct stat st;
  size_t chunk = 65536;
  const bool stated = ::fstat(fd, &st) == 0;
  if (stated && S_ISFIFO(st.st_mode)) {
    ::close(fd);
    return std::unexpected(Error("read " + path + ": not a regular file"));
  }
  if (stated && S_ISREG(st.st_mode) && st.st_size >= 0 &&
      static_cast<uint64_t>(st.st_size) < max_bytes) {
    // The extra byte lets a second read find the end without growing the buffer: for 10 bytes
    // chunk is 11, the first read returns 10 and the second, with one byte of room, returns 0.
    chunk = static_cast<size_t>(st.st_size) + 1;
  }
  size_t used = 0;
  for (;;) {
    if (out.size() == used) out.resize(used + chunk);
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return std::unexpected(PathError("read", path, e));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
    // A file of exactly max_bytes passes; the check also catches one that grows while being read.
    if (used > max_bytes) {
      ::close(fd);
      return std::unexpected(PathError("read", path, EFBIG));
    }
    chunk = 65536;
  }
  ::close(fd);
  out.resize(used);
  return out;
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(PathError("open", path, errno));
  int err = WriteAll(fd, data);
  // Some file systems report a failed write only at close; an earlier error from WriteAll takes
  // precedence.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return std::unexpected(PathError("write", path, err));
  return {};
}

Status MkdirAll(const std::string& p, mode_t mode) {
  struct stat st;
  // stat follows links, so a link to a directory counts as one.
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(PathError("mkdir", p, ENOTDIR));
  }
  std::string parent = path::Dir(p);
  // Climbs until an existing directory, or stops below "." and "/"; an error from higher up keeps
  // the ancestor's path.
  if (parent != p && parent != "." && parent != "/") {
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  if (::mkdir(p.c_str(), mode) != 0) {
    int e = errno;
    // Someone else may have made it in the meantime.
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(PathError("mkdir", p, e));
  }
  return {};
}

Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(PathError("remove", path, errno));
  return {};
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may take only part of the data, so the loop goes on with the rest.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // Nothing taken for a non-empty buffer would repeat forever.
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int ReadAt(int fd, int64_t offset, size_t size, std::string& out) {
  out.resize(size);
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(offset + static_cast<int64_t>(got)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Keeps the bytes that arrived before the failure.
      out.resize(got);
      return errno;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return 0;
}

}  // namespace tulm::fileio
