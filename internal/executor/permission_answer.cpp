/*
 * Turns a kernel's permission question into what the user is shown, and the user's decision into
 * the reply. ReadPermissionChoices keeps the ids the kernel offered for allowing, and
 * PermissionAnswer later picks one of them. The choices must be read from the original params,
 * because the copy that ApprovalParams returns has the canonical options in their place.
 */
#include "internal/executor/permission_answer.h"

#include "internal/executor/executor.h"

namespace tulm::executor {

using json::TextMember;

PermissionChoices ReadPermissionChoices(const Json& params) {
  PermissionChoices choices;
  auto options = params.find("options");
  if (options == params.end() || !options->is_array() || options->empty()) return choices;
  for (const Json& option : *options) {
    if (!option.is_object()) continue;
    std::string id = TextMember(option, "optionId");
    if (id.empty()) continue;
    std::string kind = TextMember(option, "kind");
    if (kind == "allow_once") {
      // A later option of the same kind overwrites an earlier one.
      choices.allow_once = id;
    } else if (kind == "allow_always") {
      choices.allow_always = id;
    }
  }
  const Json& first = options->front();
  // Without a usable allow_once the first option's id stands in: kinds "maybe" and "nope" with ids
  // "first" and "second" give "first".
  if (choices.allow_once.empty() && first.is_object()) {
    choices.allow_once = TextMember(first, "optionId");
  }
  return choices;
}

Json CanonicalApprovalOptions() {
  return Json::array({
      {{"optionId", kDecisionAccept}, {"name", "Accept"}, {"kind", "allow_once"}},
      {{"optionId", kDecisionAcceptForSession},
       {"name", "Accept for Session"},
       {"kind", "allow_always"}},
      {{"optionId", kDecisionDecline}, {"name", "Decline"}, {"kind", "reject_once"}},
      {{"optionId", kDecisionCancel}, {"name", "Cancel"}, {"kind", "reject_always"}},
  });
}

Json ApprovalParams(const Json& params) {
  Json out = params;
  out["options"] = CanonicalApprovalOptions();
  // The kernel names its tool call at the top level only; without it the
  // user would approve blind.
  auto tool_call = params.find("toolCall");
  if (tool_call == params.end() || !tool_call->is_object()) return out;
  if (!out.contains("subject")) out["subject"] = {{"type", "tool_call"}, {"toolCall", *tool_call}};
  if (!out.contains("title")) {
    std::string title = TextMember(*tool_call, "title");
    if (!title.empty()) out["title"] = title;
  }
  return out;
}

Json PermissionAnswer(const PermissionChoices& choices, const Result<std::string>& decision) {
  std::string option;
  if (decision && *decision == kDecisionAccept) {
    option = choices.allow_once;
  } else if (decision && *decision == kDecisionAcceptForSession) {
    // A kernel that offers no lasting permission gets the one-time id instead.
    option = choices.allow_always.empty() ? choices.allow_once : choices.allow_always;
  } else {
    return {{"outcome", {{"outcome", "cancelled"}}}};
  }
  // Still empty when the kernel offered no usable id, as with an empty options array; the reply
  // then carries this literal id.
  if (option.empty()) option = "allow_once";
  return {{"outcome", {{"outcome", "selected"}, {"optionId", option}}}};
}

}  // namespace tulm::executor
