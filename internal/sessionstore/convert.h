// The lenient conversions of patch values: each reads any JSON value as its
// field's type and never fails; what cannot be read gives the empty value.
#ifndef TULM_INTERNAL_SESSIONSTORE_CONVERT_H_
#define TULM_INTERNAL_SESSIONSTORE_CONVERT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "internal/sessionstore/session.h"

namespace tulm::sessionstore {

// null → ""; a text itself; a number in its shortest form (exponent form
// "1e+06" below 1e-4 or from 1e6); true/false; lists and objects as
// compact JSON.
std::string StringFromAny(const json::Json& v);
// Integers as they are, booleans 1/0, floating numbers truncated toward
// zero; anything else through its text, whose leading integer is read
// ("0x10" 16, "010" 8, "1_000" 1000, "12abc" 12, "abc" 0).
int64_t Int64FromAny(const json::Json& v);
// Numbers: not zero; booleans as they are; texts "1", "true", "yes", "on"
// (trimmed, any case).
bool BoolFromAny(const json::Json& v);
// An RFC 3339 text as Unix ms; else Int64FromAny when above 0; else 0.
int64_t TimeFromAny(const json::Json& v);
// A list of {type, name} objects; anything else (null included) gives an
// empty list.
std::vector<Tool> ToolsFromAny(const json::Json& v);

// The leading integer of a text as described for Int64FromAny; 0 when the
// text does not start with one or it overflows.
int64_t LeadingInt(std::string_view text);
// A double in its shortest form with the exponent rule of StringFromAny.
std::string FormatShortest(double v);

// Decodes a `tools` or `skills` list (session.cpp).
Status DecodeToolList(const json::Json& v, std::string_view field, std::vector<Tool>& out);

}  // namespace tulm::sessionstore

#endif  // TULM_INTERNAL_SESSIONSTORE_CONVERT_H_
