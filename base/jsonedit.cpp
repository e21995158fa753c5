#include "base/jsonedit.h"

#include <algorithm>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/strings.h"

namespace tulm::jsonedit {

namespace {

// One member of an object (with its decoded name) or one array element.
struct Member {
  std::string key;
  size_t start;        // first byte of the name, or of the element
  size_t value_start;  // first byte of the value
  size_t value_end;    // one past the value's last byte
};

struct Container {
  bool object;
  size_t open;
  std::vector<Member> members;
};

struct Span {
  size_t start;
  size_t end;
};

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first byte at or after p that ends a run of plain string bytes: a
// quote, a backslash or a control character; text.size() when there is none.
// Bodies are mostly long strings, so runs are searched 16 bytes at a time.
size_t PlainRunEnd(std::string_view text, size_t p) {
  const char* d = text.data();
  const size_t n = text.size();
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1f);
  for (; p + 16 <= n; p += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + p));
    __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                   _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v));
    if (int mask = _mm_movemask_epi8(special); mask != 0) return p + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  for (; p < n; ++p) {
    auto c = static_cast<unsigned char>(d[p]);
    if (c == '"' || c == '\\' || c < 0x20) return p;
  }
  return n;
}

// A validating scanner that reports where values begin and end. It is
// iterative, so nesting depth costs heap, not stack.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : t_(text) {}

  size_t SkipSpace(size_t p) const {
    while (p < t_.size() && IsJsonSpace(t_[p])) ++p;
    return p;
  }

  Error Malformed(size_t p) const { return Errorf("jsonedit: invalid JSON at offset {}", p); }

  // The span of the one value that makes up the whole text.
  Result<Span> Document() const {
    size_t start = SkipSpace(0);
    auto end = SkipValue(start);
    if (!end) return std::unexpected(end.error());
    if (SkipSpace(*end) != t_.size()) return std::unexpected(Malformed(SkipSpace(*end)));
    return Span{start, *end};
  }

  // Validates the value at p and returns the offset just past it.
  Result<size_t> SkipValue(size_t p) const {
    std::vector<char> open;  // '{' or '[' per enclosing container
    for (;;) {
      if (p >= t_.size()) return std::unexpected(Malformed(p));
      char c = t_[p];
      bool closed_at_once = false;
      if (c == '{' || c == '[') {
        open.push_back(c);
        p = SkipSpace(p + 1);
        if (p < t_.size() && t_[p] == (c == '{' ? '}' : ']')) {
          open.pop_back();
          ++p;
          closed_at_once = true;
        } else if (c == '{') {
          auto q = SkipKey(p, nullptr);
          if (!q) return q;
          p = *q;
          continue;
        } else {
          continue;
        }
      }
      if (!closed_at_once) {
        auto q = SkipScalar(p);
        if (!q) return q;
        p = *q;
      }
      // After a value: close containers or move to the next member.
      for (;;) {
        if (open.empty()) return p;
        p = SkipSpace(p);
        if (p >= t_.size()) return std::unexpected(Malformed(p));
        char close = open.back() == '{' ? '}' : ']';
        if (t_[p] == close) {
          open.pop_back();
          ++p;
          continue;
        }
        if (t_[p] != ',') return std::unexpected(Malformed(p));
        p = SkipSpace(p + 1);
        if (open.back() == '{') {
          auto q = SkipKey(p, nullptr);
          if (!q) return q;
          p = *q;
        }
        break;
      }
    }
  }

  // A member name and its colon; returns the offset of the value.
  Result<size_t> SkipKey(size_t p, std::string* name) const {
    if (p >= t_.size() || t_[p] != '"') return std::unexpected(Malformed(p));
    auto q = SkipString(p, name);
    if (!q) return q;
    p = SkipSpace(*q);
    if (p >= t_.size() || t_[p] != ':') return std::unexpected(Malformed(p));
    return SkipSpace(p + 1);
  }

  Result<size_t> SkipString(size_t p, std::string* decoded) const {
    ++p;  // opening quote
    while (p < t_.size()) {
      size_t run_end = PlainRunEnd(t_, p);
      if (decoded) decoded->append(t_.substr(p, run_end - p));
      p = run_end;
      if (p >= t_.size()) break;
      auto c = static_cast<unsigned char>(t_[p]);
      if (c == '"') return p + 1;
      if (c < 0x20) return std::unexpected(Malformed(p));
      if (p + 1 >= t_.size()) return std::unexpected(Malformed(p));
      char e = t_[p + 1];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': break;
        default: return std::unexpected(Malformed(p));
      }
      if (plain != 0) {
        if (decoded) decoded->push_back(plain);
        p += 2;
        continue;
      }
      auto unit = Hex4(p + 2);
      if (!unit) return std::unexpected(Malformed(p));
      p += 6;
      char32_t r = *unit;
      if (r >= 0xD800 && r <= 0xDBFF && p + 1 < t_.size() && t_[p] == '\\' && t_[p + 1] == 'u') {
        auto low = Hex4(p + 2);
        if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
          r = 0x10000 + ((r - 0xD800) << 10) + (*low - 0xDC00);
          p += 6;
        }
      }
      if (r >= 0xD800 && r <= 0xDFFF) r = kRuneError;
      if (decoded) AppendRune(*decoded, r);
    }
    return std::unexpected(Malformed(p));
  }

  // Scans the object or array at p, recording each member's place.
  Result<Container> Scan(size_t p) const {
    Container c{t_[p] == '{', p, {}};
    char close = c.object ? '}' : ']';
    p = SkipSpace(p + 1);
    if (p < t_.size() && t_[p] == close) return c;
    for (;;) {
      Member m{};
      m.start = p;
      if (c.object) {
        auto q = SkipKey(p, &m.key);
        if (!q) return std::unexpected(q.error());
        p = *q;
      }
      m.value_start = p;
      auto end = SkipValue(p);
      if (!end) return std::unexpected(end.error());
      m.value_end = *end;
      c.members.push_back(std::move(m));
      p = SkipSpace(*end);
      if (p >= t_.size()) return std::unexpected(Malformed(p));
      if (t_[p] == close) return c;
      if (t_[p] != ',') return std::unexpected(Malformed(p));
      p = SkipSpace(p + 1);
    }
  }

  char At(size_t p) const { return p < t_.size() ? t_[p] : '\0'; }

 private:
  std::optional<char32_t> Hex4(size_t p) const {
    if (p + 4 > t_.size()) return std::nullopt;
    char32_t v = 0;
    for (size_t i = 0; i < 4; ++i) {
      int h = HexValue(t_[p + i]);
      if (h < 0) return std::nullopt;
      v = v * 16 + static_cast<char32_t>(h);
    }
    return v;
  }

  Result<size_t> SkipScalar(size_t p) const {
    char c = t_[p];
    if (c == '"') return SkipString(p, nullptr);
    if (c == '-' || IsDigit(c)) return SkipNumber(p);
    for (std::string_view word : {"true", "false", "null"}) {
      if (t_.substr(p, word.size()) == word) return p + word.size();
    }
    return std::unexpected(Malformed(p));
  }

  Result<size_t> SkipNumber(size_t p) const {
    size_t start = p;
    if (At(p) == '-') ++p;
    if (At(p) == '0') {
      ++p;
    } else if (IsDigit(At(p))) {
      while (IsDigit(At(p))) ++p;
    } else {
      return std::unexpected(Malformed(start));
    }
    if (At(p) == '.') {
      ++p;
      if (!IsDigit(At(p))) return std::unexpected(Malformed(start));
      while (IsDigit(At(p))) ++p;
    }
    if (At(p) == 'e' || At(p) == 'E') {
      ++p;
      if (At(p) == '+' || At(p) == '-') ++p;
      if (!IsDigit(At(p))) return std::unexpected(Malformed(start));
      while (IsDigit(At(p))) ++p;
    }
    return p;
  }

  std::string_view t_;
};

