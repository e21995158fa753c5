// The entry point's parts: log level, root help and dispatch of the command
// line to a registered command or to the older application.
#ifndef TULM_CMD_ROOT_H_
#define TULM_CMD_ROOT_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "common/cli/cli.h"

namespace tulm::cmd {

// TULM_LOG when it is an optional sign and decimal digits that fit 64 bits
// (nothing trimmed); else the app file's level in `config_dir`; else 0.
int64_t ResolveLogLevel(const char* tulm_log, const std::string& config_dir);

// The root help of the program invoked as `program` (its last path element;
// "dazazuz" when that is empty or ".").
std::string FormatRootHelp(std::string_view program, const cli::Commands& commands, std::string_view config_dir);

// "-h"/"--help" prints the root help; a registered command runs with the
// arguments; anything else goes to the older-application launcher.
Status ParseArgs(const std::vector<std::string>& args, std::string_view program, const cli::Commands& commands);

// Registers every command of the program.
void RegisterCommands(cli::Commands& commands);

}  // namespace tulm::cmd

#endif  // TULM_CMD_ROOT_H_
