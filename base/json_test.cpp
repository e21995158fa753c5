/*
 * Checks the JSON writer, the readers and the member-decoding helpers by comparing their results
 * with exact texts and values. Most cases go round trip: a text is parsed, the value is encoded,
 * and the output must match byte for byte, so a change in escaping, number form or member order
 * shows up as a text difference. Encode serves as the reference for EncodedSize, EncodeTo and
 * Copy. Two pieces of state run through a test on purpose: one ParseInfo is passed to successive
 * parses, and the decode targets keep their values from one step to the next, so the order of
 * those steps matters.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "base/jsonfast.h"
#include "base/testutil/small_stack.h"

namespace tulm::json {
namespace {

// The cases sit on the edges of the two number forms: 1e-6 is still plain while 1e-7 takes an
// exponent, and 1e20 is written out in full while 1e21 is not. 9007199254740993 is 2^53 + 1, which
// a double cannot hold, so the literal is already ...992 before FormatNumber sees it. Negative
// zero keeps its sign.
TEST(JsonNumberTest, ShortestRoundTripForms) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {42, "42"},          {42.5, "42.5"},     {-3, "-3"},
      {1e21, "1e+21"},     {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},      {1e-6, "0.000001"}, {0.1, "0.1"},
      {1.5e-10, "1.5e-10"}, {123456789.125, "123456789.125"},
      {9007199254740993.0, "9007199254740992"}, {-0.0, "-0"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatNumber(c.in), c.want) << c.in;
  // JSON has no spelling for NaN, so null is written to keep the output parseable.
  EXPECT_EQ(FormatNumber(NAN), "null");
}

TEST(JsonEncodeTest, EscapesAndOrder) {
  Json v = Json::parse(R"({"z":1,"a":"<a&b>","m":[true,null,1.0,9007199254740993]})");
  // The members come out as a, m, z because Json sorts its names. 1.0 is held as a double and
  // shortens to 1, while 9007199254740993 was parsed as an integer and so keeps its last digit,
  // unlike the double in the number test.
  EXPECT_EQ(Encode(v), R"({"a":"\u003ca\u0026b\u003e","m":[true,null,1,9007199254740993],"z":1})");

  OrderedJson o;
  o["z"] = 1;
  o["a"] = "x";
  EXPECT_EQ(Encode(o), R"({"z":1,"a":"x"})");

  std::string s = "\u2028\u2029\x01\"\\\n\b\f";
  EXPECT_EQ(EncodeString(s), R"("\u2028\u2029\u0001\"\\\n\b\f")");
  // The literal is split because b is a hex digit: written in one piece, the \x escape would take
  // it in as well.
  EXPECT_EQ(EncodeString("a\xff" "b"), R"("a\ufffdb")");
  EXPECT_EQ(EncodeString("é世"), "\"é世\"");
  std::string out;
  AppendString(out, "<>", false);
  EXPECT_EQ(out, "\"<>\"");
}

TEST(JsonEncodeTest, LongStringsKeepEveryEscape) {
  // Each special byte on every side of a 16-byte block.
  const std::pair<std::string, std::string> specials[] = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {"<", "\\u003c"}, {"&", "\\u0026"},
      {"\x01", "\\u0001"}, {"\n", "\\n"}, {"é", "é"}, {"\xff", "\\ufffd"}, {"\u2028", "\\u2028"}};
  for (const auto& [raw, escaped] : specials) {
    // With 40 plain bytes around it, the special one starts at each offset from 0 to 40, so it
    // falls at the start, middle and end of a 16-byte block and in the shorter tail. The
    // multi-byte characters also straddle a boundary: at offset 15, é has one byte in each of two
    // blocks.
    for (size_t at = 0; at <= 40; ++at) {
      std::string plain(40, 'a');
      std::string in = plain.substr(0, at) + raw + plain.substr(at);
      EXPECT_EQ(EncodeString(in), "\"" + plain.substr(0, at) + escaped + plain.substr(at) + "\"") << raw << at;
    }
  }
}

TEST(JsonEncodeTest, SizeAndAppendingMatchTheText) {
  const char* values[] = {
      "null", "true", "false", "0", "-42", "18446744073709551615", "1.5e-7", "1e+21", "0.1",
      R"("")", R"("plain")", R"("<&>\"\\\n\t\u0001\u2028\u2029é世😀")", "[]", "{}",
      R"({"z":[1,{"a":"b"},[]],"a":{},"é":"\u0000"})",
  };
  for (const char* text : values) {
    Json v = Json::parse(text);
    std::string want = Encode(v);
    // EncodedSize has to agree with the writer on each escape, since EncodeTo promises to grow its
    // output once to the final size.
    EXPECT_EQ(EncodedSize(v), want.size()) << text;
    std::string out = "prefix";
    EncodeTo(out, v);
    // The prefix shows that EncodeTo appends and leaves what the string already held.
    EXPECT_EQ(out, "prefix" + want) << text;
  }
  // Bytes that are not UTF-8 are counted as the escape that replaces them.
  Json bad = Json::array({"a\xff" "b", "\xe2\x82", std::string(5000, 'x') + "\xc0"});
  // The three strings hold a stray byte, a three-byte sequence cut off after two bytes, and a bad
  // byte at the end of a long run.
  EXPECT_EQ(EncodedSize(bad), Encode(bad).size());

  // Counting stops soon after the limit: a size above it, not the whole one.
  Json big = Json::array({std::string(100, 'a'), std::string(100, 'b'), std::string(100, 'c')});
  EXPECT_EQ(EncodedSize(big, SIZE_MAX), Encode(big).size());
  // The full text is 310 bytes: three strings of 102 with their quotes, two commas and two
  // brackets. With a limit of 150 the result may be any length from 151 to 309, so callers can
  // only compare it with the limit and not use it as a size.
  size_t cut = EncodedSize(big, 150);
  EXPECT_GT(cut, 150u);
  EXPECT_LT(cut, Encode(big).size());
}

// Readers asked to keep number text keep it where a double would not give
// it back; the writer writes it as it stands.
TEST(JsonParseTest, NumbersCanKeepTheirText) {
  struct Case {
    const char* text;
    bool raw;  // kept as text
  } cases[] = {
      {"12.50", true}, {"1e3", true}, {"1E+3", true}, {"99999999999999999999", true}, {"-0.000010", true},
      {"1.0", true},   {"12.5", false}, {"7", false}, {"-42", false}, {"0.5", false},
      {"1e+21", false}, {"1e-7", false}, {"18446744073709551615", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string doc = std::string(R"({"a":)") + c.text + R"(,"l":[)" + c.text + "]}";
    // Both parsers must make the same choice between raw text and number, so they run through the
    // same checks.
    for (auto parsed : {Parse(doc, nullptr, {.keep_number_text = true}),
                        jsonfast::Parse(doc, nullptr, {.keep_number_text = true})}) {
      ASSERT_TRUE(parsed.has_value());
      // A number is kept raw when writing its double would change the text: 12.50 would become
      // 12.5, 1e3 would become 1000 and 1.0 would become 1. The text 1e+21 is already the writer's
      // own form, and 18446744073709551615 still fits an unsigned 64-bit integer, so both stay
      // ordinary numbers.
      EXPECT_EQ(IsRawNumber((*parsed)["a"]), c.raw);
      if (c.raw) {
        EXPECT_EQ(RawNumberText((*parsed)["l"][0]), c.text);
        EXPECT_EQ(KindName((*parsed)["a"]), "number");
      }
      // Holds for raw and ordinary numbers alike. The names a and l are already in sorted order,
      // so sorting does not disturb the comparison.
      EXPECT_EQ(Encode(*parsed), doc);
      EXPECT_EQ(EncodedSize(*parsed), doc.size());
    }
    auto ordered = ParseOrdered(doc, nullptr, {.keep_number_text = true});
    ASSERT_TRUE(ordered.has_value());
    EXPECT_EQ(Encode(*ordered), doc);
    // Without being asked, a reader gives the double.
    EXPECT_FALSE(IsRawNumber((*Parse(doc))["a"]));
    EXPECT_FALSE(IsRawNumber((*jsonfast::Parse(doc))["a"]));
  }
  // The whole text must be one number, so a trailing blank fails just as a missing digit does.
  for (const char* bad : {"", "-", "1.", ".5", "01", "1e", "1e+", "+1", "1 ", "0x1", "NaN", "1.5.5"}) {
    EXPECT_FALSE(IsNumberText(bad)) << bad;
    EXPECT_TRUE(RawNumber<Json>(bad).is_null()) << bad;
  }
  // A binary value that is no number text is never written as one.
  Json forged = Json::binary({'1', ',', '2'}, kRawNumberSubtype);
  // The first value has the right subtype but its bytes, 1,2, would add an element to the array.
  // The second holds a valid number but has another subtype. Both the subtype and the grammar must
  // hold, or null is written.
  EXPECT_EQ(Encode(Json::array({forged, Json::binary({'7'}, 1)})), "[null,null]");
}

TEST(JsonEncodeTest, Indented) {
  Json v = Json::parse(R"({"b":{"c":[1,2],"d":{}},"a":[]})");
  // Empty arrays and objects stay on one line even when indenting.
  EXPECT_EQ(Encode(v, {.indent = 2}),
            "{\n  \"a\": [],\n  \"b\": {\n    \"c\": [\n      1,\n      2\n    ],\n    \"d\": {}\n  }\n}");
}

TEST(JsonParseTest, ErrorsAreValues) {
  EXPECT_FALSE(Parse("{").has_value());
  EXPECT_FALSE(Parse("").has_value());
  // The largest unsigned 64-bit value; read as a double it would lose its last digits.
  auto v = Parse(R"({"n":18446744073709551615})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(Encode(*v), R"({"n":18446744073709551615})");
}

// Wraps the number 1 in depth levels: Nested(2) gives [[1]], and with the object pair
// {"a":{"a":1}}.
std::string Nested(int depth, std::string_view open = "[", std::string_view close = "]") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += "1";
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JsonParseTest, DepthIsLimitedAndDeepValuesCostNoStack) {
  // The body runs on a small stack so that a walk that recurses once per level has little room to
  // go unnoticed.
  testutil::RunWithStack(testutil::kSmallStack, [] {
    for (auto [open, close] : {std::pair{"[", "]"}, std::pair{R"({"a":)", "}"}}) {
      std::string at_limit = Nested(kMaxDepth, open, close);
      auto v = Parse(at_limit);
      ASSERT_TRUE(v) << v.error().Message();
      // Writing and copying walk the value without recursion.
      EXPECT_EQ(Encode(Copy(*v)), at_limit);
      // A newline and indentation before each inner value and each closing
      // bracket, and a blank after each colon.
      size_t depth = kMaxDepth;
      // The value inside level d takes a newline and 2d blanks, and the bracket closing that level
      // a newline and 2(d-1) blanks. Summed over n levels this is 2n(n+1): 4 for [1], and
      // 2,002,000 at 1000 levels. Objects add one blank per colon.
      size_t extra = 2 * depth * (depth + 1) + (open[0] == '{' ? depth : 0);
      EXPECT_EQ(Encode(*v, {.indent = 2}).size(), at_limit.size() + extra);
      auto o = ParseOrdered(at_limit);
      ASSERT_TRUE(o);
      EXPECT_EQ(Encode(*o), at_limit);

      // One level past the limit checks the exact bound; 100,000 checks that the refusal itself
      // does not need stack in proportion to the depth.
      for (int levels : {kMaxDepth + 1, 100'000}) {
        std::string deep = Nested(levels, open, close);
        for (auto result : {Parse(deep).error(), ParseOrdered(deep).error(), ParseFirst(deep + "x").error(),
                            ParseFirstOrdered(deep).error()}) {
          EXPECT_TRUE(Is(result, ErrTooDeep())) << result.Message();
        }
      }
    }
    // Siblings do not add up: only nesting counts.
    std::string wide = "[" + Nested(kMaxDepth - 1) + "," + Nested(kMaxDepth - 1) + "]";
    // Each sibling has 999 levels and the outer array adds one, which lands exactly on the limit
    // of 1000.
    EXPECT_TRUE(Parse(wide));
  });
  EXPECT_EQ(ErrTooDeep().Message(), "json: nesting exceeds 1000 levels");
}

TEST(JsonParseTest, RepeatedNamesKeepTheLastValue) {
  ParseInfo info;
  auto v = Parse(R"({"a":1,"b":{"c":1,"c":2},"a":3})", &info);
  ASSERT_TRUE(v);
  EXPECT_TRUE(info.repeated_names) << "found at any depth";
  EXPECT_EQ(Encode(*v), R"({"a":3,"b":{"c":2}})");
  ASSERT_TRUE(Parse(R"({"a":1,"b":[{"a":2},{"a":3}]})", &info));
  // The same info was true after the previous parse, so this also shows that a parse resets it.
  EXPECT_FALSE(info.repeated_names) << "the same name in different objects";

  // Ordered objects keep the first position and the last value, also once
  // they are large enough to be indexed.
  std::string many = "{";
  // Leaves a trailing comma on purpose; the two repeated names are appended after it.
  for (int i = 0; i < 40; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  many += R"("k3":"x","k30":"y"})";
  auto o = ParseOrdered(many, &info);
  ASSERT_TRUE(o);
  EXPECT_TRUE(info.repeated_names);
  ASSERT_EQ(o->size(), 40u);
  EXPECT_EQ(o->begin().key(), "k0");
  EXPECT_EQ((*o)["k3"], "x");
  EXPECT_EQ((*o)["k30"], "y");
  // The later k30 replaced the value in place: the member is still at index 30 and was not moved
  // to the end.
  EXPECT_EQ(std::next(o->begin(), 30).key(), "k30");
}

TEST(JsonParseTest, FirstValueAndTruncation) {
  ParseInfo info;
  auto v = ParseFirst(R"({"a":1} trailing {)", &info);
  ASSERT_TRUE(v);
  EXPECT_EQ(Encode(*v), R"({"a":1})");
  EXPECT_FALSE(Parse(R"({"a":1} x)"));

  EXPECT_FALSE(ParseFirstOrdered(R"({"a":[1,)", &info));
  EXPECT_TRUE(info.truncated);
  // Here the text is wrong at the bracket rather than cut short, so truncated must go back to
  // false. A caller can use the difference to tell input that needs more bytes from input that is
  // malformed.
  EXPECT_FALSE(ParseFirstOrdered(R"({"a":]})", &info));
  EXPECT_FALSE(info.truncated);
}

TEST(JsonDecodeTest, KindNamesAndErrorTexts) {
  const char* texts[] = {"null", "true", "\"s\"", "[]", "{}", "1", "-1", "1.5", "18446744073709551615"};
  const char* kinds[] = {"null", "bool", "string", "array", "object", "number", "number", "number", "number"};
  for (size_t i = 0; i < std::size(texts); ++i) {
    // The library stores signed, unsigned and floating numbers as separate types; all three must
    // read as number.
    EXPECT_EQ(KindName(Json::parse(texts[i])), kinds[i]) << texts[i];
    EXPECT_EQ(KindName(OrderedJson::parse(texts[i])), kinds[i]) << texts[i];
  }
  EXPECT_EQ(UnmarshalError(Json::array(), "the provider set").Message(),
            "json: cannot unmarshal array into the provider set");
  EXPECT_EQ(UnmarshalTypeError(OrderedJson(1), "Foo.bar", "string").Message(),
            "json: cannot unmarshal number into Foo.bar of type string");
  // The field name is itself written as a JSON string, so the quote inside it comes out escaped.
  EXPECT_EQ(FieldTypeError(Json(true), "base\"Url", "string").Message(),
            R"(json: cannot unmarshal bool into field "base\"Url" of type string)");
  // The overload that takes a kind as text uses the word as given, even one that KindName does not
  // produce.
  EXPECT_EQ(FieldTypeError("boolean", "id", "string").Message(),
            R"(json: cannot unmarshal boolean into field "id" of type string)");
}

TEST(JsonDecodeTest, MembersMatchExactlyFirstThenWithoutCase) {
  static constexpr std::array<std::string_view, 3> kFields = {"apiKey", "APIKEY", "model"};
  // The comparison is of addresses: the result points into the caller's field list, so its index
  // can be recovered from it.
  EXPECT_EQ(MatchField(kFields, "APIKEY"), &kFields[1]) << "an exact spelling wins over an earlier fold";
  EXPECT_EQ(MatchField(kFields, "apikey"), &kFields[0]) << "else the first fold";
  EXPECT_EQ(MatchField(kFields, "Model"), &kFields[2]);
  EXPECT_EQ(MatchField(kFields, "models"), nullptr);

  auto body = OrderedJson::parse(R"({"MODEL":1,"other":2,"apikey":3,"model":4})");
  auto members = MatchMembers(body, kFields);
  // MODEL and model both match the field model and both are returned; members are not merged, so a
  // caller decoding them in order ends with the last one. The second half of each pair points into
  // body, which must outlive the list.
  ASSERT_EQ(members.size(), 3u) << "unknown members are left out";
  EXPECT_EQ(members[0].first, "model");
  EXPECT_EQ(*members[0].second, 1) << "document order is kept";
  EXPECT_EQ(members[1].first, "apiKey");
  EXPECT_EQ(members[2].first, "model");
  EXPECT_EQ(*members[2].second, 4);

  auto object = Json::parse(R"({"B":1,"b":2,"Cc":3,"cC":4})");
  EXPECT_EQ(*FindMember(object, "b"), 2) << "the exact name wins";
  // Json sorts by byte and upper case comes first, so the order is B, Cc, b, cC and Cc is met
  // before cC.
  EXPECT_EQ(*FindMember(object, "cc"), 3) << "else the first fold in the object's order";
  EXPECT_EQ(FindMember(object, "d"), nullptr);
  EXPECT_EQ(FindMember(Json::object(), "b"), nullptr);
}

TEST(JsonDecodeTest, FieldDecoders) {
  std::string text = "kept";
  bool flag = true;
  std::optional<bool> maybe;
  int64_t number = 7;
  EXPECT_TRUE(DecodeField(Json(nullptr), "f", text));
  EXPECT_TRUE(DecodeField(Json(nullptr), "f", flag));
  EXPECT_TRUE(DecodeField(Json(nullptr), "f", maybe));
  EXPECT_TRUE(DecodeField(Json(nullptr), "f", number));
  EXPECT_EQ(text, "kept") << "null leaves the target as it is";
  EXPECT_TRUE(flag);
  EXPECT_FALSE(maybe.has_value());
  EXPECT_EQ(number, 7);

  ASSERT_TRUE(DecodeField(OrderedJson("v"), "f", text));
  EXPECT_EQ(text, "v");
  ASSERT_TRUE(DecodeField(OrderedJson(false), "f", flag));
  EXPECT_FALSE(flag);
  ASSERT_TRUE(DecodeField(OrderedJson(false), "f", maybe));
  EXPECT_EQ(maybe, false);
  ASSERT_TRUE(DecodeField(Json::parse("9223372036854775807"), "f", number));
  EXPECT_EQ(number, INT64_MAX);
  ASSERT_TRUE(DecodeField(Json::parse("-9223372036854775808"), "f", number));
  EXPECT_EQ(number, INT64_MIN);

  EXPECT_EQ(DecodeField(Json(1), "name", text).error().Message(),
            R"(json: cannot unmarshal number into field "name" of type string)");
  EXPECT_EQ(DecodeField(Json("yes"), "stream", flag).error().Message(),
            R"(json: cannot unmarshal string into field "stream" of type bool)");
  // A zero is not taken for false, and the error names plain bool although the target is optional.
  EXPECT_EQ(DecodeField(Json(0), "default", maybe).error().Message(),
            R"(json: cannot unmarshal number into field "default" of type bool)");
  // The first is one past INT64_MAX. 1.0 is refused although it is whole, because it was parsed as
  // a floating number.
  for (const char* bad : {"9223372036854775808", "1.0", "\"1\"", "[]"}) {
    auto st = DecodeField(Json::parse(bad), "context", number);
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(st.error().Message().ends_with(R"(into field "context" of type int64)")) << bad;
  }
  // The value is still the one set by the last successful decode, before the four failures in the
  // loop.
  EXPECT_EQ(number, INT64_MIN) << "a failed decode leaves the target";
}

}  // namespace
}  // namespace tulm::json