bool Matches(const Member& m, size_t index, const PathStep& step) {
  if (const auto* key = std::get_if<std::string>(&step)) return m.key == *key;
  return index == std::get<size_t>(step);
}

// The member that `step` selects: for a repeated name the last one.
std::optional<size_t> Find(const Container& c, const PathStep& step) {
  std::optional<size_t> found;
  for (size_t i = 0; i < c.members.size(); ++i) {
    if (Matches(c.members[i], i, step)) found = i;
  }
  return found;
}

Path Prefix(const Path& path, size_t n) { return Path(path.begin(), path.begin() + n); }

// The container that holds the last step of `path`.
Result<Container> Parent(const Scanner& s, Span root, const Path& path) {
  Span span = root;
  for (size_t i = 0;; ++i) {
    bool wants_object = std::holds_alternative<std::string>(path[i]);
    char open = s.At(span.start);
    if (open != (wants_object ? '{' : '[')) {
      return std::unexpected(Errorf("jsonedit: {} is not an {}", PathText(Prefix(path, i)),
                                    wants_object ? "object" : "array"));
    }
    auto c = s.Scan(span.start);
    if (!c) return c;
    if (i + 1 == path.size()) return c;
    auto at = Find(*c, path[i]);
    if (!at) return std::unexpected(Errorf("jsonedit: {} does not exist", PathText(Prefix(path, i + 1))));
    span = {c->members[*at].value_start, c->members[*at].value_end};
  }
}

