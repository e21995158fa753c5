// Permission requests: what an agent asks the user to consent to, and the
// answers offered.
#ifndef TULM_INTERNAL_ACP_PERMISSION_H_
#define TULM_INTERNAL_ACP_PERMISSION_H_

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/acp/codec.h"
#include "internal/acp/toolcall.h"

namespace tulm::acp {

inline constexpr std::string_view kMethodRequestPermission = "session/request_permission";

// "allow_once", "allow_always", "reject_once", "reject_always"; any other
// text is kept.
using PermissionOptionKind = std::string;

struct PermissionOption {
  Json meta;
  PermissionOptionKind kind;
  std::string name;
  std::string option_id;
  NullFields null_fields;
};

// Plain record; the tool call keeps its own null tracking.
struct ToolCallPermissionSubject {
  ToolCallUpdate tool_call;
};

struct CommandPermissionSubject {
  Json meta;
  std::string command;
  std::string cwd;
  std::optional<std::string> terminal_id;
  std::optional<std::string> tool_call_id;
  NullFields null_fields;
};

using RequestPermissionSubjectVariantToolCall =
    Variant<TypeTag, "tool_call", ToolCallPermissionSubject>;
using RequestPermissionSubjectVariantCommand =
    Variant<TypeTag, "command", CommandPermissionSubject>;

struct RequestPermissionSubject {
  std::optional<RequestPermissionSubjectVariantToolCall> tool_call;
  std::optional<RequestPermissionSubjectVariantCommand> command;
  Json other;
};

struct RequestPermissionRequest {
  Json meta;  // the host puts its own request id here as `requestId`
  std::optional<std::string> description;
  std::optional<std::vector<PermissionOption>> options;  // required: null when absent
  std::string session_id;
  std::optional<RequestPermissionSubject> subject;
  std::string title;
  NullFields null_fields;
};

TULM_ACP_DECLARE_CODEC(PermissionOption);
TULM_ACP_DECLARE_NULLS(PermissionOption);
TULM_ACP_DECLARE_CODEC(ToolCallPermissionSubject);
TULM_ACP_DECLARE_ORDERED(ToolCallPermissionSubject);
TULM_ACP_DECLARE_CODEC(CommandPermissionSubject);
TULM_ACP_DECLARE_NULLS(CommandPermissionSubject);
TULM_ACP_DECLARE_CODEC(RequestPermissionSubject);
TULM_ACP_DECLARE_CODEC(RequestPermissionRequest);
TULM_ACP_DECLARE_NULLS(RequestPermissionRequest);

// ("session/request_permission", request), the request unchanged.
std::pair<std::string, std::shared_ptr<const RequestPermissionRequest>> RequestPermission(
    std::shared_ptr<const RequestPermissionRequest> request);

}  // namespace tulm::acp

#endif  // TULM_INTERNAL_ACP_PERMISSION_H_
