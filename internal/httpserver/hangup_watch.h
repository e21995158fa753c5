// Notices clients that go away while their request is being handled, so a
// handler that is waiting (a stream with nothing to send, a slow upstream)
// learns of it through its request context without writing first.
//
// A connection is registered once with an epoll set that one thread waits
// on; arming and disarming it for each request only touches memory, so the
// request path never wakes the watch thread. A hang-up that arrives while a
// connection is disarmed is remembered and reported by the next Arm.
#ifndef TULM_INTERNAL_HTTPSERVER_HANGUP_WATCH_H_
#define TULM_INTERNAL_HTTPSERVER_HANGUP_WATCH_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace tulm::http {

class HangupWatch {
 public:
  HangupWatch();
  ~HangupWatch();  // Stop()s
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;

  // Watches `fd` until Unwatch, which must come before `fd` is closed.
  // Returns an id for the other calls.
  uint64_t Watch(int fd);
  // Calls `on_hangup` once when the peer closes or resets the connection:
  // on the watch thread, or at once on the caller's thread when the peer
  // is already gone.
  void Arm(uint64_t id, std::function<void()> on_hangup);
  // After Disarm returns, the callback given to Arm is not running and
  // never runs.
  void Disarm(uint64_t id);
  // Disarms and forgets `id`.
  void Unwatch(uint64_t id);
  // Ends the watch thread; later hang-ups are no longer reported.
  void Stop();

 private:
  struct Entry {
    int fd;
    bool hung_up = false;
    std::function<void()> on_hangup;  // set while armed
  };
  void Run();
  // Waits, with `lock` held, until the callback of `id` is not running.
  void AwaitCallbackLocked(std::unique_lock<std::mutex>& lock, uint64_t id);

  int epoll_fd_ = -1;
  int stop_fd_ = -1;
  std::thread thread_;

  std::mutex mu_;
  std::unordered_map<uint64_t, Entry> entries_;
  uint64_t next_id_ = 1;
  uint64_t running_id_ = 0;  // the id whose callback runs now
  std::condition_variable callback_done_;
  bool stop_ = false;
};

}  // namespace tulm::http

#endif  // TULM_INTERNAL_HTTPSERVER_HANGUP_WATCH_H_
