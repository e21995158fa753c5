// The platform's keyboard event source.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "key-listener/lines.h"
#include "key-listener/listener_state.h"

namespace tulm::keylistener {

enum class EventType {
  keyDown,
  keyUp,
  flagsChanged,    // a modifier key went down or up; `flags` is the macOS flag word
  tapDisabled,     // the system turned the tap off; it is turned on again when the callback returns
  connectionLost,  // the event source is gone for good
};

struct TapEvent {
  EventType type = EventType::keyDown;
  int64_t keyCode = 0;  // macOS virtual key code (a key position)
  uint64_t flags = 0;
};

class Backend {
 public:
  using Callback = std::function<Decision(const TapEvent&)>;

  virtual ~Backend() = default;

  virtual Capability capability() const = 0;
  // Whether the process may watch the keyboard (checked once, without asking
  // the user).
  virtual bool hasPermission() = 0;
  // Creates the tap; from run() on, every keyboard event reaches `callback`
  // on the thread that runs the event loop.
  virtual bool start(Callback callback) = 0;
  // The event loop; returns only if the event source can deliver nothing more.
  virtual void run() = 0;
};

// The backend this build has.
std::unique_ptr<Backend> makeBackend();

}  // namespace tulm::keylistener
