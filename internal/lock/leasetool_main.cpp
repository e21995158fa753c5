// Test-only program: holds a lease so that tests can watch what other
// processes see. Usage: leasetool <path> <hold-ms> [<log>]
// Prints "held" once the lease is held; appends "<pid> <start> <end>"
// (CLOCK_MONOTONIC nanoseconds of the hold) to <log> before releasing.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "internal/lock/lease.h"

namespace {

int64_t MonotonicNanos() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: leasetool <path> <hold-ms> [<log>]\n");
    return 2;
  }
  std::string path = argv[1];
  auto hold = std::chrono::milliseconds(std::stoll(argv[2]));
  auto lease = tulm::lock::Acquire(tulm::Context::Background(), path, {}, {}, {}, "");
  if (!lease) {
    std::fprintf(stderr, "%s\n", lease.error().Message().c_str());
    return 1;
  }
  int64_t start = MonotonicNanos();
  std::printf("held\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(hold);
  int64_t end = MonotonicNanos();
  if (argc > 3) {
    std::string line =
        std::to_string(::getpid()) + " " + std::to_string(start) + " " + std::to_string(end) + "\n";
    int fd = ::open(argv[3], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      std::perror("log");
      return 1;
    }
    ::close(fd);
  }
  if (auto s = (*lease)->Release(); !s) {
    std::fprintf(stderr, "%s\n", s.error().Message().c_str());
    return 1;
  }
  return 0;
}
