/*
 * Builds shell text by collecting lines in vectors and joining them with newlines. Command words,
 * program paths and directories pass through ShellQuote, so the shell takes them literally.
 * TerminalCommandLines makes the lines that TerminalInitScript places before its final exec, and
 * the zsh start-up texts read a variable which that same script exports. Functions that look at a
 * shell name replace an empty one with the default themselves.
 */
#include "cmd/term_script.h"

#include "base/path.h"
#include "base/strings.h"

namespace tulm::cmd {

namespace {

constexpr std::string_view kDefaultShell = "/bin/zsh";

std::string_view OrDefaultShell(std::string_view shell) { return shell.empty() ? kDefaultShell : shell; }

}  // namespace

std::string ShellQuote(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // Nothing can be escaped within single quotes, so this closes the string, adds an escaped
      // quote and opens a new string: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

std::string DisplayQuote(std::string_view word) {
  // An empty word would vanish from the display without quotes. Characters such as $ and ; stay
  // bare, so TerminalCommandLines quotes the joined text again before the shell sees it.
  if (word.empty() || word.find_first_of(" \t\r\n\"'") != std::string_view::npos) return ShellQuote(word);
  return std::string(word);
}

std::string PosixCommandLine(const std::vector<std::string>& words) {
  std::vector<std::string> quoted;
  for (const std::string& w : words) quoted.push_back(ShellQuote(w));
  return JoinStrings(quoted, " ");
}

TermFlagArgs CollectTermFlagArgs(const std::vector<std::string>& args) {
  TermFlagArgs out;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      // Steps past the marker, so only the first one is dropped: "-new-window -- -- x" leaves the
      // words "--" and "x".
      ++i;
      break;
    }
    if (a == "-new-window" || a == "--new-window") {
      out.flags.emplace_back("-new-window");
    } else if (a.starts_with("-new-window=") || a.starts_with("--new-window=")) {
      out.flags.push_back(a);
    } else {
      break;
    }
  }
  out.words.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return out;
}

std::vector<std::string> TerminalCommandLines(std::string_view executable, const std::vector<std::string>& words) {
  std::vector<std::string> display;
  for (const std::string& w : words) display.push_back(DisplayQuote(w));
  std::vector<std::string> run = {std::string(executable)};
  // The full path stands in for words[0]; the check keeps begin() + 1 within an empty vector.
  if (!words.empty()) run.insert(run.end(), words.begin() + 1, words.end());
  // The text is an argument to printf, not its format, so a % or backslash in the command prints
  // as it is.
  return {"printf '%s\\n' " + ShellQuote("$ " + JoinStrings(display, " ")), PosixCommandLine(run)};
}

std::string InterpreterLine(std::string_view shell) {
  shell = OrDefaultShell(shell);
  std::string base = path::Base(shell);
  if (base != "bash" && base != "zsh") return "#!/bin/sh";
  if (path::IsAbs(shell)) return "#!" + std::string(shell);
  return "#!/bin/" + base;
}

bool NeedsZshDirectory(std::string_view shell, std::string_view executable) {
  return path::Base(OrDefaultShell(shell)) == "zsh" && !executable.empty();
}

std::vector<std::string> TerminalFallbackFunctionLines(std::string_view executable) {
  if (executable.empty()) return {};
  std::string e = ShellQuote(executable);
  std::vector<std::string> lines;
  for (std::string_view tool : {"node", "npm", "npx"}) {
    lines.push_back(std::string(tool) + "() { " + e + " " + std::string(tool) + " \"$@\"; }");
  }
  lines.push_back("tulmterm() { " + e + " term \"$@\"; }");
  return lines;
}

std::vector<std::string> ZshAliasSourceLines(std::string_view file) {
  std::string f(file);
  return {
      "if [ -n \"$TULM_TERM_ORIG_ZDOTDIR\" ]; then",
      "  __tulm_zdotdir=\"$TULM_TERM_ORIG_ZDOTDIR\"",
      "else",
      "  __tulm_zdotdir=\"$HOME\"",
      "fi",
      "if [ -f \"$__tulm_zdotdir/" + f + "\" ]; then",
      "  source \"$__tulm_zdotdir/" + f + "\"",
      "fi",
      "unset __tulm_zdotdir",
  };
}

std::string ZshEnvText() { return JoinStrings(ZshAliasSourceLines(".zshenv"), "\n") + "\n"; }

std::string ZshRcText(std::string_view executable) {
  std::vector<std::string> lines = ZshAliasSourceLines(".zshrc");
  // The functions follow the user's own .zshrc, so they replace functions of the same names
  // defined there.
  for (std::string& l : TerminalFallbackFunctionLines(executable)) lines.push_back(std::move(l));
  return JoinStrings(lines, "\n") + "\n";
}

std::string TerminalInitScript(std::string_view shell, std::string_view executable,
                               const std::vector<std::string>& command_lines, std::string_view zdotdir) {
  shell = OrDefaultShell(shell);
  std::string base = path::Base(shell);
  std::vector<std::string> lines = {InterpreterLine(shell)};
  if (base == "bash") {
    std::vector<std::string> functions = TerminalFallbackFunctionLines(executable);
    if (!functions.empty()) {
      lines.insert(lines.end(), functions.begin(), functions.end());
      // Exported functions travel in the environment, which is how they survive the exec into the
      // new bash.
      lines.emplace_back("export -f node npm npx tulmterm");
    }
  }
  lines.insert(lines.end(), command_lines.begin(), command_lines.end());
  if (base == "zsh" && !zdotdir.empty()) {
    // Saves the old value before the next line overwrites it; the start-up files need it to find
    // the user's own. Both exports follow the command lines, which therefore still run with the
    // user's ZDOTDIR.
    lines.emplace_back("export TULM_TERM_ORIG_ZDOTDIR=\"$ZDOTDIR\"");
    lines.push_back("export ZDOTDIR=" + ShellQuote(zdotdir));
  }
  lines.push_back("exec " + ShellQuote(shell));
  return JoinStrings(lines, "\n");
}

std::string NewWindowScript(std::string_view dir, std::string_view executable, const std::vector<std::string>& words) {
  std::vector<std::string> run = {std::string(executable), "term"};
  run.insert(run.end(), words.begin(), words.end());
  return "#!/bin/sh\ncd " + ShellQuote(dir) + "\nexec " + PosixCommandLine(run);
}

}  // namespace tulm::cmd
