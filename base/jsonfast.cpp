/*
 * Decodes a JSON text into a Json tree in one forward pass and hands any text it turns down to
 * json::Parse, which starts again from the beginning. Reader keeps a cursor and a stack of open
 * containers: Value reads a scalar or opens a container, and Continue then takes one member, one
 * element or the closing bracket at a time until the stack is empty. A false result is therefore
 * not yet an error; it costs a second parse, whose value or refusal is the answer. String decoding
 * works on bare pointers and does not depend on Reader.
 */
#include "base/jsonfast.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/strings.h"

namespace tulm::jsonfast {

namespace {

// The length of the well-formed UTF-8 sequence at p, 0 when there is none.
size_t Utf8Length(const char* p, const char* end) {
  // Past the end this gives 0, which is no continuation byte, so a sequence cut short fails the
  // checks below without a read out of bounds.
  auto at = [&](ptrdiff_t i) { return i < end - p ? static_cast<unsigned char>(p[i]) : 0u; };
  auto cont = [](unsigned b) { return b >= 0x80 && b <= 0xBF; };
  unsigned b0 = at(0), b1 = at(1);
  // Leads C0 and C1 are left out because they could only spell values below 0x80, which take one
  // byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(b1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // After E0 the second byte starts at A0, which rules out values that fit in two bytes. After
    // ED it stops at 9F, which rules out the surrogates D800 to DFFF.
    bool ok = b0 == 0xE0 ? (b1 >= 0xA0 && b1 <= 0xBF) : b0 == 0xED ? (b1 >= 0x80 && b1 <= 0x9F) : cont(b1);
    return ok && cont(at(2)) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // F0 needs 90 or more, or the value would fit in three bytes; F4 allows at most 8F, which caps
    // the range at 10FFFF.
    bool ok = b0 == 0xF0 ? (b1 >= 0x90 && b1 <= 0xBF) : b0 == 0xF4 ? (b1 >= 0x80 && b1 <= 0x8F) : cont(b1);
    return ok && cont(at(2)) && cont(at(3)) ? 4 : 0;
  }
  return 0;
}

// Reads exactly four digits, so 0041 gives 0x41. After a failure p may stand among the digits;
// callers give up then and do not use it again.
bool Hex4(const char*& p, const char* end, uint32_t& out) {
  if (end - p < 4) return false;
  out = 0;
  for (int i = 0; i < 4; ++i) {
    char c = *p++;
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    out = out << 4 | d;
  }
  return true;
}

// In bytes. ReadString looks ahead for the closing quote only when more text than this is left,
// and reserves only when the string itself is longer, so short strings make no extra allocation
// request.
constexpr ptrdiff_t kReserveFrom = 4096;

// The quote that ends the string that begins at p, nullptr when there is
// none. Decoding never makes a string longer than its escaped text.
const char* ClosingQuote(const char* p, const char* end) {
  for (const char* q = p;;) {
    q = static_cast<const char*>(std::memchr(q, '"', static_cast<size_t>(end - q)));
    if (q == nullptr) return nullptr;
    size_t backslashes = 0;
    // An even count means the backslashes escape each other and the quote is real; an odd count
    // means the last one escapes the quote. So a\\" ends here and a\" goes on. Stopping at p keeps
    // the count inside the string.
    for (const char* b = q; b > p && b[-1] == '\\'; --b) ++backslashes;
    if (backslashes % 2 == 0) return q;
    ++q;
  }
}

// Reads one complete text on the common path; false sends the text to
// json::Parse, which then gives the value or the refusal.
class Reader {
 public:
  // Holds pointers into the text, which must outlive the Reader.
  Reader(std::string_view text, bool keep_number_text)
      : p_(text.data()), end_(text.data() + text.size()), keep_number_text_(keep_number_text) {}

  // Good for one call, as the cursor is never reset. It succeeds only if nothing but white space
  // follows the root value.
  bool Read(Json& root, bool& repeated) {
    SkipSpace();
    if (p_ == end_ || static_cast<unsigned char>(*p_) == 0xEF) return false;  // empty, or a byte order mark
    if (!Value(root)) return false;
    while (!stack_.empty()) {
      if (!Continue()) return false;
    }
    SkipSpace();
    repeated = repeated_;
    return p_ == end_;
  }

