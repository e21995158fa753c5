#include "base/floattext.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tulm {
namespace {

// The two layouts in use: the JSON encoder's and the session store's.
constexpr FloatLayout kJson{.min_plain_exponent = -6, .max_plain_exponent = 20, .pad_negative_exponent = false};
constexpr FloatLayout kStore{.min_plain_exponent = -4, .max_plain_exponent = 5, .pad_negative_exponent = true};

TEST(FormatShortestFloatTest, SwitchesFormAtTheLayoutsBoundsWithTheShortestDigits) {
  struct Case {
    double in;
    FloatLayout layout;
    const char* want;
  } cases[] = {
      // Each bound and the double just inside it.
      {1e21, kJson, "1e+21"},
      {std::nextafter(1e21, 0.0), kJson, "999999999999999900000"},
      {1e-6, kJson, "0.000001"},
      {std::nextafter(1e-6, 0.0), kJson, "9.999999999999997e-7"},
      {1e6, kStore, "1e+06"},
      {std::nextafter(1e6, 0.0), kStore, "999999.9999999999"},
      {1e-4, kStore, "0.0001"},
      {std::nextafter(1e-4, 0.0), kStore, "9.999999999999999e-05"},
      // Signs, zeros, a point inside the digits, the extremes.
      {-1234.5, kStore, "-1234.5"},
      {-0.0, kJson, "-0"},
      {0.0, kStore, "0"},
      {5e-324, kStore, "5e-324"},
      {-1.7976931348623157e308, kJson, "-1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatShortestFloat(c.in, c.layout), c.want) << c.in;
}

}  // namespace
}  // namespace tulm
