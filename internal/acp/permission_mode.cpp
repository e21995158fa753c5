/*
 * Checks a permission mode by exact, case-sensitive comparison after trimming; the normalising
 * form runs the same check and replaces a failure with the default.
 */
#include "internal/acp/permission_mode.h"

#include "base/strings.h"

namespace tulm::acp {

Result<std::string> ValidatePermissionMode(std::string_view mode) {
  std::string_view m = TrimSpace(mode);
  if (m.empty()) return std::string(kPermissionFullAccess);
  if (m == kPermissionFullAccess || m == kPermissionAskForApproval || m == kPermissionApproveForMe) {
    return std::string(m);
  }
  // The trimmed text is quoted, so " bad " is reported as "bad".
  return std::unexpected(Errorf("invalid permissionMode {}", Quote(m)));
}

std::string NormalizePermissionMode(std::string_view mode) {
  return ValidatePermissionMode(mode).value_or(std::string(kPermissionFullAccess));
}

}  // namespace tulm::acp
