#include "internal/mux/bind.h"

#include <vector>

#include "base/strings.h"

namespace tulm::mux {

namespace {

using OrderedJson = json::OrderedJson;

// Builds one value; unlike nlohmann's own builder it lets the parser stop
// after the first value, so trailing text is never read.
class Builder {
 public:
  using number_integer_t = OrderedJson::number_integer_t;
  using number_unsigned_t = OrderedJson::number_unsigned_t;
  using number_float_t = OrderedJson::number_float_t;
  using string_t = OrderedJson::string_t;
  using binary_t = OrderedJson::binary_t;

  explicit Builder(OrderedJson& root) : root_(root) {}

  bool null() { return Put(nullptr); }
  bool boolean(bool v) { return Put(v); }
  bool number_integer(number_integer_t v) { return Put(v); }
  bool number_unsigned(number_unsigned_t v) { return Put(v); }
  bool number_float(number_float_t v, const string_t&) { return Put(v); }
  bool string(string_t& v) { return Put(std::move(v)); }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return Open(OrderedJson::object()); }
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(OrderedJson::array()); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    error_position_ = position;
    error_text_ = ex.what();
    return false;
  }

  std::size_t error_position() const { return error_position_; }
  const std::string& error_text() const { return error_text_; }

 private:
  // Places a value where the parser stands; a repeated key takes the last value.
  OrderedJson* Place(OrderedJson v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    OrderedJson* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(v));
      return &top->back();
    }
    OrderedJson& slot = (*top)[key_];
    slot = std::move(v);
    return &slot;
  }
  bool Put(OrderedJson v) {
    Place(std::move(v));
    return true;
  }
  bool Open(OrderedJson v) {
    stack_.push_back(Place(std::move(v)));
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return true;
  }

  OrderedJson& root_;
  std::vector<OrderedJson*> stack_;
  std::string key_;
  std::size_t error_position_ = 0;
  std::string error_text_;
};

// nlohmann's texts start with "[json.exception.parse_error.101] ".
std::string CleanMessage(std::string_view what) {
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

Status Bind(std::string_view body, OrderedJson& out) {
  if (detail::BlankJson(body)) return std::unexpected(ErrEOF());
  std::string valid;
  if (!ValidUtf8(body)) {
    valid = ToValidUtf8(body);
    body = valid;
  }
  OrderedJson value;
  Builder builder(value);
  bool ok = OrderedJson::sax_parse(body.begin(), body.end(), &builder, nlohmann::json::input_format_t::json,
                                   /*strict=*/false);
  if (!ok) {
    if (builder.error_position() >= body.size()) return std::unexpected(Error("unexpected EOF"));
    return std::unexpected(Error(CleanMessage(builder.error_text())));
  }
  out = std::move(value);
  return {};
}

Status Bind(std::string_view body, json::Json& out) {
  OrderedJson value;
  if (auto st = Bind(body, value); !st) return st;
  out = detail::Plain(value);
  return {};
}

json::Json FoldKeys(const OrderedJson& obj, std::span<const std::string_view> fields) {
  json::Json out = json::Json::object();
  for (const auto& [key, value] : obj.items()) {
    const std::string_view* field = json::MatchField(fields, key);
    out[field != nullptr ? std::string(*field) : key] = detail::Plain(value);
  }
  return out;
}

}  // namespace tulm::mux
