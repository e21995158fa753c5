// Small readers shared by the wire-format converters. Upstream and client
// JSON is untrusted: every reader tolerates a missing member or a value of the
// wrong type and answers with "absent" instead of throwing.
#ifndef TULM_INTERNAL_LLM_CONVERT_UTIL_H_
#define TULM_INTERNAL_LLM_CONVERT_UTIL_H_

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace tulm::llm {

// The member `key` of `v` when `v` is an object that has it, else null.
const Json* Member(const Json& v, std::string_view key);
// The member as a text, or null when absent or not a string.
const std::string* StringMember(const Json& v, std::string_view key);
// The member's text, or "" when absent or not a string.
std::string StringOr(const Json& v, std::string_view key, std::string_view def = "");
// The member as an integer when it is a number (floats are truncated, and
// clamped to the int64 range).
std::optional<int64_t> IntMember(const Json& v, std::string_view key);
bool IsObjectMember(const Json& v, std::string_view key);
bool IsArrayMember(const Json& v, std::string_view key);

// The text of a message content: a plain string, or the concatenated `text`
// of every part whose type is in `text_types`.
std::string ContentText(const Json& content, std::initializer_list<std::string_view> text_types);

// "<prefix><24 random hex digits>", the shape of upstream item ids.
std::string NewItemID(std::string_view prefix);
int64_t NowUnixSeconds();

}  // namespace tulm::llm

#endif  // TULM_INTERNAL_LLM_CONVERT_UTIL_H_
