#include "internal/executor/tulm_kernel_events.h"

#include <optional>
#include <utility>

#include "base/log.h"
#include "base/uuid.h"
#include "internal/acp/update.h"

namespace tulm::executor {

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

Json TulmKernelMeta(const Json& update) {
  Json meta = Json::object();
  if (auto it = update.find("_meta"); it != update.end() && it->is_object()) meta = *it;
  meta["protocol"] = ProtocolOf(update);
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
  Result<std::string> text = acp::Marshal(event);
  return text ? text->size() : 0;
}

namespace {

// The size of `value` as the events write it (untyped), or none when it
// cannot be written. The value is lent, not copied.
std::optional<size_t> UntypedSize(Json& value) {
  acp::Params params(std::move(value));
  Result<std::string> text = params.Marshal();
  value = std::move(*params.MutableJson());
  if (!text) return std::nullopt;
  return text->size();
}

}  // namespace

acp::SessionEvent BoundStoredEvent(const std::string& session_id, std::string_view kind,
                                   const Json& update, Json meta, const EventBuilder& build) {
  // An update whose protocol alone is above the limit loses it anyway: the
  // event is written with the marker only, and the size it would have had
  // differs from that by the two values' texts. So a large update is never
  // written twice into one text just to be measured.
  auto protocol = meta.is_object() ? meta.find("protocol") : meta.end();
  if (protocol != meta.end()) {
    Json whole = std::move(*protocol);
    std::optional<size_t> whole_size = UntypedSize(whole);
    *protocol = Json{{"method", acp::kMethodSessionUpdate}, {"truncated", true}};
    std::optional<size_t> marker_size = UntypedSize(*protocol);
    if (whole_size && marker_size && *whole_size > kProtocolKeepBytes) {
      acp::SessionEvent event = build(meta);
      if (size_t size = EncodedEventSize(event); size != 0) {
        if (size <= kStoredEventLimit) return event;
        const size_t original = size - *marker_size + *whole_size;
        log::Warn("tulm-kernel update too large, truncated",
                  {{"sessionId", session_id}, {"kind", kind}, {"bytes", original}});
        return TooLargeEvent(event.id, event.time, session_id, kind, update, original);
      }
    }
    // Small, or not writable as built: measured whole below.
    *protocol = std::move(whole);
  }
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
  const size_t original = size;
  if (meta.is_object() && meta.contains("protocol")) {
    meta["protocol"] = {{"method", acp::kMethodSessionUpdate}, {"truncated", true}};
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

}  // namespace tulm::executor
