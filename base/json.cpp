#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/strings.h"

namespace tulm::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

template <typename J>
void EncodeValue(std::string& out, const J& v, const EncodeOptions& opt, int depth) {
  auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<size_t>(level) * opt.indent, ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      out += FormatNumber(v.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      AppendString(out, v.template get_ref<const std::string&>(), opt.escape_html);
      return;
    case nlohmann::json::value_t::binary:
      out += "null";
      return;
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        if (opt.indent > 0) newline(depth + 1);
        EncodeValue(out, item, opt, depth + 1);
      }
      if (opt.indent > 0) newline(depth);
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (opt.indent > 0) newline(depth + 1);
        AppendString(out, it.key(), opt.escape_html);
        out += ':';
        if (opt.indent > 0) out += ' ';
        EncodeValue(out, it.value(), opt, depth + 1);
      }
      if (opt.indent > 0) newline(depth);
      out += '}';
      return;
    }
  }
}

template <typename J>
Result<J> ParseAs(std::string_view text) {
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error(e.what()));
  }
}

}  // namespace

void AppendString(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&':
          if (escape_html) {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 15];
          } else {
            out += static_cast<char>(b);
          }
          break;
        default:
          if (b < 0x20) {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 15];
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    Rune r = DecodeRune(s.substr(i));
    if (r.value == kRuneError && r.size == 1) {
      out += "\\ufffd";
    } else if (r.value == 0x2028 || r.value == 0x2029) {
      out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  out += '"';
}

std::string EncodeString(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

std::string FormatNumber(double value) {
  if (!std::isfinite(value)) return "null";
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  // Shortest round-trip digits, taken from the scientific form d.ddde±XX.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+'), sci.data() + sci.size(), exp);

  std::string out = negative ? "-" : "";
  double abs = std::fabs(value);
  if (abs < 1e-6 || abs >= 1e21) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int e = std::abs(exp);
    // Two exponent digits at least, except that a negative one-digit exponent
    // is written bare (1e-7, not 1e-07).
    if (e < 10 && exp >= 0) out += '0';
    out += std::to_string(e);
    return out;
  }
  int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, point);
    out += '.';
    out.append(digits, point);
  }
  return out;
}

std::string Encode(const Json& value, EncodeOptions options) {
  std::string out;
  EncodeValue(out, value, options, 0);
  return out;
}

std::string Encode(const OrderedJson& value, EncodeOptions options) {
  std::string out;
  EncodeValue(out, value, options, 0);
  return out;
}

Result<Json> Parse(std::string_view text) { return ParseAs<Json>(text); }
Result<OrderedJson> ParseOrdered(std::string_view text) { return ParseAs<OrderedJson>(text); }

std::string_view KindName(Json::value_t type) {
  switch (type) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

Error UnmarshalError(std::string_view kind, std::string_view target) {
  return Errorf("json: cannot unmarshal {} into {}", kind, target);
}

Error UnmarshalTypeError(std::string_view kind, std::string_view target, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into {} of type {}", kind, target, want);
}

Error FieldTypeError(std::string_view kind, std::string_view field, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into field {} of type {}", kind, Quote(field), want);
}

const std::string_view* MatchField(std::span<const std::string_view> fields, std::string_view key) {
  for (const std::string_view& f : fields) {
    if (f == key) return &f;
  }
  for (const std::string_view& f : fields) {
    if (EqualFold(f, key)) return &f;
  }
  return nullptr;
}

template <Value J>
std::vector<std::pair<std::string_view, const J*>> MatchMembers(const J& object,
                                                                std::span<const std::string_view> fields) {
  std::vector<std::pair<std::string_view, const J*>> out;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (const std::string_view* field = MatchField(fields, it.key())) out.emplace_back(*field, &*it);
  }
  return out;
}

template <Value J>
const J* FindMember(const J& object, std::string_view key) {
  auto it = object.find(key);
  if (it != object.end()) return &*it;
  for (auto m = object.begin(); m != object.end(); ++m) {
    if (EqualFold(m.key(), key)) return &*m;
  }
  return nullptr;
}

template <Value J>
Status DecodeField(const J& v, std::string_view field, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return std::unexpected(FieldTypeError(v, field, "string"));
  out = v.template get<std::string>();
  return {};
}

template <Value J>
Status DecodeField(const J& v, std::string_view field, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return std::unexpected(FieldTypeError(v, field, "bool"));
  out = v.template get<bool>();
  return {};
}

template <Value J>
Status DecodeField(const J& v, std::string_view field, std::optional<bool>& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return std::unexpected(FieldTypeError(v, field, "bool"));
  out = v.template get<bool>();
  return {};
}

template <Value J>
Status DecodeField(const J& v, std::string_view field, int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.template get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned() && v.template get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v.template get<uint64_t>());
    return {};
  }
  return std::unexpected(FieldTypeError(v, field, "int64"));
}

#define TULM_JSON_DECODERS(J)                                                                                   \
  template std::vector<std::pair<std::string_view, const J*>> MatchMembers(const J&,                         \
                                                                           std::span<const std::string_view>); \
  template const J* FindMember(const J&, std::string_view);                                                  \
  template Status DecodeField(const J&, std::string_view, std::string&);                                     \
  template Status DecodeField(const J&, std::string_view, bool&);                                            \
  template Status DecodeField(const J&, std::string_view, std::optional<bool>&);                             \
  template Status DecodeField(const J&, std::string_view, int64_t&);
TULM_JSON_DECODERS(Json)
TULM_JSON_DECODERS(OrderedJson)
#undef TULM_JSON_DECODERS

}  // namespace tulm::json
