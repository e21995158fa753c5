// What the kernel reports becomes session events: the protocol-1 update
// shapes are rewritten into the newer ones, every kind the host's ACP model
// knows is typed, every other kind (and a payload that does not decode)
// goes on as the custom event "_tulm/<kind>", and the session's turn stream
// state is fed along the way.
#ifndef TULM_INTERNAL_EXECUTOR_KERNEL_TRANSLATE_H_
#define TULM_INTERNAL_EXECUTOR_KERNEL_TRANSLATE_H_

#include <optional>
#include <string>

#include "internal/acp/session_event.h"
#include "internal/executor/kernel/stream.h"

namespace tulm::executor::kernel {

// The update in the protocol-2 shape (the same value when nothing changes).
// With a session, a tool call is remembered and merged on the way.
Json NormalizeV1Update(TulmKernelSession* session, Json update);

// The event of one (normalised) update, or none for the user's echoed input.
// `session` may be null: the event is still made.
std::optional<acp::SessionEvent> TranslateKernelUpdate(const std::string& session_id,
                                                       int protocol, TulmKernelSession* session,
                                                       Json update);

}  // namespace tulm::executor::kernel

#endif  // TULM_INTERNAL_EXECUTOR_KERNEL_TRANSLATE_H_
