// RFC 8785 canonical JSON and the configuration hash. The desktop
// application computes the same hash over the same entry, so every detail
// (number text, key order, escapes) must match the scheme exactly.
#include <openssl/sha.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "internal/mcpjson/mcpjson.h"

namespace tulm::mcpjson {

namespace {

// ECMAScript's Number::toString, which our shortest round-trip writer
// matches except for negative zero.
std::string EcmaNumber(double v) {
  // JSON has no text for NaN or the infinities, so they are written as null and the output stays
  // parseable.
  if (!std::isfinite(v)) return "null";
  // Negative zero compares equal to 0 and leaves here, so -0.0 and 0 give the same text and the
  // same hash.
  if (v == 0) return "0";
  return json::FormatNumber(v);
}

std::u16string Utf16(std::string_view s) {
  std::u16string out;
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    char32_t c = r.value;
    // At least one byte is dropped even when the decoder reports no size; otherwise malformed
    // input would loop here without end.
    s.remove_prefix(r.size <= 0 ? 1 : static_cast<size_t>(r.size));
    if (c >= 0x10000) {
      // Code points past the 16-bit range become a surrogate pair. U+1F600 less 0x10000 is 0xF600;
      // its high bits 0x3D give 0xD83D and its low ten bits 0x200 give 0xDE00.
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

void AppendCanonicalString(std::string& out, std::string_view raw) {
  std::string s = ToValidUtf8(raw);
  out += '"';
  // The bytes are read as unsigned, so those of a multi-byte sequence (0x80 and up) never fall
  // under the control character test and are copied as they are.
  for (unsigned char c : s) {
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Depth is bounded by the reader (json::kMaxDepth), so recursion is safe.
void AppendCanonical(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    // Integers go through double as ECMAScript numbers do, so 9007199254740993 is written as
    // 9007199254740992.
    case Json::value_t::number_integer: out += EcmaNumber(static_cast<double>(v.get<int64_t>())); return;
    case Json::value_t::number_unsigned: out += EcmaNumber(static_cast<double>(v.get<uint64_t>())); return;
    case Json::value_t::number_float: out += EcmaNumber(v.get<double>()); return;
    case Json::value_t::string: AppendCanonicalString(out, v.get_ref<const std::string&>()); return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : v) {
        if (!first) out += ',';
        first = false;
        AppendCanonical(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      // Each UTF-16 copy serves only for sorting. The pointer leads back to the key inside v,
      // which must stay unchanged while this list is in use.
      std::vector<std::pair<std::u16string, const std::string*>> keys;
      keys.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) keys.emplace_back(Utf16(it.key()), &it.key());
      // char16_t compares unsigned, and a prefix sorts first.
      std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      out += '{';
      bool first = true;
      for (const auto& [units, key] : keys) {
        if (!first) out += ',';
        first = false;
        AppendCanonicalString(out, *key);
        out += ':';
        AppendCanonical(out, v.at(*key));
      }
      out += '}';
      return;
    }
    default: {
      std::string text = json::Encode(v);
      // An empty encoding would leave a hole after a comma or colon, so null takes its place.
      out += text.empty() ? "null" : text;
      return;
    }
  }
}

bool IsContainer(const Json* v) { return v != nullptr && (v->is_array() || v->is_object()); }

}  // namespace

std::string CanonicalJSON(const Json& value) {
  std::string out;
  AppendCanonical(out, value);
  return out;
}

Json ConnectionConfig(const Server& server) {
  const Json& raw = server.Raw;
  // A string command decides alone, even an empty one: the url of such an entry is not read, and
  // changing it leaves the hash as it was.
  if (const Json* command = json::Member(raw, "command"); command && command->is_string()) {
    const Json* args = json::Member(raw, "args");
    const Json* env = json::Member(raw, "env");
    // Absent or scalar args and env become empty containers, so {"command":"npx"} and the same
    // entry with "args":[] hash alike.
    return Json{{"command", *command},
                {"args", IsContainer(args) ? *args : Json::array()},
                {"env", IsContainer(env) ? *env : Json::object()}};
  }
  if (const Json* url = json::Member(raw, "url"); url && url->is_string()) {
    Json out = {{"url", *url}};
    // Only the type of a transport counts. An empty object adds {"type":"streamable_http"}, which
    // hashes differently from no transport at all.
    if (const Json* transport = json::Member(raw, "transport"); IsContainer(transport)) {
      std::string type = "streamable_http";
      if (const Json* t = json::Member(*transport, "type"); t && t->is_string() && !t->get_ref<const std::string&>().empty()) {
        type = t->get<std::string>();
      }
      out["transport"] = Json{{"type", type}};
    }
    // Headers have no default, unlike env above: an absent member stays out, while "headers":{} is
    // kept and changes the hash.
    if (const Json* headers = json::Member(raw, "headers"); IsContainer(headers)) out["headers"] = *headers;
    return out;
  }
  // Entries with neither a string command nor a string url all share the hash of "{}".
  return Json::object();
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  // The width of two keeps the leading zero, so byte 0x0a gives "0a" and the text is always 64
  // characters long.
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

std::string ConfigHash(const Server& server) { return Sha256Hex(CanonicalJSON(ConnectionConfig(server))); }

std::string GroupName(std::string_view name) { return "mcp_" + std::string(name); }

}  // namespace tulm::mcpjson
