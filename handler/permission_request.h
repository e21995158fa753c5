// How an executor's approval request is shown to the desktop application:
// as an ACP permission request. The kernel's requests already are one; any
// other (Codex) request is mapped onto one with four fixed options.
#ifndef TULM_HANDLER_PERMISSION_REQUEST_H_
#define TULM_HANDLER_PERMISSION_REQUEST_H_

#include <string>
#include <string_view>

#include "internal/acp/permission.h"

namespace tulm::handler {

inline constexpr std::string_view kDefaultPermissionTitle = "需要授权";

// The request as the kernel passed it (title "需要授权" when it has none),
// or, for any other method or params that do not read as a permission
// request, CodexApprovalRequest. The caller sets `sessionId` and
// `_meta.requestId`.
acp::RequestPermissionRequest RequestPermissionRequest(std::string_view session_id,
                                                       std::string_view upstream_id,
                                                       std::string_view method,
                                                       const Json& params,
                                                       std::string_view request_id);

// The mapped form: a tool-call subject from the params, the options
// accept / acceptForSession / decline / cancel, `_meta` {agent "codex",
// requestId, reason}.
acp::RequestPermissionRequest CodexApprovalRequest(std::string_view session_id,
                                                   std::string_view method,
                                                   const Json& params,
                                                   std::string_view request_id);

}  // namespace tulm::handler

#endif  // TULM_HANDLER_PERMISSION_REQUEST_H_
