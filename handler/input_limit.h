// A user's input is stored as the "session/prompt" event of its turn, and
// the event log takes no line longer than its reader does: an input too
// large for that is refused before anything of it is stored.
#ifndef TULM_HANDLER_INPUT_LIMIT_H_
#define TULM_HANDLER_INPUT_LIMIT_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "internal/mux/mux.h"

namespace tulm::handler {

// The refusal of `text` as an input of the session `session_id` (an id of
// the same length does as well), or nothing when its event fits the log.
std::optional<Error> InputTooLarge(std::string_view session_id, const std::string& text);

// Answers 413 with the refusal's text.
Status ReplyInputTooLarge(mux::Context& c, const Error& err);

}  // namespace tulm::handler

#endif  // TULM_HANDLER_INPUT_LIMIT_H_
