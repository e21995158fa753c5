// Splits standard input into command lines.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tulm::keylistener {

// Lines end in a line feed. A line of more than 4096 bytes, or one that is
// not valid UTF-8, is dropped; the others are trimmed of white space at both
// ends (a CR before the LF included) and handed on unless empty. When more
// than 4096 bytes wait without a line feed they are thrown away; the rest of
// that line then arrives as a line of its own.
class LineFramer {
 public:
  static constexpr size_t kMaxLineBytes = 4096;

  using LineFn = std::function<void(std::string_view line)>;

  // Takes the bytes of one read.
  void feed(std::string_view bytes, const LineFn& onLine);

 private:
  std::string buffer_;
};

bool isValidUtf8(std::string_view s);

// `s` without Unicode white space and line ends at both ends; `s` must be
// valid UTF-8.
std::string_view trimWhiteSpace(std::string_view s);

}  // namespace tulm::keylistener
