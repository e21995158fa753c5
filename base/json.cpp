/*
 * Turns JSON text into value trees and back, for Json and OrderedJson alike, and offers helpers
 * that look up members and decode them into typed fields. Parsing feeds the nlohmann SAX parser's
 * events to Builder, which assembles the tree on an explicit stack, and ParseAs hands back the
 * tree or an error. Encoding walks a tree with a stack of its own, sending scalars through
 * EncodeScalar and strings through AppendString. EncodedSize repeats that walk to count bytes, so
 * the measuring functions have to change together with the writing ones. Numbers whose exact text
 * matters travel as tagged binary values.
 */
#include "base/json.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/floattext.h"
#include "base/strings.h"

namespace tulm::json {

// Accepts exactly one number in JSON's grammar with nothing around it. `i` moves through sign,
// integer part, fraction and exponent in that order; empty text, "-", ".5", "1." and "1e+" all
// fail for want of a digit.
bool IsNumberText(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  // Moves `i` past a run of digits and tells whether there was at least one.
  auto digits = [&] {
    size_t from = i;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i;
    return i > from;
  };
  if (i < n && text[i] == '-') ++i;
  // A leading zero stands alone. In "01" only the zero is taken here, no later part matches the 1,
  // and the final test compares 1 with 2 and fails.
  if (i < n && text[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < n && text[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == n;
}

// Text that is not a number gives a null value, not an error, so a caller that cares has to look
// at the result. Valid text is stored byte for byte, which keeps trailing zeros and digits a
// double would lose.
template <Value J>
J RawNumber(std::string_view text) {
  if (!IsNumberText(text)) return J(nullptr);
  return J::binary(typename J::binary_t::container_type(text.begin(), text.end()), kRawNumberSubtype);
}
// The template is defined in a source file, so the types it can be linked for are the ones
// instantiated here.
template Json RawNumber<Json>(std::string_view);
template OrderedJson RawNumber<OrderedJson>(std::string_view);

namespace {

constexpr char kHex[] = "0123456789abcdef";

template <typename J>
void EncodeScalar(std::string& out, const J& v, const EncodeOptions& opt) {
  switch (v.type()) {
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
    // The elements are not looked at: EncodeValue sends a container here only when it is empty.
    case nlohmann::json::value_t::array:
      out += "[]";
      return;
    case nlohmann::json::value_t::object:
      out += "{}";
      return;
    case nlohmann::json::value_t::binary:
      // The text goes out unquoted, so it is checked again at this point. Other binary values have
      // no JSON form and become null.
      if (IsRawNumber(v) && IsNumberText(RawNumberText(v))) {
        out += RawNumberText(v);
      } else {
        out += "null";
      }
      return;
    default:  // null, discarded
      out += "null";
      return;
  }
}

// An explicit stack instead of recursion: a value's depth costs heap.
template <typename J>
void EncodeValue(std::string& out, const J& root, const EncodeOptions& opt) {
  // One open container. `next` is the element still to be written, and `first` holds back the
  // comma before the first element.
  struct Frame {
    const J* value;
    typename J::const_iterator next;
    bool first = true;
  };
  std::vector<Frame> stack;
  auto newline = [&](size_t level) {
    out += '\n';
    out.append(level * static_cast<size_t>(opt.indent), ' ');
  };
  // Writes a scalar or an empty container whole; opens any other container.
  auto begin = [&](const J& v) {
    if (!v.is_structured() || v.empty()) {
      EncodeScalar(out, v, opt);
      return;
    }
    out += v.is_object() ? '{' : '[';
    stack.push_back(Frame{&v, v.cbegin()});
  };
  begin(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.value->cend()) {
      // Read before the pop, which destroys the frame that `top` refers to.
      bool object = top.value->is_object();
      stack.pop_back();
      // After the pop, stack.size() is the level the container itself sits at. With an indent of
      // 2, the array [1] puts the 1 behind two spaces and its closing bracket behind none.
      if (opt.indent > 0) newline(stack.size());
      out += object ? '}' : ']';
      continue;
    }
    if (!top.first) out += ',';
    top.first = false;
    if (opt.indent > 0) newline(stack.size());
    // The frame moves on before the element is written, so that the loop resumes at the following
    // element once a nested container has been closed.
    auto it = top.next++;
    if (top.value->is_object()) {
      AppendString(out, it.key(), opt.escape_html);
      out += ':';
      if (opt.indent > 0) out += ' ';
    }
    begin(*it);  // may grow the stack: `top` is not used after this
  }
}

// Builds one value from the parser's events, refusing nesting beyond
// kMaxDepth and noting repeated member names. Members go straight into
// their object: an ordered object finds an earlier member of the same name
// through an index once it has grown, so many members cost linear time.
template <typename J>
class Builder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  Builder(J& root, bool keep_number_text) : root_(root), keep_number_text_(keep_number_text) {}

  bool null() { return Put(J(nullptr)); }
  bool boolean(bool v) { return Put(J(v)); }
  bool number_integer(number_integer_t v) { return Put(J(v)); }
  bool number_unsigned(number_unsigned_t v) { return Put(J(v)); }
  // Integers too large for 64 bits arrive here too, as doubles. With keep_number_text_ set, the
  // source text is kept only if formatting the double would not reproduce it: 1.5 stays a double,
  // while 1.50 is stored as raw text.
  bool number_float(number_float_t v, const string_t& raw) {
    if (keep_number_text_ && FormatNumber(v) != raw) return Put(RawNumber<J>(raw));
    return Put(J(v));
  }
  bool string(string_t& v) { return Put(J(std::move(v))); }
  // JSON text has no binary values, so the parser does not raise this event for the format ParseAs
  // asks for.
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return Open(J(J::value_t::object)); }
  // The name waits in key_ until the event for its value arrives. One slot is enough, because a
  // nested object is already placed under its name before its own keys overwrite the slot.
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(J(J::value_t::array)); }
  bool end_array() { return Close(); }
  // Returning false ends the parse; ParseAs later turns the stored text into its error.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    error_position_ = position;
    error_text_ = ex.what();
    return false;
  }

