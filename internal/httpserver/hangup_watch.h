// Notices clients that go away while their request is being handled: one
// thread polls every busy connection for a peer hang-up, so a handler that is
// waiting (a stream with nothing to send, a slow upstream) learns of it
// through its request context without writing first.
#ifndef TULM_INTERNAL_HTTPSERVER_HANGUP_WATCH_H_
#define TULM_INTERNAL_HTTPSERVER_HANGUP_WATCH_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace tulm::http {

class HangupWatch {
 public:
  HangupWatch();
  ~HangupWatch();  // Stop()s
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;

  // Calls `on_hangup` (once, on the watch thread) when the peer of `fd`
  // closes or resets the connection. Returns an id for Remove.
  uint64_t Add(int fd, std::function<void()> on_hangup);
  // After Remove returns, the callback of `id` is not running and never runs.
  void Remove(uint64_t id);
  void Stop();

 private:
  struct Entry {
    int fd;
    std::function<void()> on_hangup;
  };
  void Run();
  void Wake();

  std::mutex mu_;
  std::map<uint64_t, Entry> entries_;
  uint64_t next_id_ = 1;
  uint64_t running_id_ = 0;  // the id whose callback runs now
  std::condition_variable callback_done_;
  bool stop_ = false;
  int wake_fd_ = -1;
  std::thread thread_;
};

}  // namespace tulm::http

#endif  // TULM_INTERNAL_HTTPSERVER_HANGUP_WATCH_H_
