/*
 * Turns downs and ups of the target key into numbered lines and decides whether each event is
 * swallowed. A down in handle opens the captured press and its up ends it; configure, hiding and
 * cancel only mark it cancelled through cancelLocked, leaving it active so the release is still
 * swallowed. The sequence grows by one per composed line, under the lock. Since emit runs after
 * unlocking, lines from two threads may reach the callback out of sequence order.
 */
#include "key-listener/listener_state.h"

#include "key-listener/lines.h"

namespace tulm::keylistener {

bool ListenerState::matches(int64_t keyCode) {
  std::lock_guard guard(lock_);
  return targetKeyCode_ >= 0 && targetKeyCode_ == keyCode;
}

bool ListenerState::matchesCaptured(int64_t keyCode) {
  std::lock_guard guard(lock_);
  return captured_.active && captured_.keyCode == keyCode;
}

Decision ListenerState::handle(int64_t keyCode, bool isDown) {
  std::optional<std::string> line;
  {
    std::lock_guard guard(lock_);
    if (isDown) {
      if (targetKeyCode_ < 0 || keyCode != targetKeyCode_) return Decision::pass;
      if (!enabled_) return Decision::pass;
      if (captured_.active) {
        // A repeated down of the held key (auto-repeat) is swallowed quietly;
        // after a cancel it starts a new press under the current generation.
        if (!captured_.cancelled) return Decision::block;
      }
      captured_ = CapturedPress{.active = true, .cancelled = false, .generation = generation_, .keyCode = keyCode};
      ++sequence_;
      line = keyLine(generation_, sequence_, "DOWN");
    } else {
      // Recognised by the held press alone, so a release still ends its press
      // after the target or the enabled flag changed.
      if (!captured_.active || keyCode != captured_.keyCode) return Decision::pass;
      // Copied out before the reset, because the UP line must name the generation the press began
      // under, not the current one.
      const uint64_t pressGeneration = captured_.generation;
      const bool wasCancelled = captured_.cancelled;
      captured_ = CapturedPress{};
      if (wasCancelled) return Decision::block;
      ++sequence_;
      line = keyLine(pressGeneration, sequence_, "UP");
    }
  }
  emit(std::move(line));
  return Decision::block;
}

void ListenerState::configure(uint64_t generation, int64_t keyCode, bool isEnabled) {
  std::optional<std::string> line;
  {
    std::lock_guard guard(lock_);
    // Cancelling uses the press's own generation, so a press from generation 4 is still reported
    // as 4 while 5 takes over.
    line = cancelLocked(kReasonConfigured);
    generation_ = generation;
    targetKeyCode_ = keyCode;
    enabled_ = isEnabled;
  }
  emit(std::move(line));
}

void ListenerState::setEnabled(bool enabled) {
  std::optional<std::string> line;
  {
    std::lock_guard guard(lock_);
    if (enabled == enabled_) return;
    enabled_ = enabled;
    if (!enabled) line = cancelLocked(kReasonHidden);
  }
  emit(std::move(line));
}

void ListenerState::cancel(std::string_view reason) {
  std::optional<std::string> line;
  {
    std::lock_guard guard(lock_);
    line = cancelLocked(reason);
  }
  emit(std::move(line));
}

// Call with lock_ held. With no press, or one already cancelled, it returns nothing and leaves the
// sequence untouched, so a press is cancelled at most once.
std::optional<std::string> ListenerState::cancelLocked(std::string_view reason) {
  if (!captured_.active || captured_.cancelled) return std::nullopt;
  captured_.cancelled = true;
  ++sequence_;
  return cancelLine(captured_.generation, sequence_, reason);
}

void ListenerState::emit(std::optional<std::string> line) {
  if (line && onEmit_) onEmit_(std::move(*line));
}

}  // namespace tulm::keylistener
