#include "internal/acp/session_event.h"

#include "internal/acp/codec_impl.h"

namespace tulm::acp {

namespace codec {

template <>
struct ValueCodec<Params> {
  static Status Decode(const Json& in, Params& out, Where) {
    out = Params(in);
    return {};
  }
};

template <>
struct Schema<SessionEvent> {
  static constexpr std::string_view kName = "SessionEvent";
  static constexpr auto kFields = std::make_tuple(
      Required("id", &SessionEvent::id), Required("method", &SessionEvent::method),
      Required("params", &SessionEvent::params), Required("time", &SessionEvent::time),
      OmitEmpty("ordinal", &SessionEvent::ordinal), OmitEmpty("seq", &SessionEvent::seq),
      OmitEmpty("track", &SessionEvent::track));
};

}  // namespace codec

namespace {

// The members before and after the params, written by hand so that typed
// params keep their own key order.
std::string EventHead(const SessionEvent& event) {
  std::string out = "{\"id\":";
  json::AppendString(out, event.id);
  out += ",\"method\":";
  json::AppendString(out, event.method);
  out += ",\"params\":";
  return out;
}

std::string EventTail(const SessionEvent& event) {
  std::string out = ",\"time\":";
  out += std::to_string(event.time);
  if (event.ordinal != 0) out += ",\"ordinal\":" + std::to_string(event.ordinal);
  if (event.seq != 0) out += ",\"seq\":" + std::to_string(event.seq);
  if (!event.track.empty()) {
    out += ",\"track\":";
    json::AppendString(out, event.track);
  }
  out += '}';
  return out;
}

}  // namespace

Result<std::string> Marshal(const SessionEvent& event) {
  auto params = event.params.Text();
  if (!params) return std::unexpected(params.error());
  std::string head = EventHead(event);
  std::string tail = EventTail(event);
  // One text of the final size (and room for a line feed): a large event is
  // copied once, not again at each growth.
  std::string out;
  out.reserve(head.size() + (*params)->size() + tail.size() + 1);
  out += head;
  out += **params;
  out += tail;
  return out;
}

Result<size_t> MarshalledSize(const SessionEvent& event) {
  auto params = event.params.Text();
  if (!params) return std::unexpected(params.error());
  return EventHead(event).size() + (*params)->size() + EventTail(event).size();
}

Status FromJson(const Json& in, SessionEvent& out) { return codec::DecodePlain(in, out); }

}  // namespace tulm::acp
