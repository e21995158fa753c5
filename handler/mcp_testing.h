// Test helpers of the MCP hub: a check of a value against the part of JSON
// Schema that the hub publishes (type, properties, required,
// additionalProperties, items), as strict clients apply it to results.
#ifndef TULM_HANDLER_MCP_TESTING_H_
#define TULM_HANDLER_MCP_TESTING_H_

#include <string>

#include "base/json.h"

namespace tulm::handler::testing {

inline Json ParseJson(std::string_view text) { return json::Parse(text).value(); }

inline bool SchemaTypeMatches(const Json& value, const std::string& type) {
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  if (type == "string") return value.is_string();
  if (type == "integer") return value.is_number_integer();
  if (type == "number") return value.is_number();
  if (type == "boolean") return value.is_boolean();
  if (type == "null") return value.is_null();
  return false;
}

// "" when the value meets the schema, else where and why it does not.
inline std::string SchemaViolation(const Json& value, const Json& schema, const std::string& at = "$") {
  if (!schema.is_object()) return at + ": the schema is not an object";
  if (auto t = schema.find("type"); t != schema.end()) {
    bool ok = false;
    if (t->is_string()) ok = SchemaTypeMatches(value, *t);
    for (const Json& one : t->is_array() ? *t : Json::array()) ok = ok || SchemaTypeMatches(value, one);
    if (!ok) return at + ": " + value.type_name() + " is not of type " + t->dump();
  }
  if (value.is_object()) {
    const Json properties = schema.value("properties", Json::object());
    for (const Json& key : schema.value("required", Json::array())) {
      if (!value.contains(key.get<std::string>())) return at + ": " + key.get<std::string>() + " is required";
    }
    for (const auto& [key, member] : value.items()) {
      if (properties.contains(key)) {
        if (auto v = SchemaViolation(member, properties[key], at + "." + key); !v.empty()) return v;
      } else if (schema.value("additionalProperties", true) == false) {
        return at + ": " + key + " is not allowed";
      }
    }
  }
  if (value.is_array() && schema.contains("items")) {
    for (size_t i = 0; i < value.size(); ++i) {
      if (auto v = SchemaViolation(value[i], schema["items"], at + "[" + std::to_string(i) + "]"); !v.empty()) {
        return v;
      }
    }
  }
  return "";
}

}  // namespace tulm::handler::testing

#endif  // TULM_HANDLER_MCP_TESTING_H_
