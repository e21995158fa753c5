#include "base/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

namespace tulm::fileio {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A pipe whose ends the test closes itself if an owner failed to.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (IsOpen(fd)) ::close(fd);
    }
  }
  int fds[2] = {-1, -1};
};

TEST(UniqueFdTest, ClosesExactlyOnceWhicheverWayOwnershipEnds) {
  {
    Pipe p;
    { UniqueFd fd(p.fds[0]); }
    EXPECT_FALSE(IsOpen(p.fds[0])) << "scope end";
  }
  {
    Pipe p;
    UniqueFd fd(p.fds[0]);
    EXPECT_EQ(fd.Close(), 0);
    EXPECT_FALSE(IsOpen(p.fds[0]));
    EXPECT_EQ(fd.get(), -1);
    // The number may be reused by now; a second close must not touch it.
    EXPECT_EQ(::dup2(p.fds[1], p.fds[0]), p.fds[0]);
    EXPECT_EQ(fd.Close(), 0);
    EXPECT_TRUE(IsOpen(p.fds[0])) << "a second Close closed someone else's descriptor";
  }
  {
    Pipe p;
    UniqueFd a(p.fds[0]);
    UniqueFd b(std::move(a));
    EXPECT_EQ(a.get(), -1);
    UniqueFd c(p.fds[1]);
    c = std::move(b);  // closes what c held, takes b's
    EXPECT_FALSE(IsOpen(p.fds[1]));
    EXPECT_TRUE(IsOpen(p.fds[0]));
    EXPECT_EQ(c.get(), p.fds[0]);
  }
  {
    Pipe p;
    int raw;
    {
      UniqueFd fd(p.fds[0]);
      raw = fd.Release();
    }
    EXPECT_EQ(raw, p.fds[0]);
    EXPECT_TRUE(IsOpen(raw)) << "a released descriptor was closed";
  }
}

TEST(UniqueFdTest, CloseReportsTheErrnoOfAFailedClose) {
  // A number no descriptor uses: close fails with EBADF.
  UniqueFd fd(static_cast<int>(::sysconf(_SC_OPEN_MAX)) + 7);
  EXPECT_EQ(fd.Close(), EBADF);
  EXPECT_EQ(UniqueFd().Close(), 0);
}

}  // namespace
}  // namespace tulm::fileio
