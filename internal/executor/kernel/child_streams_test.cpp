// The kernel child's stream handling: which stdout lines reach the peer and
// how much of stderr is kept.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "internal/executor/kernel/child.h"
#include "internal/executor/line_pipe_test_util.h"

namespace tulm::executor::kernel {
namespace {

using testing::LinePipe;
using testing::Pipe;
using testing::ReadAllLines;

TEST(StdoutFilterTest, PassesJsonObjectLinesAsReadAndLogsTheRest) {
  std::vector<std::string> logged;
  log::Default().SetLevel(log::kDebug);
  log::Default().SetSink([&](std::string_view line) { logged.emplace_back(line); });

  auto in = std::make_unique<LinePipe>();
  LinePipe* feed = in.get();
  StdoutFilter filter(std::move(in));
  std::thread feeder([&] {
    for (const char* line : {"booting", "   {\"id\":5}   ", "", "   ", "[1,2]", "{not json}",
                             "{\"a\":1}"}) {
      EXPECT_TRUE(feed->Put(line));
    }
    feed->CloseWrite(LineTooLongError(8388608));
  });
  auto [lines, end] = ReadAllLines(filter);
  feeder.join();
  log::Default().SetSink(nullptr);
  log::Default().SetLevel(log::kInfo);

  // "{not json}" looks like an object: the peer skips it later.
  EXPECT_EQ(lines, (std::vector<std::string>{"   {\"id\":5}   ", "{not json}", "{\"a\":1}"}));
  EXPECT_EQ(end, "read tulm-kernel stdout: line longer than 8388608 bytes");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_NE(logged[0].find("msg=\"tulm-kernel stdout\" line=booting"), std::string::npos) << logged[0];
  EXPECT_NE(logged[1].find("line=[1,2]"), std::string::npos) << logged[1];
}

TEST(CaptureStderrTest, DrainsToTheEndKeepingTheTailAndCuttingLongLines) {
  Pipe p;
  StderrTail tail;
  std::thread drain([&] { CaptureStderr(p.fds[0], -1, tail); });
  // A writer that never blocks for good: the drain reads past a line far
  // longer than it keeps.
  p.Write(std::string(200 * 1024, 'a').append("\n"));
  for (int i = 0; i < 5000; ++i) p.Write("line " + std::to_string(i) + "\n");
  p.Write("last without line feed");
  p.CloseWrite();
  drain.join();
  std::string text = tail.Text();
  EXPECT_EQ(text.size(), StderrTail::kKeep);
  EXPECT_TRUE(text.ends_with("line 4999\nlast without line feed\n"));

  Pipe q;
  StderrTail cut;
  std::thread drain2([&] { CaptureStderr(q.fds[0], -1, cut); });
  q.Write(std::string(100 * 1024, 'b').append("\nnext\n"));
  q.CloseWrite();
  drain2.join();
  EXPECT_EQ(cut.Text(), std::string(StderrTail::kKeep - 6, 'b').append("\nnext\n"));
}

}  // namespace
}  // namespace tulm::executor::kernel
