/*
 * Pins the exact bytes that the JSON edits produce, for single edits first and then for several at
 * once. The table tests run one call per row and compare whole strings, so a lost space or a
 * rewritten number shows up as a failure. The tests after them feed in malformed text, very deep
 * nesting and strings that cross the 16-byte blocks of the scanner. EditMembers is checked against
 * InTurn, a reference built from SetRaw and Delete, so that comparison is only worth as much as
 * the tests of those two.
 */
#include "base/jsonedit.h"

#include <gtest/gtest.h>

namespace tulm::jsonedit {
namespace {

// A new member goes straight after the last value, so the space and newline in {"a":1 \n} end up
// behind it. In an empty container it goes right after the opening bracket, which is why { } keeps
// its space after the new value.
TEST(JsonEditSetTest, ChangesOnlyTheTargetBytes) {
  struct Case {
    const char* name;
    std::string text;
    Path path;
    std::string value;
    std::string want;
  } cases[] = {
      {"replace keeps spacing", R"({ "a" : 1 , "b":[1, 2] })", {"a"}, R"("x")",
       R"({ "a" : "x" , "b":[1, 2] })"},
      {"nested keeps neighbours and number forms",
       R"({"text": {"format": {"type":"json_schema","schema":{}}, "verbosity":"low"}, "x":1.50})",
       {"text", "format"}, R"({"type":"json_object"})",
       R"({"text": {"format": {"type":"json_object"}, "verbosity":"low"}, "x":1.50})"},
      {"append to object", "{\"a\":1 \n}", {"b"}, "true", "{\"a\":1,\"b\":true \n}"},
      {"append to empty object", "{ }", {"b"}, "true", R"({"b":true })"},
      {"replace element", "[1, 2]", {size_t{1}}, "9", "[1, 9]"},
      {"append element", "[1, 2]", {size_t{2}}, "9", "[1, 2,9]"},
      {"append to empty array", "{\"m\":[]}", {"m", size_t{0}}, "{}", R"({"m":[{}]})"},
      {"repeated name: the last one", R"({"a":1,"a":2})", {"a"}, "3", R"({"a":1,"a":3})"},
      {"escaped name matches", R"({"\u0061b":1})", {"ab"}, "2", R"({"\u0061b":2})"},
      {"new name is escaped", "{}", {"<k\""}, "1", R"({"\u003ck\"":1})"},
      {"value is trimmed", R"({"a":1})", {"a"}, " [ 2 ] \n", R"({"a":[ 2 ]})"},
      {"whole value", " {\"a\":1}\n", {}, "[]", " []\n"},
      {"path through arrays", R"({"m":[{"c":"x"},{"c":"y"}]})", {"m", size_t{1}, "c"}, "null",
       R"({"m":[{"c":"x"},{"c":null}]})"},
  };
  for (const auto& c : cases) {
    auto got = SetRaw(c.text, c.path, c.value);
    // Has to be an ASSERT: the next check dereferences got, which holds no value after a failure.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(JsonEditSetTest, EncodesAValue) {
  auto got = Set(R"({"a":1, "messages":[]})", {"messages"}, json::Json::array({{{"role", "system"}}}));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, R"({"a":1, "messages":[{"role":"system"}]})");
}

// The error names the path only as far as the step that failed: text.format on {"x":1} reports
// text. The new value is validated before the text, and its offset counts within the value: for a
// lone { it is 1, where a name should begin.
TEST(JsonEditSetTest, Failures) {
  struct Case {
    std::string text;
    Path path;
    std::string value;
    std::string want;  // start of the error text
  } cases[] = {
      {R"({"x":1})", {"text", "format"}, "1", "jsonedit: text does not exist"},
      {R"({"text":"s"})", {"text", "format"}, "1", "jsonedit: text is not an object"},
      {R"({"m":{}})", {"m", size_t{0}}, "1", "jsonedit: m is not an array"},
      {"[1]", {size_t{3}}, "1", "jsonedit: [3] is out of range"},
      {R"({"a":1})", {"a"}, "{", "jsonedit: value for a: jsonedit: invalid JSON at offset 1"},
      {R"({"a":1})", {"a"}, "", "jsonedit: value for a"},
  };
  for (const auto& c : cases) {
    auto got = SetRaw(c.text, c.path, c.value);
    ASSERT_FALSE(got.has_value()) << c.text;
    // Only the start is compared, so the row with the empty value leaves the offset open.
    EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
  }
}

// Delete succeeds on a path that leads nowhere, so its failure here must come from the scan of the
// whole text that runs before the path is followed. In {"a":01} the number ends after the 0, and
// the 1 is then neither a comma nor a closing brace.
TEST(JsonEditTest, MalformedTextIsRefused) {
  for (std::string text : {"", "  ", R"({"a":1,})", R"({"a":01})", R"({"a":1} x)", "{\"a\":\"\x01\"}",
                           "[1 2]", R"({"a" 1})", "tru", R"({"a":"\q"})", R"({"a":-})", R"({"a":1.})",
                           R"({"a":1e})", R"(["x)", "{", R"({"a":[1,]})", R"({1:2})"}) {
    EXPECT_FALSE(SetRaw(text, {"a"}, "1").has_value()) << text;
    EXPECT_FALSE(Delete(text, {"a"}).has_value()) << text;
  }
}

// A scan that recursed would need a stack frame for each of the 200000 levels. Element 0 of the
// outer array spans all the inner ones, so replacing it leaves just [1].
TEST(JsonEditTest, DeepNestingNeedsNoStack) {
  std::string text = std::string(200000, '[') + std::string(200000, ']');
  auto got = SetRaw(text, {size_t{0}}, "1");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->substr(0, 3), "[1]");
}

// A member that follows another is cut from the end of the previous value, so the space after its
// own value stays. The first of several is cut up to the next name, which keeps the space after
// the brace. For the repeated name, the last "a" goes first, giving {"a":1,"b":2}, and a second
// round removes the other.
TEST(JsonEditDeleteTest, RemovesMemberAndOneComma) {
  struct Case {
    const char* name;
    std::string text;
    Path path;
    std::string want;
  } cases[] = {
      {"middle", R"({"a":1, "b":2, "c":3})", {"b"}, R"({"a":1, "c":3})"},
      {"first", R"({ "a":1, "b":2 })", {"a"}, R"({ "b":2 })"},
      {"last", R"({"a":1, "b":2 })", {"b"}, R"({"a":1 })"},
      {"only", R"({ "a": {"x":[1]} })", {"a"}, "{  }"},
      {"indented", "{\n  \"a\": 1,\n  \"b\": 2\n}", {"b"}, "{\n  \"a\": 1\n}"},
      {"indented first", "{\n  \"a\": 1,\n  \"b\": 2\n}", {"a"}, "{\n  \"b\": 2\n}"},
      {"nested", R"({"text":{"format":{"type":"x"},"verbosity":"low"}})", {"text", "format"},
       R"({"text":{"verbosity":"low"}})"},
      {"every repeat", R"({"a":1,"b":2,"a":3})", {"a"}, R"({"b":2})"},
      {"element", "[1, [2], 3]", {size_t{1}}, "[1, 3]"},
      {"absent member", R"({"a" : 1})", {"b"}, R"({"a" : 1})"},
      {"absent parent", R"({"a" : 1})", {"text", "format"}, R"({"a" : 1})"},
      {"parent not an object", R"({"text" : "s"})", {"text", "format"}, R"({"text" : "s"})"},
      {"index out of range", "[1]", {size_t{5}}, "[1]"},
  };
  for (const auto& c : cases) {
    auto got = Delete(c.text, c.path);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // An empty path means the whole value, which Delete refuses to remove.
  EXPECT_FALSE(Delete("{}", {}).has_value());
}

// Blocks start right after the opening quote, so moving the special byte from 0 to 39 puts it at
// each place of the first two blocks and also beyond them.
TEST(JsonEditTest, LongStringsAreScannedWhole) {
  // Escapes, quotes and control bytes on every side of a 16-byte block.
  for (size_t at = 0; at < 40; ++at) {
    std::string plain(40, 'x');
    std::string escaped = plain;
    // If the escaped quote were taken for the closing one, the rest of the string would be read as
    // JSON syntax and the edit would fail.
    escaped.insert(at, "\\\"");  // \"
    std::string text = R"({"s":")" + escaped + R"(","n":1})";
    auto got = SetRaw(text, {"n"}, "2");
    ASSERT_TRUE(got.has_value()) << at;
    EXPECT_EQ(*got, R"({"s":")" + escaped + R"(","n":2})");

    std::string control = plain;
    // A newline is allowed between tokens but not bare inside a string.
    control[at] = '\n';
    EXPECT_FALSE(SetRaw(R"({"s":")" + control + R"("})", {"n"}, "2").has_value()) << at;
    // The text stops inside the string; with at = 0 it stops right after the opening quote.
    std::string unterminated = R"({"s":")" + plain.substr(0, at);
    EXPECT_FALSE(SetRaw(unterminated, {"n"}, "2").has_value()) << at;
  }
  // A name with a long run and an escape is decoded right.
  std::string name = std::string(30, 'k') + "\\u0041";
  // The path uses the decoded name, ending in A, while the expected text keeps the escape as it
  // was written.
  auto got = SetRaw("{\"" + name + "\":1}", {std::string(30, 'k') + "A"}, "2");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "{\"" + name + "\":2}");
}