  bool too_deep() const { return too_deep_; }
  bool repeated_names() const { return repeated_; }
  std::size_t error_position() const { return error_position_; }
  const std::string& error_text() const { return error_text_; }

 private:
  // Smaller objects are scanned, which avoids building a map for each. Sixteen distinct names cost
  // at most 0 + 1 + ... + 15 = 120 comparisons before the index takes over.
  static constexpr size_t kIndexFrom = 16;

  struct Frame {
    // Points into the parent container or at root_. It stays valid because only the innermost open
    // container gains elements, so a parent's storage cannot move while a child is open.
    J* node;
    // Ordered objects only, once they have kIndexFrom members: name ->
    // position.
    std::unique_ptr<std::unordered_map<std::string, size_t>> index;
  };

  // Stores `v` under key_ and returns its address within the object. For a repeated name the last
  // value wins, and an ordered object keeps the position of the first occurrence.
  J* PlaceMember(Frame& top, J v) {
    auto& members = top.node->template get_ref<typename J::object_t&>();
    if constexpr (std::is_same_v<J, OrderedJson>) {
      // ordered_map's own insert searches linearly; go to its vector.
      auto& list = static_cast<typename J::object_t::Container&>(members);
      std::optional<size_t> found;
      if (top.index) {
        if (auto it = top.index->find(key_); it != top.index->end()) found = it->second;
      } else {
        for (size_t i = 0; i < list.size(); ++i) {
          if (list[i].first == key_) {
            found = i;
            break;
          }
        }
      }
      if (found) {
        repeated_ = true;
        list[*found].second = std::move(v);
        return &list[*found].second;
      }
      list.emplace_back(key_, std::move(v));
      // The index is built in one pass when the sixteenth member is added, and extended by one
      // entry for each new member after that. Positions stay correct because members are never
      // removed or reordered here.
      if (top.index) {
        top.index->emplace(key_, list.size() - 1);
      } else if (list.size() >= kIndexFrom) {
        top.index = std::make_unique<std::unordered_map<std::string, size_t>>();
        for (size_t i = 0; i < list.size(); ++i) top.index->emplace(list[i].first, i);
      }
      return &list.back().second;
    } else {
      // try_emplace leaves an existing member in place and reports it, which is how the repeat is
      // noticed; the assignment below then covers both cases.
      auto [it, inserted] = members.try_emplace(key_);
      if (!inserted) repeated_ = true;
      it->second = std::move(v);
      return &it->second;
    }
  }

