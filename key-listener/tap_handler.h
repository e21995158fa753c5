// What the listener does with each event of the tap.
#pragma once

#include <unordered_set>

#include "key-listener/backend.h"
#include "key-listener/limiter.h"
#include "key-listener/listener_state.h"
#include "key-listener/output.h"

namespace tulm::keylistener {

// Runs on the event thread only.
class TapHandler {
 public:
  TapHandler(ListenerState& state, ReenableLimiter& limiter, Output& out)
      : state_(state), limiter_(limiter), out_(out) {}

  Decision tapCallback(const TapEvent& event);

 private:
  ListenerState& state_;
  ReenableLimiter& limiter_;
  Output& out_;
  std::unordered_set<int64_t> pressedModifiers_;
};

}  // namespace tulm::keylistener