 private:
  struct Frame {
    // Stays valid although arrays may move their elements as they grow: only the innermost open
    // container gets new entries, and by then its earlier children are closed and have no frame.
    Json* node;
    bool first = true;
  };

  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // One value into `slot`; an object or array is opened and filled by
  // Continue, without recursion.
  bool Value(Json& slot) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
      case '[': {
        // Bounds how many containers are open at once; a deeper text is left to json::Parse.
        if (stack_.size() >= static_cast<size_t>(json::kMaxDepth)) return false;
        const bool object = *p_ == '{';
        ++p_;
        // The slot must have its type before the frame is used, because Continue asks the node
        // whether it is an object.
        slot = object ? Json(Json::value_t::object) : Json(Json::value_t::array);
        stack_.push_back(Frame{&slot});
        return true;
      }
      case '"': {
        ++p_;
        std::string s;
        if (!String(s)) return false;
        slot = std::move(s);
        return true;
      }
      case 't': return Literal("true", Json(true), slot);
      case 'f': return Literal("false", Json(false), slot);
      case 'n': return Literal("null", Json(nullptr), slot);
      default: return Number(slot);
    }
  }

  // The next member or element of the innermost open container, or its end.
  bool Continue() {
    Frame& top = stack_.back();
    Json* node = top.node;
    const bool object = node->is_object();
    SkipSpace();
    if (p_ == end_) return false;
    if (*p_ == (object ? '}' : ']')) {
      ++p_;
      stack_.pop_back();
      return true;
    }
    if (!top.first) {
      // After a comma another entry must follow: in [1,] the closing bracket reaches Value, and
      // Number turns it down.
      if (*p_ != ',') return false;
      ++p_;
      SkipSpace();
    }
    // Must be done before Value runs: opening a nested container pushes onto stack_, which may
    // move the frames and leave top dangling.
    top.first = false;
    if (!object) {
      auto& list = node->get_ref<Json::array_t&>();
      list.emplace_back();
      SkipSpace();
      return Value(list.back());
    }
    if (p_ == end_ || *p_ != '"') return false;
    ++p_;
    // ReadString appends, so the previous name has to go first; the buffer keeps its room from one
    // name to the next.
    key_.clear();
    if (!String(key_)) return false;
    SkipSpace();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    SkipSpace();
    auto& members = node->get_ref<Json::object_t&>();
    auto [it, inserted] = members.try_emplace(key_);
    if (!inserted) {
      // The last value of a repeated name is the one kept.
      repeated_ = true;
      it->second = Json();
    }
    return Value(it->second);
  }

  bool Literal(std::string_view word, Json value, Json& slot) {
    // The length is checked first so that the comparison stays within the text. For truex the x is
    // left over, and the caller refuses it.
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    slot = std::move(value);
    return true;
  }

  static bool Digit(char c) { return c >= '0' && c <= '9'; }

  // The number grammar of JSON; integers that fit stay exact (unsigned when
  // not negative), others become the nearest double.
  bool Number(Json& slot) {
    const char* start = p_;
    bool negative = false;
    if (p_ != end_ && *p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ == end_ || !Digit(*p_)) return false;
    // A leading zero ends the integer part, so in 01 the 1 is left for the caller to refuse.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && Digit(*p_)) ++p_;
    }
    // Decided by spelling, not by value: 1.0 and 1e2 become doubles.
    bool integer = true;
    if (p_ != end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (p_ == end_ || !Digit(*p_)) return false;
      while (p_ != end_ && Digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !Digit(*p_)) return false;
      while (p_ != end_ && Digit(*p_)) ++p_;
    }
    if (integer) {
      if (negative) {
        int64_t v = 0;
        auto [ptr, ec] = std::from_chars(start, p_, v);
        // A value out of range falls through to the double below, as 18446744073709551616 does in
        // the unsigned branch, being one more than 64 bits hold.
        if (ec == std::errc() && ptr == p_) {
          slot = v;
          return true;
        }
      } else {
        uint64_t v = 0;
        auto [ptr, ec] = std::from_chars(start, p_, v);
        if (ec == std::errc() && ptr == p_) {
          slot = v;
          return true;
        }
      }
    }
    double d = 0;
    auto [ptr, ec] = std::from_chars(start, p_, d);
    // A number too large for a double, such as 1e400, ends the fast path.
    if (ec != std::errc() || ptr != p_ || !std::isfinite(d)) return false;
    std::string_view text(start, static_cast<size_t>(p_ - start));
    // Keeps the original spelling when formatting the double would not give it back. Integers that
    // fit returned earlier, so they are not affected.
    if (keep_number_text_ && json::FormatNumber(d) != text) {
      slot = json::RawNumber<Json>(text);
      return true;
    }
    slot = d;
    return true;
  }

  bool String(std::string& out) { return ReadString(p_, end_, out); }

  const char* p_;
  const char* const end_;
  const bool keep_number_text_;
  // The open containers, outermost first; empty once the root value is complete.
  std::vector<Frame> stack_;
  std::string key_;
  bool repeated_ = false;
};

}  // namespace

