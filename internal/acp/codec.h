// The JSON rules that every protocol type follows. There are four kinds:
//
//  - records: named fields with optional `_meta` and null tracking (an
//    explicit null of an optional field is remembered and written back);
//  - variants: a discriminator beside one or two payloads in one object;
//  - unions: exactly one variant member, or `other`, the whole object of a
//    kind the union does not name;
//  - plain records: fields in declaration order, no null tracking.
//
// Each record, union and plain record declares its codec in its header with
// the TULM_ACP_DECLARE_* macros; the definitions come from one descriptor per
// type (see codec_impl.h). Variants are templates with the generic codec below.
//
// ToJson gives the value as written (objects sorted at every depth, integers
// exact); Marshal gives its text. FromJson and Unmarshal replace the value, or
// leave it as it was when they fail (a union is left empty when its chosen
// variant fails).
#ifndef TULM_INTERNAL_ACP_CODEC_H_
#define TULM_INTERNAL_ACP_CODEC_H_

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"

namespace tulm::acp {

// JSON keys of the optional fields that were explicitly null.
using NullFields = std::set<std::string, std::less<>>;

// A text usable as a template argument: the fixed value of a variant.
template <size_t N>
struct FixedString {
  char chars[N]{};
  constexpr FixedString(const char (&s)[N]) { std::copy_n(s, N, chars); }
  constexpr std::string_view view() const { return {chars, N - 1}; }
};

// The discriminator members of variants, one per discriminator key.
struct TypeTag {
  static constexpr std::string_view kKey = "type";
  std::string type;
  const std::string& Tag() const { return type; }
  std::string& Tag() { return type; }
};
struct OperationTag {
  static constexpr std::string_view kKey = "operation";
  std::string operation;
  const std::string& Tag() const { return operation; }
  std::string& Tag() { return operation; }
};
struct StateTag {
  static constexpr std::string_view kKey = "state";
  std::string state;
  const std::string& Tag() const { return state; }
  std::string& Tag() { return state; }
};

// A variant with one payload. An empty discriminator is written as the fixed
// value; decoding always stores the fixed value.
template <typename TagBase, FixedString Fixed, typename Payload>
struct Variant : TagBase {
  static constexpr std::string_view kFixed = Fixed.view();
  Payload payload;
};

// A variant with a record payload and a plain-record second payload whose
// members are merged over the first.
template <typename TagBase, FixedString Fixed, typename Payload, typename Second>
struct Variant2 : TagBase {
  static constexpr std::string_view kFixed = Fixed.view();
  Payload payload;
  Second second;
};

template <typename V>
concept VariantType = requires(const V& v) {
  { V::kKey } -> std::convertible_to<std::string_view>;
  { V::kFixed } -> std::convertible_to<std::string_view>;
  { v.Tag() } -> std::convertible_to<const std::string&>;
  v.payload;
};
template <typename V>
concept TwoPayloadVariant = VariantType<V> && requires(const V& v) {
  v.second;
};

#define TULM_ACP_DECLARE_CODEC(T)                           \
  ::tulm::Result<::tulm::Json> ToJson(const T& value); \
  ::tulm::Status FromJson(const ::tulm::Json& in, T& out)

#define TULM_ACP_DECLARE_NULLS(T)                    \
  bool IsNull(const T& value, std::string_view key); \
  void SetNull(T& value, std::string_view key)

// Plain records written at the top level keep their declaration order.
#define TULM_ACP_DECLARE_ORDERED(T) ::tulm::Result<std::string> Marshal(const T& value)

namespace codec {
Error NotAnObject(std::string_view where);
// Every text is written as valid UTF-8: each bad byte becomes U+FFFD.
std::string ValidText(std::string_view text);
}  // namespace codec

template <VariantType V>
Result<Json> ToJson(const V& v) {
  Result<Json> out = ToJson(v.payload);
  if (!out) return out;
  if (!out->is_object()) return std::unexpected(codec::NotAnObject(V::kFixed));
  if constexpr (TwoPayloadVariant<V>) {
    Result<Json> second = ToJson(v.second);
    if (!second) return second;
    for (auto it = second->begin(); it != second->end(); ++it) (*out)[it.key()] = std::move(*it);
  }
  (*out)[std::string(V::kKey)] = codec::ValidText(v.Tag().empty() ? V::kFixed : v.Tag());
  return out;
}

template <VariantType V>
Status FromJson(const Json& in, V& out) {
  decltype(out.payload) payload;
  if (Status st = FromJson(in, payload); !st) return st;
  if constexpr (TwoPayloadVariant<V>) {
    decltype(out.second) second;
    if (Status st = FromJson(in, second); !st) return st;
    out.second = std::move(second);
  }
  out.Tag() = std::string(V::kFixed);
  out.payload = std::move(payload);
  return {};
}

// A variant answers the null tracking of its first payload when that is a
// record.
template <VariantType V>
requires requires(const V& v, std::string_view k) { IsNull(v.payload, k); }
bool IsNull(const V& v, std::string_view key) { return IsNull(v.payload, key); }
template <VariantType V>
requires requires(V& v, std::string_view k) { SetNull(v.payload, k); }
void SetNull(V& v, std::string_view key) { SetNull(v.payload, key); }

template <typename T>
requires requires(const T& v) {
  { ToJson(v) } -> std::same_as<Result<Json>>;
}
Result<std::string> Marshal(const T& value) {
  Result<Json> j = ToJson(value);
  if (!j) return std::unexpected(j.error());
  return json::Encode(*j);
}

template <typename T>
requires requires(const Json& in, T& out) {
  { FromJson(in, out) } -> std::same_as<Status>;
}
Status Unmarshal(std::string_view text, T& out) {
  Result<Json> j = json::Parse(text);
  if (!j) return std::unexpected(j.error());
  return FromJson(*j, out);
}

}  // namespace tulm::acp

#endif  // TULM_INTERNAL_ACP_CODEC_H_
