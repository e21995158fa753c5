// One recorded protocol message of a session: a line of the session's event
// log, the data of a live "session:event", the payload of executor events and
// the history handed to a resumed executor session.
#ifndef TULM_INTERNAL_ACP_SESSION_EVENT_H_
#define TULM_INTERNAL_ACP_SESSION_EVENT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "internal/acp/params.h"

namespace tulm::acp {

struct SessionEvent {
  std::string id;
  std::string method;
  Params params;        // typed when built by the host, untyped when read back
  int64_t time = 0;     // Unix milliseconds
  int64_t ordinal = 0;  // left out when 0
  int64_t seq = 0;      // left out when 0
  std::string track;    // "user", "model", "meta" or "system"; left out when empty
};

// One compact object with the keys id, method, params, time, ordinal, seq,
// track in that order (no newline).
Result<std::string> Marshal(const SessionEvent& event);
// The length of Marshal's text; typed params remember their text for it
// (Params::Text), so measuring a large event and then writing it encodes it
// once.
Result<size_t> MarshalledSize(const SessionEvent& event);
// Decodes one event (Unmarshal decodes a line); params become untyped JSON.
Status FromJson(const Json& in, SessionEvent& out);

}  // namespace tulm::acp

#endif  // TULM_INTERNAL_ACP_SESSION_EVENT_H_
