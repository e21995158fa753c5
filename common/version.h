// The version text of this build, the same that GET /version reports and that
// the host names when it introduces itself to the agent kernel.
#ifndef TULM_COMMON_VERSION_H_
#define TULM_COMMON_VERSION_H_

#include <string_view>

namespace tulm::common {

// "0.0.0" unless the build sets TULM_VERSION.
std::string_view VersionText();

}  // namespace tulm::common

#endif  // TULM_COMMON_VERSION_H_
