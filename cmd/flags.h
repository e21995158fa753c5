// A command-line option parser for single-dash options: text options take
// -name value or -name=value, boolean options -name (true) or -name=value;
// two dashes work alike. Parsing stops at the first argument that is not an
// option ("--" is consumed). Failures and help requests write the complaint
// and the usage text to standard error.
#ifndef TULM_CMD_FLAGS_H_
#define TULM_CMD_FLAGS_H_

#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace tulm::cmd {

// The error of -h, -help and their two-dash forms: "flag: help requested".
const Error& ErrHelp();

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Defines an option; the returned value is filled in by Parse.
  const std::string* String(const std::string& name, std::string def, std::string usage);
  // A boolean option; its values are 1, t, T, TRUE, true, True and 0, f, F,
  // FALSE, false, False.
  const bool* Bool(const std::string& name, bool def, std::string usage);
  Status Parse(const std::vector<std::string>& args);
  // The arguments after the options.
  const std::vector<std::string>& Args() const { return rest_; }
  // "Usage of <name>:" and one entry per option with its default.
  std::string UsageText() const;

 private:
  struct Flag {
    std::string usage;
    std::string def;
    std::unique_ptr<std::string> value;    // text options
    std::unique_ptr<bool> bool_value;      // boolean options
  };
  Status Fail(std::string message) const;

  std::string name_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace tulm::cmd

#endif  // TULM_CMD_FLAGS_H_
