#include "internal/sessionstore/jsonread.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace tulm::sessionstore {

namespace {

// nlohmann's texts start with "[json.exception.parse_error.101] ".
std::string CleanMessage(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

// Above this many members an object gets a name index, so that building it
// stays linear (the ordered kind searches its members one by one).
constexpr size_t kIndexFrom = 16;

template <typename J>
class Builder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  explicit Builder(J& root) : root_(root) {}

  bool null() { return Put(nullptr); }
  bool boolean(bool v) { return Put(v); }
  bool number_integer(number_integer_t v) { return Put(v); }
  bool number_unsigned(number_unsigned_t v) { return Put(v); }
  bool number_float(number_float_t v, const string_t&) { return Put(v); }
  bool string(string_t& v) { return Put(std::move(v)); }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return Open(J::object()); }
  bool key(string_t& k) {
    Frame& f = stack_.back();
    f.slot = Slot(f, std::move(k));
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(J::array()); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (error_.empty()) error_ = CleanMessage(ex.what());
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  struct Frame {
    J* value;
    J* slot = nullptr;  // the member the next value fills
    std::unique_ptr<std::unordered_map<std::string, size_t>> index;
  };

  J* Slot(Frame& f, string_t k) {
    if constexpr (std::is_same_v<J, json::Json>) {
      J& slot = (*f.value)[k];
      slot = nullptr;
      return &slot;
    } else {
      // The ordered map is a vector of members underneath.
      auto& members = static_cast<typename J::object_t::Container&>(*f.value->template get_ptr<typename J::object_t*>());
      if (f.index) {
        auto [it, fresh] = f.index->try_emplace(k, members.size());
        if (!fresh) return &members[it->second].second;
      } else {
        for (auto& m : members) {
          if (m.first == k) return &m.second;
        }
        if (members.size() + 1 >= kIndexFrom) {
          f.index = std::make_unique<std::unordered_map<std::string, size_t>>();
          for (size_t i = 0; i < members.size(); ++i) f.index->emplace(members[i].first, i);
          f.index->emplace(k, members.size());
        }
      }
      // Appended directly: the member is known to be new.
      members.emplace_back(std::move(k), nullptr);
      return &members.back().second;
    }
  }

  J* Place(J v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& top = stack_.back();
    if (top.value->is_array()) {
      top.value->push_back(std::move(v));
      return &top.value->back();
    }
    *top.slot = std::move(v);
    return top.slot;
  }
  bool Put(J v) {
    Place(std::move(v));
    return true;
  }
  bool Open(J v) {
    if (stack_.size() >= static_cast<size_t>(kMaxJsonDepth)) {
      error_ = "json: nesting exceeds " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    }
    J* placed = Place(std::move(v));
    stack_.push_back(Frame{placed, nullptr, nullptr});
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return true;
  }

  J& root_;
  std::vector<Frame> stack_;
  std::string error_;
};

template <typename J>
Result<J> ParseAs(std::string_view text) {
  J root;
  Builder<J> builder(root);
  bool ok = false;
  try {
    ok = J::sax_parse(text.begin(), text.end(), &builder);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error(CleanMessage(e.what())));
  }
  if (!ok) return std::unexpected(Error(builder.error().empty() ? "json: invalid text" : builder.error()));
  return root;
}

}  // namespace

Result<json::Json> ParseJson(std::string_view text) { return ParseAs<json::Json>(text); }
Result<json::OrderedJson> ParseOrderedJson(std::string_view text) { return ParseAs<json::OrderedJson>(text); }

json::Json Sorted(const json::OrderedJson& value) {
  // Iterative, so a deep value costs heap rather than stack.
  json::Json out;
  struct Work {
    const json::OrderedJson* from;
    json::Json* to;
  };
  std::vector<Work> work{{&value, &out}};
  while (!work.empty()) {
    Work w = work.back();
    work.pop_back();
    switch (w.from->type()) {
      case json::OrderedJson::value_t::object: {
        *w.to = json::Json::object();
        for (const auto& [k, v] : w.from->items()) work.push_back({&v, &(*w.to)[k]});
        break;
      }
      case json::OrderedJson::value_t::array: {
        *w.to = json::Json::array();
        auto& arr = *w.to->get_ptr<json::Json::array_t*>();
        arr.resize(w.from->size());
        for (size_t i = 0; i < arr.size(); ++i) work.push_back({&(*w.from)[i], &arr[i]});
        break;
      }
      case json::OrderedJson::value_t::string: *w.to = w.from->get_ref<const std::string&>(); break;
      case json::OrderedJson::value_t::boolean: *w.to = w.from->get<bool>(); break;
      case json::OrderedJson::value_t::number_integer: *w.to = w.from->get<int64_t>(); break;
      case json::OrderedJson::value_t::number_unsigned: *w.to = w.from->get<uint64_t>(); break;
      case json::OrderedJson::value_t::number_float: *w.to = w.from->get<double>(); break;
      default: *w.to = nullptr; break;
    }
  }
  return out;
}

}  // namespace tulm::sessionstore
