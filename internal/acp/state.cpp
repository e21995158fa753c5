/*
 * Describes the three session states to the codec and finds the `_meta` of whichever one an update
 * holds. Each state is a record of its own, and StateUpdate joins them as a union.
 */
#include "internal/acp/state.h"

#include "internal/acp/codec_impl.h"

namespace tulm::acp {

namespace codec {

template <>
struct Schema<RunningStateUpdate> {
  static constexpr std::string_view kName = "RunningStateUpdate";
  static constexpr auto kFields = std::make_tuple(MetaField(&RunningStateUpdate::meta));
};

// The only state with a key besides `_meta`; the stop reason may be missing.
template <>
struct Schema<IdleStateUpdate> {
  static constexpr std::string_view kName = "IdleStateUpdate";
  static constexpr auto kFields = std::make_tuple(
      MetaField(&IdleStateUpdate::meta), Optional("stopReason", &IdleStateUpdate::stop_reason));
};

template <>
struct Schema<RequiresActionStateUpdate> {
  static constexpr std::string_view kName = "RequiresActionStateUpdate";
  static constexpr auto kFields = std::make_tuple(MetaField(&RequiresActionStateUpdate::meta));
};

template <>
struct Schema<StateUpdate> {
  static constexpr std::string_view kName = "StateUpdate";
  static constexpr auto kMembers =
      std::make_tuple(&StateUpdate::running, &StateUpdate::idle, &StateUpdate::requires_action);
};

}  // namespace codec

TULM_ACP_DEFINE_RECORD(RunningStateUpdate)
TULM_ACP_DEFINE_RECORD(IdleStateUpdate)
TULM_ACP_DEFINE_RECORD(RequiresActionStateUpdate)
TULM_ACP_DEFINE_UNION(StateUpdate)

namespace {

// Returns the address of its argument, so it must not be given a temporary. An unset `_meta` is a
// JSON null and becomes a null pointer.
const Json* ObjectOrNull(const Json& v) { return v.is_object() ? &v : nullptr; }

}  // namespace

// The first member that is set decides: a running update without `_meta` gives null, and the later
// members are not consulted. The result points into update.
const Json* MetaOfStateUpdate(const StateUpdate& update) {
  if (update.running) return ObjectOrNull(update.running->payload.meta);
  if (update.idle) return ObjectOrNull(update.idle->payload.meta);
  if (update.requires_action) return ObjectOrNull(update.requires_action->payload.meta);
  if (update.other.is_object()) {
    auto it = update.other.find("_meta");
    if (it != update.other.end()) return ObjectOrNull(*it);
  }
  return nullptr;
}

}  // namespace tulm::acp
