/*
 * Builds one ACP permission request from a method name and its JSON params, along one of two
 * paths. The kernel's own method is parsed straight into the ACP type; when the method differs or
 * the parse fails, control falls through to a mapping that picks a tool kind by method and wraps
 * the call as the request's subject. No state is kept between calls, and an unrecognised method
 * still yields a request the user can answer, not an error.
 */
#include "handler/permission_request.h"

#include "base/json.h"
#include "handler/session_view.h"

namespace tulm::handler {

namespace {

// A field as text: a text unchanged, a number in its decimal form, other
// values as compact JSON; empty when absent or null.
std::string FieldText(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "";
  // Strings have to leave before the encoder, which would wrap them in quotes; the number 12 does
  // go through it and becomes the text 12.
  if (it->is_string()) return it->get<std::string>();
  return json::Encode(*it);
}

std::vector<acp::PermissionOption> CodexApprovalOptions() {
  auto option = [](std::string id, std::string name, std::string kind) {
    acp::PermissionOption o;
    o.option_id = std::move(id);
    o.name = std::move(name);
    o.kind = std::move(kind);
    return o;
  };
  return {option("accept", "Allow", "allow_once"),
          option("acceptForSession", "Allow for session", "allow_always"),
          option("decline", "Decline", "reject_once"),
          option("cancel", "Cancel", "reject_always")};
}

}  // namespace

acp::RequestPermissionRequest CodexApprovalRequest(std::string_view session_id,
                                                   std::string_view method,
                                                   const Json& params,
                                                   std::string_view request_id) {
  Json object = AsMap(params);
  acp::ToolCallUpdate call;
  call.tool_call_id = FieldText(object, "itemId");
  std::string title(kDefaultPermissionTitle);
  if (method == "item/commandExecution/requestApproval") {
    call.kind = "execute";
    std::string command = FieldText(object, "command");
    // With an empty or missing command the call gets neither title nor raw input, even if a cwd
    // was sent, and the request keeps the default title.
    if (!command.empty()) {
      call.title = command;
      call.raw_input = Json{{"command", command}, {"cwd", FieldText(object, "cwd")}};
      title = command;
    }
  } else if (method == "item/fileChange/requestApproval") {
    call.kind = "edit";
  } else if (method == "item/permissions/requestApproval") {
    call.kind = "other";
    // A null value is as good as absent: raw input null is left out.
    if (auto it = object.find("permissions"); it != object.end()) call.raw_input = *it;
  } else {
    call.kind = "other";
  }

  acp::RequestPermissionRequest r;
  r.session_id = std::string(session_id);
  r.title = std::move(title);
  r.options = CodexApprovalOptions();
  acp::RequestPermissionSubject subject;
  subject.tool_call = acp::RequestPermissionSubjectVariantToolCall{};
  subject.tool_call->Tag() = "tool_call";
  // The call is moved from here, so its fields must all be set before this line.
  subject.tool_call->payload.tool_call = std::move(call);
  r.subject = std::move(subject);
  // This assignment replaces the whole meta object, so the optional reason has to be added after
  // it.
  r.meta = Json{{"agent", "codex"}, {"requestId", request_id}};
  if (std::string reason = FieldText(object, "reason"); !reason.empty()) r.meta["reason"] = reason;
  return r;
}

acp::RequestPermissionRequest RequestPermissionRequest(std::string_view session_id,
                                                       std::string_view /*upstream_id*/,
                                                       std::string_view method,
                                                       const Json& params,
                                                       std::string_view request_id) {
  if (method == acp::kMethodRequestPermission) {
    // Local to this branch, so whatever a failed parse has filled in is dropped before the mapping
    // starts afresh from params.
    acp::RequestPermissionRequest r;
    if (acp::FromJson(params, r)) {
      if (r.title.empty()) r.title = std::string(kDefaultPermissionTitle);
      return r;
    }
  }
  return CodexApprovalRequest(session_id, method, params, request_id);
}

}  // namespace tulm::handler
