#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tulm::json {
namespace {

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
  EXPECT_EQ(FormatNumber(NAN), "null");
}

TEST(JsonEncodeTest, EscapesAndOrder) {
  Json v = Json::parse(R"({"z":1,"a":"<a&b>","m":[true,null,1.0,9007199254740993]})");
  EXPECT_EQ(Encode(v), R"({"a":"\u003ca\u0026b\u003e","m":[true,null,1,9007199254740993],"z":1})");

  OrderedJson o;
  o["z"] = 1;
  o["a"] = "x";
  EXPECT_EQ(Encode(o), R"({"z":1,"a":"x"})");

  std::string s = "\u2028\u2029\x01\"\\\n\b\f";
  EXPECT_EQ(EncodeString(s), R"("\u2028\u2029\u0001\"\\\n\b\f")");
  EXPECT_EQ(EncodeString("a\xff" "b"), R"("a\ufffdb")");
  EXPECT_EQ(EncodeString("é世"), "\"é世\"");
  std::string out;
  AppendString(out, "<>", false);
  EXPECT_EQ(out, "\"<>\"");
}

TEST(JsonEncodeTest, Indented) {
  Json v = Json::parse(R"({"b":{"c":[1,2],"d":{}},"a":[]})");
  EXPECT_EQ(Encode(v, {.indent = 2}),
            "{\n  \"a\": [],\n  \"b\": {\n    \"c\": [\n      1,\n      2\n    ],\n    \"d\": {}\n  }\n}");
}

TEST(JsonParseTest, ErrorsAreValues) {
  EXPECT_FALSE(Parse("{").has_value());
  EXPECT_FALSE(Parse("").has_value());
  auto v = Parse(R"({"n":18446744073709551615})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(Encode(*v), R"({"n":18446744073709551615})");
}

}  // namespace
}  // namespace tulm::json
