/*
 * Renders the caller's stack as text: the C library describes up to 64 frames, and Demangle swaps
 * the mangled name in each for a readable one.
 */
#include "internal/mux/stack.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <string_view>

namespace tulm::mux {

namespace {

// "binary(_ZN4tulm3FooEv+0x1c) [0x...]" with the symbol demangled.
std::string Demangle(std::string_view frame) {
  size_t open = frame.find('(');
  size_t plus = frame.find('+', open);
  // A frame like "binary(+0x1c) [0x...]" names no function, so it comes back unchanged.
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) {
    return std::string(frame);
  }
  std::string mangled(frame.substr(open + 1, plus - open - 1));
  int status = 0;
  char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || name == nullptr) return std::string(frame);
  std::string out = std::string(frame.substr(0, open + 1)) + name + std::string(frame.substr(plus));
  std::free(name);
  return out;
}

}  // namespace

std::string CurrentStack() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 1; i < n; ++i) {  // frame 0 is this function
    if (!out.empty()) out += '\n';
    out += symbols != nullptr ? Demangle(symbols[i]) : "?";
  }
  // The strings live in the same malloc'ed block as the array, so one free releases both.
  std::free(symbols);
  return out;
}

}  // namespace tulm::mux
