/*
 * Turns a double into text in two steps: std::to_chars finds the shortest digits that read back to
 * the same value, and the layout's exponent bounds then decide whether they are written plainly or
 * with an exponent.
 */
#include "base/floattext.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace tulm {

std::string FormatShortestFloat(double value, FloatLayout layout) {
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  // Shortest round-trip digits, taken from the scientific form d.ddde±XX.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // from_chars accepts a minus sign but no plus, so a '+' is skipped: "e+21" is read from the '2'.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+'), sci.data() + sci.size(), exp);

  std::string out = negative ? "-" : "";
  if (exp < layout.min_plain_exponent || exp > layout.max_plain_exponent) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int e = std::abs(exp);
    if (e < 10 && (exp >= 0 || layout.pad_negative_exponent)) out += '0';
    out += std::to_string(e);
    return out;
  }
  // 1234.5 has digits 12345 and exp 3, so point is 4; 0.001 has point -2, which puts two zeros
  // after "0.".
  int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

}  // namespace tulm
