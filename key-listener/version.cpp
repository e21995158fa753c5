/*
 * Returns the revision fixed at compile time by TULM_KEY_LISTENER_GIT_COMMIT.
 */
#include "key-listener/version.h"

namespace tulm::keylistener {

std::string_view gitCommit() { return TULM_KEY_LISTENER_GIT_COMMIT; }

}  // namespace tulm::keylistener