  // Puts a value where the parser currently stands: at the root if nothing is open, otherwise at
  // the end of the open array or under key_ in the open object. The returned address is what Open
  // needs for its frame.
  J* Place(J v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& top = stack_.back();
    if (top.node->is_array()) {
      top.node->push_back(std::move(v));
      return &top.node->back();
    }
    return PlaceMember(top, std::move(v));
  }
  bool Put(J v) {
    Place(std::move(v));
    return true;
  }
  bool Open(J v) {
    // Tested before the container is placed, so exactly kMaxDepth nested containers are accepted
    // and the next one stops the parse. Scalars do not count as a level.
    if (stack_.size() >= static_cast<size_t>(kMaxDepth)) {
      too_deep_ = true;
      return false;
    }
    // Place runs to completion before the push, so its reference to the top frame is no longer in
    // use when the stack reallocates.
    stack_.push_back(Frame{Place(std::move(v)), nullptr});
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return true;
  }

  J& root_;
  const bool keep_number_text_;
  std::vector<Frame> stack_;
  std::string key_;
  bool too_deep_ = false;
  bool repeated_ = false;
  std::size_t error_position_ = 0;
  std::string error_text_;
};

// With `first_only` the parser stops after one complete value and ignores what follows; otherwise
// anything but whitespace after the value is an error. `info` may be null.
template <typename J>
Result<J> ParseAs(std::string_view text, bool first_only, ParseInfo* info, ParseOptions options) {
  J value;
  Builder<J> builder(value, options.keep_number_text);
  bool ok = J::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                         /*strict=*/!first_only);
  // Cleared on success and failure alike, so a reused ParseInfo carries no flags over from an
  // earlier call.
  if (info != nullptr) *info = ParseInfo{};
  // Has to come before the general failure branch: Open stops the parse without a parse_error
  // event, so error_text would still be empty.
  if (builder.too_deep()) return std::unexpected(ErrTooDeep());
  if (!ok) {
    if (info != nullptr) info->truncated = builder.error_position() >= text.size();
    return std::unexpected(Error(builder.error_text()));
  }
  // Repeated names are reported but do not make the parse fail.
  if (info != nullptr) info->repeated_names = builder.repeated_names();
  return value;
}

}  // namespace

namespace {

// The end of the run of bytes from i on that AppendString copies as they
// are: printable ASCII other than a quote, a backslash and < > &. Text is
// mostly such runs, so they are found 16 bytes at a time and copied whole.
size_t PlainAsciiRunEnd(std::string_view s, size_t i) {
  const char* d = s.data();
  const size_t n = s.size();
#if defined(__SSE2__)
  const __m128i control_max = _mm_set1_epi8(0x1f);
  // Only whole blocks of 16 are loaded, so no read goes past the end of the text; the loop at the
  // bottom handles the remaining bytes.
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
    __m128i special = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
    // SSE2 has no unsigned byte comparison, so "at most 0x1f" is tested as min(v, 0x1f) == v. A
    // newline, 0x0a, is its own minimum and gets marked, while 'A', 0x41, is cut to 0x1f and does
    // not.
    special = _mm_or_si128(special, _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v));
    // Bytes from 0x80 on have their top bit set.
    int mask = _mm_movemask_epi8(special) | _mm_movemask_epi8(v);
    // Bit k of the mask stands for byte i + k, so the lowest set bit is the first byte to stop at.
    // A mask of binary 1000 at i = 16 gives 19.
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  // Has to stop at the same bytes as the vector loop, since it also does the whole job where SSE2
  // is unavailable.
  for (; i < n; ++i) {
    auto b = static_cast<unsigned char>(d[i]);
    if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&') return i;
  }
  return n;
}

}  // namespace

// Appends `s` as a quoted JSON string, alternating between plain runs copied whole and single
// characters that need a decision. Invalid UTF-8 does not fail; each undecodable byte is replaced.
void AppendString(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    if (size_t run_end = PlainAsciiRunEnd(s, i); run_end > i) {
      out.append(s.substr(i, run_end - i));
      i = run_end;
      if (i == s.size()) break;
    }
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
    // The size tells a bad byte from a genuine U+FFFD in the text, which takes three bytes in
    // UTF-8 and is copied unchanged.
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

namespace {

// The length AppendString gives `s`, quotes included.
size_t StringSize(std::string_view s) {
  size_t size = 2;
  size_t i = 0;
  while (i < s.size()) {
    size_t run_end = PlainAsciiRunEnd(s, i);
    size += run_end - i;
    i = run_end;
    if (i == s.size()) break;
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': case '\\': case '\n': case '\r': case '\t': case '\b': case '\f':
          size += 2;
          break;
        // Counted as escaped, as AppendString writes them with escape_html on; with it off each of
        // them takes one byte.
        case '<': case '>': case '&':
          size += 6;
          break;
        default:
          size += b < 0x20 ? 6 : 1;
      }
      ++i;
      continue;
    }
    Rune r = DecodeRune(s.substr(i));
    bool escaped = (r.value == kRuneError && r.size == 1) || r.value == 0x2028 || r.value == 0x2029;
    size += escaped ? 6 : static_cast<size_t>(r.size);
    i += r.size;
  }
  return size;
}

