#include "key-listener/args.h"

namespace tulm::keylistener {

Arguments parseArguments(std::span<const std::string_view> args) {
  Arguments result;
  if (args.empty()) return result;
  if (args[0] == "--version" || args[0] == "-v") {
    result.mode = Arguments::Mode::version;
    return result;
  }
  if (args[0] != "--accessibility-guide") return result;
  result.mode = Arguments::Mode::guide;
  for (size_t i = 1; i < args.size(); ++i) {
    // An option with no value after it is ignored; a later one overrides.
    if (i + 1 >= args.size()) break;
    if (args[i] == "--app-path") {
      result.appPath = args[++i];
    } else if (args[i] == "--lang") {
      result.lang = args[++i];
    }
  }
  return result;
}

}  // namespace tulm::keylistener
