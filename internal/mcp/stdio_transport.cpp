/*
 * Runs an MCP server as a child process and exchanges JSON messages with it, one per line, over
 * its standard input and output. Send only queues a line; a writer thread moves the queue into the
 * child's input, so a slow server does not block the sender. Receive reads the child's output on
 * the caller's thread. Both sides also poll a stop pipe, into which Close writes one byte that
 * nobody reads, so it stays readable and wakes them both. Close lets the writer and the receivers
 * finish before it closes the descriptors and ends the process.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "base/fileio.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "internal/mcp/mcp.h"

namespace tulm::mcp {

namespace {

constexpr auto kExitGrace = std::chrono::seconds(2);

// Lines of a descriptor, each at most `max` bytes; reading stops when
// `stop_fd` becomes readable.
class StdioLineReader {
 public:
  StdioLineReader(int fd, int stop_fd, size_t max) : fd_(fd), stop_fd_(stop_fd), max_(max) {}

  // The next line without its line feed; nullopt at the end of the output
  // or once stopped. Output that ends inside a line is cut short: an error.
  Result<std::optional<std::string>> Next() {
    for (;;) {
      // With "ab\ncd" buffered, the first call finds the line feed at 2, returns "ab" and sets
      // start_ and scanned_ to 3. The next call finds none, trims the buffer to "cd" and sets
      // scanned_ to 2. When "e\n" arrives, the search resumes at 2 and "cde" is returned, with no
      // byte searched twice.
      size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(start_, nl - start_);
        start_ = scanned_ = nl + 1;
        return std::optional<std::string>(std::move(line));
      }
      // Keep only the unread line, so the buffer holds at most one line.
      buf_.erase(0, start_);
      start_ = 0;
      scanned_ = buf_.size();
      if (buf_.size() > max_) return std::unexpected(TransportError(fmt::format("an MCP message exceeds {} bytes", max_)));
      if (eof_) {
        // Blank bytes after the last line feed are a regular end; anything else is a message that
        // lost its tail.
        if (TrimSpace(buf_).empty()) return std::optional<std::string>();
        return std::unexpected(TransportError("the MCP server's output ended in the middle of a message"));
      }
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(TransportError("poll: " + fileio::ErrnoText(errno)));
      }
      // Looked at before the output, so a stop wins even when more output is ready to be read.
      if (fds[1].revents != 0) return std::optional<std::string>();
      char chunk[64 * 1024];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return std::unexpected(TransportError("read: " + fileio::ErrnoText(errno)));
      }
      // The end is only noted here. The next round decides, from what is left in the buffer,
      // whether it was a regular end.
      if (n == 0) {
        eof_ = true;
      } else {
        buf_.append(chunk, size_t(n));
      }
    }
  }

 private:
  int fd_;
  int stop_fd_;
  size_t max_;
  std::string buf_;
  size_t start_ = 0;    // first unread byte
  size_t scanned_ = 0;  // no line feed before this
  bool eof_ = false;
};

class StdioTransport : public Transport {
 public:
  StdioTransport(process::Child child, fileio::UniqueFd stop_r, fileio::UniqueFd stop_w, size_t max)
      : child_(std::move(child)),
        stop_r_(std::move(stop_r)),
        stop_w_(std::move(stop_w)),
        max_(max),
        reader_(child_.stdout_fd(), stop_r_.get(), max) {
    // Started in the body, when every member exists: WriteLoop uses the mutex, the condition and
    // the queue, which are declared after reader_.
    writer_ = std::thread([this] { WriteLoop(); });
  }

  ~StdioTransport() override { (void)Close(); }

  Status Send(const ContextPtr&, const Json& message) override {
    std::string line = json::Encode(message);
    line += '\n';
    {
      std::lock_guard lock(mu_);
      if (closing_) return std::unexpected(TransportError("MCP connection is closed"));
      // Success here means queued, not written. A failed write is kept by the writer thread, which
      // has then ended, and is reported by every later Send until Close.
      if (write_error_) return std::unexpected(*write_error_);
      // A server that stops reading its input gets an error, not our memory.
      if (queued_bytes_ + line.size() > 2 * max_) {
        return std::unexpected(TransportError("the MCP server does not read its input"));
      }
      queued_bytes_ += line.size();
      queue_.push_back(std::move(line));
    }
    cv_.notify_one();
    return {};
  }

  Result<std::optional<Json>> Receive() override {
    {
      std::lock_guard lock(mu_);
      // The flag is tested and the call counted under one lock, so once Close has set closing_ no
      // new reader can start, and waiting for receiving_ to reach 0 is enough.
      if (closing_) return std::optional<Json>();
      ++receiving_;
    }
    auto out = ReceiveLine();
    {
      std::lock_guard lock(mu_);
      --receiving_;
    }
    cv_.notify_all();
    return out;
  }

  Result<std::optional<Json>> ReceiveLine() {
    for (;;) {
      auto line = reader_.Next();
      if (!line) return std::unexpected(line.error());
      if (!*line) {
        // The reader reports a stop and the end of the output alike; closing_ tells them apart.
        if (Closing()) return std::optional<Json>();
        return std::unexpected(TransportError("the MCP server process ended its output (" + ExitText() + ")"));
      }
      std::string_view text = TrimSpace(**line);
      if (text.empty()) continue;
      auto value = json::Parse(text);
      if (!value) {
        // Servers that print their own diagnostics to standard output.
        log::Debug("MCP server line skipped: not JSON", {{"error", value.error()}});
        continue;
      }
      return std::optional<Json>(std::move(*value));
    }
  }

  Status Close() override {
    {
      std::lock_guard lock(mu_);
      if (closing_) return {};
      closing_ = true;
    }
    cv_.notify_all();
    char b = 1;
    (void)!::write(stop_w_.get(), &b, 1);
    // The writer must be gone before CloseStdin, or it could write to a descriptor already closed.
    // The stop byte gets it out of poll, the notification out of its wait for the queue.
    if (writer_.joinable()) writer_.join();
    {
      // The stop byte ends a read in progress at once; only then may the
      // output be closed.
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return receiving_ == 0; });
    }
    // Closing its input is how a stdio server learns to exit; closing its
    // output frees one that is stuck writing what nobody reads any more.
    child_.CloseStdin();
    child_.CloseStdout();
    // Escalates in steps: two seconds to leave by itself, two more after SIGTERM, then SIGKILL.
    if (!child_.WaitFor(kExitGrace)) {
      (void)child_.SignalGroup(SIGTERM);
      if (!child_.WaitFor(kExitGrace)) (void)child_.SignalGroup(SIGKILL);
    }
    (void)child_.Wait();
    // What the server started in its group goes with it.
    (void)child_.SignalGroup(SIGKILL);
    return {};
  }

 private:
  bool Closing() {
    std::lock_guard lock(mu_);
    return closing_;
  }

  std::string ExitText() {
    // The output can end shortly before the process does, so its exit gets half a second to show.
    // This runs inside a counted Receive, so Close is not yet waiting for the child at the same
    // time.
    if (child_.WaitFor(std::chrono::milliseconds(500))) {
      if (auto st = child_.Wait()) return st->String();
    }
    return "still running";
  }

  void WriteLoop() {
    // Without O_NONBLOCK a full pipe would hold the thread inside write, where the stop byte
    // cannot reach it.
    int fd = child_.stdin_fd();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    for (;;) {
      std::string line;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
        // Closing goes before the queue: lines not yet taken are dropped.
        if (closing_) return;
        line = std::move(queue_.front());
        queue_.pop_front();
        queued_bytes_ -= line.size();
      }
      if (auto st = WriteAll(fd, line); !st) {
        std::lock_guard lock(mu_);
        write_error_ = st.error();
        return;
      }
    }
  }

  Status WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n >= 0) {
        // A pipe may take part of a line: if 65536 of 100000 bytes go through, the loop goes on
        // with the remaining 34464.
        data.remove_prefix(size_t(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return std::unexpected(TransportError("write to the MCP server: " + fileio::ErrnoText(errno)));
      pollfd fds[2] = {{fd, POLLOUT, 0}, {stop_r_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
        return std::unexpected(TransportError("poll: " + fileio::ErrnoText(errno)));
      }
      if (fds[1].revents != 0) return std::unexpected(TransportError("MCP connection is closed"));
    }
    return {};
  }

  process::Child child_;
  fileio::UniqueFd stop_r_;
  fileio::UniqueFd stop_w_;
  size_t max_;
  // Built from the descriptors of child_ and stop_r_, so it must stay declared after both.
  StdioLineReader reader_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  size_t queued_bytes_ = 0;
  bool closing_ = false;
  int receiving_ = 0;  // Receive calls under way
  std::optional<Error> write_error_;
  std::thread writer_;
};

}  // namespace

Result<std::unique_ptr<Transport>> StartStdio(StdioOptions options) {
  if (options.argv.empty()) return std::unexpected(Error("MCP server command is empty"));
  int p[2];
  // O_CLOEXEC keeps the stop pipe out of the server process.
  if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(Errorf("pipe: {}", fileio::ErrnoText(errno)));
  fileio::UniqueFd stop_r(p[0]), stop_w(p[1]);
  process::SpawnOptions spawn;
  spawn.argv = std::move(options.argv);
  spawn.env = std::move(options.env);
  spawn.dir = std::move(options.dir);
  spawn.stdin_mode = process::Stdio::kPipe;
  spawn.stdout_mode = process::Stdio::kPipe;
  // Nothing here reads a stderr pipe, and a server would block once it had filled it, so that mode
  // becomes kNull.
  spawn.stderr_mode = options.stderr_mode == process::Stdio::kPipe ? process::Stdio::kNull : options.stderr_mode;
  // The group is what SignalGroup reaches, so processes the server started end with it.
  spawn.new_process_group = true;
  auto child = process::Spawn(spawn);
  if (!child) return std::unexpected(Wrapf(child.error(), "start MCP server {}", spawn.argv[0]));
  return std::unique_ptr<Transport>(
      std::make_unique<StdioTransport>(std::move(*child), std::move(stop_r), std::move(stop_w), options.max_message_bytes));
}

}  // namespace tulm::mcp
