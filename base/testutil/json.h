// JSON literals in tests.
#ifndef TULM_BASE_TESTUTIL_JSON_H_
#define TULM_BASE_TESTUTIL_JSON_H_

#include <stdexcept>
#include <string>
#include <string_view>

#include "base/json.h"

namespace tulm::testutil {

// The value `text` spells; a text that is no JSON fails the test that wrote
// it (GoogleTest reports the exception).
inline json::Json J(std::string_view text) {
  auto value = json::Parse(text);
  if (!value) throw std::invalid_argument("test JSON: " + value.error().Message() + ": " + std::string(text));
  return *std::move(value);
}

}  // namespace tulm::testutil

#endif  // TULM_BASE_TESTUTIL_JSON_H_
