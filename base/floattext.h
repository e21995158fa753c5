// Doubles as the shortest decimal text that reads back to the same value.
// The JSON encoder and the session store's lenient conversions lay the
// digits out differently; the digits themselves are found here alone.
#ifndef TULM_BASE_FLOATTEXT_H_
#define TULM_BASE_FLOATTEXT_H_

#include <string>

namespace tulm {

// Where the plain form gives way to the exponent form, by the decimal
// exponent of the first digit (1234.5 has 3, 0.001 has -3).
struct FloatLayout {
  int min_plain_exponent;  // below it: the exponent form
  int max_plain_exponent;  // above it: the exponent form
  // Whether a one-digit negative exponent gets a leading zero (1e-07) or is
  // written bare (1e-7); a positive one always gets it (1e+06).
  bool pad_negative_exponent;
};

// The shortest round-trip digits of a finite value laid out as `layout`
// says: "123.45", "0.001", "1200", "-1.5e+21", "1e-7". Zero is "0" or "-0".
std::string FormatShortestFloat(double value, FloatLayout layout);

}  // namespace tulm

#endif  // TULM_BASE_FLOATTEXT_H_
