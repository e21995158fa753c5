// What a session is doing: running a turn, idle (with why the last turn
// stopped), or waiting for the user's decision.
#ifndef TULM_INTERNAL_ACP_STATE_H_
#define TULM_INTERNAL_ACP_STATE_H_

#include <optional>
#include <string>

#include "internal/acp/codec.h"

namespace tulm::acp {

// The model tells apart only "running" and "requires_action"; every other
// state ("idle", "_initializing", "_exit", ...) travels as an idle update.
using SessionState = std::string;
using StopReason = std::string;

inline constexpr std::string_view kStateInitializing = "_initializing";
inline constexpr std::string_view kStateExit = "_exit";
inline constexpr std::string_view kStateIdle = "idle";
inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateRequiresAction = "requires_action";

inline constexpr std::string_view kStopEndTurn = "end_turn";
inline constexpr std::string_view kStopCancelled = "cancelled";
inline constexpr std::string_view kStopRefusal = "refusal";

struct RunningStateUpdate {
  Json meta;
  NullFields null_fields;
};

struct IdleStateUpdate {
  Json meta;
  std::optional<StopReason> stop_reason;
  NullFields null_fields;
};

struct RequiresActionStateUpdate {
  Json meta;
  NullFields null_fields;
};

using StateUpdateVariantRunning = Variant<StateTag, "running", RunningStateUpdate>;
using StateUpdateVariantIdle = Variant<StateTag, "idle", IdleStateUpdate>;
using StateUpdateVariantRequiresAction =
    Variant<StateTag, "requires_action", RequiresActionStateUpdate>;

struct StateUpdate {
  std::optional<StateUpdateVariantRunning> running;
  std::optional<StateUpdateVariantIdle> idle;
  std::optional<StateUpdateVariantRequiresAction> requires_action;
  Json other;
};

TULM_ACP_DECLARE_CODEC(RunningStateUpdate);
TULM_ACP_DECLARE_NULLS(RunningStateUpdate);
TULM_ACP_DECLARE_CODEC(IdleStateUpdate);
TULM_ACP_DECLARE_NULLS(IdleStateUpdate);
TULM_ACP_DECLARE_CODEC(RequiresActionStateUpdate);
TULM_ACP_DECLARE_NULLS(RequiresActionStateUpdate);
TULM_ACP_DECLARE_CODEC(StateUpdate);

// The `_meta` of the first present member, or of an `other` object when that
// is an object; null when there is none.
const Json* MetaOfStateUpdate(const StateUpdate& update);

}  // namespace tulm::acp

#endif  // TULM_INTERNAL_ACP_STATE_H_
