/*
 * Cuts arriving bytes into lines and builds events from their fields. Feed ends a line at LF, CR
 * or CRLF and hands it to Line, which gathers the data and name in current_; a blank line makes
 * Dispatch move the event to the output. Between calls an unfinished line waits in partial_ and an
 * unfinished event in current_, so pieces must be fed in order. Finish flushes both.
 */
#include "base/sse.h"

#include <fmt/format.h>

namespace tulm::sse {
namespace {

// An event's name is a short word; a longer one is cut so that a peer
// cannot grow it without bound.
constexpr size_t kMaxEventName = 256;

}  // namespace

Status Decoder::Feed(std::string_view bytes, std::vector<Event>& out) {
  size_t start = 0;
  // This LF is the second half of a CRLF split between two pieces. Taken as a line end of its own,
  // it would read as a blank line and close the event early.
  if (skip_lf_ && !bytes.empty() && bytes[0] == '\n') start = 1;
  skip_lf_ = false;
  for (size_t i = start; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c != '\n' && c != '\r') continue;
    Status st;
    // A line that lies wholly within this piece is passed on without a copy.
    if (partial_.empty()) {
      st = Line(bytes.substr(start, i - start), out);
    } else {
      partial_.append(bytes.substr(start, i - start));
      std::string line = std::move(partial_);
      partial_.clear();
      st = Line(line, out);
    }
    if (!st) return st;
    if (c == '\r') {
      if (i + 1 < bytes.size()) {
        if (bytes[i + 1] == '\n') ++i;
      } else {
        skip_lf_ = true;
      }
    }
    start = i + 1;
  }
  // The unfinished tail is measured before it is stored.
  if (partial_.size() + (bytes.size() - start) > max_) {
    return std::unexpected(Error(fmt::format("an event stream line exceeds {} bytes", max_)));
  }
  partial_.append(bytes.substr(start));
  return {};
}

Status Decoder::Finish(std::vector<Event>& out) {
  if (!partial_.empty()) {
    std::string last = std::move(partial_);
    partial_.clear();
    if (auto st = Line(last, out); !st) return st;
  }
  Dispatch(out);
  return {};
}

Status Decoder::Line(std::string_view line, std::vector<Event>& out) {
  if (line.empty()) {
    Dispatch(out);
    return {};
  }
  if (line[0] == ':') return {};
  std::string_view field = line;
  std::string_view value;
  if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    // The extra 1 stands for the joining newline and is counted for the first line too. With a
    // limit of 8, "1234" needs 0 + 4 + 1 = 5 and "5" then needs 4 + 1 + 1 = 6; "678" would need 6
    // + 3 + 1 = 10 and fails.
    if (current_.data.size() + value.size() + 1 > max_) {
      return std::unexpected(Error(fmt::format("an event of the stream exceeds {} bytes", max_)));
    }
    // Tests the flag and not the text, because an empty first data line counts too: "data:"
    // followed by "data: x" gives "\nx".
    if (has_data_) current_.data += '\n';
    current_.data.append(value);
    has_data_ = true;
  } else if (field == "event") {
    current_.event = std::string(value.substr(0, kMaxEventName));
  }
  return {};
}

void Decoder::Dispatch(std::vector<Event>& out) {
  if (has_data_) out.push_back(std::move(current_));
  // Clears the name even when nothing was delivered, so it cannot pass to the next event.
  current_ = Event{};
  has_data_ = false;
}

}  // namespace tulm::sse
