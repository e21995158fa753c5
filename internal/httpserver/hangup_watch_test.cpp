#include "internal/httpserver/hangup_watch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

namespace tulm::http {
namespace {

using namespace std::chrono_literals;

// A connected pair: the watched end and the peer that hangs up.
struct Pair {
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~Pair() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void HangUp() {
    ::close(fds[1]);
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};
};

TEST(HangupWatchTest, ReportsAHangUpOfAnArmedConnectionOnce) {
  HangupWatch watch;
  Pair p;
  uint64_t id = watch.Watch(p.fds[0]);
  // Requests come and go on a connection without any report.
  for (int i = 0; i < 3; ++i) {
    watch.Arm(id, [] { ADD_FAILURE() << "reported without a hang-up"; });
    ASSERT_EQ(::write(p.fds[1], "x", 1), 1);
    watch.Disarm(id);
  }
  std::promise<void> reported;
  int calls = 0;
  watch.Arm(id, [&] {
    if (++calls == 1) reported.set_value();
  });
  p.HangUp();
  ASSERT_EQ(reported.get_future().wait_for(5s), std::future_status::ready);
  watch.Disarm(id);
  watch.Unwatch(id);
  EXPECT_EQ(calls, 1);
}

TEST(HangupWatchTest, AHangUpBetweenRequestsIsReportedByTheNextArm) {
  HangupWatch watch;
  Pair p;
  uint64_t id = watch.Watch(p.fds[0]);
  p.HangUp();
  // The watch thread has seen it once Arm reports at once; until then Arm
  // keeps the callback, which the watch thread then runs.
  std::promise<void> reported;
  watch.Arm(id, [&] { reported.set_value(); });
  ASSERT_EQ(reported.get_future().wait_for(5s), std::future_status::ready);
  watch.Disarm(id);

  bool at_once = false;
  watch.Arm(id, [&] { at_once = true; });
  EXPECT_TRUE(at_once) << "a connection whose peer left must report on every Arm";
  watch.Unwatch(id);
}

TEST(HangupWatchTest, NothingRunsAfterDisarmUnwatchOrStop) {
  HangupWatch watch;
  Pair disarmed, unwatched;
  uint64_t a = watch.Watch(disarmed.fds[0]);
  uint64_t b = watch.Watch(unwatched.fds[0]);
  watch.Arm(a, [] { ADD_FAILURE() << "ran after Disarm"; });
  watch.Disarm(a);
  watch.Arm(b, [] { ADD_FAILURE() << "ran after Unwatch"; });
  watch.Unwatch(b);
  disarmed.HangUp();
  unwatched.HangUp();

  // Reports come in the order of the hang-ups: once the third connection's
  // is in, the others' have been handled.
  Pair probe;
  std::promise<void> reported;
  uint64_t c = watch.Watch(probe.fds[0]);
  watch.Arm(c, [&] { reported.set_value(); });
  probe.HangUp();
  ASSERT_EQ(reported.get_future().wait_for(5s), std::future_status::ready);
  watch.Unwatch(c);
  watch.Unwatch(a);

  watch.Stop();
  Pair late;
  uint64_t d = watch.Watch(late.fds[0]);
  watch.Arm(d, [] { ADD_FAILURE() << "ran after Stop"; });
  late.HangUp();
  watch.Disarm(d);
  watch.Unwatch(d);
}

}  // namespace
}  // namespace tulm::http
