/*
 * Reads and writes newline-separated text over raw file descriptors. The writer can be closed by
 * one thread while others are writing, and the descriptor is released by whoever finishes last.
 * The reader hands out one line at a time from a growing buffer and treats an over-long line as an
 * error, whereas the drain function cuts such lines and goes on until end of input. Both reading
 * paths can be ended early through a second descriptor watched by poll.
 */
#include "internal/executor/line_io.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/fileio.h"

namespace tulm::executor {

Error LineTooLongError(size_t max) { return Errorf("line longer than {} bytes", max); }

FdWriter::~FdWriter() {
  if (fd_ >= 0) ::close(fd_);
}

// The write runs outside the lock, so Close() need not wait for a blocked one. in_flight_ keeps
// the descriptor open meanwhile; otherwise its number could be reused and the bytes land in
// another file.
Status FdWriter::Write(std::string_view bytes) {
  int fd;
  {
    std::lock_guard lock(mu_);
    if (closed_ || fd_ < 0) return std::unexpected(Error("write: file already closed"));
    fd = fd_;
    ++in_flight_;
  }
  int err = fileio::WriteAll(fd, bytes);
  {
    std::lock_guard lock(mu_);
    // Close() left the descriptor to the last write still running, which is this one.
    if (--in_flight_ == 0 && closed_ && fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  if (err != 0) return std::unexpected(Errorf("write: {}", fileio::ErrnoText(err)));
  return {};
}

void FdWriter::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (in_flight_ == 0 && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

FdLineReader::FdLineReader(int fd, int stop_fd, size_t initial, size_t max)
    : fd_(fd), stop_fd_(stop_fd), max_(max) {
  // Room for the longest line and its line feed, never more.
  cap_ = std::min(initial, max + 1);
  buf_ = static_cast<char*>(std::malloc(cap_));
  if (buf_ == nullptr) throw std::bad_alloc();
}

FdLineReader::~FdLineReader() {
  std::free(buf_);
  Close();
}

// Marking the end of input lets Next() hand out what is already buffered and then report the end,
// without reading the closed descriptor.
void FdLineReader::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  eof_ = true;
}

// Zero means end of input, so Next() must leave free room first: a read of zero bytes would look
// the same.
Result<size_t> FdLineReader::Fill() {
  for (;;) {
    if (stop_fd_ >= 0) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      int rc = ::poll(fds, 2, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(Errorf("poll: {}", fileio::ErrnoText(errno)));
      }
      // Checked before the data, so a stop wins even when input is waiting.
      if (fds[1].revents != 0) return std::unexpected(Error("read: reader stopped"));
    }
    ssize_t n = ::read(fd_, buf_ + end_, cap_ - end_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Errorf("read: {}", fileio::ErrnoText(errno)));
    return static_cast<size_t>(n);
  }
}

// The view points into buf_ and holds only until the next call, which may move or reallocate the
// buffer. An empty optional means the end, while a blank line is an empty view.
Result<std::optional<std::string_view>> FdLineReader::Next() {
  auto take = [&](size_t line_end, size_t next_start) {
    std::string_view line(buf_ + start_, line_end - start_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start_ = next_start;
    scanned_ = next_start;
    return line;
  };
  for (;;) {
    const char* nl = static_cast<const char*>(std::memchr(buf_ + scanned_, '\n', end_ - scanned_));
    if (nl != nullptr) {
      size_t at = static_cast<size_t>(nl - buf_);
      return take(at, at + 1);
    }
    // These bytes hold no line feed, so the next search starts after them.
    scanned_ = end_;
    if (end_ - start_ > max_) return std::unexpected(LineTooLongError(max_));
    if (eof_) {
      if (start_ == end_) return std::optional<std::string_view>();
      return take(end_, end_);
    }
    if (start_ > 0) {
      std::memmove(buf_, buf_ + start_, end_ - start_);
      end_ -= start_;
      scanned_ -= start_;
      start_ = 0;
    }
    if (end_ == cap_) {
      if (cap_ > max_) return std::unexpected(LineTooLongError(max_));
      // With a capacity of 4 and max 10 it grows to 8, then 11.
      size_t grown = std::min(cap_ * 2, max_ + 1);
      char* bigger = static_cast<char*>(std::realloc(buf_, grown));
      if (bigger == nullptr) return std::unexpected(Error("read: out of memory for a line"));
      buf_ = bigger;
      cap_ = grown;
    }
    auto n = Fill();
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      eof_ = true;
    } else {
      end_ += *n;
    }
  }
}

// Takes over fd and closes it on return. With longest 3, "abcdef" is passed on as "abc".
void DrainLines(int fd, int stop_fd, size_t longest, const std::function<void(std::string_view)>& on_line) {
  std::string line;
  bool cut = false;  // the rest of an over-long line is skipped
  char buf[16384];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int rc = ::poll(fds, stop_fd >= 0 ? 2 : 1, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || (stop_fd >= 0 && fds[1].revents != 0)) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (std::string_view chunk(buf, static_cast<size_t>(n)); !chunk.empty();) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      if (!cut) {
        // Cannot wrap below zero, since line never grows past longest.
        size_t room = longest - line.size();
        line.append(piece.substr(0, room));
        cut = piece.size() > room;
      }
      if (nl == std::string_view::npos) break;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      on_line(line);
      line.clear();
      cut = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  // A last line without a line feed is still delivered, also after a stop or a read error.
  if (!line.empty()) on_line(line);
  ::close(fd);
}

}  // namespace tulm::executor
