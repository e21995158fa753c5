// Decoder of server-sent event streams: lines of "field: value", events
// separated by a blank line, comment lines beginning with ":". Bytes may
// arrive in pieces of any size. Both the upstream LLM streams and the MCP
// transports read them.
#ifndef TULM_BASE_SSE_H_
#define TULM_BASE_SSE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tulm::sse {

struct Event {
  std::string event;  // "" when the event named none
  std::string data;   // data lines joined with "\n"
};

class Decoder {
 public:
  // An event's data or a line larger than `max_event_bytes` fails the
  // stream; by default nothing does.
  explicit Decoder(size_t max_event_bytes = SIZE_MAX) : max_(max_event_bytes) {}

  // Appends the complete events found in `bytes` to `out`. An event is
  // complete at its blank line.
  Status Feed(std::string_view bytes, std::vector<Event>& out);
  // At the end of the body, for a peer whose last event may lack its
  // closing blank line: that event is delivered too. A reader that must not
  // take a cut-off event for a whole one does not call it.
  Status Finish(std::vector<Event>& out);

 private:
  Status Line(std::string_view line, std::vector<Event>& out);
  void Dispatch(std::vector<Event>& out);

  size_t max_;
  std::string partial_;
  bool skip_lf_ = false;  // the last piece ended in "\r"
  Event current_;
  bool has_data_ = false;
};

}  // namespace tulm::sse

#endif  // TULM_BASE_SSE_H_
