// The one JSON writer of the system. nlohmann::json holds values; this writer
// produces the text: escapes < > & U+2028 U+2029, replaces invalid UTF-8,
// writes the shortest round-trip number forms (42, 1e-7, 1e+21), compact or
// with two-space indentation, without recursion. nlohmann::json objects
// come out sorted by byte order; nlohmann::ordered_json objects keep their
// insertion order. Below the writer, the readers and the helpers that
// readers of outside JSON share.
#ifndef TULM_BASE_JSON_H_
#define TULM_BASE_JSON_H_

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tulm::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

}  // namespace tulm::json

namespace tulm {

// Every module names the JSON value `Json`; this is the one declaration.
using json::Json;

}  // namespace tulm

namespace tulm::json {

struct EncodeOptions {
  // Spaces per level; 0 writes compact text.
  int indent = 0;
  // Write < > & as \u003c \u003e \u0026.
  bool escape_html = true;
};

std::string Encode(const Json& value, EncodeOptions options = {});
std::string Encode(const OrderedJson& value, EncodeOptions options = {});
// Encode(value) (compact, < > & escaped) appended to `out`, which grows once
// to its final size: a value of megabytes is written without being copied
// at each growth.
void EncodeTo(std::string& out, const Json& value);
// The length of Encode(value) (compact, < > & escaped), counted without
// writing it. Counting stops once it passes `limit`; the result is then
// some length above `limit`.
size_t EncodedSize(const Json& value, size_t limit = SIZE_MAX);
// Appends s as a JSON string literal, quotes included.
void AppendString(std::string& out, std::string_view s, bool escape_html = true);
std::string EncodeString(std::string_view s);
// The shortest text that reads back to the same double, in the plain form for
// magnitudes in [1e-6, 1e21) and the exponent form (1e+21, 1e-7) otherwise.
std::string FormatNumber(double value);

// Objects and arrays nested deeper than this are refused by every reader:
// values are copied and walked recursively, and a hostile depth would run
// any thread out of stack. Real requests and tool schemas stay far below.
inline constexpr int kMaxDepth = 1000;
// The refusal of a deeper text: "json: nesting exceeds 1000 levels".
const Error& ErrTooDeep();

struct ParseOptions {
  // Numbers whose text a double would not give back become raw numbers.
  bool keep_number_text = false;
};

struct ParseInfo {
  // After success: some object held a member name more than once (the last
  // value was kept).
  bool repeated_names = false;
  // After failure: the text ended inside the value.
  bool truncated = false;
};

// Parses one complete JSON text in linear time (also for objects with many
// members) and at most kMaxDepth levels deep. Integers stay exact integers;
// of a repeated member name the last value is kept.
Result<Json> Parse(std::string_view text, ParseInfo* info = nullptr, ParseOptions options = {});
Result<OrderedJson> ParseOrdered(std::string_view text, ParseInfo* info = nullptr, ParseOptions options = {});
// The same for the first value of a text; what follows it is not read.
Result<Json> ParseFirst(std::string_view text, ParseInfo* info = nullptr, ParseOptions options = {});
Result<OrderedJson> ParseFirstOrdered(std::string_view text, ParseInfo* info = nullptr,
                                      ParseOptions options = {});

// A deep copy that costs heap, not stack, however deep the value.
Json Copy(const Json& value);

template <typename J>
concept Value = std::same_as<J, Json> || std::same_as<J, OrderedJson>;

// A number whose text a double would not give back (12.50, 1e3, an integer
// beyond 64 bits) can be kept as that text: a raw number, held as a binary
// value of subtype kRawNumberSubtype, which Encode writes as it stands. A
// decoder into a typed field refuses it as it refuses any number of the
// wrong kind. Only readers asked to keep number text make raw numbers: those
// of request bodies, and of the files that store what those bodies carried.
inline constexpr std::uint64_t kRawNumberSubtype = 0x4e;
// The raw number of `text`, which must be a JSON number; null otherwise.
template <Value J>
J RawNumber(std::string_view text);
template <Value J>
bool IsRawNumber(const J& v) {
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kRawNumberSubtype;
}
// The text of a raw number; empty for any other value.
template <Value J>
std::string_view RawNumberText(const J& v) {
  if (!IsRawNumber(v)) return {};
  const auto& bytes = v.get_binary();
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}
// Whether `text` is one number by the JSON grammar, and nothing else.
bool IsNumberText(std::string_view text);

// Shared so that decoding errors read alike, as in "json: cannot unmarshal
// number into field "model" of type string", and member names match alike.

// "null", "bool", "string", "array", "object" or "number" (a raw number
// too).
std::string_view KindName(Json::value_t type);
template <Value J>
std::string_view KindName(const J& v) {
  return KindName(v.type());
}

// "json: cannot unmarshal <kind> into <target>".
Error UnmarshalError(std::string_view kind, std::string_view target);
// "json: cannot unmarshal <kind> into <target> of type <want>".
Error UnmarshalTypeError(std::string_view kind, std::string_view target, std::string_view want);
// "json: cannot unmarshal <kind> into field "<field>" of type <want>".
Error FieldTypeError(std::string_view kind, std::string_view field, std::string_view want);

template <Value J>
Error UnmarshalError(const J& got, std::string_view target) {
  return UnmarshalError(KindName(got), target);
}
template <Value J>
Error UnmarshalTypeError(const J& got, std::string_view target, std::string_view want) {
  return UnmarshalTypeError(KindName(got), target, want);
}
template <Value J>
Error FieldTypeError(const J& got, std::string_view field, std::string_view want) {
  return FieldTypeError(KindName(got), field, want);
}

// The field a member key stands for: the one spelled exactly so, else the
// first one equal to it without regard to letter case; nullptr when none.
const std::string_view* MatchField(std::span<const std::string_view> fields, std::string_view key);

// The object's members under the fields they match (by MatchField), in the
// object's order; members that match none are left out.
template <Value J>
std::vector<std::pair<std::string_view, const J*>> MatchMembers(const J& object,
                                                                std::span<const std::string_view> fields);

// The member named key: the exact name, else the first member, in the
// object's order, equal to it without regard to letter case.
template <Value J>
const J* FindMember(const J& object, std::string_view key);

// The member named exactly key; nullptr when there is none or value is no
// object.
const Json* Member(const Json& value, std::string_view key);
// The text of the member named exactly key; empty when it is absent or no
// string.
std::string TextMember(const Json& value, std::string_view key);

// Decodes one member: a null leaves `out` as it is; a value of another kind
// fails with FieldTypeError. Integers must fit int64.
template <Value J>
Status DecodeField(const J& v, std::string_view field, std::string& out);
template <Value J>
Status DecodeField(const J& v, std::string_view field, bool& out);
template <Value J>
Status DecodeField(const J& v, std::string_view field, std::optional<bool>& out);
template <Value J>
Status DecodeField(const J& v, std::string_view field, int64_t& out);

}  // namespace tulm::json

#endif  // TULM_BASE_JSON_H_
