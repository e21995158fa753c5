// A one-number TOML record for tests that run many writers at once.
#ifndef TULM_INTERNAL_CONFIG_TESTING_COUNTER_H_
#define TULM_INTERNAL_CONFIG_TESTING_COUNTER_H_

#include <fmt/format.h>
#include <toml++/toml.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/config/store.h"

namespace tulm::config::testing {

struct Counter {
  int64_t count = 0;
};

// Writes the form UnmarshalToml reads back: a count of 3 becomes "count = 3" and a line end.
inline Result<std::string> MarshalToml(const Counter& c) {
  return fmt::format("count = {}\n", c.count);
}

// Parser exceptions end here and become errors. A missing count and one of another type, such as
// 1.5, give the same error; on failure out keeps its value.
inline Status UnmarshalToml(std::string_view text, Counter* out) {
  try {
    auto root = toml::parse(text);
    const auto* count = root["count"].as_integer();
    if (count == nullptr) return std::unexpected(Error("count is not an integer"));
    out->count = count->get();
    return {};
  } catch (const toml::parse_error& e) {
    return std::unexpected(Error(std::string(e.description())));
  }
}

// With no default function, a missing file reads as a count of 0.
inline Store<Counter> CounterStore(const std::string& path) {
  return NewStoreWithCodec<Counter>(path, nullptr, TOMLCodec<Counter>());
}

}  // namespace tulm::config::testing

#endif  // TULM_INTERNAL_CONFIG_TESTING_COUNTER_H_
