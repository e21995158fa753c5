/*
 * Grants a re-enable while fewer than three remain in the sliding window; a refusal leaves no
 * entry behind.
 */
#include "key-listener/limiter.h"

namespace tulm::keylistener {

bool ReenableLimiter::allowReenable() {
  const auto now = clock_();
  std::erase_if(lastTapReenables_, [&](const auto& at) { return now - at >= kWindow; });
  if (lastTapReenables_.size() >= kMaxReenables) return false;
  lastTapReenables_.push_back(now);
  return true;
}

}  // namespace tulm::keylistener
