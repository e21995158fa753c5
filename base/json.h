// The one JSON writer of the system. nlohmann::json holds values; this writer
// produces the text: escapes < > & U+2028 U+2029, replaces invalid UTF-8,
// writes the shortest round-trip number forms (42, 1e-7, 1e+21), compact or
// with two-space indentation. nlohmann::json objects come out sorted by byte
// order; nlohmann::ordered_json objects keep their insertion order.
#ifndef TULM_BASE_JSON_H_
#define TULM_BASE_JSON_H_

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tulm::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

struct EncodeOptions {
  // Spaces per level; 0 writes compact text.
  int indent = 0;
  // Write < > & as \u003c \u003e \u0026.
  bool escape_html = true;
};

std::string Encode(const Json& value, EncodeOptions options = {});
std::string Encode(const OrderedJson& value, EncodeOptions options = {});
// Appends s as a JSON string literal, quotes included.
void AppendString(std::string& out, std::string_view s, bool escape_html = true);
std::string EncodeString(std::string_view s);
// The shortest text that reads back to the same double, in the plain form for
// magnitudes in [1e-6, 1e21) and the exponent form (1e+21, 1e-7) otherwise.
std::string FormatNumber(double value);

// Parses one complete JSON text. Integers stay exact integers.
Result<Json> Parse(std::string_view text);
Result<OrderedJson> ParseOrdered(std::string_view text);

}  // namespace tulm::json

#endif  // TULM_BASE_JSON_H_
