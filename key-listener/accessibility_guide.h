// The permission guide mode.
#pragma once

#include <string_view>

#include "key-listener/output.h"

namespace tulm::keylistener {

// Reports the guide's one outcome line and ends the process through `out`.
// There is no Accessibility permission to grant on Linux: it is held, which
// is the guide's own "permission already held" outcome.
void runAccessibilityGuide(std::string_view appPath, std::string_view lang, Output& out);

}  // namespace tulm::keylistener
