// The command table: commands registered by explicit calls at start-up,
// looked up by exact name.
#ifndef TULM_COMMON_CLI_CLI_H_
#define TULM_COMMON_CLI_CLI_H_

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace tulm::cli {

struct Command {
  std::string Description;
  // Takes the arguments after the command name.
  std::function<Status(const std::vector<std::string>& args)> Handle;
};

class Commands {
 public:
  void Register(std::string name, Command command) { commands_[std::move(name)] = std::move(command); }
  const std::map<std::string, Command>& All() const { return commands_; }
  bool Has(const std::string& name) const { return commands_.contains(name); }

  // Runs the command named by args[0] with the rest; otherwise writes the
  // usage text and returns no error.
  Status Parse(const std::vector<std::string>& args) const;
  // "Commands:" and one "\t<name>\t\t\t<description>" line per command.
  std::string UsageText() const;
  // Writes UsageText to standard output.
  Status Usage() const;

 private:
  std::map<std::string, Command> commands_;
};

}  // namespace tulm::cli

#endif  // TULM_COMMON_CLI_CLI_H_
