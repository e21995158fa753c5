#include "cmd/term.h"

namespace tulm::cmd {

// Debian's default-terminal alternative, which every terminal emulator
// package provides and which runs the program after -e.
std::vector<std::string> NewWindowCommand(const std::string& script) {
  return {"x-terminal-emulator", "-e", script};
}

}  // namespace tulm::cmd
