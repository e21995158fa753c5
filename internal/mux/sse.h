// Server-sent event streams. The headers go out with status 200 at once,
// before the first frame; each write (one frame, or the frames a late writer
// caught up on) is flushed, so it reaches the client as soon as it is
// written. Nothing is buffered here.
#ifndef TULM_INTERNAL_MUX_SSE_H_
#define TULM_INTERNAL_MUX_SSE_H_

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "internal/httpserver/http.h"

namespace tulm::mux {

class Context;
class ResponseWriter;

// One frame: "event: ..." when it has an event name (an empty name
// included), "id: ..." when it has an id, a "data: " line for each line of
// the data, and the blank line that ends it.
struct SSEFrame {
  std::optional<std::string_view> event{};
  std::optional<std::string_view> id{};
  std::string_view data{};
};

// The frame's text. Line breaks cannot stand inside an event name or an id:
// they are dropped there, so that outside text never splits a frame.
std::string FormatSSEFrame(const SSEFrame& frame);
// The same text appended to `out`, for a writer that puts many frames into
// one buffer.
void AppendSSEFrame(std::string& out, const SSEFrame& frame);

class SSEWriter {
 public:
  using HeaderList = std::initializer_list<std::pair<std::string_view, std::string_view>>;

  // Sets Content-Type "text/event-stream", Cache-Control "no-cache" and
  // `extra_headers`, sends status 200 and flushes.
  explicit SSEWriter(Context& c, HeaderList extra_headers = {});

  // Writes the frame and flushes it; the write error once the client is
  // gone.
  Status Write(const SSEFrame& frame);
  // Writes the stream's last frame without flushing it: the end of the
  // reply carries it out, so the end of the body does not trail alone in a
  // send of its own (a loopback peer can wait a retransmission timer for
  // such a straggler).
  Status WriteLast(const SSEFrame& frame);
  // Writes the frames in one write and one flush.
  Status WriteAll(const std::vector<SSEFrame>& frames);
  // Writes text made of whole frames (AppendSSEFrame) in one write and one
  // flush.
  Status WriteFrames(std::string_view text);
  // Writes text made of whole frames at once when the socket takes it
  // without waiting, for a broadcaster writing while the stream's own
  // writer waits (http::ResponseWriter::TrySendNow).
  http::ResponseWriter::SendNow SendNow(std::string_view text);
  // Every frame written from now on is also appended to `copy` (for a
  // debug record of the whole stream).
  void CopyTo(std::string* copy) { copy_ = copy; }

 private:
  // Writes (and copies) `text` without flushing it.
  Status Put(std::string_view text);

  ResponseWriter& w_;
  std::string* copy_ = nullptr;
};

}  // namespace tulm::mux

#endif  // TULM_INTERNAL_MUX_SSE_H_
