/*
 * Builds method and parameter pairs for session updates and custom notifications, and defines how
 * both parameter types become JSON. A state change runs from StateNotify, which supplies the agent
 * as metadata, through StateNotifyWithMeta, which picks the union variant, to Notify, which adds
 * the method name. Custom takes a separate path: it completes the metadata and composes its own
 * method name.
 */
#include "internal/acp/update.h"

#include "internal/acp/codec_impl.h"

namespace tulm::acp {

namespace codec {

// Lets a notification hold an update of whatever concrete type and leave the encoding to that
// object's ToJson. There is no decoding function here, so this codec only writes.
template <>
struct ValueCodec<std::shared_ptr<const Update>> {
  static Result<Json> Encode(const std::shared_ptr<const Update>& v) {
    // A missing update is encoded as null and is not reported as an error.
    if (!v) return Json(nullptr);
    return v->ToJson();
  }
  static bool HoldsValue(const std::shared_ptr<const Update>& v) { return v != nullptr; }
  static bool Empty(const std::shared_ptr<const Update>& v) { return v == nullptr; }
};

template <>
struct Schema<SessionNotification> {
  static constexpr std::string_view kName = "SessionNotification";
  static constexpr auto kFields =
      std::make_tuple(Required("sessionId", &SessionNotification::session_id),
                      Required("update", &SessionNotification::update));
};

template <>
struct Schema<CustomParams> {
  static constexpr std::string_view kName = "CustomParams";
  static constexpr auto kFields =
      std::make_tuple(Required("sessionId", &CustomParams::session_id),
                      OmitEmpty("toolCallId", &CustomParams::tool_call_id),
                      OmitEmpty("status", &CustomParams::status),
                      OmitEmpty("data", &CustomParams::data), PlainMetaField(&CustomParams::meta));
};

}  // namespace codec

// Written out rather than produced by the macro used for CustomParams, as only the encoding
// direction is provided.
Result<Json> ToJson(const SessionNotification& value) { return codec::EncodePlain(value); }
Result<std::string> Marshal(const SessionNotification& value) { return codec::MarshalPlain(value); }
TULM_ACP_DEFINE_PLAIN(CustomParams)

std::pair<std::string, SessionNotification> Notify(std::string session_id,
                                                   std::shared_ptr<const Update> update) {
  return {std::string(kMethodSessionUpdate),
          SessionNotification{std::move(session_id), std::move(update)}};
}

std::pair<std::string, SessionNotification> StateNotifyWithMeta(std::string session_id,
                                                                std::string_view state,
                                                                std::string_view stop_reason,
                                                                Json meta) {
  StateUpdate union_value;
  // Exactly one branch fills exactly one variant. stop_reason has no effect for a running or
  // requires-action state.
  if (state == kStateRunning) {
    union_value.running.emplace();
    union_value.running->state = std::string(state);
    union_value.running->payload.meta = std::move(meta);
  } else if (state == kStateRequiresAction) {
    union_value.requires_action.emplace();
    union_value.requires_action->state = std::string(state);
    union_value.requires_action->payload.meta = std::move(meta);
  } else {
    // Reached by all other state texts, not just the idle one.
    union_value.idle.emplace();
    union_value.idle->state = std::string(state);
    union_value.idle->payload.meta = std::move(meta);
    // An empty reason leaves the member unset, so "no reason" is not turned into an empty text.
    if (!stop_reason.empty()) union_value.idle->payload.stop_reason = std::string(stop_reason);
  }
  // The union is complete before it is wrapped, since Notify takes a pointer to a const update.
  auto update = std::make_shared<SessionUpdateVariantStateUpdate>(
      std::string(SessionUpdateVariantStateUpdate::kFixed), std::move(union_value));
  return Notify(std::move(session_id), std::move(update));
}

std::pair<std::string, SessionNotification> StateNotify(std::string_view agent,
                                                        std::string session_id,
                                                        std::string_view state,
                                                        std::string_view stop_reason) {
  return StateNotifyWithMeta(std::move(session_id), state, stop_reason,
                             Json{{"agent", std::string(agent)}});
}

std::string CustomMethod(std::string_view vendor, std::string_view name) {
  // Vendor "v" and name "n" give "_v/n"; neither part is checked or escaped.
  std::string method = "_";
  method += vendor;
  method += '/';
  method += name;
  return method;
}

std::pair<std::string, CustomParams> Custom(std::string_view vendor, std::string_view name,
                                            CustomParams params) {
  // Keys can be added only to an object, so metadata of another kind, null included, is replaced
  // by an empty one and its content dropped.
  Json meta = params.meta.is_object() ? params.meta : Json::object();
  // An "agent" set by the caller wins. With vendor "v", {"k":1} gains "agent":"v", while
  // {"agent":"b"} stays as it is.
  if (!meta.contains("agent")) meta["agent"] = std::string(vendor);
  params.meta = std::move(meta);
  return {CustomMethod(vendor, name), std::move(params)};
}

}  // namespace tulm::acp
