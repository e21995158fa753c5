/*
 * Runs the integer reader over a table of small JSON texts, covering truncation toward zero,
 * clamping at both ends of int64 and the absent cases.
 */
#include "internal/llm/convert_util.h"

#include <gtest/gtest.h>

#include <limits>

namespace tulm::llm {
namespace {

TEST(ConvertUtilTest, IntMember) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* json;
    std::optional<int64_t> want;
  };
  // 9223372036854775808.0 is 2^63 and clamps, while its negative fits exactly;
  // 18446744073709551615 takes the unsigned branch.
  const Case cases[] = {
      {R"({"n": 42})", 42},
      {R"({"n": -7})", -7},
      {R"({"n": 12.9})", 12},
      {R"({"n": -12.9})", -12},
      {R"({"n": 1e30})", kMax},
      {R"({"n": -1e30})", kMin},
      {R"({"n": 9223372036854775808.0})", kMax},
      {R"({"n": -9223372036854775808.0})", kMin},
      {R"({"n": 9223372036854775807})", kMax},
      {R"({"n": 18446744073709551615})", kMax},
      {R"({"n": "5"})", std::nullopt},
      {R"({"m": 5})", std::nullopt},
      {R"([5])", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IntMember(Json::parse(c.json), "n"), c.want) << c.json;
  }
}

}  // namespace
}  // namespace tulm::llm
