// Line I/O between the host and a child that speaks one JSON message per
// line: the writer on the child's standard input and the line reader over
// its output.
#ifndef TULM_INTERNAL_EXECUTOR_LINE_IO_H_
#define TULM_INTERNAL_EXECUTOR_LINE_IO_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tulm::executor {

// The first buffer of a line reader and the longest line it takes.
inline constexpr size_t kLineBufferInitial = 64 * 1024;
inline constexpr size_t kLineMax = 8 * 1024 * 1024;

// "line longer than <max> bytes".
Error LineTooLongError(size_t max);

// Where a peer writes its messages.
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  // Writes all of `bytes`; the caller keeps messages from interleaving.
  virtual Status Write(std::string_view bytes) = 0;
  // Later writes fail. Never waits for a write in progress.
  virtual void Close() = 0;
};

// Where a peer reads its lines.
class LineSource {
 public:
  virtual ~LineSource() = default;
  // The next line without its line feed (and a carriage return right before
  // it); nullopt at the normal end. The view lasts until the next call.
  virtual Result<std::optional<std::string_view>> Next() = 0;
  // The reader gives up; a producer waiting to hand it a line is released.
  virtual void Close() = 0;
};

// Writes to a descriptor it owns. Close never closes the descriptor under a
// write in progress (which may block on a child that does not read); the
// last such write closes it, so the number is never reused mid-write.
class FdWriter : public LineWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  ~FdWriter() override;
  Status Write(std::string_view bytes) override;
  void Close() override;

 private:
  std::mutex mu_;
  int fd_;
  int in_flight_ = 0;
  bool closed_ = false;
};

// Reads lines from a descriptor it owns, with a buffer of `initial` bytes
// that grows up to lines of `max` bytes; a longer line fails the reader
// (LineTooLongError) without it holding more. When `stop_fd` (not owned)
// becomes readable, reading fails at once.
class FdLineReader : public LineSource {
 public:
  FdLineReader(int fd, int stop_fd, size_t initial = kLineBufferInitial, size_t max = kLineMax);
  ~FdLineReader() override;
  FdLineReader(const FdLineReader&) = delete;
  FdLineReader& operator=(const FdLineReader&) = delete;
  Result<std::optional<std::string_view>> Next() override;
  // Closes the descriptor: the child's writes fail from now on.
  void Close() override;
  // Bytes the buffer holds room for (tests look at the growth).
  size_t BufferCapacity() const { return cap_; }

 private:
  Result<size_t> Fill();

  int fd_;
  int stop_fd_;
  size_t max_;
  // Grown with realloc, which moves large blocks without holding the old
  // and the new one at once.
  char* buf_ = nullptr;
  size_t cap_ = 0;
  size_t start_ = 0;  // first unread byte
  size_t end_ = 0;    // end of the bytes read
  size_t scanned_ = 0;
  bool eof_ = false;
};

// Reads `fd` (owned, closed at the end) line by line until its end or until
// `stop_fd` (when not -1) becomes readable, handing each line to `on_line`
// without its line feed (and a carriage return before it); a line longer
// than `longest` is cut there, the rest skipped, never left to stop the
// drain. A last line without a line feed is handed over too.
void DrainLines(int fd, int stop_fd, size_t longest, const std::function<void(std::string_view)>& on_line);

}  // namespace tulm::executor

#endif  // TULM_INTERNAL_EXECUTOR_LINE_IO_H_
