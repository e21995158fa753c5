#include "internal/executor/line_io.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "internal/executor/kernel_child.h"
#include "internal/executor/line_pipe_test_util.h"

namespace tulm::executor {
namespace {

using namespace std::chrono_literals;
using testing::LinePipe;

// A pipe whose read end a reader owns; the test writes the other end.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() { CloseWrite(); }
  void Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fds[1], data.data(), data.size());
      ASSERT_GT(n, 0);
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  void CloseWrite() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
};

// Every line of the reader, then how it ended.
std::pair<std::vector<std::string>, std::string> ReadAllLines(LineSource& reader) {
  std::vector<std::string> lines;
  for (;;) {
    auto line = reader.Next();
    if (!line) return {lines, line.error().Message()};
    if (!*line) return {lines, "EOF"};
    lines.emplace_back(**line);
  }
}

TEST(FdLineReaderTest, SplitsLinesAndGrowsUpToTheLimit) {
  Pipe p;
  FdLineReader reader(p.fds[0], -1, 4, 16);
  std::thread writer([&] {
    p.Write("a\r\nbb\n\n");
    p.Write(std::string(16, 'x').append("\n"));  // exactly the longest line
    p.Write("tail without line feed");
    p.CloseWrite();
  });
  auto [lines, end] = ReadAllLines(reader);
  writer.join();
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "bb", "", std::string(16, 'x')}));
  // The unterminated last line is longer than the limit.
  EXPECT_EQ(end, "line longer than 16 bytes");
  EXPECT_EQ(reader.BufferCapacity(), 17u);
}

TEST(FdLineReaderTest, AnOverLongLineFailsWithoutBeingHeld) {
  Pipe p;
  FdLineReader reader(p.fds[0], -1, 8, 1024);
  std::thread writer([&] {
    p.Write("ok\n");
    // Far more than the limit: the reader stops at the limit, the rest of the
    // writer's data is never read.
    std::string big(1 << 15, 'z');
    ssize_t n = ::write(p.fds[1], big.data(), big.size());
    EXPECT_GT(n, 0);
    p.CloseWrite();
  });
  auto [lines, end] = ReadAllLines(reader);
  writer.join();
  EXPECT_EQ(lines, std::vector<std::string>{"ok"});
  EXPECT_EQ(end, "line longer than 1024 bytes");
  EXPECT_LE(reader.BufferCapacity(), 1025u);
}

TEST(FdLineReaderTest, TheStopDescriptorEndsAWaitingRead) {
  Pipe data;
  Pipe stop;
  FdLineReader reader(data.fds[0], stop.fds[0], 64, 1024);
  auto next = std::async(std::launch::async, [&] { return reader.Next(); });
  EXPECT_EQ(next.wait_for(20ms), std::future_status::timeout);
  stop.Write("x");
  auto got = next.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "read: reader stopped");
  ::close(stop.fds[0]);
}

TEST(LinePipeTest, HandsOverOneLineAtATimeAndEndsAsTold) {
  LinePipe pipe;
  std::promise<void> first_taken;
  std::thread producer([&] {
    EXPECT_TRUE(pipe.Put("one"));
    first_taken.set_value();
    EXPECT_TRUE(pipe.Put("two"));
    pipe.CloseWrite(Error("read tulm-kernel stdout: boom"));
  });
  // The producer waits until the line was taken.
  auto taken = first_taken.get_future();
  EXPECT_EQ(taken.wait_for(20ms), std::future_status::timeout);
  auto [lines, end] = ReadAllLines(pipe);
  producer.join();
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(end, "read tulm-kernel stdout: boom");
}

TEST(LinePipeTest, AReaderThatGivesUpReleasesTheProducer) {
  LinePipe pipe;
  auto put = std::async(std::launch::async, [&] { return pipe.Put("never taken"); });
  EXPECT_EQ(put.wait_for(20ms), std::future_status::timeout);
  pipe.Close();
  EXPECT_FALSE(put.get());
  EXPECT_FALSE(pipe.Put("after"));
}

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
}  // namespace tulm::executor
