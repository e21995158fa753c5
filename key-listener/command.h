// The commands of listener mode.
#pragma once

#include <string_view>

#include "key-listener/listener_state.h"
#include "key-listener/output.h"

namespace tulm::keylistener {

// Handles one trimmed command line: configure, set-enabled, ping, shutdown.
// Anything it cannot use is ignored without a reply. A command of another
// protocol version and shutdown end the process through `out`.
void parseCommand(std::string_view line, ListenerState& state, Output& out);

}  // namespace tulm::keylistener