size_t ScalarSize(const Json& v) {
  // Ample for any 64-bit integer: the longest, with its sign, takes 20 characters.
  char buf[32];
  switch (v.type()) {
    case Json::value_t::boolean:
      return v.get<bool>() ? 4 : 5;
    case Json::value_t::number_integer:
      return static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v.get<int64_t>()).ptr - buf);
    case Json::value_t::number_unsigned:
      return static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v.get<uint64_t>()).ptr - buf);
    case Json::value_t::number_float:
      return FormatNumber(v.get<double>()).size();
    case Json::value_t::string:
      return StringSize(v.get_ref<const std::string&>());
    case Json::value_t::array:
    case Json::value_t::object:
      return 2;
    case Json::value_t::binary:
      // The same test as in EncodeScalar, with 4 for the null written when it fails.
      return IsRawNumber(v) && IsNumberText(RawNumberText(v)) ? RawNumberText(v).size() : 4;
    default:  // null, discarded
      return 4;
  }
}

}  // namespace

// Returns the length of the compact encoding, provided it does not exceed `limit`. For {"a":1} the
// steps are 1 for the brace, 3 + 1 for the name and colon, 1 for the number and 1 for the closing
// brace, 7 in total.
size_t EncodedSize(const Json& value, size_t limit) {
  // The walk of EncodeValue, compact, adding up instead of writing.
  struct Frame {
    const Json* value;
    Json::const_iterator next;
    bool first = true;
  };
  std::vector<Frame> stack;
  size_t size = 0;
  auto begin = [&](const Json& v) {
    if (!v.is_structured() || v.empty()) {
      size += ScalarSize(v);
      return;
    }
    size += 1;
    stack.push_back(Frame{&v, v.cbegin()});
  };
  begin(value);
  // Counting stops once `limit` is passed, so a result above it says only that the value is too
  // large, not how large.
  while (!stack.empty() && size <= limit) {
    Frame& top = stack.back();
    if (top.next == top.value->cend()) {
      stack.pop_back();
      size += 1;
      continue;
    }
    if (!top.first) size += 1;
    top.first = false;
    auto it = top.next++;
    if (top.value->is_object()) size += StringSize(it.key()) + 1;
    begin(*it);
  }
  return size;
}

void EncodeTo(std::string& out, const Json& value) {
  // Only a large value is worth the walk that measures it first.
  if (value.is_structured() || (value.is_string() && value.get_ref<const std::string&>().size() > 4096)) {
    // Reserves room on top of what `out` already holds. The figure affects allocation alone; the
    // bytes written do not depend on it.
    out.reserve(out.size() + EncodedSize(value));
  }
  EncodeValue(out, value, EncodeOptions{});
}

