// How often a tap that the system turned off is turned on again.
#pragma once

#include <chrono>
#include <deque>
#include <functional>

namespace tulm::keylistener {

class ReenableLimiter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  static constexpr std::chrono::seconds kWindow{10};
  static constexpr size_t kMaxReenables = 3;

  explicit ReenableLimiter(Clock clock) : clock_(std::move(clock)) {}

  // For one tap-disabled notice: true when the tap may be turned on again
  // (the time is recorded), false when it was already turned on 3 times
  // within the last 10 seconds.
  bool allowReenable();

 private:
  Clock clock_;
  std::deque<std::chrono::system_clock::time_point> lastTapReenables_;
};

}  // namespace tulm::keylistener
