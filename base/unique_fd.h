// An owned file descriptor, closed when its owner goes.
#ifndef TULM_BASE_UNIQUE_FD_H_
#define TULM_BASE_UNIQUE_FD_H_

#include <utility>

namespace tulm::fileio {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  // The descriptor, or -1 when none is held.
  int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, ignoring the outcome.
  void Reset();
  // Closes now: the errno of a failed close, else 0 (also when none is held).
  // For writes, a failed close can be the first report of lost data.
  int Close();

 private:
  int fd_ = -1;
};

}  // namespace tulm::fileio

#endif  // TULM_BASE_UNIQUE_FD_H_
