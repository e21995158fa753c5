/*
 * Reads optional members out of parsed JSON and supplies small helpers for ids and time. The typed
 * readers build on one lookup that turns a missing key or a non-object into null, so callers test
 * a pointer or an optional. Nothing here keeps state between calls.
 */
#include "internal/llm/convert_util.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "base/uuid.h"

namespace tulm::llm {

const Json* Member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

const std::string* StringMember(const Json& v, std::string_view key) {
  const Json* m = Member(v, key);
  // The pointer refers to the string stored inside `v`, so it is good only while `v` lives and
  // stays unchanged.
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

std::string StringOr(const Json& v, std::string_view key, std::string_view def) {
  const std::string* s = StringMember(v, key);
  return s ? *s : std::string(def);
}

std::optional<int64_t> IntMember(const Json& v, std::string_view key) {
  const Json* m = Member(v, key);
  if (!m || !m->is_number()) return std::nullopt;
  if (m->is_number_float()) {
    // Casting a double outside the int64 range is undefined: clamp it first.
    double d = m->get<double>();
    if (std::isnan(d)) return std::nullopt;
    // 2^63 itself is already too large, hence `>=`; the int64 maximum, 2^63 - 1, has no exact
    // double.
    if (d >= 0x1p63) return std::numeric_limits<int64_t>::max();
    // -2^63 does fit, so the test is strict and that value reaches the cast.
    if (d < -0x1p63) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  if (m->is_number_unsigned()) {
    // Above the int64 range a plain cast would turn the value negative.
    auto u = m->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(u);
  }
  return m->get<int64_t>();
}

bool IsObjectMember(const Json& v, std::string_view key) {
  const Json* m = Member(v, key);
  return m && m->is_object();
}

bool IsArrayMember(const Json& v, std::string_view key) {
  const Json* m = Member(v, key);
  return m && m->is_array();
}

// Matching parts are joined in order with no separator; other content yields an empty string.
std::string ContentText(const Json& content, std::initializer_list<std::string_view> text_types) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (!content.is_array()) return out;
  for (const Json& part : content) {
    const std::string* type = StringMember(part, "type");
    if (!type) continue;
    for (std::string_view t : text_types) {
      if (*type == t) {
        out += StringOr(part, "text");
        // Stops a type listed twice from adding the same text twice.
        break;
      }
    }
  }
  return out;
}

std::string NewItemID(std::string_view prefix) { return std::string(prefix) + RandomHex(12); }

int64_t NowUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace tulm::llm
