#include "cmd/term.h"

namespace tulm::cmd {

// The Terminal application opens the script in a new window.
std::vector<std::string> NewWindowCommand(const std::string& script) { return {"open", "-a", "Terminal", script}; }

}  // namespace tulm::cmd
