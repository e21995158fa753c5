// What the two HTTP client transports share: a bounded queue of received
// messages, a bounded reader of server-sent events, bounded body reading
// and request headers.
#ifndef TULM_INTERNAL_MCP_HTTP_UTIL_H_
#define TULM_INTERNAL_MCP_HTTP_UTIL_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/httpclient.h"
#include "base/sse.h"
#include "internal/mcp/mcp.h"

namespace tulm::mcp::detail {

// Messages read by senders and by a stream task, waiting for the client's
// reader. Pushing waits while it is full, so a peer that sends without end
// is slowed down instead of filling memory.
class InboundQueue {
 public:
  static constexpr size_t kCapacity = 1024;

  InboundQueue() : state_(std::make_shared<State>()) {}
  // False once the queue is closed or ctx ended.
  bool Push(const ContextPtr& ctx, Json message);
  // The next message; nullopt once closed.
  std::optional<Json> Pop();
  void Close();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Json> messages;
    bool closed = false;
  };
  std::shared_ptr<State> state_;
};

using SSEEvent = sse::Event;

// Reads the events of one open stream, one at a time.
class EventReader {
 public:
  // An event (or a line) larger than `max_event_bytes` fails the stream. An
  // event is complete at its blank line: one that the end of the stream
  // cuts off is dropped, never delivered as if whole.
  EventReader(httpclient::Stream& stream, size_t max_event_bytes) : stream_(stream), decoder_(max_event_bytes) {}
  // The next event; nullopt at the end of the stream. Errors are the
  // stream's own (the caller makes them transport failures).
  Result<std::optional<SSEEvent>> Next();

 private:
  httpclient::Stream& stream_;
  sse::Decoder decoder_;
  std::deque<SSEEvent> ready_;
  bool done_ = false;
};

// The whole body, refused beyond `max` bytes.
Result<std::string> ReadBodyLimited(httpclient::Stream& stream, size_t max);
// At most `max` bytes of the body, for error texts.
std::string ReadBodyPrefix(httpclient::Stream& stream, size_t max);

// The media type without parameters, lower case.
std::string MediaType(std::string_view content_type);

// `own` with every header of `fixed` replacing those of the same name.
httpclient::Headers MergeHeaders(httpclient::Headers own, const httpclient::Headers& fixed);

// The failure of an HTTP step: the context's error when ctx ended, else a
// transport failure "<step>: <cause>".
Error HTTPFailure(const ContextPtr& ctx, std::string_view step, const Error& cause);

// The URL without user information and query, for error texts.
std::string RedactedURL(std::string_view raw);

}  // namespace tulm::mcp::detail

#endif  // TULM_INTERNAL_MCP_HTTP_UTIL_H_
