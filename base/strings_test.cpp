#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>

namespace tulm {
namespace {

TEST(QuoteTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\t", R"("line\nnext\t")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"héllo 世界", "\"héllo 世界\""},
      {"\xff", R"("\xff")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u2028", R"("\u2028")"},
      {"\U000F0000", R"("\U000f0000")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(StringsTest, TrimSpaceHandlesUnicodeBlanks) {
  EXPECT_EQ(TrimSpace("  a b \t\n"), "a b");
  EXPECT_EQ(TrimSpace("\u3000x\u00a0"), "x");
  EXPECT_EQ(TrimSpace(""), "");
  EXPECT_EQ(TrimSpace(" \xff "), "\xff");
  EXPECT_EQ(TrimSpace("é "), "é");
}

TEST(StringsTest, EqualFoldAndCase) {
  EXPECT_TRUE(EqualFold("OpenAI", "openai"));
  EXPECT_TRUE(EqualFold("ÄBC", "äbc"));
  EXPECT_TRUE(EqualFold("ΣΑΣ", "σας"));
  EXPECT_FALSE(EqualFold("a", "ab"));
  EXPECT_FALSE(EqualFold("k", "\xff"));
  // Every member of a folding orbit matches every other, across the ASCII
  // boundary too; a rune with only a special (Turkic or full) folding
  // matches itself alone.
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"\u212A", "k", true},          // KELVIN SIGN
      {"\u212A", "K", true},
      {"\u017F", "S", true},          // LONG S
      {"pro\u017Fvider", "PROSVIDER", true},
      {"\u1E9E", "\u00DF", true},      // capital and small sharp s
      {"\u03D1", "\u0398", true},      // theta symbol and capital theta
      {"\u0130", "i", false},         // capital I with dot: only a Turkic folding
      {"\u0131", "I", false},         // dotless i
      {"\U00010400", "\U00010428", true},  // Deseret, outside the BMP
      {"\u0100", "\u0101", true},      // alternating capital and small
      {"\u0101", "\u0102", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " " << c.b;
    EXPECT_EQ(FoldCase(c.a) == FoldCase(c.b), c.equal) << c.a << " " << c.b;
  }
  EXPECT_TRUE(AsciiEqualFold("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(AsciiEqualFold("ÄBC", "äbc"));
  EXPECT_FALSE(AsciiEqualFold("ab", "abc"));
  EXPECT_EQ(AsciiUpper("tulm_Log"), "TULM_LOG");
  EXPECT_EQ(AsciiLower("ABC-é"), "abc-é");
}

TEST(StringsTest, Utf8Validation) {
  EXPECT_TRUE(ValidUtf8("abc 世界"));
  EXPECT_FALSE(ValidUtf8("a\xc0\x80"));   // overlong
  EXPECT_FALSE(ValidUtf8("\xed\xa0\x80"));  // surrogate
  EXPECT_EQ(ToValidUtf8("a\xffz"), "a\uFFFDz");
  // ASCII is passed over eight bytes at a time: a bad byte or a character
  // of several bytes at every place around such a block is still seen.
  for (size_t at = 0; at <= 20; ++at) {
    std::string plain(20, 'a');
    EXPECT_FALSE(ValidUtf8(plain.substr(0, at) + "\xff" + plain.substr(at))) << at;
    EXPECT_TRUE(ValidUtf8(plain.substr(0, at) + "世" + plain.substr(at))) << at;
    EXPECT_FALSE(ValidUtf8(plain.substr(0, at) + "\xe4\xb8" + plain.substr(at))) << at;  // cut short
    EXPECT_EQ(ToValidUtf8(plain.substr(0, at) + "\xff" + plain.substr(at)),
              plain.substr(0, at) + "\uFFFD" + plain.substr(at)) << at;
  }
}

TEST(StringsTest, SplitAndJoin) {
  EXPECT_EQ(Split("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(JoinStrings({"a", "b"}, ", "), "a, b");
  EXPECT_TRUE(ConstantTimeEqual("tok", "tok"));
  EXPECT_FALSE(ConstantTimeEqual("tok", "tak"));
  EXPECT_FALSE(ConstantTimeEqual("tok", "toke"));
}

TEST(StringsTest, ConstantTimeEqualLooksAtEveryByte) {
  using namespace std::string_literals;
  const struct {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"", "x", false},
      {"tok", "tok\0"s, false},             // a prefix that differs only in length
      {"xbcdef", "abcdef", false},          // first byte
      {"abcdex", "abcdef", false},          // last byte
      {"a\0c"s, "a\0c"s, true},             // NULs are data, not an end
      {"a\0c"s, "a\0d"s, false},            // a difference after a NUL
      {"\x80z", "\x00z"s, false},           // only the high bit differs
      {std::string(64, 'k'), std::string(63, 'k') + 'j', false},
      {std::string(64, 'k'), std::string(64, 'k'), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal) << Quote(c.a) << " vs " << Quote(c.b);
    EXPECT_EQ(ConstantTimeEqual(c.b, c.a), c.equal) << Quote(c.b) << " vs " << Quote(c.a);
  }
}

TEST(StringsTest, ParseInt64) {
  const std::pair<const char*, int64_t> good[] = {
      {"0", 0}, {"42", 42}, {"+7", 7}, {"-7", -7}, {"007", 7},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN}};
  for (const auto& [text, want] : good) EXPECT_EQ(ParseInt64(text), want) << text;
  for (const char* bad : {"", "+", "-", "+-7", "++7", "--7", " 7", "7 ", "7x", "0x10", "1.5",
                          "9223372036854775808", "-9223372036854775809"}) {
    EXPECT_FALSE(ParseInt64(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tulm
