/*
 * Checks an input by building and serialising the event it would be stored as, since escaping and
 * the event's other fields decide the stored size, not the text's length alone. The error the
 * check yields supplies the message of the 413 reply.
 */
#include "handler/input_limit.h"

#include <cstdint>

#include "base/timeutil.h"
#include "base/uuid.h"
#include "internal/acp/content.h"
#include "internal/acp/session.h"
#include "internal/acp/session_event.h"
#include "internal/mux/api_error.h"
#include "internal/sessionstore/eventfile.h"
#include "internal/sessionstore/track.h"

namespace tulm::handler {

namespace {

// The prompt event as a turn stores it, with the widest ordinal.
Result<size_t> PromptLineSize(std::string_view session_id, const std::string& text) {
  acp::PromptRequest prompt;
  prompt.session_id = std::string(session_id);
  prompt.prompt = std::vector<acp::ContentBlock>{acp::Text(text)};
  acp::SessionEvent event{.id = NewUUIDv7(),
                          .method = "session/prompt",
                          .params = std::move(prompt),
                          .time = NowUnixMilli(),
                          .ordinal = INT64_MAX,
                          .seq = 0,
                          .track = std::string(sessionstore::kTrackUser)};
  auto line = acp::Marshal(event);
  if (!line) return std::unexpected(line.error());
  return line->size();
}

}  // namespace

std::optional<Error> InputTooLarge(std::string_view session_id, const std::string& text) {
  // Below an eighth of the limit the escaped text stays under six eighths, which leaves a quarter
  // for the rest of the event: with a limit of 8000, 999 bytes escape to at most 5994.
  constexpr size_t kLimit = sessionstore::kMaxEventLine;
  // A character takes at most six bytes escaped: a short text always fits.
  if (text.size() < kLimit / 8) return std::nullopt;
  auto stored = PromptLineSize(session_id, text);
  if (stored && *stored <= kLimit) return std::nullopt;
  auto frame = PromptLineSize(session_id, "");
  // The frame is the event around an empty text. The room is 0 when the frame can't be measured or
  // fills the limit, so the unsigned subtraction can't wrap.
  size_t room = frame && *frame < kLimit ? kLimit - *frame : 0;
  if (!stored) return Errorf("input is larger than {} bytes: {}", room, stored.error().Message());
  return Errorf("input is larger than {} bytes (stored, it takes {} bytes)", room, *stored - (frame ? *frame : 0));
}

Status ReplyInputTooLarge(mux::Context& c, const Error& err) {
  mux::ErrorResponse body;
  body.message = err.Message();
  return c.JSON(body.ToJson(), 413);
}

}  // namespace tulm::handler
