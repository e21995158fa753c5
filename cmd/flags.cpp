/*
 * Defines options by name and parses argument lists against them. String and Bool store a default
 * in flags_ and hand out a pointer to the stored value; Parse later writes through that same
 * storage, so options must be defined before Parse and read after it. Whatever follows the options
 * goes to rest_, and syntax errors leave through Fail, which prints the usage text as well.
 */
#include "cmd/flags.h"

#include <unistd.h>

#include "base/fileio.h"
#include "base/strings.h"

namespace tulm::cmd {

namespace {

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

}  // namespace

// One static object, so callers can compare a returned error with it to tell a help request from a
// real failure.
const Error& ErrHelp() {
  static const Error err("flag: help requested");
  return err;
}

// The value has its own heap allocation, so the pointer lives as long as the FlagSet. Define a
// name only once: a second definition frees the string that the first pointer refers to.
const std::string* FlagSet::String(const std::string& name, std::string def, std::string usage) {
  Flag& f = flags_[name];
  f.usage = std::move(usage);
  f.def = def;
  f.value = std::make_unique<std::string>(std::move(def));
  return f.value.get();
}

const bool* FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  Flag& f = flags_[name];
  f.usage = std::move(usage);
  f.def = def ? "true" : "false";
  f.bool_value = std::make_unique<bool>(def);
  return f.bool_value.get();
}

std::string FlagSet::UsageText() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    // Exactly one of value and bool_value is set, which is how the two kinds are told apart here
    // and in Parse.
    if (f.bool_value) {
      // A false default is not worth a mention.
      out += "  -" + name + "\n    \t" + f.usage;
      out += f.def == "true" ? " (default true)\n" : "\n";
      continue;
    }
    out += "  -" + name + " string\n    \t" + f.usage;
    out += " (default " + Quote(f.def) + ")\n";
  }
  return out;
}

Status FlagSet::Fail(std::string message) const {
  (void)fileio::WriteAll(STDERR_FILENO, message + "\n" + UsageText());
  return std::unexpected(Error(std::move(message)));
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    std::string_view s = args[i];
    // A lone "-" counts as an ordinary argument and ends the options without being consumed.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string_view name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + std::string(s));
    ++i;
    std::optional<std::string> value;
    // Only the first '=' splits, so -listen=a=b yields "a=b", and -listen= yields an empty value
    // rather than a missing one.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    auto it = flags_.find(std::string(name));
    if (it == flags_.end()) {
      // Checked only after the lookup fails, so a set may define its own "h" or "help".
      if (name == "help" || name == "h") {
        (void)fileio::WriteAll(STDERR_FILENO, UsageText());
        return std::unexpected(ErrHelp());
      }
      return Fail("flag provided but not defined: -" + std::string(name));
    }
    if (it->second.bool_value) {
      auto parsed = ParseBool(value.value_or("true"));
      if (!parsed) {
        // A value is present here, since the "true" that stands in for a missing one parses.
        return Fail("invalid boolean value " + Quote(*value) + " for -" + std::string(name) + ": parse error");
      }
      *it->second.bool_value = *parsed;
      continue;
    }
    // The next argument is taken even if it starts with a dash: -listen -x sets "-x".
    if (!value && i < args.size()) value = args[i++];
    if (!value) return Fail("flag needs an argument: -" + std::string(name));
    *it->second.value = *value;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

}  // namespace tulm::cmd
