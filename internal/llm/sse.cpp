/*
 * Cuts the bytes into lines, gathers their fields in one pending event and emits it at a blank
 * line. Feed keeps an unfinished line in partial_ for the next piece, Line interprets a whole
 * line, and Dispatch closes the event. Finish comes last, since it takes the leftover text as a
 * complete line.
 */
#include "internal/llm/sse.h"

namespace tulm::llm {

void SSEDecoder::Feed(std::string_view bytes, std::vector<SSEEvent>& out) {
  size_t start = 0;
  if (skip_lf_ && !bytes.empty() && bytes[0] == '\n') start = 1;
  skip_lf_ = false;
  for (size_t i = start; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c != '\n' && c != '\r') continue;
    if (partial_.empty()) {
      Line(bytes.substr(start, i - start), out);
    } else {
      partial_.append(bytes.substr(start, i - start));
      Line(partial_, out);
      partial_.clear();
    }
    if (c == '\r') {
      if (i + 1 < bytes.size()) {
        if (bytes[i + 1] == '\n') ++i;
      } else {
        // A "\n" opening the next piece belongs to this line end; counted by itself it would be a
        // blank line and close the event early.
        skip_lf_ = true;
      }
    }
    start = i + 1;
  }
  partial_.append(bytes.substr(start));
}

void SSEDecoder::Finish(std::vector<SSEEvent>& out) {
  if (!partial_.empty()) {
    std::string last = std::move(partial_);
    partial_.clear();
    Line(last, out);
  }
  Dispatch(out);
}

void SSEDecoder::Line(std::string_view line, std::vector<SSEEvent>& out) {
  if (line.empty()) {
    Dispatch(out);
    return;
  }
  if (line[0] == ':') return;
  std::string_view field = line;
  std::string_view value;
  if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    if (has_data_) current_.data += '\n';
    current_.data.append(value);
    has_data_ = true;
  } else if (field == "event") {
    current_.event = std::string(value);
  }
}

void SSEDecoder::Dispatch(std::vector<SSEEvent>& out) {
  if (has_data_) out.push_back(std::move(current_));
  // Reset even when nothing was emitted, so the name of an event without data does not pass to the
  // next one.
  current_ = SSEEvent{};
  has_data_ = false;
}

}  // namespace tulm::llm
