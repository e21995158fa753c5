/*
 * Picks the log level, builds the root help and dispatches the command line. The help merges a
 * fixed table of commands with the registered ones, but dispatch asks only about the registered
 * ones. A name that is only in the fixed table therefore reaches the launcher like any unknown
 * word, with all its arguments.
 */
#include "cmd/root.h"

#include <unistd.h>

#include <fmt/format.h>

#include "base/fileio.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "common/paths.h"
#include "dazazuz/launcher.h"
#include "internal/config/appfile.h"

namespace tulm::cmd {

namespace {

// The older application's own commands, shown first.
constexpr std::pair<std::string_view, std::string_view> kLegacyCommands[] = {
    {"update", "Update tulmapp to latest version"},
    {"sync", "Sync content from pelmarook"},
    {"python", "Python mode"},
    {"ipython", "IPython mode"},
    {"gui", "GUI mode"},
    {"run", "CMD mode - execute instruction or run JSON file"},
    {"agent", "Agent mode - HTTP API server for n8n integration"},
    {"telegram", "Telegram bot mode"},
};

std::optional<int64_t> ParseLevel(std::string_view s) { return ParseInt64(s); }

}  // namespace

int64_t ResolveLogLevel(const char* tulm_log, const std::string& config_dir) {
  if (tulm_log != nullptr && *tulm_log != '\0') {
    // A value that does not parse, such as "abc", is not an error: it falls through to the app
    // file just as an unset one does.
    if (auto level = ParseLevel(tulm_log)) return *level;
  }
  auto app = config::AppConfigLoad(config_dir);
  return app ? app->SlogLevel() : 0;
}

std::string FormatRootHelp(std::string_view program, const cli::Commands& commands, std::string_view config_dir) {
  std::string name = program.empty() ? "" : path::Base(program);
  if (name.empty() || name == ".") name = "dazazuz";
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& [n, d] : kLegacyCommands) entries.emplace_back(n, d);
  for (const auto& [n, command] : commands.All()) {  // sorted by name
    // The fixed table went in first, so a registered command with the same name, such as run,
    // keeps the table's place and description and is not listed twice.
    bool shown = std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.first == n; });
    if (!shown) entries.emplace_back(n, command.Description);
  }
  std::string names;
  for (const auto& e : entries) names += (names.empty() ? "" : ",") + e.first;

  std::string out = fmt::format("usage: {} [-h] [-c CONFIG_DIR] [--debug] [-m {{qa,task,auto}}]\n", name);
  // Doubled braces print one literal brace in a format string, so the outer pairs give the braces
  // and the inner one takes the names.
  out += fmt::format("               {{{}}} ...\n\n", names);
  out += "positional arguments:\n";
  out += fmt::format("  {{{}}}\n", names);
  out += "                        Available commands\n";
  // Names are padded to 18 columns but never cut: "run" gets 15 spaces after it, while a longer
  // name runs straight into its description.
  for (const auto& [n, d] : entries) out += fmt::format("    {:<18}{}\n", n, d);
  out += "\noptions:\n";
  out += "  -h, --help            show this help message and exit\n";
  out += "  -c CONFIG_DIR, --config-dir CONFIG_DIR\n";
  out += fmt::format(
      "                        Specify the configuration directory.\n"
      "                        Defaults to {} if not provided.\n",
      config_dir);
  out += "  --debug               Debug mode\n";
  // Appended without fmt::format, so the braces here are single.
  out += "  -m {qa,task,auto}, --mode {qa,task,auto}\n";
  out += "                        运行模式 (可选值: 'qa', 'task', 'auto')\n";
  out += "                          qa   - 仅问答，不执行任务代码\n";
  out += "                          task - 任务模式，每次输入都直接进入任务执行\n";
  out += "                          auto - [默认] 自动判断：简单问答直接回复，复杂任务自动切换执行模式\n";
  return out;
}

Status ParseArgs(const std::vector<std::string>& args, std::string_view program, const cli::Commands& commands) {
  // Only the first argument counts: with "serve -h" the flag is left to the command.
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
    // The help never fails the command.
    (void)fileio::WriteAll(STDOUT_FILENO, FormatRootHelp(program, commands, common::Paths().ConfigDir));
    return {};
  }
  if (!args.empty() && commands.Has(args[0])) return commands.Parse(args);
  if (args.empty()) {
    log::Debug("No command provided, defaulting to tulmapp");
  } else {
    log::Debug("Command not found, defaulting to tulmapp", {{"args", args}});
  }
  return dazazuz::Exec(args);
}

}  // namespace tulm::cmd
