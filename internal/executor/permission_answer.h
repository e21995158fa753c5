// How a kernel permission question is put to the user and how the user's
// decision goes back: the user always sees the same four options, and the
// decision is mapped onto the options that the kernel offered.
#ifndef TULM_INTERNAL_EXECUTOR_PERMISSION_ANSWER_H_
#define TULM_INTERNAL_EXECUTOR_PERMISSION_ANSWER_H_

#include <string>

#include "base/error.h"
#include "internal/acp/codec.h"

namespace tulm::executor {


// The kernel's option ids for allowing once and always; empty when it
// offered none usable.
struct PermissionChoices {
  std::string allow_once;
  std::string allow_always;
};

PermissionChoices ReadPermissionChoices(const Json& params);
// The four options every approval request carries, in order.
Json CanonicalApprovalOptions();
// The kernel's params with the four options, and, when absent, a subject and
// a title taken from the kernel's top-level `toolCall`.
Json ApprovalParams(const Json& params);
// The result that answers the kernel: "selected" with the matching option
// for an accept, "cancelled" for everything else and for any error.
Json PermissionAnswer(const PermissionChoices& choices, const Result<std::string>& decision);

}  // namespace tulm::executor

#endif  // TULM_INTERNAL_EXECUTOR_PERMISSION_ANSWER_H_
