#include "internal/sessionstore/session_decode.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/jsonfast.h"
#include "internal/sessionstore/jsonread.h"
#include "internal/sessionstore/session_fields.h"

namespace tulm::sessionstore {

namespace {

constexpr auto kKeys = fields::kKeys<fields::kSession>;
static_assert(kKeys.size() <= 32, "one bit per member in Record's mask");

// Subtrees handed to the general readers are at most this deep here, well
// below their own limit, so that no refusal of depth is decided twice.
constexpr int kMaxSliceDepth = 64;

// Every method returns false for a text it does not read with certainty;
// the caller then gives the whole text to the general reader.
class Decoder {
 public:
  explicit Decoder(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool Record(Session& r) {
    SkipSpace();
    if (!Eat('{')) return false;
    uint32_t seen = 0;
    SkipSpace();
    if (Eat('}')) return AtEnd();
    for (;;) {
      if (!Eat('"')) return false;
      std::string_view name;
      if (!PlainName(name)) return false;
      const size_t key = KeyIndex(name);
      if (key == kKeys.size()) return false;
      const uint32_t bit = 1u << key;
      if ((seen & bit) != 0) return false;
      seen |= bit;
      SkipSpace();
      if (!Eat(':')) return false;
      SkipSpace();
      if (!(this->*kReaders[key])(r)) return false;
      SkipSpace();
      if (Eat('}')) return AtEnd();
      if (!Eat(',')) return false;
      SkipSpace();
    }
  }

 private:
  // The member's place in the table; kKeys.size() for a name not in it.
  // Lengths are compared first: most keys differ in length.
  static size_t KeyIndex(std::string_view name) {
    for (size_t i = 0; i < kKeys.size(); ++i) {
      if (kKeys[i].size() == name.size() && std::memcmp(kKeys[i].data(), name.data(), name.size()) == 0) return i;
    }
    return kKeys.size();
  }

  // The reader of each member, by its place in the table.
  template <size_t I>
  bool Read(Session& r) {
    constexpr auto& field = std::get<I>(fields::kSession);
    return Member<field.shape>(r.*field.member);
  }
  using Reader = bool (Decoder::*)(Session&);
  static constexpr std::array<Reader, kKeys.size()> kReaders = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<Reader, kKeys.size()>{&Decoder::Read<I>...};
  }(std::make_index_sequence<kKeys.size()>());

