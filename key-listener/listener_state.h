// The press state machine of the one watched key.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tulm::keylistener {

// What becomes of a keyboard event: let it through or swallow it.
enum class Decision { pass, block };

// The held press of the target key.
struct CapturedPress {
  bool active = false;
  bool cancelled = false;  // its release is swallowed without a line
  uint64_t generation = 0; // the configuration generation when the press began
  int64_t keyCode = -1;

  bool operator==(const CapturedPress&) const = default;
};

inline constexpr std::string_view kReasonConfigured = "configured";
inline constexpr std::string_view kReasonHidden = "hidden";

// Configuration and press state, shared by the event thread (handle) and the
// command thread (configure, setEnabled). Every operation holds the lock for
// all its work, composes its line under it, and hands the line to onEmit only
// after releasing it, so a slow writer never holds up the other thread.
class ListenerState {
 public:
  using EmitFn = std::function<void(std::string line)>;

  // Set once before either thread starts.
  void setOnEmit(EmitFn onEmit) { onEmit_ = std::move(onEmit); }

  bool matches(int64_t keyCode);
  bool matchesCaptured(int64_t keyCode);
  Decision handle(int64_t keyCode, bool isDown);
  void configure(uint64_t generation, int64_t keyCode, bool isEnabled);
  void setEnabled(bool enabled);
  void cancel(std::string_view reason);

 private:
  std::optional<std::string> cancelLocked(std::string_view reason);
  void emit(std::optional<std::string> line);

  std::mutex lock_;
  uint64_t generation_ = 0;
  int64_t targetKeyCode_ = -1;
  bool enabled_ = false;
  uint64_t sequence_ = 0;
  CapturedPress captured_;
  EmitFn onEmit_;
};

}  // namespace tulm::keylistener
