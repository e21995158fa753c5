// Reading the process environment.
#ifndef TULM_BASE_ENV_H_
#define TULM_BASE_ENV_H_

#include <string>
#include <string_view>

namespace tulm {

// The value of an environment variable; "" when it is unset.
std::string Getenv(std::string_view name);

}  // namespace tulm

#endif  // TULM_BASE_ENV_H_
