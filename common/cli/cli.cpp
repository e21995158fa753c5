#include "common/cli/cli.h"

#include <unistd.h>

#include <cerrno>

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
  for (const auto& [name, command] : commands_) out += "\t" + name + "\t\t\t" + command.Description + "\n";
  return out;
}

Status Commands::Usage() const {
  std::string text = UsageText();
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the usage text never fails the command
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace tulm::cli
