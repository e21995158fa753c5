// The reader of standard input in listener mode.
#pragma once

#include <functional>

#include "key-listener/listener_state.h"
#include "key-listener/output.h"

namespace tulm::keylistener {

// Reads commands from `fd` and handles them until the input ends. Returns the
// status to exit with: 0 at end of input, 1 when reading fails. `beforeRead`,
// when set, runs before every read (the program uses it to wait for room in
// the output queue).
int readCommands(int fd, ListenerState& state, Output& out, const std::function<void()>& beforeRead = {});

}  // namespace tulm::keylistener
