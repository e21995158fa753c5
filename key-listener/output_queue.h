// The one serial output queue: a writer thread that writes queued lines to
// standard output in order, each in one piece, and performs the drained exit.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "key-listener/output.h"

namespace tulm::keylistener {

class OutputQueue final : public Output {
 public:
  // `exitFn` ends the process (the program passes _exit); it is called on
  // the writer thread for a drained exit and with 1 when a write fails.
  using ExitFn = std::function<void(int status)>;

  OutputQueue(int fd, ExitFn exitFn);
  // Only tests get here: the program always ends through exitFn.
  ~OutputQueue() override;
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  void writeOutputAsync(std::string line) override;
  void drainAndExit(int status) override;

  // Blocks while more than `maxQueued` lines wait to be written, so a peer
  // that sends commands without reading the replies cannot grow the queue
  // without bound. Only the command reader calls it; the event thread never
  // waits.
  void waitForRoom(size_t maxQueued);

 private:
  struct Item {
    std::string bytes;
    std::optional<int> exitStatus;
  };

  void run();

  const int fd_;
  const ExitFn exitFn_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;
  bool stopping_ = false;
  bool exited_ = false;
  std::thread thread_;
};

}  // namespace tulm::keylistener
