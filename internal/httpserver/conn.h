// One accepted connection and the state the server shares with it. Internal
// to the server; no Boost header is reachable from here.
#ifndef TULM_INTERNAL_HTTPSERVER_CONN_H_
#define TULM_INTERNAL_HTTPSERVER_CONN_H_

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "internal/httpserver/hangup_watch.h"
#include "internal/httpserver/http.h"
#include "internal/httpserver/server.h"

namespace tulm::http {

struct ServerCore {
  ServerCore(Handler h, ServerOptions o) : handler(std::move(h)), options(o) {}
  const Handler handler;
  const ServerOptions options;
  HangupWatch watch;
  std::mutex mu;
  bool shutting_down = false;  // guarded by mu
};

class Conn {
 public:
  // Takes ownership of `fd`.
  Conn(ServerCore* core, int fd, std::string remote_addr, std::string local_addr);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Serves requests until the connection ends; runs on the connection's
  // thread and never throws.
  void Serve();

  // Both under core->mu. An idle connection waits for a request and has not
  // received a byte of it.
  bool IdleLocked() const { return idle_; }
  // Wakes the connection's thread, which then leaves without serving more.
  // Returns the cancel of the request in flight, for the caller to call once
  // it has released the lock (cancelling runs the request's callbacks).
  CancelFunc CloseLocked();

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  enum class ReadResult { kRequest, kClosed, kRejected };

  void ServeRequests();
  // Waits for the first bytes of the next request, at most the idle limit
  // and, when set, until `deadline`. False when none will come.
  bool ReceiveWhileIdle(std::optional<TimePoint> deadline);
  // Reads one request; its header must be complete by `deadline` when set.
  // A request that cannot be read is answered here (431, 413, 400).
  ReadResult ReadRequest(Request& req, bool& keep_alive, std::optional<TimePoint> deadline);
  // ReadRequest but for the exceptions of the parser, which it lets out.
  ReadResult ParseRequest(Request& req, bool& keep_alive, std::optional<TimePoint> deadline);
  // Waits until the socket is readable; false when `deadline` passes first.
  bool AwaitReadable(TimePoint deadline);
  void Reject(int status);

  ServerCore* const core_;
  const int fd_;
  const std::string remote_addr_;
  const std::string local_addr_;
  const TimePoint started_;
  const uint64_t watch_id_;
  std::string pending_;  // bytes received beyond the last request

  // Guarded by core_->mu.
  bool idle_ = false;
  bool closing_ = false;
  CancelFunc cancel_;
};

}  // namespace tulm::http

#endif  // TULM_INTERNAL_HTTPSERVER_CONN_H_
