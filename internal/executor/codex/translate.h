// What the Codex child says, as the executor reports it (CodexEvent), and
// its translation into the session layer's terms: a session event to store
// and republish, and metadata to merge into a session's `addition`. The
// translation is a pure function of the event, apart from the fresh ids and
// the current time it may take.
#ifndef TULM_INTERNAL_EXECUTOR_CODEX_TRANSLATE_H_
#define TULM_INTERNAL_EXECUTOR_CODEX_TRANSLATE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "internal/acp/session_event.h"

namespace tulm::executor::codex {

// One message of the child, or one of the host's own synthetic events.
struct CodexEvent {
  std::string session_id;
  std::string thread_id;
  std::string turn_id;   // may be empty
  std::string request_id;  // raw JSON text of a request's id; empty otherwise
  std::string method;
  Json params;              // the message's params as decoded
  size_t params_bytes = 0;  // their size as the child wrote them (0: small or unknown)
  int64_t time_ms = 0;      // when the host took the message; 0: now
  bool synthetic = false;   // the host's "thread/started" and "turn/started"
};

// What the event adapter hands on: the session to report under (empty for
// metadata alone), the event (none for nothing to show) and metadata (null
// for none).
struct RegistryEvent {
  std::string session_id;
  std::optional<acp::SessionEvent> event;
  Json metadata;
};

RegistryEvent CodexRegistryEvent(const CodexEvent& event);
std::optional<acp::SessionEvent> CodexSessionEvent(const CodexEvent& event);

// Above this size of the child's params a stored event carries only a
// marker for them at `_meta.protocol`; an event that still encodes beyond
// kCodexStoredEventLimit is stored as a small marker event under its id.
// The store reads back no line over 10 MiB.
inline constexpr size_t kCodexProtocolKeepBytes = size_t{1} << 20;
inline constexpr size_t kCodexStoredEventLimit = size_t{8} << 20;

// The five item types whose start and end are stored apart.
bool IsCodexToolItem(std::string_view type);

}  // namespace tulm::executor::codex

#endif  // TULM_INTERNAL_EXECUTOR_CODEX_TRANSLATE_H_
