/*
 * Runs FdLineReader over OS pipes and LinePipe between two threads, checking line splitting, the
 * length limit, an early stop and the hand-over of lines. A second thread or a future works one
 * side while the test body works the other, and ReadAllLines collects the lines and a text for how
 * they ended. Producers are joined before the collected lines are compared.
 */
#include "internal/executor/line_io.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/executor/line_pipe_test_util.h"

namespace tulm::executor {
namespace {

using namespace std::chrono_literals;
using testing::LinePipe;
using testing::Pipe;
using testing::ReadAllLines;

TEST(FdLineReaderTest, SplitsLinesAndGrowsUpToTheLimit) {
  Pipe p;
  FdLineReader reader(p.fds[0], -1, 4, 16);
  std::thread writer([&] {
    // The line feed goes, with the carriage return before it, so this yields "a", "bb" and, from
    // the second of the two line feeds, an empty line.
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
  // From 4 bytes the buffer grew just enough for 16 bytes and their line feed.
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
    // One raw write, as a short count is fine here; Pipe::Write would go on until all 32768 bytes
    // were out.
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
  // The write end of `data` stays open and silent, so only the stop byte can end Next.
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
  // Nobody calls Next before ReadAllLines, so the first Put cannot have returned yet.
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
  // Close emptied the slot with taken_ still 0, below this line's number 1, so Put reports false.
  EXPECT_FALSE(put.get());
  EXPECT_FALSE(pipe.Put("after"));
}

}  // namespace
}  // namespace tulm::executor
