// The watch for SIGHUP, SIGINT and SIGTERM of `serve`. The signals are
// blocked in the calling thread (and so in every thread it starts later) and
// read from a descriptor instead; one that arrives before anybody looks is
// kept pending, so a signal during set-up is not lost. The signals stay
// blocked after the watch ends: a second signal must not kill the process
// while it finishes with its own exit status.
#ifndef TULM_CMD_SIGNAL_WATCH_H_
#define TULM_CMD_SIGNAL_WATCH_H_

namespace tulm::cmd {

class SignalWatch {
 public:
  // Call before the process starts any thread.
  SignalWatch();
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Readable once one of the signals is pending.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace tulm::cmd

#endif  // TULM_CMD_SIGNAL_WATCH_H_
