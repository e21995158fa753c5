#include <cmath>
#include <string>
#include <vector>

#include "base/strings.h"
#include "internal/acp/codec_impl.h"

namespace tulm::acp::codec {

namespace {

// Finds the first non-finite number; reports whether some text needs repair.
std::optional<double> Scan(const Json& v, bool& bad_text) {
  if (v.is_string()) {
    if (!ValidUtf8(v.get_ref<const std::string&>())) bad_text = true;
    return std::nullopt;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return d;
    return std::nullopt;
  }
  if (v.is_array()) {
    for (const Json& item : v) {
      if (auto bad = Scan(item, bad_text)) return bad;
    }
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!ValidUtf8(it.key())) bad_text = true;
      if (auto bad = Scan(*it, bad_text)) return bad;
    }
  }
  return std::nullopt;
}

// Rebuilds the value with repaired texts. Members are visited in byte order
// of their original keys, so among keys that repair to the same text the last
// one wins, as it would when the written text is read back.
Json Repair(const Json& v) {
  if (v.is_string()) return ValidText(v.get_ref<const std::string&>());
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& item : v) out.push_back(Repair(item));
    return out;
  }
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[ValidText(it.key())] = Repair(*it);
    return out;
  }
  return v;
}

}  // namespace

Error NotAnObject(std::string_view where) {
  return Errorf("acp: {} does not encode as an object", where);
}

Error UnsupportedNumber(double value) {
  std::string_view text = std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf");
  return Errorf("json: unsupported value: {}", text);
}

Error TypeError(const Json& got, Where where, std::string_view want) {
  if (where.key.empty()) return json::UnmarshalTypeError(got, where.type, want);
  return json::UnmarshalTypeError(got, fmt::format("{}.{}", where.type, where.key), want);
}

std::string ValidText(std::string_view text) {
  return ValidUtf8(text) ? std::string(text) : ToValidUtf8(text);
}

Result<Json> Untyped(const Json& value) {
  bool bad_text = false;
  if (auto bad = Scan(value, bad_text)) return std::unexpected(UnsupportedNumber(*bad));
  if (bad_text) return Repair(value);
  return value;
}

Result<std::string> UntypedText(const Json& value) {
  bool bad_text = false;
  if (auto bad = Scan(value, bad_text)) return std::unexpected(UnsupportedNumber(*bad));
  std::string out;
  json::EncodeTo(out, bad_text ? Repair(value) : value);
  return out;
}

Json SortedObject(OrderedFields fields) {
  Json out = Json::object();
  for (auto& [key, value] : fields) out[std::string(key)] = std::move(value);
  return out;
}

std::string OrderedText(const OrderedFields& fields) {
  // Each value is written straight into the text, which grows once for it:
  // a large value is neither copied from a text of its own nor again at
  // each growth.
  std::string out = "{";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    json::AppendString(out, fields[i].first);
    out += ':';
    json::EncodeTo(out, fields[i].second);
  }
  out += '}';
  return out;
}

}  // namespace tulm::acp::codec
