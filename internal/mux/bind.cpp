/*
 * Parses a request body into JSON and prepares it for filling records. Both open Bind overloads go
 * through BindValue, which repairs the text, parses one value and rewords the failures. A record
 * is bound from the ordered value: FoldKeys or Plain rebuilds it as plain Json, and Catch runs the
 * fill so that a conversion that throws comes back as a Status.
 */
#include "internal/mux/bind.h"

#include "base/strings.h"

namespace tulm::mux {

namespace {

using OrderedJson = json::OrderedJson;

// nlohmann's texts start with "[json.exception.parse_error.101] ".
std::string CleanMessage(std::string_view what) {
  // Cuts through the first "] ", so "[json.exception.type_error.302] type must be number" becomes
  // "type must be number"; other text passes unchanged.
  if (!what.empty() && what.front() == '[') {
    size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

bool JsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

const Error& ErrEOF() {
  static const Error err("EOF");
  return err;
}

namespace detail {

bool BlankJson(std::string_view body) {
  for (char c : body) {
    if (!JsonSpace(c)) return false;
  }
  return true;
}

// Rebuilds the value recursively, because the two JSON types differ in how they store objects;
// document order is lost here.
json::Json Plain(const OrderedJson& value) {
  switch (value.type()) {
    case OrderedJson::value_t::object: {
      json::Json out = json::Json::object();
      for (const auto& [k, v] : value.items()) out[k] = Plain(v);
      return out;
    }
    case OrderedJson::value_t::array: {
      json::Json out = json::Json::array();
      for (const auto& v : value) out.push_back(Plain(v));
      return out;
    }
    case OrderedJson::value_t::string: return value.get<std::string>();
    case OrderedJson::value_t::boolean: return value.get<bool>();
    case OrderedJson::value_t::number_integer: return value.get<int64_t>();
    case OrderedJson::value_t::number_unsigned: return value.get<uint64_t>();
    case OrderedJson::value_t::number_float: return value.get<double>();
    case OrderedJson::value_t::binary: {
      // A record's fields read numbers as numbers, whatever their text.
      if (auto number = json::Parse(json::RawNumberText(value)); number && number->is_number()) return *number;
      return nullptr;
    }
    default: return nullptr;
  }
}

Status Catch(const std::function<void()>& fill) {
  try {
    fill();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error(CleanMessage(e.what())));
  }
  return {};
}

}  // namespace detail

namespace {

// The first value of the body; its failure in the decoder's words. Numbers
// keep their text: an open value echoes and stores them as sent.
template <typename J>
Status BindValue(std::string_view body, J& out,
                 Result<J> (*parse)(std::string_view, json::ParseInfo*, json::ParseOptions)) {
  if (detail::BlankJson(body)) return std::unexpected(ErrEOF());
  std::string valid;
  if (!ValidUtf8(body)) {
    valid = ToValidUtf8(body);
    // `body` now views `valid`, which is declared outside this block so that it lives until the
    // parse is done.
    body = valid;
  }
  json::ParseInfo info;
  auto value = parse(body, &info, json::ParseOptions{.keep_number_text = true});
  if (!value) {
    // Handed on unchanged so that callers can still test for it with Is; the cases below build new
    // errors.
    if (Is(value.error(), json::ErrTooDeep())) return std::unexpected(value.error());
    if (info.truncated) return std::unexpected(Error("unexpected EOF"));
    return std::unexpected(Error(CleanMessage(value.error().Message())));
  }
  // Reached only on success, so a failed parse leaves `out` as it was.
  out = std::move(*value);
  return {};
}

}  // namespace

Status Bind(std::string_view body, OrderedJson& out) { return BindValue(body, out, json::ParseFirstOrdered); }

Status Bind(std::string_view body, json::Json& out) { return BindValue(body, out, json::ParseFirst); }

json::Json FoldKeys(const OrderedJson& obj, std::span<const std::string_view> fields) {
  json::Json out = json::Json::object();
  for (const auto& [key, value] : obj.items()) {
    const std::string_view* field = json::MatchField(fields, key);
    // Assignment overwrites, so {"NaMe":"a","name":"b"} ends with name "b". A key that matches no
    // field keeps its own spelling.
    out[field != nullptr ? std::string(*field) : key] = detail::Plain(value);
  }
  return out;
}

}  // namespace tulm::mux
