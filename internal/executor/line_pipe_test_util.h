// Test support: an in-process pipe of lines between two threads, standing in
// for a child's streams; an OS pipe for readers of descriptors; reading a
// line source to its end.
#ifndef TULM_INTERNAL_EXECUTOR_LINE_PIPE_TEST_UTIL_H_
#define TULM_INTERNAL_EXECUTOR_LINE_PIPE_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "internal/executor/line_io.h"

namespace tulm::executor::testing {

// One line at a time from a producer thread to a LineSource reader, the
// producer waiting until the reader has taken it, so a slow reader holds the
// producer back.
class LinePipe : public LineSource {
 public:
  // Waits until the reader has taken the line: true when it did, false when
  // the reader closed first (the line is then dropped). A CloseWrite
  // meanwhile releases the wait; the reader still gets the line.
  bool Put(std::string line);
  // The reader sees the lines already put, then the end (nullopt) or `err`.
  void CloseWrite(std::optional<Error> err = std::nullopt);

  Result<std::optional<std::string_view>> Next() override;
  void Close() override;

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<std::string> slot_;
  std::string current_;  // the line Next handed out last
  bool write_closed_ = false;
  std::optional<Error> write_error_;
  bool read_closed_ = false;
  uint64_t put_ = 0;    // lines placed
  uint64_t taken_ = 0;  // lines the reader took
};

inline bool LinePipe::Put(std::string line) {
  std::unique_lock lock(mu_);
  auto free = [&] { return !slot_ || read_closed_ || write_closed_; };
  changed_.wait(lock, free);
  if (read_closed_ || write_closed_) return false;
  slot_ = std::move(line);
  uint64_t mine = ++put_;
  changed_.notify_all();
  // Held back until the reader has taken it (or either side closed).
  changed_.wait(lock, free);
  return taken_ >= mine;
}

inline void LinePipe::CloseWrite(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  if (write_closed_) return;
  write_closed_ = true;
  write_error_ = std::move(err);
  changed_.notify_all();
}

inline Result<std::optional<std::string_view>> LinePipe::Next() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return slot_ || write_closed_ || read_closed_; });
  if (slot_) {
    current_ = std::move(*slot_);
    slot_.reset();
    ++taken_;
    changed_.notify_all();
    return std::optional<std::string_view>(current_);
  }
  if (write_error_) return std::unexpected(*write_error_);
  return std::optional<std::string_view>();
}

inline void LinePipe::Close() {
  std::lock_guard lock(mu_);
  read_closed_ = true;
  slot_.reset();
  changed_.notify_all();
}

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
inline std::pair<std::vector<std::string>, std::string> ReadAllLines(LineSource& reader) {
  std::vector<std::string> lines;
  for (;;) {
    auto line = reader.Next();
    if (!line) return {lines, line.error().Message()};
    if (!*line) return {lines, "EOF"};
    lines.emplace_back(**line);
  }
}

}  // namespace tulm::executor::testing

#endif  // TULM_INTERNAL_EXECUTOR_LINE_PIPE_TEST_UTIL_H_
