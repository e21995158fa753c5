/*
 * Turns frames into event-stream text and sends it through the Context's response writer. Writes
 * that flush go through WriteFrames, which calls Put and then flushes, while WriteLast stops after
 * Put. SendNow bypasses both and offers the text directly to the socket. If a copy target is set,
 * both paths append to it.
 */
#include "internal/mux/sse.h"

#include <cstring>

#include "internal/mux/mux.h"

namespace tulm::mux {

namespace {

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  for (char ch : value) {
    if (ch != '\n' && ch != '\r') out += ch;
  }
  out += '\n';
}

// The first "\r" or "\n": memchr twice instead of find_first_of's test of
// every byte against both, which counts for a frame of megabytes.
size_t FindLineBreak(std::string_view s) {
  // An empty view may hold a null pointer, which memchr must not be given.
  if (s.empty()) return std::string_view::npos;
  const auto* lf = static_cast<const char*>(std::memchr(s.data(), '\n', s.size()));
  size_t end = lf == nullptr ? s.size() : static_cast<size_t>(lf - s.data());
  // Searches for "\r" only before the "\n" found above, as a later one cannot be the first break.
  if (const auto* cr = static_cast<const char*>(std::memchr(s.data(), '\r', end))) {
    return static_cast<size_t>(cr - s.data());
  }
  return lf == nullptr ? std::string_view::npos : end;
}

}  // namespace

std::string FormatSSEFrame(const SSEFrame& frame) {
  std::string out;
  out.reserve(frame.data.size() + 32);
  AppendSSEFrame(out, frame);
  return out;
}

void AppendSSEFrame(std::string& out, const SSEFrame& frame) {
  if (frame.event) AppendField(out, "event", *frame.event);
  if (frame.id) AppendField(out, "id", *frame.id);
  // A line break in the data starts a data line of its own; the client joins
  // them again with "\n".
  std::string_view data = frame.data;
  // The data "a\r\nb\n" gives the lines "a", "b" and an empty one, with "\r\n" taken as a single
  // break. Empty data still gives one "data: " line.
  for (;;) {
    size_t end = FindLineBreak(data);
    out += "data: ";
    out += data.substr(0, end);
    out += '\n';
    if (end == std::string_view::npos) break;
    if (data[end] == '\r' && end + 1 < data.size() && data[end + 1] == '\n') ++end;
    data.remove_prefix(end + 1);
  }
  out += '\n';
}

SSEWriter::SSEWriter(Context& c, HeaderList extra_headers) : w_(c.Response()) {
  http::Header& h = w_.Headers();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  // Set after the defaults, so an extra header can replace either of them.
  for (const auto& [name, value] : extra_headers) h.Set(name, value);
  w_.WriteHeader(200);
  w_.Flush();
}

Status SSEWriter::Write(const SSEFrame& frame) { return WriteAll({frame}); }

Status SSEWriter::WriteLast(const SSEFrame& frame) {
  std::string text;
  AppendSSEFrame(text, frame);
  return Put(text);
}

Status SSEWriter::WriteAll(const std::vector<SSEFrame>& frames) {
  std::string text;
  for (const SSEFrame& frame : frames) AppendSSEFrame(text, frame);
  return WriteFrames(text);
}

http::ResponseWriter::SendNow SSEWriter::SendNow(std::string_view text) {
  auto r = w_.TrySendNow(text);
  // With kLeftover the text also counts as taken, so the copy receives all of it.
  bool taken = r == http::ResponseWriter::SendNow::kSent || r == http::ResponseWriter::SendNow::kLeftover;
  if (taken && copy_ != nullptr) *copy_ += text;
  return r;
}

Status SSEWriter::WriteFrames(std::string_view text) {
  if (auto st = Put(text); !st) return st;
  w_.Flush();
  return {};
}

Status SSEWriter::Put(std::string_view text) {
  // Copied before the write, so the copy includes text whose write then fails.
  if (copy_ != nullptr) *copy_ += text;
  auto n = w_.Write(text);
  if (!n) return std::unexpected(n.error());
  return {};
}

}  // namespace tulm::mux
