/*
 * Gives the codec its description of the permission records and builds the method and params pair
 * for a request. Each Schema specialisation ties JSON keys to struct members or lists the
 * alternatives of a union, and the DEFINE lines at the end follow, one per type. A specialisation
 * has to come before whatever first instantiates Schema for that type, so keep the schemas above
 * those lines.
 */
#include "internal/acp/permission.h"

#include "internal/acp/codec_impl.h"

namespace tulm::acp {

namespace codec {

template <>
struct Schema<PermissionOption> {
  static constexpr std::string_view kName = "PermissionOption";
  static constexpr auto kFields =
      std::make_tuple(MetaField(&PermissionOption::meta), Required("kind", &PermissionOption::kind),
                      Required("name", &PermissionOption::name),
                      Required("optionId", &PermissionOption::option_id));
};

template <>
struct Schema<ToolCallPermissionSubject> {
  static constexpr std::string_view kName = "ToolCallPermissionSubject";
  // The struct has no meta or null_fields member, so there is no MetaField here and the type is
  // defined as PLAIN below.
  static constexpr auto kFields =
      std::make_tuple(Required("toolCall", &ToolCallPermissionSubject::tool_call));
};

template <>
struct Schema<CommandPermissionSubject> {
  static constexpr std::string_view kName = "CommandPermissionSubject";
  static constexpr auto kFields =
      std::make_tuple(MetaField(&CommandPermissionSubject::meta),
                      Required("command", &CommandPermissionSubject::command),
                      Required("cwd", &CommandPermissionSubject::cwd),
                      Optional("terminalId", &CommandPermissionSubject::terminal_id),
                      Optional("toolCallId", &CommandPermissionSubject::tool_call_id));
};

template <>
struct Schema<RequestPermissionSubject> {
  static constexpr std::string_view kName = "RequestPermissionSubject";
  // Only the typed alternatives belong here; their tags, "tool_call" and "command", come from the
  // Variant aliases in the header, and `other` is not listed.
  static constexpr auto kMembers =
      std::make_tuple(&RequestPermissionSubject::tool_call, &RequestPermissionSubject::command);
};

template <>
struct Schema<RequestPermissionRequest> {
  static constexpr std::string_view kName = "RequestPermissionRequest";
  static constexpr auto kFields =
      std::make_tuple(MetaField(&RequestPermissionRequest::meta),
                      Optional("description", &RequestPermissionRequest::description),
                      Required("options", &RequestPermissionRequest::options),
                      Required("sessionId", &RequestPermissionRequest::session_id),
                      Optional("subject", &RequestPermissionRequest::subject),
                      Required("title", &RequestPermissionRequest::title));
};

}  // namespace codec

TULM_ACP_DEFINE_RECORD(PermissionOption)
TULM_ACP_DEFINE_PLAIN(ToolCallPermissionSubject)
TULM_ACP_DEFINE_RECORD(CommandPermissionSubject)
TULM_ACP_DEFINE_UNION(RequestPermissionSubject)
TULM_ACP_DEFINE_RECORD(RequestPermissionRequest)

std::pair<std::string, std::shared_ptr<const RequestPermissionRequest>> RequestPermission(
    std::shared_ptr<const RequestPermissionRequest> request) {
  // The record is shared with the caller rather than copied, and a null pointer is passed on as it
  // is.
  return {std::string(kMethodRequestPermission), std::move(request)};
}

}  // namespace tulm::acp
