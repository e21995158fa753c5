/*
 * Sorts tap events into two paths: trouble with the event source, which can end the listener with
 * a last line and status 1, and key events, which are reduced to a key code and an up or down
 * state for the state machine to decide on.
 */
#include "key-listener/tap_handler.h"

#include "key-listener/keys.h"
#include "key-listener/lines.h"

namespace tulm::keylistener {

Decision TapHandler::tapCallback(const TapEvent& event) {
  bool isDown = false;
  switch (event.type) {
    case EventType::tapDisabled:
      if (!limiter_.allowReenable()) {
        out_.writeOutputAsync(std::string(kListenerDisabledLine));
        out_.drainAndExit(1);
      }
      return Decision::pass;
    case EventType::connectionLost:
      // Nothing can turn a lost event source on again.
      out_.writeOutputAsync(std::string(kListenerDisabledLine));
      out_.drainAndExit(1);
      return Decision::pass;
    case EventType::keyDown:
    case EventType::keyUp:
    case EventType::flagsChanged:
      break;
  }
  // Events of other keys pass after two quick lookups.
  if (!state_.matches(event.keyCode) && !state_.matchesCaptured(event.keyCode)) return Decision::pass;
  switch (event.type) {
    case EventType::keyDown:
      isDown = true;
      break;
    case EventType::keyUp:
      isDown = false;
      break;
    default:
      // A flags change does not say which way the key went, so that is worked out from the flag
      // word and the set kept between events.
      isDown = modifierIsDown(event.flags, event.keyCode, pressedModifiers_);
      break;
  }
  return state_.handle(event.keyCode, isDown);
}

}  // namespace tulm::keylistener
