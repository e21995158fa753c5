// The term command's shell set-up: the arguments that make a shell run the
// init script, and the platform's new terminal window.
#ifndef TULM_CMD_TERM_H_
#define TULM_CMD_TERM_H_

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tulm::cmd {

struct TermShellArgs {
  std::vector<std::string> args;  // after the shell's own name
  std::function<void()> cleanup;  // removes what was written; always set
};

// Without words: one argument, an init script. With words whose first is
// found on PATH: an init script that echoes and runs them first. Otherwise
// the words themselves, and nothing is written. The script and the zsh
// start-up directory live in a private directory of their own (0700) under
// TMPDIR, which the cleanup removes.
Result<TermShellArgs> TerminalShellArgs(const std::string& shell, const std::vector<std::string>& words);

// Runs the shell in the foreground with the prepared arguments; cleans up
// when it ends; ends this process with its status unless that is 0.
Status RunTermShell(const std::string& shell, const std::vector<std::string>& words);

// Opens a new terminal window that runs term with the words in the working
// directory, and returns without waiting for it.
Status OpenNewWindow(const std::vector<std::string>& words);

// The program and arguments that open a terminal window running `script`.
std::vector<std::string> NewWindowCommand(const std::string& script);

}  // namespace tulm::cmd

#endif  // TULM_CMD_TERM_H_
