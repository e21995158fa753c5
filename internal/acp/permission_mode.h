// The permission modes of a session: how far an agent may act before it asks.
// The session store checks them when a session is made and the executors
// pass them on to their agents.
#ifndef TULM_INTERNAL_ACP_PERMISSION_MODE_H_
#define TULM_INTERNAL_ACP_PERMISSION_MODE_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace tulm::acp {

inline constexpr std::string_view kPermissionFullAccess = "full-access";
inline constexpr std::string_view kPermissionAskForApproval = "ask-for-approval";
inline constexpr std::string_view kPermissionApproveForMe = "approve-for-me";

// The trimmed mode; "" is "full-access"; anything else but the three modes
// fails with `invalid permissionMode "<text>"`.
Result<std::string> ValidatePermissionMode(std::string_view mode);
// The checked mode, or "full-access" when the text is not a mode.
std::string NormalizePermissionMode(std::string_view mode);

}  // namespace tulm::acp

#endif  // TULM_INTERNAL_ACP_PERMISSION_MODE_H_
