#include "base/jsonfast.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace tulm::jsonfast {
namespace {

// Equal values of equal kinds all the way down: 1, 1u and 1.0 differ.
bool Same(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !Same(*ia, *ib)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!Same(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_number_float()) return std::signbit(a.get<double>()) == std::signbit(b.get<double>()) && a == b;
  return a == b;
}

// The fast reader agrees with json::Parse on the value, the repeated-name
// note, the refusal and the truncation note.
void ExpectAgrees(const std::string& text) {
  json::ParseInfo want_info, got_info;
  auto want = json::Parse(text, &want_info);
  auto got = jsonfast::Parse(text, &got_info);
  ASSERT_EQ(got.has_value(), want.has_value()) << text;
  if (want) {
    EXPECT_TRUE(Same(*got, *want)) << text << "\n got " << got->dump() << "\nwant " << want->dump();
    EXPECT_EQ(got_info.repeated_names, want_info.repeated_names) << text;
  } else {
    EXPECT_EQ(got.error().Message(), want.error().Message()) << text;
    EXPECT_EQ(got_info.truncated, want_info.truncated) << text;
  }
}

TEST(JsonFastTest, AgreesWithTheReferenceReader) {
  const std::string long_run(40, 'x');
  const std::string cases[] = {
      // containers, spacing, repeated names
      R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":false,"n":null})",
      " \t\r\n{ \"a\" : [ 1 , { } , [ ] ] , \"b\" : { \"c\" : true } } \n",
      R"({"a":1,"b":{"a":2,"a":[3]},"a":"last"})",
      "[]", "{}", "\"alone\"", "7", "null",
      // strings: escapes, runs longer than a block with specials anywhere
      R"(["\"\\\/\b\f\n\r\t", "\u0041\u00e9\u4e2d\ud83d\ude00", "\u0000x"])",
      "[\"" + long_run + "\\n" + long_run + "\",\"" + long_run + "\\\"\"]",
      "[\"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 \x7F\"]",
      // strings long enough to be sized up front, with escaped quotes and
      // backslashes just before their end, or no end at all
      "[\"" + std::string(5000, 'x') + "\\\\\\\"" + std::string(5000, 'y') + "\\\\\",\"" +
          std::string(5000, 'z') + "\\u00e9\"]",
      "{\"" + std::string(5000, 'k') + "\":1}", "[\"" + std::string(5000, 'x') + "\\\"]",
      // numbers at the edges of exact integers and doubles
      "[0,-0,1.5,-2.25e-3,1E+2,1e21,18446744073709551615,18446744073709551616]",
      "[-9223372036854775808,-9223372036854775809,0.1,1e-400,5e-324,1.7976931348623157e308]",
      // the byte order mark that the reference reader skips
      "\xEF\xBB\xBF{\"a\":1}",
      // malformed: each must be refused alike
      "", " ", "{", "[1,]", "{\"a\":1,}", "01", "1.", "-", "1e", "+1", ".5", "tru", "nul", "[1 2]",
      "{\"a\" 1}", "{a:1}", "\"abc", "\"a\x01\"", "\"\xC0\xAF\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"",
      "\"\xE2\x82\"", R"("\ud800")", R"("\udc00")", R"("\ud800\u0041")", R"("\x")", R"("\u12G4")", "1e999",
      "-1e999", "{} {}", "[1]x", "\"a\"\"b\"",
      // nesting at and beyond the limit
      std::string(1000, '[') + std::string(1000, ']'), std::string(1001, '[') + std::string(1001, ']'),
      std::string(1001, '['),
  };
  for (const std::string& text : cases) ExpectAgrees(text);
}

// Random damage to a realistic body: every variant is read alike.
TEST(JsonFastTest, AgreesOnDamagedBodies) {
  const std::string seed =
      R"({"model":"p1/m1","messages":[{"role":"user","content":"caf\u00e9 \"q\" )"
      "\xE4\xB8\xAD"
      R"( \ud83d\ude00 tab\tend"}],"temperature":0.2,"max_tokens":16,"stop":["\n"],"n":-1,"x":[true,false,null,{}]})";
  ExpectAgrees(seed);
  std::mt19937 rng(7);
  const char bytes[] = {'"', '\\', '{', '}', '[', ']', ',', ':', '0', '-', 'e', '.', 'u', 'a', ' ', '\x01', '\xC3',
                        '\xA9', '\xED', '\xF0'};
  for (int i = 0; i < 3000; ++i) {
    std::string text = seed;
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0: text[at] = bytes[rng() % sizeof bytes]; break;
        case 1: text.erase(at, 1 + rng() % 4); break;
        default: text.insert(at, 1, bytes[rng() % sizeof bytes]); break;
      }
      if (text.empty()) break;
    }
    ExpectAgrees(text);
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace tulm::jsonfast