std::string EncodeString(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

// Infinities and NaN have no JSON form and become null. Builder compares source text with this
// output, so a change of format also changes which numbers are kept as raw text.
std::string FormatNumber(double value) {
  if (!std::isfinite(value)) return "null";
  return FormatShortestFloat(value, {.min_plain_exponent = -6, .max_plain_exponent = 20,
                                     .pad_negative_exponent = false});
}

std::string Encode(const Json& value, EncodeOptions options) {
  std::string out;
  EncodeValue(out, value, options);
  return out;
}

std::string Encode(const OrderedJson& value, EncodeOptions options) {
  std::string out;
  EncodeValue(out, value, options);
  return out;
}

// The error is built on the first call and shared by later ones, so the returned reference stays
// valid.
const Error& ErrTooDeep() {
  static const Error err(fmt::format("json: nesting exceeds {} levels", kMaxDepth));
  return err;
}

// The whole text must be a single value, in contrast to ParseFirst, which tolerates text after it.
Result<Json> Parse(std::string_view text, ParseInfo* info, ParseOptions options) {
  return ParseAs<Json>(text, false, info, options);
}
Result<OrderedJson> ParseOrdered(std::string_view text, ParseInfo* info, ParseOptions options) {
  return ParseAs<OrderedJson>(text, false, info, options);
}
Result<Json> ParseFirst(std::string_view text, ParseInfo* info, ParseOptions options) {
  return ParseAs<Json>(text, true, info, options);
}
Result<OrderedJson> ParseFirstOrdered(std::string_view text, ParseInfo* info, ParseOptions options) {
  return ParseAs<OrderedJson>(text, true, info, options);
}

// Copies nested containers through a work list, so depth costs heap and not call stack, as the
// library's own recursive copy would. Scalars are copied directly, and each container starts out
// empty and is filled when its pair is taken from the list.
Json Copy(const Json& value) {
  if (!value.is_structured()) return value;
  auto empty_like = [](const Json& v) { return v.is_object() ? Json::object() : Json::array(); };
  Json root = empty_like(value);
  // (source, copy) pairs still to fill. A container gets all its elements
  // at once, so the pointers to them stay valid while they wait.
  std::vector<std::pair<const Json*, Json*>> work{{&value, &root}};
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    if (src->is_array()) {
      auto& items = dst->get_ref<Json::array_t&>();
      // Needed for correctness, not just speed: the work list holds pointers to elements of
      // `items`, and a reallocation during the loop would leave them dangling.
      items.reserve(src->size());
      for (const Json& item : *src) {
        items.push_back(item.is_structured() ? empty_like(item) : item);
        if (item.is_structured()) work.emplace_back(&item, &items.back());
      }
    } else {
      auto& members = dst->get_ref<Json::object_t&>();
      for (auto it = src->begin(); it != src->end(); ++it) {
        const Json& item = it.value();
        // Members are visited in the order the object keeps them, so each belongs at the end, and
        // the hint spares a search.
        Json& slot = members.emplace_hint(members.end(), it.key(), item.is_structured() ? empty_like(item) : item)
                         ->second;
        if (item.is_structured()) work.emplace_back(&item, &slot);
      }
    }
  }
  return root;
}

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
    // Covers the integer and floating kinds, and also binary, which is how a raw number is stored.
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

// An exact match anywhere in `fields` beats one that differs in case. With fields "ID" and "id",
// the key "id" finds the second, while "Id" falls through to the second loop and finds the first.
// The result points into `fields`.
const std::string_view* MatchField(std::span<const std::string_view> fields, std::string_view key) {
  for (const std::string_view& f : fields) {
    if (f == key) return &f;
  }
  for (const std::string_view& f : fields) {
    if (EqualFold(f, key)) return &f;
  }
  return nullptr;
}

// Pairs come in the object's own member order, and members without a matching field are left out.
// Two members such as "id" and "ID" can both map to one field, so a field may appear twice. The
// results refer to `object` and `fields`, which must outlive them.
template <Value J>
std::vector<std::pair<std::string_view, const J*>> MatchMembers(const J& object,
                                                                std::span<const std::string_view> fields) {
  std::vector<std::pair<std::string_view, const J*>> out;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (const std::string_view* field = MatchField(fields, it.key())) out.emplace_back(*field, &*it);
  }
  return out;
}

// Tries the exact name first, then takes the first member in iteration order that matches apart
// from case. The pointer refers into `object`.
template <Value J>
const J* FindMember(const J& object, std::string_view key) {
  auto it = object.find(key);
  if (it != object.end()) return &*it;
  for (auto m = object.begin(); m != object.end(); ++m) {
    if (EqualFold(m.key(), key)) return &*m;
  }
  return nullptr;
}

// Matches the name exactly, unlike FindMember, and gives null for a value that is not an object.
const Json* Member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// An absent member, one that is not a string and an empty string all give the same empty result.
std::string TextMember(const Json& value, std::string_view key) {
  const Json* member = Member(value, key);
  return member != nullptr && member->is_string() ? member->get<std::string>() : std::string();
}

// The overloads share one contract: null succeeds and leaves `out` as it was, and a value of the
// wrong kind gives an error, also without touching `out`.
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

// A null does not reset `out`, so an optional that already holds a value keeps it.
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
  // is_number_integer is also true for unsigned values, so they are excluded here and get the
  // range check below.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.template get<int64_t>();
    return {};
  }
  // INT64_MAX itself still fits; one more is refused, where a plain cast would turn it negative.
  // Floating values such as 1.0 and raw numbers match neither branch and end in the error.
  if (v.is_number_unsigned() && v.template get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v.template get<uint64_t>());
    return {};
  }
  return std::unexpected(FieldTypeError(v, field, "int64"));
}

// Instantiates the member and field templates for one value type. A new DecodeField overload needs
// a line here, or uses of it in other translation units will not link.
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
