// Text helpers with the exact semantics the system's texts rely on.
#ifndef TULM_BASE_STRINGS_H_
#define TULM_BASE_STRINGS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tulm {

// One decoded UTF-8 sequence. An invalid or truncated sequence decodes as
// U+FFFD with size 1, so every byte of the input is consumed exactly once.
struct Rune {
  char32_t value;
  int size;
};
constexpr char32_t kRuneError = 0xFFFD;
Rune DecodeRune(std::string_view s);
void AppendRune(std::string& out, char32_t r);
bool ValidUtf8(std::string_view s);
// Replaces every invalid byte with U+FFFD.
std::string ToValidUtf8(std::string_view s);

// White space as the system trims it: ASCII blanks plus Unicode spaces.
bool IsSpaceRune(char32_t r);
// Printable: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrintRune(char32_t r);

std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeftSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
// Equal but for the case of ASCII letters: the rule for HTTP header names.
bool AsciiEqualFold(std::string_view a, std::string_view b);
// Equal under Unicode simple case folding (CaseFolding.txt, status C and S):
// "K", "k" and KELVIN SIGN are equal, so are "s" and LONG S.
bool EqualFold(std::string_view a, std::string_view b);
// Every rune replaced by its simple case folding: keys that EqualFold
// treats as equal come out the same.
std::string FoldCase(std::string_view s);

std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep);

// A text in double quotes with backslash escapes: printable characters stay,
// others become \n, \t, \xNN, \uNNNN or \UNNNNNNNN (the "%q" form).
std::string Quote(std::string_view s);

// A whole text that is a decimal int64, optionally signed; surrounding
// blanks, a lone sign and "+-" are not numbers.
std::optional<int64_t> ParseInt64(std::string_view s);

// Compares in time independent of where the texts differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace tulm

#endif  // TULM_BASE_STRINGS_H_
