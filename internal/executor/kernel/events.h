// The pieces every kernel event is built from: the decorated `_meta`, the
// custom event of an update kind, and the bound that keeps an event that the
// session layer stores within the store's line limit.
#ifndef TULM_INTERNAL_EXECUTOR_KERNEL_EVENTS_H_
#define TULM_INTERNAL_EXECUTOR_KERNEL_EVENTS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/acp/session_event.h"

namespace tulm::executor::kernel {


// Above this encoded size a stored event carries only a marker at
// `_meta.protocol`; above kStoredEventLimit it is replaced by a small custom
// event. The store reads no line over 10 MiB.
inline constexpr size_t kProtocolKeepBytes = size_t{1} << 20;
inline constexpr size_t kStoredEventLimit = size_t{8} << 20;

// {"method": "session/update", "params": {"update": update}}.
Json ProtocolOf(const Json& update);
// ProtocolOf(update), or the marker {"method": "session/update",
// "truncated": true} when that would be larger than kProtocolKeepBytes.
Json BoundedProtocolOf(const Json& update);
// The update's own `_meta` members, then `protocol`, then `agent` "tulm".
Json TulmKernelMeta(const Json& update);
// The same with `protocol` given (BoundedProtocolOf(update)).
Json TulmKernelMeta(const Json& update, Json protocol);

acp::SessionEvent NewKernelEvent(std::string id, std::string method, acp::Params params,
                                 int64_t time);
// "_tulm/<kind>" carrying `data` and `meta`.
acp::SessionEvent CustomUpdateEvent(std::string id, int64_t time, const std::string& session_id,
                                    std::string_view kind, Json data, Json meta);

// The event that `build` makes with `meta`, kept storable: one that cannot
// be encoded becomes the custom event of its kind carrying `update`; above
// kProtocolKeepBytes `_meta.protocol` shrinks to a marker; still above
// kStoredEventLimit only the update's kind and ids remain (logged). `build`
// is called at most twice, and once when `meta` carries the marker already.
// `update_bytes`: the update's encoded size, when `update` no longer holds
// all of it (its text went to the event).
using EventBuilder = std::function<acp::SessionEvent(Json meta)>;
acp::SessionEvent BoundStoredEvent(const std::string& session_id, std::string_view kind,
                                   const Json& update, Json meta, const EventBuilder& build,
                                   std::optional<size_t> update_bytes = std::nullopt);

// "_tulm/history/compacted" carrying the kernel's params; one too large to
// store goes without its replacement history, marked truncated.
acp::SessionEvent CompactionEvent(const std::string& session_id, const Json& params,
                                  int64_t time);

// The encoded size of an event as the store writes it, 0 when it cannot be
// encoded.
size_t EncodedEventSize(const acp::SessionEvent& event);

}  // namespace tulm::executor::kernel

#endif  // TULM_INTERNAL_EXECUTOR_KERNEL_EVENTS_H_
