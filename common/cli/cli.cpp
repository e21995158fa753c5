/*
 * Dispatches on the first argument: a match runs its handler and returns that handler's status,
 * and anything else prints the usage.
 */
#include "common/cli/cli.h"

#include <unistd.h>

#include "base/fileio.h"

namespace tulm::cli {

Status Commands::Parse(const std::vector<std::string>& args) const {
  if (!args.empty()) {
    if (auto it = commands_.find(args[0]); it != commands_.end()) {
      return it->second.Handle(std::vector<std::string>(args.begin() + 1, args.end()));
    }
  }
  return Usage();
}

std::string Commands::UsageText() const {
  std::string out = "Commands:\n";
  // The map iterates in name order, so the listing is sorted whatever the order of registration.
  for (const auto& [name, command] : commands_) out += "\t" + name + "\t\t\t" + command.Description + "\n";
  return out;
}

Status Commands::Usage() const {
  // The usage text never fails the command.
  (void)fileio::WriteAll(STDOUT_FILENO, UsageText());
  return {};
}

}  // namespace tulm::cli
