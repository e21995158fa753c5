/*
 * Loops around read, write and poll so that callers see neither EINTR nor EAGAIN: a call that
 * would block waits in poll without a time limit and is then tried again.
 */
#include "key-listener/fdio.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace tulm::keylistener {
namespace {

// Waits until `fd` is ready for `events`; false on an error.
bool waitReady(int fd, short events) {
  pollfd p{.fd = fd, .events = events, .revents = 0};
  for (;;) {
    int n = ::poll(&p, 1, -1);
    // Also true when poll reports a hang-up or an error condition; the caller's next read or write
    // then gets the actual result.
    if (n >= 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitReady(fd, POLLOUT)) return false;
      continue;
    }
    return false;
  }
  return true;
}

ssize_t readSome(int fd, char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!waitReady(fd, POLLIN)) return -1;
      continue;
    }
    return -1;
  }
}

}  // namespace tulm::keylistener