  // One member into its field, as the field's type and shape say.
  template <fields::Shape shape, typename M>
  bool Member(M& out) {
    if constexpr (std::is_same_v<M, std::string>) {
      return Text(out);
    } else if constexpr (std::is_same_v<M, int64_t>) {
      return Integer(out);
    } else if constexpr (std::is_same_v<M, bool>) {
      return Bool(out);
    } else if constexpr (std::is_same_v<M, std::vector<Tool>>) {
      return Tools(out);
    } else if constexpr (std::is_same_v<M, std::optional<sessionstore::Thinking>>) {
      return Thinking(out);
    } else if constexpr (std::is_same_v<M, std::optional<sessionstore::Orchestration>>) {
      return Orchestration(out);
    } else {
      static_assert(std::is_same_v<M, Json>);
      if constexpr (shape == fields::Shape::kObject) return Addition(out);
      return Any(out);
    }
  }

  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool Eat(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool AtEnd() {
    SkipSpace();
    return p_ == end_;
  }
  bool Word(std::string_view w) {
    if (static_cast<size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }
  // A null member leaves its field as it is, which is its default here
  // since no member comes twice.
  bool Null() { return p_ != end_ && *p_ == 'n' && Word("null"); }

  // A member name without escapes, its opening quote read.
  bool PlainName(std::string_view& name) {
    const char* start = p_;
    const char* stop = jsonfast::PlainRunEnd(p_, end_);
    if (stop == end_ || *stop != '"') return false;
    name = std::string_view(start, static_cast<size_t>(stop - start));
    p_ = stop + 1;
    return true;
  }

  bool Text(std::string& out) {
    if (Null()) return true;
    if (!Eat('"')) return false;
    return String(out);
  }

  bool Bool(bool& out) { return Null() || TrueOrFalse(out); }
  bool TrueOrFalse(bool& out) {
    if (Word("true")) {
      out = true;
      return true;
    }
    if (Word("false")) {
      out = false;
      return true;
    }
    return false;
  }

  static bool Digit(char c) { return c >= '0' && c <= '9'; }

  // An integer written plainly that fits int64; fractions, exponents and
  // larger numbers go to the general reader. `negative` tells whether it
  // was written with a minus sign.
  bool PlainInteger(int64_t& out, bool* negative = nullptr) {
    const char* start = p_;
    const char* q = p_;
    if (q != end_ && *q == '-') ++q;
    if (q == end_ || !Digit(*q)) return false;
    if (*q == '0') {
      ++q;
    } else {
      while (q != end_ && Digit(*q)) ++q;
    }
    if (q != end_ && (*q == '.' || *q == 'e' || *q == 'E' || Digit(*q))) return false;
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(start, q, v);
    if (ec != std::errc() || ptr != q) return false;
    out = v;
    if (negative != nullptr) *negative = *start == '-';
    p_ = q;
    return true;
  }

  bool Integer(int64_t& out) { return Null() || PlainInteger(out); }

  // The ids of other layers: texts and integers here, anything else there.
  bool Any(Json& out) {
    if (Null()) return true;
    if (Eat('"')) {
      std::string s;
      if (!String(s)) return false;
      out = std::move(s);
      return true;
    }
    if (bool b = false; TrueOrFalse(b)) {
      out = b;
      return true;
    }
    int64_t v = 0;
    bool negative = false;
    if (!PlainInteger(v, &negative)) return false;
    // The general reader holds an integer written without a minus sign as
    // unsigned.
    if (negative) {
      out = v;
    } else {
      out = static_cast<uint64_t>(v);
    }
    return true;
  }

  // Entries that are null or objects of "type" and "name" texts.
  bool Tools(std::vector<Tool>& out) {
    if (Null()) return true;
    if (!Eat('[')) return false;
    std::vector<Tool> tools;
    SkipSpace();
    if (!Eat(']')) {
      for (;;) {
        Tool t;
        if (!Null() && !ToolObject(t)) return false;
        tools.push_back(std::move(t));
        SkipSpace();
        if (Eat(']')) break;
        if (!Eat(',')) return false;
        SkipSpace();
      }
    }
    out = std::move(tools);
    return true;
  }

  bool ToolObject(Tool& t) {
    if (!Eat('{')) return false;
    bool type_seen = false;
    bool name_seen = false;
    SkipSpace();
    if (Eat('}')) return true;
    for (;;) {
      std::string_view name;
      if (!Eat('"') || !PlainName(name)) return false;
      bool is_type = name == "type";
      if (!is_type && name != "name") return false;
      bool& seen = is_type ? type_seen : name_seen;
      if (seen) return false;
      seen = true;
      SkipSpace();
      if (!Eat(':')) return false;
      SkipSpace();
      if (!Text(is_type ? t.Type : t.Name)) return false;
      SkipSpace();
      if (Eat('}')) return true;
      if (!Eat(',')) return false;
      SkipSpace();
    }
  }

  // The text of the object or array that starts at p_, found by its
  // brackets; whether it is well-formed is the general reader's to say.
  bool Slice(std::string_view& out) {
    const char* start = p_;
    int depth = 0;
    while (p_ != end_) {
      char c = *p_++;
      if (c == '"') {
        for (;;) {
          p_ = QuoteOrBackslash(p_);
          if (p_ == end_) return false;
          if (*p_ == '"') {
            ++p_;
            break;
          }
          if (end_ - p_ < 2) return false;
          p_ += 2;  // a backslash and the byte it escapes
        }
      } else if (c == '{' || c == '[') {
        if (++depth > kMaxSliceDepth) return false;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) {
          out = std::string_view(start, static_cast<size_t>(p_ - start));
          return true;
        }
      }
    }
    return false;
  }

  // The text of the object that starts at p_, for the general readers.
  bool ObjectSlice(std::string_view& out) { return p_ != end_ && *p_ == '{' && Slice(out); }

  bool Addition(Json& out) {
    if (Null()) return true;
    std::string_view text;
    if (!ObjectSlice(text)) return false;
    // The sorted reader keeps a repeated name's last value, as the ordered
    // reader and its sorted copy do.
    auto value = jsonfast::Parse(text, nullptr, json::ParseOptions{.keep_number_text = true});
    if (!value || !value->is_object()) return false;
    out = std::move(*value);
    return true;
  }

  bool Thinking(std::optional<sessionstore::Thinking>& out) {
    if (Null()) return true;
    std::string_view text;
    if (!ObjectSlice(text)) return false;
    auto value = ParseOrderedJson(text);
    if (!value || !value->is_object()) return false;
    sessionstore::Thinking t;
    if (const json::OrderedJson* type = json::FindMember(*value, "type")) {
      if (!json::DecodeField(*type, "type", t.Type)) return false;
    }
    out = std::move(t);
    return true;
  }

  bool Orchestration(std::optional<sessionstore::Orchestration>& out) {
    if (Null()) return true;
    std::string_view text;
    if (!ObjectSlice(text)) return false;
    auto value = ParseOrderedJson(text);
    if (!value) return false;
    auto o = sessionstore::Orchestration::FromJson(std::move(*value));
    if (!o) return false;
    out = std::move(*o);
    return true;
  }

  // A string's contents up to its closing quote, its opening quote read.
  bool String(std::string& out) {
    out.clear();
    return jsonfast::ReadString(p_, end_, out);
  }

  const char* QuoteOrBackslash(const char* p) const {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    for (; end_ - p >= 16; p += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
      if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    }
#endif
    for (; p != end_; ++p) {
      if (*p == '"' || *p == '\\') return p;
    }
    return p;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

bool DecodeSessionText(std::string_view text, Session* out) {
  Session r;
  if (!Decoder(text).Record(r)) return false;
  *out = std::move(r);
  return true;
}

Result<Session> DecodeSessionTree(std::string_view text) {
  auto value = ParseOrderedJson(text);
  if (!value) return std::unexpected(value.error());
  Session s;
  if (auto st = FromJson(*value, &s); !st) return std::unexpected(st.error());
  return s;
}

Result<Session> DecodeSessionFile(std::string_view text) {
  Session s;
  if (DecodeSessionText(text, &s)) return s;
  return DecodeSessionTree(text);
}

}  // namespace tulm::sessionstore
