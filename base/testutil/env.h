// Environment variables for the span of one test.
#ifndef TULM_BASE_TESTUTIL_ENV_H_
#define TULM_BASE_TESTUTIL_ENV_H_

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tulm::testutil {

// Sets (or, for a null value, unsets) the variables and puts the old values
// back when the object goes, so that no test sees another's environment.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      Set(name, value);
    }
  }
  ~ScopedEnv() {
    // Backwards, so a name given twice ends at its first old value.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      Set(it->first.c_str(), it->second ? it->second->c_str() : nullptr);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void Set(const char* name, const char* value) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tulm::testutil

#endif  // TULM_BASE_TESTUTIL_ENV_H_
