// A GET /events client of a benchmark, on a thread of its own: it reads the
// chunked reply of `tulmpro serve`, splits it into frames, counts the
// overflow notices and hands each session's update to the bench as its
// frame completes, with the time the frame's last byte came. What an update
// means is the bench's own business.
#ifndef TULM_BENCH_EVENTS_STREAM_H_
#define TULM_BENCH_EVENTS_STREAM_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/json.h"

namespace tulm::benchserve {

class EventsStream {
 public:
  using Clock = std::chrono::steady_clock;
  struct Handlers {
    std::function<void()> opened;  // the reply's head said 200: subscribed from then on
    // A session's update object, and when its frame's last byte came
    // (before the frame was parsed).
    std::function<void(const json::Json& update, Clock::time_point now)> update;
    std::function<void()> closed;  // the stream ended, or could not be read
  };

  // `frame_room`: bytes the buffers get, touched before anything is timed,
  // so that a frame of megabytes is timed by its way here and not by the
  // first use of the buffers' memory.
  EventsStream(int port, std::string_view token, Handlers handlers, size_t frame_room = 0)
      : handlers_(std::move(handlers)), frame_room_(frame_room) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tulm-Token: " + std::string(token) + "\r\n\r\n";
    if (::write(fd_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return;
    thread_ = std::thread([this] { Run(); });
  }
  ~EventsStream() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  EventsStream(const EventsStream&) = delete;
  EventsStream& operator=(const EventsStream&) = delete;

  // The overflow notices so far: updates serve dropped for a slow client.
  int overflows() const { return overflows_; }

 private:
  void Run() {
    std::string raw, body;
    for (std::string* s : {&raw, &body}) {
      s->resize(frame_room_);
      s->clear();
    }
    bool head_done = false, body_done = false;
    char buf[1 << 16];
    while (!body_done) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      raw.append(buf, static_cast<size_t>(n));
      if (!head_done) {
        size_t end = raw.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        bool ok = raw.starts_with("HTTP/1.1 200");
        raw.erase(0, end + 4);
        head_done = true;
        if (!ok) break;
        if (handlers_.opened) handlers_.opened();
      }
      // Chunked transfer: size line, data, CRLF; a chunk of size 0 ends the
      // reply (the connection itself stays open for the next request).
      size_t pos = 0;
      for (;;) {
        size_t line_end = raw.find("\r\n", pos);
        if (line_end == std::string::npos) break;
        size_t size = 0;
        auto [ptr, ec] = std::from_chars(raw.data() + pos, raw.data() + line_end, size, 16);
        if (ec != std::errc() || ptr != raw.data() + line_end) {
          body_done = true;  // not a chunked stream we can read
          break;
        }
        if (size == 0) {
          body_done = true;
          break;
        }
        if (raw.size() < line_end + 2 + size + 2) break;
        body.append(raw, line_end + 2, size);
        pos = line_end + 2 + size + 2;
      }
      raw.erase(0, pos);
      size_t frame_start = 0;
      for (;;) {
        // A frame of megabytes arrives in many reads: search only what came.
        size_t end = body.find("\n\n", std::max(frame_start, scanned_ > 0 ? scanned_ - 1 : 0));
        if (end == std::string::npos) {
          scanned_ = body.size();
          break;
        }
        scanned_ = 0;
        Frame(std::string_view(body).substr(frame_start, end - frame_start), Clock::now());
        frame_start = end + 2;
      }
      body.erase(0, frame_start);
      if (scanned_ >= frame_start) scanned_ -= frame_start;
    }
    if (handlers_.closed) handlers_.closed();
  }

  void Frame(std::string_view frame, Clock::time_point now) {
    if (frame.starts_with("event: overflow")) {
      ++overflows_;
      return;
    }
    size_t data = frame.find("data: ");
    if (data == std::string_view::npos) return;
    auto event = json::Parse(frame.substr(data + 6));
    if (!event || !event->is_object() || (*event)["type"] != "session:event") return;
    const json::Json& update = (*event)["data"]["params"]["update"];
    if (update.is_object() && handlers_.update) handlers_.update(update, now);
  }

  Handlers handlers_;
  size_t frame_room_;
  int fd_ = -1;
  std::thread thread_;
  size_t scanned_ = 0;  // how far the body was searched for a frame's end
  std::atomic<int> overflows_{0};
};

}  // namespace tulm::benchserve

#endif  // TULM_BENCH_EVENTS_STREAM_H_