// Stops at bytes from 0x80 up as well, because those need the UTF-8 check in ReadString. Returns
// end when the rest is plain.
const char* PlainRunEnd(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1f);
  for (; end - p >= 16; p += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i special = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    // SSE2 has no unsigned byte comparison, so the minimum stands in for it: min(v, 0x1f) equals v
    // just for bytes up to 0x1f, while 0x20 gives 0x1f and differs.
    special = _mm_or_si128(special, _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v));
    // The mask of v itself collects the top bits, which marks the bytes from 0x80 up.
    int mask = _mm_movemask_epi8(special) | _mm_movemask_epi8(v);
    // Bit i belongs to byte i, so the lowest set bit is the first special byte: a mask of binary
    // 1000 gives p + 3.
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
#endif
  for (; p != end; ++p) {
    auto b = static_cast<unsigned char>(*p);
    if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') return p;
  }
  return p;
}

// Expects p just past the opening quote and leaves it just past the closing one. It adds to what
// out already holds; after false, out and p are left partway.
bool ReadString(const char*& p, const char* end, std::string& out) {
  // A long string is decoded into room made once: growing into a
  // megabyte copies it again at every doubling and faults in fresh pages.
  if (end - p > kReserveFrom) {
    if (const char* close = ClosingQuote(p, end); close != nullptr && close - p > kReserveFrom) {
      out.reserve(out.size() + static_cast<size_t>(close - p));
    }
  }
  for (;;) {
    const char* run = PlainRunEnd(p, end);
    out.append(p, run);
    p = run;
    if (p == end) return false;
    auto b = static_cast<unsigned char>(*p);
    if (b == '"') {
      ++p;
      return true;
    }
    if (b >= 0x80) {
      size_t n = Utf8Length(p, end);
      if (n == 0) return false;
      out.append(p, n);
      p += n;
      continue;
    }
    if (b != '\\') return false;  // a control byte
    ++p;
    if (p == end) return false;
    // Steps past the escape letter too, so for u the cursor is already at the first hex digit.
    switch (*p++) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t cp = 0;
        if (!Hex4(p, end, cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t low = 0;
          if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return false;
          p += 2;
          if (!Hex4(p, end, low) || low < 0xDC00 || low > 0xDFFF) return false;
          // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        AppendRune(out, cp);  // never a lone surrogate here
        break;
      }
      default: return false;
    }
  }
}

// The fallback gets the full text with the same info and options, so a partly filled value from
// the first attempt is simply dropped. A null info is allowed on the fast path.
Result<Json> Parse(std::string_view text, json::ParseInfo* info, json::ParseOptions options) {
  Json value;
  bool repeated = false;
  if (Reader(text, options.keep_number_text).Read(value, repeated)) {
    if (info != nullptr) *info = json::ParseInfo{.repeated_names = repeated};
    return value;
  }
  return json::Parse(text, info, options);
}

}  // namespace tulm::jsonfast
