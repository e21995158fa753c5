/*
 * Pins down what Bind and OptionalBind accept, how they word failures and which values come out.
 * Open JSON targets cover blank, cut-off and trailing input, exact numbers and repeated keys. The
 * Link record covers key folding and type errors, through its kJsonFields list and its from_json.
 */
#include "internal/mux/bind.h"

#include <gtest/gtest.h>

#include <array>

#include "base/strings.h"

namespace tulm::mux {
namespace {

// Two members differ only in letter case, so a test can tell an exact key match from a folded one.
struct Link {
  std::string url;
  std::string URL;
  std::string name;
  int64_t count = 0;
  static constexpr std::array<std::string_view, 4> kJsonFields = {"url", "URL", "name", "count"};
};

// The contains checks let an absent key keep the member's default. A wrong type makes get_to
// throw, which Bind reports as an error.
void from_json(const json::Json& j, Link& l) {
  if (j.contains("url")) j.at("url").get_to(l.url);
  if (j.contains("URL")) j.at("URL").get_to(l.URL);
  if (j.contains("name")) j.at("name").get_to(l.name);
  if (j.contains("count")) j.at("count").get_to(l.count);
}

TEST(BindTest, ReadsOneValueAndReportsBadBodies) {
  struct Case {
    std::string body;
    std::string error;  // "" for success
  };
  const Case cases[] = {
      {"", "EOF"},
      {" \n\t", "EOF"},
      {"{", "unexpected EOF"},
      {"[1, 2", "unexpected EOF"},
      {"{} trailing text", ""},
      {"[1] [2]", ""},
      {"  \"text\"", ""},
      {"{\"a\" 1}", "syntax error while parsing object separator"},
  };
  for (const Case& tc : cases) {
    json::Json out;
    Status st = Bind(tc.body, out);
    if (tc.error.empty()) {
      EXPECT_TRUE(st) << Quote(tc.body) << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << Quote(tc.body);
      // Looks for a part of the message only, since the parser's text also says where it stopped.
      EXPECT_NE(st.error().Message().find(tc.error), std::string::npos)
          << Quote(tc.body) << ": " << st.error().Message();
    }
  }
  json::Json empty_error;
  EXPECT_TRUE(Is(Bind("", empty_error).error(), ErrEOF()));
}

TEST(BindTest, OptionalBindAcceptsOnlyBlankBodiesAsNothing) {
  // Starts out filled, so that the blank bodies below can be seen to leave it alone.
  json::Json out = {{"kept", true}};
  EXPECT_TRUE(OptionalBind("", out));
  EXPECT_TRUE(OptionalBind(" \r\n", out));
  EXPECT_EQ(out, json::Json({{"kept", true}}));
  EXPECT_FALSE(OptionalBind("{", out));
  Link link;
  EXPECT_TRUE(OptionalBind("", link));
  // Leading space does not make a body blank; the unfinished object still reaches Bind and fails.
  EXPECT_FALSE(OptionalBind("  {\"name\":", link));
}

TEST(BindTest, OpenValuesKeepExactNumbersAndLastDuplicate) {
  json::Json out;
  // The first number is above the int64 maximum but fits uint64, and the second is the int64
  // minimum, so both must survive exactly. Plain Json sorts its keys, hence the expected order.
  ASSERT_TRUE(Bind(R"({"big":12345678901234567890,"neg":-9223372036854775808,"f":1.5,"d":1,"d":2})", out));
  EXPECT_EQ(json::Encode(out), R"({"big":12345678901234567890,"d":2,"f":1.5,"neg":-9223372036854775808})");

  json::OrderedJson ordered;
  ASSERT_TRUE(Bind(R"({"z":1,"a":2,"z":3})", ordered));
  // A repeated key keeps its first position but takes the last value: z stays in front, with 3.
  EXPECT_EQ(json::Encode(ordered), R"({"z":3,"a":2})");

  // Other numbers keep their text where a double would not give it back, so
  // that a session stores and echoes them as sent; a record's fields read
  // them as numbers.
  const char* kept = R"({"a":12.50,"b":1E3,"c":99999999999999999999,"d":[2.0],"e":0.5})";
  // The keys are already in alphabetical order, so the sorted and the ordered target can both be
  // compared with the same text.
  ASSERT_TRUE(Bind(kept, out));
  EXPECT_EQ(json::Encode(out), kept);
  ASSERT_TRUE(Bind(kept, ordered));
  EXPECT_EQ(json::Encode(ordered), kept);
  Link counted;
  ASSERT_TRUE(Bind(R"({"count":12.0})", counted));
  EXPECT_EQ(counted.count, 12);
  // A quoted number is not converted: the string makes get_to throw for an int64_t member.
  ASSERT_FALSE(Bind(R"({"count":"12"})", counted));

  // Invalid UTF-8 inside a string is replaced rather than refused.
  ASSERT_TRUE(Bind("{\"s\":\"a\xff\"}", out));
  // A lone 0xFF is never valid UTF-8; the three expected bytes are the encoding of U+FFFD.
  EXPECT_EQ(out["s"], "a\xEF\xBF\xBD");
}

TEST(BindTest, RecordsMatchKeysWithoutRegardToCase) {
  struct Case {
    std::string body;
    std::string url, URL, name;
    int64_t count;
  };
  // The second and third bodies swap the same two keys to show that document order decides, even
  // against an exact spelling. In the last, "URL" matches exactly, while "Url" can only fold and
  // lands in the first listed candidate, url.
  const Case cases[] = {
      {R"({"NAME":"a","Count":3,"unknown":1})", "", "", "a", 3},
      {R"({"NaMe":"a","name":"b"})", "", "", "b", 0},
      {R"({"name":"b","NaMe":"a"})", "", "", "a", 0},
      {R"({"URL":"exact","Url":"folded"})", "folded", "exact", "", 0},
  };
  for (const Case& tc : cases) {
    // A new record for each case, so that an absent key shows the default and not an earlier
    // result.
    Link link;
    ASSERT_TRUE(Bind(tc.body, link)) << tc.body;
    EXPECT_EQ(link.url, tc.url) << tc.body;
    EXPECT_EQ(link.URL, tc.URL) << tc.body;
    EXPECT_EQ(link.name, tc.name) << tc.body;
    EXPECT_EQ(link.count, tc.count) << tc.body;
  }
  Link link;
  Status st = Bind(R"({"count":"three"})", link);
  ASSERT_FALSE(st);
  // The library's bracketed prefix must be gone from conversion errors too, not just from parse
  // errors.
  EXPECT_EQ(st.error().Message().find("[json.exception"), std::string::npos) << st.error().Message();
}

}  // namespace
}  // namespace tulm::mux
