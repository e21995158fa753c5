#include "internal/httpserver/conn_writer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <utility>

namespace tulm::http {
namespace {

// Everything the peer end receives until the other end is shut down.
std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

TEST(ConnWriterTest, SendingNowNeverWaitsAndKeepsTheStreamWhole) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  int small = 4096;
  ASSERT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  {
    ReplyParams params;
    params.fd = fds[0];
    ConnWriter w(std::move(params));
    // Not streaming yet: the caller writes as usual.
    EXPECT_EQ(w.TrySendNow("early"), ResponseWriter::SendNow::kNotNow);
    w.WriteHeader(200);
    w.Flush();
    EXPECT_EQ(w.TrySendNow("abc"), ResponseWriter::SendNow::kSent);

    // Nobody reads: a large piece goes only in part, and nothing more goes
    // until the rest has been flushed.
    std::string big(1 << 20, 'x');
    EXPECT_EQ(w.TrySendNow(big), ResponseWriter::SendNow::kLeftover);
    EXPECT_EQ(w.TrySendNow("later"), ResponseWriter::SendNow::kNotNow);

    auto received = std::async(std::launch::async, [fd = fds[1]] { return ReadAll(fd); });
    ASSERT_TRUE(w.Write("end").has_value());
    EXPECT_TRUE(w.Finish());
    ::shutdown(fds[0], SHUT_WR);
    std::string got = received.get();
    size_t body = got.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos);
    EXPECT_EQ(got.substr(body + 4), "3\r\nabc\r\n100000\r\n" + big + "\r\n3\r\nend\r\n0\r\n\r\n");
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(ConnWriterTest, AGoneClientIsLeftForTheOwnWriteToReport) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  bool broken = false;
  ReplyParams params;
  params.fd = fds[0];
  params.on_broken = [&] { broken = true; };
  ConnWriter w(std::move(params));
  w.WriteHeader(200);
  w.Flush();
  ::close(fds[1]);
  // The sending thread may hold locks that on_broken's callers take.
  EXPECT_EQ(w.TrySendNow("x"), ResponseWriter::SendNow::kFailed);
  EXPECT_FALSE(broken);
  ASSERT_TRUE(w.Write("x").has_value());
  w.Flush();
  EXPECT_TRUE(broken);
  EXPECT_FALSE(w.Write("y").has_value());
  ::close(fds[0]);
}

}  // namespace
}  // namespace tulm::http
