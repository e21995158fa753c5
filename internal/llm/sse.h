// Decoder of server-sent event streams: lines of "field: value", events
// separated by a blank line, comment lines beginning with ":". Bytes may
// arrive in pieces of any size.
#ifndef TULM_INTERNAL_LLM_SSE_H_
#define TULM_INTERNAL_LLM_SSE_H_

#include <string>
#include <string_view>
#include <vector>

namespace tulm::llm {

struct SSEEvent {
  std::string event;  // "" when the event named none
  std::string data;   // data lines joined with "\n"
};

class SSEDecoder {
 public:
  // Appends the complete events found in `bytes` to `out`.
  void Feed(std::string_view bytes, std::vector<SSEEvent>& out);
  // At the end of the body: an event that lacked its closing blank line is
  // delivered too.
  void Finish(std::vector<SSEEvent>& out);

 private:
  void Line(std::string_view line, std::vector<SSEEvent>& out);
  void Dispatch(std::vector<SSEEvent>& out);

  std::string partial_;
  bool skip_lf_ = false;  // the last piece ended in "\r"
  SSEEvent current_;
  bool has_data_ = false;
};

}  // namespace tulm::llm

#endif  // TULM_INTERNAL_LLM_SSE_H_
