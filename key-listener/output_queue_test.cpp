/*
 * Runs the output queue over real pipes, with an exit function that records the status instead of
 * ending the process, so what happens after a drained exit can be checked too. Where a reader
 * thread collects until end of file, the test closes the write end before joining it; the read
 * would otherwise never end.
 */
#include "key-listener/output_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "key-listener/fdio.h"

namespace tulm::keylistener {
namespace {

// Owns both ends. A test that closes one early sets it to -1, so the destructor does not close
// that number a second time.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe(fds) == 0) read = fds[0], write = fds[1];
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

std::string readAll(int fd) {
  std::string all;
  char buffer[65536];
  for (ssize_t n; (n = readSome(fd, buffer, sizeof buffer)) > 0;) all.append(buffer, static_cast<size_t>(n));
  return all;
}

// The exit status the queue asked for, -1 until it did.
struct ExitRecorder {
  std::atomic<int> status = -1;
  OutputQueue::ExitFn fn() {
    return [this](int s) { status = s; };
  }
};

TEST(OutputQueue, WritesInOrderAndDrainsBeforeTheExit) {
  Pipe pipe;
  ExitRecorder exit;
  std::string want;
  std::string got;
  {
    OutputQueue queue(pipe.write, exit.fn());
    std::thread reader([&] { got = readAll(pipe.read); });
    // A line larger than the pipe makes the writer go through partial writes.
    const std::string big = std::string(1 << 20, 'x') + "\n";
    for (int i = 0; i < 200; ++i) {
      std::string line = "line " + std::to_string(i) + "\n";
      want += line;
      queue.writeOutputAsync(line);
      if (i == 100) {
        want += big;
        queue.writeOutputAsync(big);
      }
    }
    queue.drainAndExit(3);
    EXPECT_EQ(exit.status, 3);
    // Once the queue has exited, a further line is dropped and a second exit request returns at
    // once, leaving the first status in place.
    queue.writeOutputAsync("after the exit\n");
    queue.drainAndExit(4);
    EXPECT_EQ(exit.status, 3);
    ::close(pipe.write);
    pipe.write = -1;
    reader.join();
  }
  EXPECT_EQ(got, want);
}

TEST(OutputQueue, NonBlockingDescriptorStillGetsEveryByte) {
  Pipe pipe;
  ASSERT_EQ(::fcntl(pipe.write, F_SETFL, ::fcntl(pipe.write, F_GETFL) | O_NONBLOCK), 0);
  ExitRecorder exit;
  const std::string big(1 << 20, 'y');
  std::string got;
  {
    OutputQueue queue(pipe.write, exit.fn());
    // 1 MiB is far more than a pipe holds by default, so the writer can find it full and get
    // EAGAIN instead of blocking.
    queue.writeOutputAsync(big);
    std::thread reader([&] { got = readAll(pipe.read); });
    queue.drainAndExit(0);
    ::close(pipe.write);
    pipe.write = -1;
    reader.join();
  }
  EXPECT_EQ(exit.status, 0);
  EXPECT_EQ(got, big);
}

TEST(OutputQueue, FailedWriteExitsWithOne) {
  // With the default action, writing to a pipe that has no reader would kill the test process
  // instead of failing with EPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  Pipe pipe;
  ::close(pipe.read);
  pipe.read = -1;
  ExitRecorder exit;
  OutputQueue queue(pipe.write, exit.fn());
  queue.writeOutputAsync("nobody reads this\n");
  queue.drainAndExit(0);  // returns once the writer has exited
  // The failed line decides the status: the request for 0 is either cleared with the queue or
  // never added.
  EXPECT_EQ(exit.status, 1);
}

TEST(OutputQueue, WaitForRoomReturnsOnceTheQueueShrinks) {
  Pipe pipe;
  ExitRecorder exit;
  // Declared after the pipe and the recorder, so its destructor joins the writer thread before
  // they go away.
  OutputQueue queue(pipe.write, exit.fn());
  // Fill the pipe so the writer blocks and lines pile up.
  ASSERT_EQ(::fcntl(pipe.write, F_SETFL, ::fcntl(pipe.write, F_GETFL) | O_NONBLOCK), 0);
  const std::string chunk(65536, 'z');
  for (int i = 0; i < 8; ++i) queue.writeOutputAsync(chunk);
  for (int i = 0; i < 10; ++i) queue.writeOutputAsync("x\n");
  std::atomic<bool> waited = false;
  std::thread reader([&] {
    queue.waitForRoom(2);
    waited = true;
  });
  std::string got = [&] {
    std::string all;
    char buffer[65536];
    // 8 chunks of 65536 bytes and 10 lines of 2 bytes make 524308 bytes. Counting them lets the
    // loop end while the write end is still open.
    while (all.size() < 8 * chunk.size() + 20) {
      ssize_t n = readSome(pipe.read, buffer, sizeof buffer);
      if (n <= 0) break;
      all.append(buffer, static_cast<size_t>(n));
    }
    return all;
  }();
  reader.join();
  EXPECT_TRUE(waited);
  EXPECT_EQ(got.size(), 8 * chunk.size() + 20);
}

}  // namespace
}  // namespace tulm::keylistener
