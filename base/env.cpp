/*
 * Looks up environment variables, copying each name to null-terminate it.
 */
#include "base/env.h"

#include <cstdlib>

namespace tulm {

std::string Getenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

}  // namespace tulm
