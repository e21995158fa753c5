/*
 * Queues the granted line first, because the drain that follows ends the process with status 0.
 */
#include "key-listener/accessibility_guide.h"

#include <string>

#include "key-listener/lines.h"

namespace tulm::keylistener {

void runAccessibilityGuide(std::string_view /*appPath*/, std::string_view /*lang*/, Output& out) {
  out.writeOutputAsync(std::string(kGrantedLine));
  out.drainAndExit(0);
}

}  // namespace tulm::keylistener
