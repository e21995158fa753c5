// The command line of tulm-key-listener.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tulm::keylistener {

struct Arguments {
  enum class Mode { version, guide, listener };
  Mode mode = Mode::listener;
  std::string appPath;  // guide mode; empty when not given
  std::string lang = "zh";
};

// `args` are the arguments after the program name.
Arguments parseArguments(std::span<const std::string_view> args);

}  // namespace tulm::keylistener
