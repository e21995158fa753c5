// Decoding of JSON request bodies. One value is read and whatever follows it
// is ignored; an empty body fails with "EOF". Integers stay exact within 64
// bits; in an open value (a JSON target) any other number whose text a
// double would not give back (12.50, 1e3, 99999999999999999999) keeps that
// text (json::RawNumber), so that it is stored and echoed as sent; invalid
// UTF-8 inside strings becomes U+FFFD. Records are filled through their
// nlohmann from_json, with numbers as numbers; a record that lists its
// member names in `static constexpr std::array<std::string_view, N>
// kJsonFields` also gets keys matched without regard to letter case (an
// exact match first), the last of several keys for one member winning.
#ifndef TULM_INTERNAL_MUX_BIND_H_
#define TULM_INTERNAL_MUX_BIND_H_

#include <functional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace tulm::mux {

// The end-of-input error of an empty body ("EOF").
const Error& ErrEOF();

Status Bind(std::string_view body, json::OrderedJson& out);
Status Bind(std::string_view body, json::Json& out);

// Renames the top-level keys of `obj` to the member names they match without
// regard to case, in document order, so that the last match wins.
json::Json FoldKeys(const json::OrderedJson& obj, std::span<const std::string_view> fields);

namespace detail {
bool BlankJson(std::string_view body);
json::Json Plain(const json::OrderedJson& value);
// Runs `fill`, turning a decoding exception into an error.
Status Catch(const std::function<void()>& fill);
}  // namespace detail

template <typename T>
Status Bind(std::string_view body, T& out) {
  json::OrderedJson value;
  if (auto st = Bind(body, value); !st) return st;
  return detail::Catch([&] {
    if constexpr (requires { T::kJsonFields; }) {
      if (value.is_object()) {
        FoldKeys(value, T::kJsonFields).get_to(out);
        return;
      }
    }
    detail::Plain(value).get_to(out);
  });
}

// As Bind, but a body of nothing or white space only leaves `out` unchanged.
template <typename T>
Status OptionalBind(std::string_view body, T& out) {
  if (detail::BlankJson(body)) return {};
  return Bind(body, out);
}

}  // namespace tulm::mux

#endif  // TULM_INTERNAL_MUX_BIND_H_
