// The texts that the term command writes: the init script that prepares a
// shell, the zsh start-up files, the new-window script; and the split of
// term's own arguments. Pure functions: no file system, no environment.
#ifndef TULM_CMD_TERM_SCRIPT_H_
#define TULM_CMD_TERM_SCRIPT_H_

#include <string>
#include <string_view>
#include <vector>

namespace tulm::cmd {

// The word in single quotes, each single quote inside written as '\''.
std::string ShellQuote(std::string_view word);
// Shell-quoted when empty or holding a space, tab, CR, LF or a quote; else
// unchanged. Only for showing a command line.
std::string DisplayQuote(std::string_view word);
// The words shell-quoted and joined with spaces.
std::string PosixCommandLine(const std::vector<std::string>& words);

// term's leading flags (-new-window in its forms, "--new-window" written
// "-new-window") and the command words after them; "--" ends the flags and
// is dropped.
struct TermFlagArgs {
  std::vector<std::string> flags;
  std::vector<std::string> words;
};
TermFlagArgs CollectTermFlagArgs(const std::vector<std::string>& args);

// The two lines that echo the command ("$ " and the display form) and run
// it by the executable's full path.
std::vector<std::string> TerminalCommandLines(std::string_view executable, const std::vector<std::string>& words);

// "#!" and the shell for bash and zsh (under /bin when the path is not
// absolute), "#!/bin/sh" for every other shell. An empty shell is zsh.
std::string InterpreterLine(std::string_view shell);
// Whether the init script for this shell sets up a zsh start-up directory:
// zsh, and this program's path known (the functions need it).
bool NeedsZshDirectory(std::string_view shell, std::string_view executable);

// The node, npm, npx and tulmterm functions that run this program's own
// commands; none when the executable's path is unknown.
std::vector<std::string> TerminalFallbackFunctionLines(std::string_view executable);
// Lines that source `file` from $TULM_TERM_ORIG_ZDOTDIR, else from $HOME,
// when it exists there.
std::vector<std::string> ZshAliasSourceLines(std::string_view file);
// The injected .zshenv and .zshrc.
std::string ZshEnvText();
std::string ZshRcText(std::string_view executable);

// The init script: interpreter line; for bash the functions and their
// export; the command lines; for zsh the two lines that point ZDOTDIR at
// `zdotdir` (when given); then exec of the shell. Lines joined with "\n",
// none after the last.
std::string TerminalInitScript(std::string_view shell, std::string_view executable,
                               const std::vector<std::string>& command_lines, std::string_view zdotdir);

// The script a new terminal window runs: cd to the directory, then term
// with the words.
std::string NewWindowScript(std::string_view dir, std::string_view executable, const std::vector<std::string>& words);

}  // namespace tulm::cmd

#endif  // TULM_CMD_TERM_SCRIPT_H_