std::string Splice(std::string_view text, size_t from, size_t to, std::string_view insert) {
  std::string out;
  out.reserve(text.size() - (to - from) + insert.size());
  out.append(text.substr(0, from));
  out.append(insert);
  out.append(text.substr(to));
  return out;
}

}  // namespace

std::string PathText(const Path& path) {
  std::string out;
  for (const PathStep& step : path) {
    if (const auto* key = std::get_if<std::string>(&step)) {
      if (!out.empty()) out += '.';
      out += *key;
    } else {
      out += fmt::format("[{}]", std::get<size_t>(step));
    }
  }
  return out.empty() ? "(root)" : out;
}

Result<std::string> SetRaw(std::string_view text, const Path& path, std::string_view raw_value) {
  Scanner value_scanner(raw_value);
  auto value = value_scanner.Document();
  if (!value) return std::unexpected(Wrapf(value.error(), "jsonedit: value for {}", PathText(path)));
  std::string_view raw = raw_value.substr(value->start, value->end - value->start);

  Scanner s(text);
  auto root = s.Document();
  if (!root) return std::unexpected(root.error());
  if (path.empty()) return Splice(text, root->start, root->end, raw);

  auto parent = Parent(s, *root, path);
  if (!parent) return std::unexpected(parent.error());
  const PathStep& last = path.back();
  if (auto at = Find(*parent, last)) {
    const Member& m = parent->members[*at];
    return Splice(text, m.value_start, m.value_end, raw);
  }
  if (const auto* index = std::get_if<size_t>(&last); index && *index != parent->members.size()) {
    return std::unexpected(Errorf("jsonedit: {} is out of range", PathText(path)));
  }
  std::string insert = parent->members.empty() ? "" : ",";
  if (parent->object) {
    json::AppendString(insert, std::get<std::string>(last));
    insert += ':';
  }
  insert += raw;
  size_t at = parent->members.empty() ? parent->open + 1 : parent->members.back().value_end;
  return Splice(text, at, at, insert);
}

Result<std::string> Set(std::string_view text, const Path& path, const json::Json& value) {
  return SetRaw(text, path, json::Encode(value));
}

Result<std::string> Delete(std::string_view text, const Path& path) {
  if (path.empty()) return std::unexpected(Error("jsonedit: cannot delete the whole value"));
  std::string out(text);
  for (;;) {
    Scanner s(out);
    auto root = s.Document();
    if (!root) return std::unexpected(root.error());
    auto parent = Parent(s, *root, path);
    if (!parent) return out;  // nothing there to delete
    auto at = Find(*parent, path.back());
    if (!at) return out;
    const auto& members = parent->members;
    size_t from;
    size_t to;
    if (*at > 0) {
      // From the end of the previous value: takes the comma before it.
      from = members[*at - 1].value_end;
      to = members[*at].value_end;
    } else if (members.size() > 1) {
      // The first of several: up to where the next one begins.
      from = members[0].start;
      to = members[1].start;
    } else {
      from = members[0].start;
      to = members[0].value_end;
    }
    out = Splice(out, from, to, "");
    // Array indices name one element; a repeated name may hide another.
    if (!parent->object) return out;
  }
}

namespace {

// The edits one after the other: for what the one pass does not cover.
Result<std::string> EditInTurn(std::string_view text, std::span<const MemberEdit> edits) {
  std::string out(text);
  for (const MemberEdit& e : edits) {
    Path path{std::string(e.name)};
    auto next = e.raw_value ? SetRaw(out, path, *e.raw_value) : Delete(out, path);
    if (!next) return next;
    out = std::move(*next);
  }
  return out;
}

// A piece of the text replaced by other bytes (none for a removal).
struct Replacement {
  size_t from;
  size_t to;
  std::string_view with;
  bool append = false;  // a new member named `name`
  bool comma = false;   // with ',' before it
  std::string_view name{};
};

}  // namespace