// The gateway's edits of a client body: model set, provider gone, stream set
// or gone.
std::vector<MemberEdit> RouteEdits(bool stream) {
  // The views refer to string literals, so they stay valid after the return. A value is raw JSON,
  // hence the quotes inside "m".
  return {{"model", R"("m")"}, {"provider", std::nullopt}, {"stream", stream ? std::optional<std::string_view>("true")
                                                                               : std::nullopt}};
}

// The reference: each edit on its own, one after the other.
Result<std::string> InTurn(std::string_view text, const std::vector<MemberEdit>& edits) {
  std::string out(text);
  for (const MemberEdit& e : edits) {
    // Each edit works on the output of the one before it, and the first failure ends the sequence.
    auto next = e.raw_value ? SetRaw(out, {std::string(e.name)}, *e.raw_value) : Delete(out, {std::string(e.name)});
    if (!next) return next;
    out = std::move(*next);
  }
  return out;
}

// Some pairs take the single pass and others the fallback: a list that names model twice, or a
// text such as {"provider":"p"} whose only member is deleted. For [1] both sides must fail, since
// each list sets at least one member.
TEST(JsonEditMembersTest, OnePassGivesWhatTheEditsInTurnGive) {
  const std::vector<std::string> texts = {
      R"({"model":"p/x","messages":[],"stream":true})",
      R"({"provider":"p", "model" : "x","messages":[{"content":"a\"b"}],"temperature":0.20,"stream":false})",
      R"({"messages":[],"provider":"p"})",
      R"({ "provider":"p" , "stream":true , "messages":[] })",
      "{\n  \"messages\": [],\n  \"provider\": \"p\",\n  \"stream\": false\n}",
      R"({"provider":"p","provider":"q","a":1,"provider":"r"})",
      R"({"model":1,"model":2,"stream":true,"x":{"provider":1}})",
      R"({"stream":true,"provider":"p"})",
      R"({"provider":"p"})",
      R"({})",
      R"({ })",
      R"([1])",
  };
  const std::vector<std::vector<MemberEdit>> edit_lists = {
      RouteEdits(true),
      RouteEdits(false),
      {{"stream", std::nullopt}, {"model", "[1, 2]"}, {"extra", "{}"}},
      {{"a", std::nullopt}, {"messages", std::nullopt}, {"b", "1"}},
      {{"model", "1"}, {"model", std::nullopt}},
  };
  for (const std::string& text : texts) {
    for (const auto& edits : edit_lists) {
      auto want = InTurn(text, edits);
      auto got = EditMembers(text, edits);
      // Only success or failure has to agree; the error texts are not compared.
      ASSERT_EQ(got.has_value(), want.has_value()) << text;
      if (want) {
        EXPECT_EQ(*got, *want) << text;
      }
    }
  }
  // Provider goes together with the space before model, and stream with the comma before it, while
  // the spacing around the colon of model stays.
  auto got = EditMembers(R"({"provider":"p", "model" : "p/x","messages":[],"stream":false})", RouteEdits(false));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, R"({"model" : "m","messages":[]})");
}

// The fault may lie in a member that no edit names, as in {"a":[1,]}, because the whole text is
// still scanned.
TEST(JsonEditMembersTest, RefusesMalformedTextAndValues) {
  for (std::string text : {"", R"({"a":1,})", R"({"a":1} x)", "{\"a\":\"\x01\"}", R"({"a":[1,]})", "{"}) {
    EXPECT_FALSE(EditMembers(text, RouteEdits(true)).has_value()) << text;
  }
  std::vector<MemberEdit> bad = {{"model", "{"}};
  EXPECT_FALSE(EditMembers(R"({"a":1})", bad).has_value());
}

}  // namespace
}  // namespace tulm::jsonedit
