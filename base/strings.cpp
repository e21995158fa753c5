/*
 * Text helpers over UTF-8 held in plain byte strings. The functions that care about code points
 * loop in the same way: DecodeRune reads one, the function acts on it, and its bytes are dropped
 * from the view. A byte that cannot be decoded comes back as kRuneError with size 1, and the size
 * tells it from the same code point properly encoded, which is why callers test both. The Ascii
 * functions, splitting, joining, number parsing and the constant-time comparison work on bytes
 * alone.
 */
#include "base/strings.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <cstring>

namespace tulm {

// The size is how far a caller must advance. It is 0 only for empty input and 1 for a bad byte, so
// a loop over non-empty text always moves on.
Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  int need;
  char32_t r;
  char32_t min;
  // C0 and C1 could only begin overlong forms of ASCII, and bytes above F4 would pass U+10FFFF, so
  // neither is taken as a first byte. min is the smallest code point that needs the chosen length.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < static_cast<size_t>(need) + 1) return {kRuneError, 1};
  for (int i = 1; i <= need; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kRuneError, 1};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro
    // sign.
    r = (r << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, values past the Unicode range and surrogates. E0 80 AF, for one,
  // decodes to 0x2F, which is below the min of 0x800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, need + 1};
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values past U+10FFFF have no valid UTF-8 form, so they are replaced before
  // encoding.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

namespace {

// The length of the ASCII run at the start of `s`, eight bytes at a time:
// texts are mostly such runs, and megabytes of them are checked on the way
// to every log line and event.
size_t AsciiPrefix(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    // memcpy allows a read from any alignment. The mask tests the top bit of all eight bytes at
    // once, so byte order does not matter; when one is set, the byte loop below finds where.
    std::memcpy(&word, s.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

}  // namespace

bool ValidUtf8(std::string_view s) {
  while (!s.empty()) {
    s.remove_prefix(AsciiPrefix(s));
    if (s.empty()) break;
    Rune r = DecodeRune(s);
    if (r.value == kRuneError && r.size == 1) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    size_t ascii = AsciiPrefix(s);
    out.append(s.substr(0, ascii));
    s.remove_prefix(ascii);
    if (s.empty()) break;
    Rune r = DecodeRune(s);
    if (r.value == kRuneError && r.size == 1) {
      // Each bad byte gets a replacement of its own: a text ending in the cut-off sequence E2 82
      // yields two. The result can therefore grow past the reserved size.
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(0, r.size));
    }
    s.remove_prefix(r.size);
  }
  return out;
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Works by exclusion: a code point that none of these tests catches counts as printable, even an
// unassigned one.
bool IsPrintRune(char32_t r) {
  if (r == ' ') return true;
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0x9F) return false;  // C1 controls
  if (IsSpaceRune(r)) return false;           // spaces other than ' ' are not printed bare
  if (r == 0xAD) return false;                // soft hyphen (format)
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // The mask drops the plane number and the lowest bit, so this matches the last two code points
  // of each plane, such as U+FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;      // noncharacters
  if (r >= 0xF0000) return false;                // planes 15 and 16: private use
  if (r >= 0xE0000 && r <= 0xE007F) return false;
  return r <= 0x10FFFF;
}

std::string_view TrimLeftSpace(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (!IsSpaceRune(r.value) || (r.value == kRuneError && r.size == 1)) break;
    s.remove_prefix(r.size);
  }
  return s;
}

std::string_view TrimRightSpace(std::string_view s) {
  while (!s.empty()) {
    // Walk back to the start of the last sequence.
    size_t start = s.size() - 1;
    // Takes at most three steps back, as a sequence has no more than four bytes.
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
           s.size() - start < 4) {
      --start;
    }
    Rune r = DecodeRune(s.substr(start));
    // The sequence found must end exactly where the view ends. In "a" followed by a stray 0x80,
    // the walk reaches "a", which decodes to 1 byte while 2 remain; the last byte is then treated
    // as a bad one and stops the trimming.
    if (r.size != static_cast<int>(s.size() - start)) {
      r = {kRuneError, 1};
      start = s.size() - 1;
    }
    if (!IsSpaceRune(r.value)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::string_view TrimSpace(std::string_view s) { return TrimRightSpace(TrimLeftSpace(s)); }

// Changes only A to Z, whatever the locale; the bytes of longer UTF-8 sequences pass through
// untouched.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

namespace {

// Simple case folding: runs of code points that shift by one delta.
struct FoldRange {
  // Both lo and hi belong to the run.
  char32_t lo;
  char32_t hi;
  int32_t delta;
  uint8_t stride;  // 1: every code point of the run; 2: every other one
};

// FoldRune searches this table by halves, so the entries must be sorted by lo and must not
// overlap.
constexpr FoldRange kFoldRanges[] = {
#include "base/casefold_table.inc"
};

char32_t FoldRune(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + 32 : r;
  const FoldRange* end = std::end(kFoldRanges);
  // Finds the first run that starts after r; the one before it is the only run that can contain r.
  const FoldRange* it = std::upper_bound(std::begin(kFoldRanges), end, r,
                                         [](char32_t v, const FoldRange& range) { return v < range.lo; });
  if (it == std::begin(kFoldRanges)) return r;
  --it;
  // With stride 2, a run starting at 0x100 would fold 0x102 but leave 0x101 alone, since 1 % 2 is
  // not 0.
  if (r > it->hi || (r - it->lo) % it->stride != 0) return r;
  // Signed arithmetic, because a delta may be negative.
  return static_cast<char32_t>(static_cast<int32_t>(r) + it->delta);
}

}  // namespace

std::string FoldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (r.value == kRuneError && r.size == 1) {
      // Bad bytes are copied as they stand, so the output can still be invalid UTF-8, and two
      // different bad bytes stay different.
      out += s[0];
    } else {
      AppendRune(out, FoldRune(r.value));
    }
    s.remove_prefix(r.size);
  }
  return out;
}

bool AsciiEqualFold(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // Given both end iterators, std::equal also returns false when the lengths differ.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    // Header names and other ASCII text take this path. Two ASCII bytes
    // fold together only as ASCII letters (KELVIN SIGN folds to "k", but
    // that is not ASCII and goes the long way).
    auto ca = static_cast<unsigned char>(a[0]), cb = static_cast<unsigned char>(b[0]);
    if (ca < 0x80 && cb < 0x80) {
      if (ca != cb && FoldRune(ca) != FoldRune(cb)) return false;
      a.remove_prefix(1);
      b.remove_prefix(1);
      continue;
    }
    Rune ra = DecodeRune(a);
    Rune rb = DecodeRune(b);
    bool bad_a = ra.value == kRuneError && ra.size == 1;
    bool bad_b = rb.value == kRuneError && rb.size == 1;
    // A bad byte matches only the same bad byte on the other side, never a valid code point.
    if (bad_a || bad_b) {
      if (!(bad_a && bad_b && a[0] == b[0])) return false;
    } else if (FoldRune(ra.value) != FoldRune(rb.value)) {
      return false;
    }
    // Each side advances by its own size, since code points that fold together can differ in
    // length: KELVIN SIGN takes three bytes and "k" one.
    a.remove_prefix(ra.size);
    b.remove_prefix(rb.size);
  }
  return a.empty() && b.empty();
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would be found at position 0 again and again without shortening s, so the
  // text is returned whole.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t pos;
  while ((pos = s.find(sep)) != std::string_view::npos) {
    out.emplace_back(s.substr(0, pos));
    s.remove_prefix(pos + sep.size());
  }
  // What follows the last separator is kept even when empty: "a,,b," split at "," gives "a", "",
  // "b" and "". Empty input gives one empty string.
  out.emplace_back(s);
  return out;
}

std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    // A byte that is not valid UTF-8 is shown by its value, so 0xFF becomes \xff and stays
    // distinct from a real kRuneError in the text.
    if (r.value == kRuneError && r.size == 1) {
      auto b = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      s.remove_prefix(1);
      continue;
    }
    char32_t c = r.value;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (IsPrintRune(c)) {
      out.append(s.substr(0, r.size));
    } else {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          // Control characters without a short form get two digits, as in \x1b.
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else if (c < 0x10000) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 15];
          } else {
            out += "\\U";
            // Eight digits for code points beyond 0xFFFF: U+E0001 becomes \U000e0001.
            for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 15];
          }
      }
    }
    s.remove_prefix(r.size);
  }
  out += '"';
  return out;
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  // from_chars takes a "-" but not a "+".
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // Without this check "+-5" would reach from_chars as "-5" and be accepted.
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars stops at the first character that does not fit, so the end must be checked as well:
  // "12x" parses as 12 but is refused. A number outside the int64_t range sets ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The loop below indexes b by the length of a, so the sizes must match first.
  if (a.size() != b.size()) return false;
  // Our own loop rather than the crypto library's, so checking a request's
  // token does not load that library. The differences of every byte are
  // OR-ed together with no branch or early exit on the data; the volatile
  // accumulator keeps the compiler from making the loop stop at the first
  // difference.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // XOR gives 0 only for equal bytes and OR never clears a bit, so diff is 0 at the end only if
    // each pair matched.
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace tulm