Result<std::string> EditMembers(std::string_view text, std::span<const MemberEdit> edits) {
  std::vector<std::string_view> values(edits.size());
  for (size_t i = 0; i < edits.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (edits[j].name == edits[i].name) return EditInTurn(text, edits);
    }
    if (!edits[i].raw_value) continue;
    Scanner vs(*edits[i].raw_value);
    auto v = vs.Document();
    if (!v) return std::unexpected(Wrapf(v.error(), "jsonedit: value for {}", PathText({std::string(edits[i].name)})));
    values[i] = edits[i].raw_value->substr(v->start, v->end - v->start);
  }

  Scanner s(text);
  const size_t open = s.SkipSpace(0);
  if (s.At(open) != '{') return EditInTurn(text, edits);
  auto c = s.Scan(open);
  if (!c) return std::unexpected(c.error());
  const std::vector<Member>& members = c->members;
  const size_t close = s.SkipSpace(members.empty() ? open + 1 : members.back().value_end);
  if (s.SkipSpace(close + 1) != text.size()) return std::unexpected(s.Malformed(s.SkipSpace(close + 1)));

  std::vector<bool> deleted(members.size(), false);
  std::vector<Replacement> changes;
  std::vector<size_t> appended;  // edits whose member is new
  for (size_t i = 0; i < edits.size(); ++i) {
    std::optional<size_t> last;
    for (size_t m = 0; m < members.size(); ++m) {
      if (members[m].key != edits[i].name) continue;
      last = m;
      if (!edits[i].raw_value) deleted[m] = true;
    }
    if (!edits[i].raw_value) continue;
    if (last) {
      changes.push_back({members[*last].value_start, members[*last].value_end, values[i]});
    } else {
      appended.push_back(i);
    }
  }

  // A removed member takes the separator before it, or the one after it when
  // it comes before every kept member. With no member kept the separators
  // are settled one edit at a time.
  std::vector<size_t> kept;
  for (size_t m = 0; m < members.size(); ++m) {
    if (!deleted[m]) kept.push_back(m);
  }
  if (kept.empty() && !members.empty()) return EditInTurn(text, edits);
  std::vector<std::pair<size_t, size_t>> removed;
  for (size_t m = 0, k = 0; m < members.size(); ++m) {
    while (k < kept.size() && kept[k] < m) ++k;
    if (!deleted[m]) continue;
    if (k > 0) {
      removed.emplace_back(members[kept[k - 1]].value_end, members[m].value_end);
    } else {
      removed.emplace_back(members[m].start, members[kept[k]].start);
    }
  }
  std::sort(removed.begin(), removed.end());
  for (size_t i = 0; i < removed.size();) {
    size_t from = removed[i].first, to = removed[i].second;
    size_t j = i + 1;
    for (; j < removed.size() && removed[j].first <= to; ++j) to = std::max(to, removed[j].second);
    changes.push_back({from, to, {}});
    i = j;
  }
  // New members go after the last one that was there.
  const size_t end_of_members = members.empty() ? open + 1 : members.back().value_end;
  for (size_t k = 0; k < appended.size(); ++k) {
    changes.push_back({end_of_members, end_of_members, values[appended[k]], true, !members.empty() || k > 0,
                       edits[appended[k]].name});
  }
  // Appended members keep their order; nothing else starts where they go.
  std::stable_sort(changes.begin(), changes.end(),
                   [](const Replacement& a, const Replacement& b) { return a.from < b.from; });

  size_t size = text.size();
  for (const Replacement& r : changes) size += r.with.size() + r.name.size() + 16;
  std::string out;
  out.reserve(size);
  size_t cursor = 0;
  for (const Replacement& r : changes) {
    out.append(text.substr(cursor, r.from - cursor));
    if (r.append) {
      if (r.comma) out += ',';
      json::AppendString(out, r.name);
      out += ':';
    }
    out.append(r.with);
    cursor = r.to;
  }
  out.append(text.substr(cursor));
  return out;
}

}  // namespace tulm::jsonedit
