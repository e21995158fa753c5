#pragma once

#include <string_view>

namespace tulm::keylistener {

inline constexpr std::string_view buildVersion = "2.1.0";

// The short source revision the build was configured from; "unknown" outside
// a git checkout.
std::string_view gitCommit();

}  // namespace tulm::keylistener
