/*
 * Wraps the base JSON readers for the store's files. Both parsers hand their result to Untagged,
 * which passes a value on as it is and changes only an error's message. Sorted works apart from
 * them and copies an ordered value into the kind sorted by name.
 */
#include "internal/sessionstore/jsonread.h"

#include <string>
#include <vector>

namespace tulm::sessionstore {

namespace {

// nlohmann's texts start with "[json.exception.parse_error.101] ".
template <typename J>
Result<J> Untagged(Result<J> parsed) {
  if (parsed) return parsed;
  std::string_view what = parsed.error().Message();
  if (what.empty() || what.front() != '[') return parsed;
  // The tag ends at the first "] " and the text is cut two characters past it: "[x] bad" closes at
  // 2 and leaves "bad".
  size_t close = what.find("] ");
  if (close == std::string_view::npos) return parsed;
  return std::unexpected(Error(std::string(what.substr(close + 2))));
}

}  // namespace

Result<json::Json> ParseJson(std::string_view text) { return Untagged(json::Parse(text)); }
// Records keep the text of numbers that a request carried into them.
Result<json::OrderedJson> ParseOrderedJson(std::string_view text) {
  return Untagged(json::ParseOrdered(text, nullptr, json::ParseOptions{.keep_number_text = true}));
}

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
        // Indexing creates the member as null, and its address survives later insertions because a
        // map's nodes do not move.
        for (const auto& [k, v] : w.from->items()) work.push_back({&v, &(*w.to)[k]});
        break;
      }
      case json::OrderedJson::value_t::array: {
        *w.to = json::Json::array();
        auto& arr = *w.to->get_ptr<json::Json::array_t*>();
        // Sized once before an element's address is taken; growing the array later would leave the
        // stacked pointers dangling.
        arr.resize(w.from->size());
        for (size_t i = 0; i < arr.size(); ++i) work.push_back({&(*w.from)[i], &arr[i]});
        break;
      }
      case json::OrderedJson::value_t::string: *w.to = w.from->get_ref<const std::string&>(); break;
      case json::OrderedJson::value_t::boolean: *w.to = w.from->get<bool>(); break;
      case json::OrderedJson::value_t::number_integer: *w.to = w.from->get<int64_t>(); break;
      case json::OrderedJson::value_t::number_unsigned: *w.to = w.from->get<uint64_t>(); break;
      case json::OrderedJson::value_t::number_float: *w.to = w.from->get<double>(); break;
      case json::OrderedJson::value_t::binary: *w.to = json::Json(*w.from); break;  // a raw number
      default: *w.to = nullptr; break;
    }
  }
  return out;
}

}  // namespace tulm::sessionstore
