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

Result<std::string> Marshal(const SessionEvent& event) {
  // Written by hand so that typed params keep their own key order.
  Result<std::string> params = event.params.Marshal();
  if (!params) return params;
  std::string out;
  // Room for the params and the few members around them: a large event is
  // copied once, not again at each growth of the text.
  out.reserve(params->size() + event.id.size() + event.method.size() + event.track.size() + 128);
  out = "{\"id\":";
  json::AppendString(out, event.id);
  out += ",\"method\":";
  json::AppendString(out, event.method);
  out += ",\"params\":";
  out += *params;
  out += ",\"time\":";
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

Status FromJson(const Json& in, SessionEvent& out) { return codec::DecodePlain(in, out); }

}  // namespace tulm::acp
