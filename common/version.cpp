/*
 * Hands out the build's version macro as a view, copying nothing.
 */
#include "common/version.h"

#ifndef TULM_VERSION
#define TULM_VERSION "0.0.0"
#endif

namespace tulm::common {

std::string_view VersionText() { return TULM_VERSION; }

}  // namespace tulm::common
