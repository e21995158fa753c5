#include "base/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace tulm::fileio {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    Reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UniqueFd::Reset() { (void)Close(); }

int UniqueFd::Close() {
  int fd = std::exchange(fd_, -1);
  // Linux frees the descriptor even when close fails, so it is never retried.
  return fd >= 0 && ::close(fd) != 0 ? errno : 0;
}

}  // namespace tulm::fileio
