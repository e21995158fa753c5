// How a session appears to the desktop application: the state a view shows
// and the small value helpers the session routes share.
#ifndef TULM_HANDLER_SESSION_VIEW_H_
#define TULM_HANDLER_SESSION_VIEW_H_

#include <string>
#include <string_view>

#include "base/json.h"
#include "internal/sessionstore/orchestration.h"
#include "internal/sessionstore/session.h"

namespace tulm::handler {

inline constexpr std::string_view kStateInitializing = "_initializing";
inline constexpr std::string_view kStateExit = "_exit";
inline constexpr std::string_view kStateIdle = "idle";
inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateRequiresAction = "requires_action";

// "running", "_initializing" and "requires_action".
bool IsBusySessionState(std::string_view state);

// The state with an orchestration's status applied: an ended or waiting
// orchestration shows "idle", a running or planning one "running" (or
// "requires_action" while an approval waits); any other status, or none,
// leaves the state alone.
std::string EffectiveSessionState(std::string state, const sessionstore::Orchestration* orchestration);
// The state a record keeps in `addition`: "idle" or "_exit"; a busy state
// belongs to a turn of a process that has ended.
std::string StoredSessionState(const sessionstore::Session& session);

// Any value as text: null is "", a text itself, a number in its shortest
// form, anything else its compact JSON.
std::string StringValue(const json::Json& value);
// An object as it is; anything else an empty object.
json::Json AsMap(json::Json value);

}  // namespace tulm::handler

#endif  // TULM_HANDLER_SESSION_VIEW_H_
