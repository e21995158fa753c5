#include "internal/executor/kernel/events.h"

#include <utility>

#include "base/log.h"
#include "base/uuid.h"
#include "internal/acp/update.h"

namespace tulm::executor::kernel {

namespace {

constexpr std::string_view kVendor = "tulm";

// What stays of an update too large to store: its kind, its ids and its
// sequence number.
acp::SessionEvent TooLargeEvent(std::string id, int64_t time, const std::string& session_id,
                                std::string_view kind, const Json& update, size_t bytes) {
  Json data = {{"sessionUpdate", kind}, {"truncated", true}, {"originalBytes", bytes}};
  for (const char* key : {"messageId", "toolCallId", "terminalId"}) {
    auto it = update.find(key);
    if (it != update.end() && it->is_string()) data[key] = *it;
  }
  Json meta = {{"agent", kVendor}};
  if (auto m = update.find("_meta"); m != update.end() && m->is_object()) {
    auto tulm = m->find("tulm");
    if (tulm != m->end() && tulm->is_object() && tulm->contains("seq")) {
      meta["tulm"] = {{"seq", (*tulm)["seq"]}};
    }
  }
  return CustomUpdateEvent(std::move(id), time, session_id, kind, std::move(data), std::move(meta));
}

}  // namespace

Json ProtocolOf(const Json& update) {
  return {{"method", acp::kMethodSessionUpdate}, {"params", {{"update", update}}}};
}

namespace {

Json ProtocolMarker() { return {{"method", acp::kMethodSessionUpdate}, {"truncated", true}}; }

bool IsProtocolMarker(const Json& protocol) {
  auto it = protocol.find("truncated");
  return it != protocol.end() && it->is_boolean() && it->get<bool>();
}

// What ProtocolOf adds around an update.
size_t ProtocolFrameBytes() {
  static const size_t bytes = json::EncodedSize(ProtocolOf(Json())) - 4;  // less "null"
  return bytes;
}

// The size `update` has under `protocol`, counted up to kProtocolKeepBytes.
size_t ProtocolBytes(const Json& update, size_t limit = kProtocolKeepBytes) {
  return ProtocolFrameBytes() + json::EncodedSize(update, limit);
}

}  // namespace

Json BoundedProtocolOf(const Json& update) {
  // Measured, not copied: an update of megabytes never makes its second copy.
  if (ProtocolBytes(update) > kProtocolKeepBytes) return ProtocolMarker();
  return ProtocolOf(update);
}

Json TulmKernelMeta(const Json& update) { return TulmKernelMeta(update, BoundedProtocolOf(update)); }

Json TulmKernelMeta(const Json& update, Json protocol) {
  Json meta = Json::object();
  if (auto it = update.find("_meta"); it != update.end() && it->is_object()) meta = *it;
  meta["protocol"] = std::move(protocol);
  meta["agent"] = kVendor;
  return meta;
}

acp::SessionEvent NewKernelEvent(std::string id, std::string method, acp::Params params,
                                 int64_t time) {
  acp::SessionEvent event;
  event.id = std::move(id);
  event.method = std::move(method);
  event.params = std::move(params);
  event.time = time;
  return event;
}

acp::SessionEvent CustomUpdateEvent(std::string id, int64_t time, const std::string& session_id,
                                    std::string_view kind, Json data, Json meta) {
  acp::CustomParams params;
  params.session_id = session_id;
  params.data = std::move(data);
  params.meta = std::move(meta);
  auto [method, custom] = acp::Custom(kVendor, kind, std::move(params));
  return NewKernelEvent(std::move(id), std::move(method), acp::Params(std::move(custom)), time);
}

size_t EncodedEventSize(const acp::SessionEvent& event) {
  Result<size_t> size = acp::MarshalledSize(event);
  return size ? *size : 0;
}

acp::SessionEvent BoundStoredEvent(const std::string& session_id, std::string_view kind,
                                   const Json& update, Json meta, const EventBuilder& build,
                                   std::optional<size_t> update_bytes) {
  // The update's own size under `protocol`, whole, for the log and the
  // marker event; counted only when it is needed.
  bool protocol_marked = false;
  if (auto protocol = meta.is_object() ? meta.find("protocol") : meta.end(); protocol != meta.end()) {
    if (IsProtocolMarker(*protocol)) {
      protocol_marked = true;
    } else if (json::EncodedSize(*protocol, kProtocolKeepBytes) > kProtocolKeepBytes) {
      *protocol = ProtocolMarker();
      protocol_marked = true;
    }
  }
  // Measuring encodes the event once; the session layer's store and
  // broadcast reuse that text (acp::Params::Text).
  acp::SessionEvent event = build(meta);
  size_t size = EncodedEventSize(event);
  const std::string id = event.id;
  const int64_t time = event.time;
  EventBuilder custom = [&](Json m) {
    return CustomUpdateEvent(id, time, session_id, kind, update, std::move(m));
  };
  const EventBuilder* rebuild = &build;
  if (size == 0) {
    // The typed form cannot be written, so the session layer could not store
    // it: the update goes on as it came.
    rebuild = &custom;
    event = custom(meta);
    size = EncodedEventSize(event);
    if (size == 0) return event;
  }
  if (size <= kProtocolKeepBytes) return event;
  const size_t marker_bytes = json::EncodedSize(ProtocolMarker());
  size_t original = size;
  if (protocol_marked) {
    size_t whole = update_bytes ? ProtocolFrameBytes() + *update_bytes : ProtocolBytes(update, SIZE_MAX);
    original = size - marker_bytes + whole;
  } else if (meta.is_object() && meta.contains("protocol")) {
    meta["protocol"] = ProtocolMarker();
    event = (*rebuild)(std::move(meta));
    size = EncodedEventSize(event);
  }
  if (size != 0 && size <= kStoredEventLimit) return event;
  log::Warn("tulm-kernel update too large, truncated",
            {{"sessionId", session_id}, {"kind", kind}, {"bytes", original}});
  return TooLargeEvent(id, time, session_id, kind, update, original);
}

acp::SessionEvent CompactionEvent(const std::string& session_id, const Json& params,
                                  int64_t time) {
  acp::SessionEvent event =
      CustomUpdateEvent(NewUUIDv7(), time, session_id, "history/compacted", params,
                        Json{{"agent", kVendor}});
  if (EncodedEventSize(event) <= kStoredEventLimit) return event;
  // The seed already holds the whole history; the log keeps the summary.
  Json data = params;
  data.erase("replacementHistory");
  data["truncated"] = true;
  return CustomUpdateEvent(event.id, time, session_id, "history/compacted", std::move(data),
                           Json{{"agent", kVendor}});
}

}  // namespace tulm::executor::kernel
