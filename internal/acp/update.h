// Session updates as the host builds them, the parameters of "session/update"
// and of the program's own session events, and their builders.
//
// The host only writes typed updates; updates that arrive from agents or are
// read back from stored events stay untyped JSON (see readers.h).
#ifndef TULM_INTERNAL_ACP_UPDATE_H_
#define TULM_INTERNAL_ACP_UPDATE_H_

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/acp/codec.h"
#include "internal/acp/config_option.h"
#include "internal/acp/content.h"
#include "internal/acp/plan.h"
#include "internal/acp/state.h"
#include "internal/acp/terminal.h"
#include "internal/acp/toolcall.h"
#include "internal/acp/usage.h"

namespace tulm::acp {

// The `sessionUpdate` value of an update object.
using UpdateKind = std::string;

inline constexpr std::string_view kMethodSessionUpdate = "session/update";

// One typed session update.
class Update {
 public:
  virtual ~Update() = default;
  // The stored `sessionUpdate` text, unchanged (empty when it was never set,
  // although the encoding then writes the fixed value).
  virtual const UpdateKind& Kind() const = 0;
  // The payload's `_meta` object, or null.
  virtual const Json* Meta() const = 0;
  virtual Result<Json> ToJson() const = 0;
};

template <FixedString Fixed, typename Payload>
struct SessionUpdateVariant final : Update {
  static constexpr std::string_view kKey = "sessionUpdate";
  static constexpr std::string_view kFixed = Fixed.view();

  SessionUpdateVariant() = default;
  SessionUpdateVariant(UpdateKind kind, Payload p)
      : session_update(std::move(kind)), payload(std::move(p)) {}

  const std::string& Tag() const { return session_update; }
  std::string& Tag() { return session_update; }

  const UpdateKind& Kind() const override { return session_update; }
  const Json* Meta() const override {
    if constexpr (std::is_same_v<Payload, StateUpdate>) {
      return MetaOfStateUpdate(payload);
    } else {
      return payload.meta.is_object() ? &payload.meta : nullptr;
    }
  }
  Result<Json> ToJson() const override { return acp::ToJson(*this); }

  UpdateKind session_update;
  Payload payload;
};

using SessionUpdateVariantAgentMessageChunk =
    SessionUpdateVariant<"agent_message_chunk", ContentChunk>;
using SessionUpdateVariantAgentMessage = SessionUpdateVariant<"agent_message", AgentMessage>;
using SessionUpdateVariantAgentThoughtChunk =
    SessionUpdateVariant<"agent_thought_chunk", ContentChunk>;
using SessionUpdateVariantAgentThought = SessionUpdateVariant<"agent_thought", AgentThought>;
using SessionUpdateVariantStateUpdate = SessionUpdateVariant<"state_update", StateUpdate>;
using SessionUpdateVariantToolCallContentChunk =
    SessionUpdateVariant<"tool_call_content_chunk", ToolCallContentChunk>;
using SessionUpdateVariantToolCallUpdate = SessionUpdateVariant<"tool_call_update", ToolCallUpdate>;
using SessionUpdateVariantTerminalUpdate = SessionUpdateVariant<"terminal_update", TerminalUpdate>;
using SessionUpdateVariantTerminalOutputChunk =
    SessionUpdateVariant<"terminal_output_chunk", TerminalOutputChunk>;
using SessionUpdateVariantPlanUpdate = SessionUpdateVariant<"plan_update", PlanUpdate>;
using SessionUpdateVariantAvailableCommandsUpdate =
    SessionUpdateVariant<"available_commands_update", AvailableCommandsUpdate>;
using SessionUpdateVariantConfigOptionUpdate =
    SessionUpdateVariant<"config_option_update", ConfigOptionUpdate>;
using SessionUpdateVariantSessionInfoUpdate =
    SessionUpdateVariant<"session_info_update", SessionInfoUpdate>;
using SessionUpdateVariantUsageUpdate = SessionUpdateVariant<"usage_update", UsageUpdate>;

// Plain record: the params of "session/update". Only ever written; its
// `update` is the variant's own encoding, null when absent.
struct SessionNotification {
  std::string session_id;
  std::shared_ptr<const Update> update;
};

// Plain record: the params of the program's own session events.
struct CustomParams {
  std::string session_id;
  std::string tool_call_id;  // left out when empty
  std::string status;        // left out when empty
  Json data;                 // left out when null
  Json meta;                 // left out when null or empty
};

Result<Json> ToJson(const SessionNotification& value);
TULM_ACP_DECLARE_ORDERED(SessionNotification);
TULM_ACP_DECLARE_CODEC(CustomParams);
TULM_ACP_DECLARE_ORDERED(CustomParams);

// ("session/update", the notification of update in session_id).
std::pair<std::string, SessionNotification> Notify(std::string session_id,
                                                   std::shared_ptr<const Update> update);

// A state notification: "running" and "requires_action" (exact texts) give
// their variants; every other state gives the idle variant carrying that
// state and, when not empty, the stop reason. meta goes into the variant.
std::pair<std::string, SessionNotification> StateNotifyWithMeta(std::string session_id,
                                                                std::string_view state,
                                                                std::string_view stop_reason,
                                                                Json meta);
// StateNotifyWithMeta with `_meta` {"agent": agent}.
std::pair<std::string, SessionNotification> StateNotify(std::string_view agent,
                                                        std::string session_id,
                                                        std::string_view state,
                                                        std::string_view stop_reason);

// "_" + vendor + "/" + name.
std::string CustomMethod(std::string_view vendor, std::string_view name);
// The method and params whose `_meta` is a copy that names the vendor as
// `agent` unless it already has an `agent` key.
std::pair<std::string, CustomParams> Custom(std::string_view vendor, std::string_view name,
                                            CustomParams params);

}  // namespace tulm::acp

#endif  // TULM_INTERNAL_ACP_UPDATE_H_
