/*
 * Collects the bytes of successive reads, cuts them at line feeds and passes on the valid lines,
 * trimmed. In feed the UTF-8 check comes before the trimming, because trimming decodes whole
 * characters at both ends. Both rely on one decoder that returns 0 for anything malformed.
 */
#include "key-listener/framing.h"

#include <cstdint>

namespace tulm::keylistener {
namespace {

// Length of the UTF-8 sequence at the start of `s` and its code point;
// 0 when `s` does not start with a well-formed sequence.
size_t decodeUtf8(std::string_view s, char32_t& cp) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len = 0;
  // The smallest code point that needs this length. C0 AF decodes to 0x2F, below 0x80, and is
  // refused as overlong.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool isWhiteSpace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Length of the white-space character that ends `s`, 0 when none does.
size_t trailingWhiteSpace(std::string_view s) {
  // Steps back over at most three continuation bytes to reach the lead byte. For E3 80 80 it lands
  // on E3 and decodes U+3000, length 3.
  size_t start = s.size();
  while (start > 0 && (static_cast<uint8_t>(s[start - 1]) & 0xC0) == 0x80 && s.size() - start < 3) --start;
  if (start == 0) return 0;
  --start;
  char32_t cp = 0;
  size_t len = decodeUtf8(s.substr(start), cp);
  return len == s.size() - start && isWhiteSpace(cp) ? len : 0;
}

}  // namespace

bool isValidUtf8(std::string_view s) {
  while (!s.empty()) {
    char32_t cp = 0;
    size_t len = decodeUtf8(s, cp);
    if (len == 0) return false;
    s.remove_prefix(len);
  }
  return true;
}

std::string_view trimWhiteSpace(std::string_view s) {
  for (;;) {
    char32_t cp = 0;
    size_t len = decodeUtf8(s, cp);
    if (len == 0 || !isWhiteSpace(cp)) break;
    s.remove_prefix(len);
  }
  while (size_t len = trailingWhiteSpace(s)) s.remove_suffix(len);
  return s;
}

void LineFramer::feed(std::string_view bytes, const LineFn& onLine) {
  buffer_.append(bytes);
  size_t start = 0;
  for (size_t lf; (lf = buffer_.find('\n', start)) != std::string::npos; start = lf + 1) {
    // Points into buffer_, so it is valid only during the callback, which must not feed this
    // framer.
    std::string_view line(buffer_.data() + start, lf - start);
    // The length counts before trimming, so trailing spaces and a CR use up the limit too.
    if (line.size() > kMaxLineBytes || !isValidUtf8(line)) continue;
    line = trimWhiteSpace(line);
    if (!line.empty()) onLine(line);
  }
  buffer_.erase(0, start);
  // Only an unfinished line is left here; 4096 bytes are kept, 4097 are discarded.
  if (buffer_.size() > kMaxLineBytes) buffer_.clear();
}

}  // namespace tulm::keylistener
