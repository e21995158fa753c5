/*
 * Turns loosely typed JSON values into the text, number, flag, time or tool list a field needs,
 * falling back to an empty value rather than failing. Numbers and booleans are read directly;
 * other values mostly go through StringFromAny, and LeadingInt then reads an integer off the front
 * of that text.
 */
#include "internal/sessionstore/convert.h"

#include <cmath>
#include <limits>

#include "base/floattext.h"
#include "base/strings.h"
#include "base/timeutil.h"

namespace tulm::sessionstore {

namespace {

using json::Json;

bool IsDigitOf(char c, int base) {
  if (c >= '0' && c <= '9') return c - '0' < base;
  char l = static_cast<char>(c | 0x20);
  return base == 16 && l >= 'a' && l <= 'f';
}

// Expects a character that IsDigitOf accepted; 'F' becomes 'f' and gives 15.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Underscores must stand between digits (a base prefix counts as a digit).
bool UnderscoresOK(std::string_view digits, bool after_prefix) {
  // `0` stands for a digit seen: `1_0` and, after a prefix, `_1` pass, while `1__0` and `1_` do
  // not.
  char saw = after_prefix ? '0' : '^';
  for (char c : digits) {
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      saw = '0';
    }
  }
  return saw != '_';
}

// Whether v is integral and within int64.
std::optional<int64_t> Truncate(double v) {
  double t = std::trunc(v);
  // The negated test also turns NaN away. The upper bound is strict because 2^63 is a double but
  // not an int64.
  if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return std::nullopt;
  return static_cast<int64_t>(t);
}

}  // namespace

int64_t LeadingInt(std::string_view text) {
  std::string_view s = TrimLeftSpace(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefix = false;   // 0b, 0o or 0x
  bool zero = false;     // a leading 0 read
  if (!s.empty() && s[0] == '0') {
    zero = true;
    s.remove_prefix(1);
    // A lone leading 0 selects octal, so `08` stops before the 8 and gives 0.
    base = 8;
    if (!s.empty()) {
      char l = static_cast<char>(s[0] | 0x20);
      if (l == 'b' || l == 'o' || l == 'x') {
        base = l == 'b' ? 2 : l == 'o' ? 8 : 16;
        prefix = true;
        s.remove_prefix(1);
      }
    }
  }
  // The token runs as long as digits of the base and underscores follow.
  size_t n = 0;
  while (n < s.size() && (s[n] == '_' || IsDigitOf(s[n], base))) ++n;
  std::string_view digits = s.substr(0, n);
  if (!zero && digits.empty()) return 0;
  if (prefix && digits.empty()) return 0;
  // One misplaced underscore voids the whole number: `1_abc` gives the token `1_` and so 0, not 1.
  if (!UnderscoresOK(digits, prefix || zero)) return 0;
  uint64_t value = 0;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : digits) {
    if (c == '_') continue;
    uint64_t d = static_cast<uint64_t>(DigitValue(c));
    // Tests before multiplying, so that nothing wraps: in base 10 with the positive limit,
    // 922337203685477580 may take a 7 but not an 8.
    if (value > (limit - d) / static_cast<uint64_t>(base)) return 0;
    value = value * static_cast<uint64_t>(base) + d;
  }
  // 2^63 has no positive int64 to negate, so the minimum is returned by itself.
  if (negative) return value == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(value);
  return static_cast<int64_t>(value);
}

std::string FormatShortest(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return FormatShortestFloat(v, {.min_plain_exponent = -4, .max_plain_exponent = 5, .pad_negative_exponent = true});
}

std::string StringFromAny(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return "";
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::binary: {
      const auto& bytes = v.get_binary();
      return std::string(bytes.begin(), bytes.end());
    }
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case Json::value_t::number_float: return FormatShortest(v.get<double>());
    default: return json::Encode(v);
  }
}

int64_t Int64FromAny(const Json& v) {
  // Unsigned comes first since is_number_integer is true for it too. Above the int64 maximum the
  // digits overflow in LeadingInt, which gives 0.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
    return LeadingInt(StringFromAny(v));
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_float()) return Truncate(v.get<double>()).value_or(0);
  return LeadingInt(StringFromAny(v));
}

bool BoolFromAny(const Json& v) {
  if (v.is_number_float()) return v.get<double>() != 0;
  if (v.is_number_unsigned()) return v.get<uint64_t>() != 0;
  if (v.is_number_integer()) return v.get<int64_t>() != 0;
  if (v.is_boolean()) return v.get<bool>();
  // Null, lists and objects end up here too and give false, as their text is none of the four.
  std::string text = AsciiLower(TrimSpace(StringFromAny(v)));
  return text == "1" || text == "true" || text == "yes" || text == "on";
}

int64_t TimeFromAny(const Json& v) {
  if (v.is_string()) {
    // A text that is no RFC 3339 time falls through, so "1500" is read as 1500 ms.
    if (auto t = ParseRFC3339(v.get_ref<const std::string&>())) return UnixMilli(*t);
  }
  int64_t n = Int64FromAny(v);
  return n > 0 ? n : 0;
}

std::vector<Tool> ToolsFromAny(const Json& v) {
  std::vector<Tool> out;
  // A fresh list drops whatever was decoded before the failure.
  if (!DecodeToolList(v, "tools", out)) return {};
  return out;
}

}  // namespace tulm::sessionstore
