#include "dazazuz/sync.h"

#include <gtest/gtest.h>

namespace tulm::dazazuz {
namespace {

TEST(SyncEnvTest, ToolPathEntriesLeaveOutRelativeBases) {
  struct Case {
    const char* name;
    ToolDirs dirs;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"all absolute",
       {"/r", "/u/", "/v", "/n/bin"},
       {"/r/bin", "/r/bin-linux", "/u/bin", "/v/bin", "/u", "/n/bin"}},
      {"no home: relative user data and venv",
       {"/r", ".config/tulm-pro", ".cache/tulm-runtimes/venv", ""},
       {"/r/bin", "/r/bin-linux"}},
      {"no working directory", {"desktop/resources", "/u", "/v", "/n"}, {"/u/bin", "/v/bin", "/u", "/n"}},
      {"nothing", {"", "", "", ""}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ToolPathEntries(c.dirs), c.want) << c.name;
}

TEST(SyncEnvTest, ComposePathCleansAndKeepsTheFirstOfEqualEntries) {
  struct Case {
    std::vector<std::string> front;
    std::string current;
    std::string want;
  };
  const Case cases[] = {
      {{"/r/bin", "/u"}, "/usr/bin:/bin", "/r/bin:/u:/usr/bin:/bin"},
      {{"/r/bin"}, "/x//y/:/r/bin/:/a/./b/../c::/usr/bin:/x/y", "/r/bin:/x/y:/a/c:/usr/bin"},
      {{}, "", ""},
      {{"/r/bin", "/r/bin"}, ":", "/r/bin"},
      {{}, "rel/../bin:.", "bin:."},
  };
  for (const Case& c : cases) EXPECT_EQ(ComposePath(c.front, c.current), c.want) << c.current;
}

TEST(SyncEnvTest, ValueRules) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : {Case{"https://h.example/api/", "https://h.example/api/v1"},
                        Case{"https://h.example/api", "https://h.example/api/v1"},
                        Case{"https://h.example/v1/", "https://h.example/v1"},
                        Case{"https://h.example/v1//", "https://h.example/v1"},
                        Case{"https://h.example/v10", "https://h.example/v10/v1"}, Case{"", ""}, Case{"///", ""}}) {
    EXPECT_EQ(PelmarookBaseURL(c.in), c.want) << c.in;
  }
  for (const Case& c : {Case{"\"sk-1\"", "sk-1"}, Case{"sk-1", "sk-1"}, Case{"\"a\\u0041\\n\"", "aA\n"},
                        Case{"\"unterminated", "\"unterminated"}, Case{"42", "42"}, Case{"", ""},
                        Case{"\"\"", ""}}) {
    EXPECT_EQ(ParseMetaJSONString(c.in), c.want) << c.in;
  }
  for (const Case& c : {Case{"https://user:s3cret@pypi.example.test/simple", "https://pypi.example.test/simple"},
                        Case{"https://pypi.example.test/simple?x=a@b", "https://pypi.example.test/simple?x=a@b"},
                        Case{"http://a:b@c@host:8080/p/@", "http://host:8080/p/@"},
                        Case{"user:pw@host/simple", "host/simple"},
                        Case{"https://registry.npmjs.org", "https://registry.npmjs.org"}}) {
    EXPECT_EQ(WithoutUserInfo(c.in), c.want) << c.in;
  }
  EXPECT_TRUE(IsMissingSchemaError(Error("query: no such table: meta")));
  EXPECT_FALSE(IsMissingSchemaError(Error("file is not a database")));
}

TEST(LLMConfigTest, RewriteKeepsEveryKey) {
  auto config = ParseLLMConfig(R"({
    "zeta": {"type": "openai", "extra_b": [1, {"y": 2, "x": 1}], "Model": "z-1", "enable": true,
             "default": true, "max_tokens": 4096, "api_key": "k<&>", "extra_a": null},
    "Pelmarook": {"enable": false},
    "empty": null
  })");
  ASSERT_TRUE(config.has_value()) << config.error().Message();
  EXPECT_EQ(config->at("zeta").model, "z-1") << "field names match regardless of case";
  EXPECT_EQ(LLMProviderField(*config), "Pelmarook");
  EXPECT_EQ(DefaultLLMProvider(*config), &config->at("zeta"));
  EXPECT_EQ(EncodeLLMConfig(*config),
            "{\n"
            "  \"Pelmarook\": {\n    \"api_key\": \"\",\n    \"base_url\": \"\",\n    \"enable\": false,\n"
            "    \"max_tokens\": 0,\n    \"model\": \"\",\n    \"type\": \"\",\n    \"name\": \"\",\n"
            "    \"default\": false\n  },\n"
            "  \"empty\": {\n    \"api_key\": \"\",\n    \"base_url\": \"\",\n    \"enable\": false,\n"
            "    \"max_tokens\": 0,\n    \"model\": \"\",\n    \"type\": \"\",\n    \"name\": \"\",\n"
            "    \"default\": false\n  },\n"
            "  \"zeta\": {\n    \"api_key\": \"k\\u003c\\u0026\\u003e\",\n    \"base_url\": \"\",\n"
            "    \"enable\": true,\n    \"max_tokens\": 4096,\n    \"model\": \"z-1\",\n    \"type\": \"openai\",\n"
            "    \"name\": \"\",\n    \"default\": true,\n    \"extra_a\": null,\n    \"extra_b\": [\n      1,\n"
            "      {\n        \"x\": 1,\n        \"y\": 2\n      }\n    ]\n  }\n"
            "}");

  // Several enabled defaults: the first by name. No entry named so: the
  // default name.
  config = ParseLLMConfig(R"({"b": {"enable": true, "default": true}, "a": {"enable": true, "default": true},
                              "0": {"enable": false, "default": true}})");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(DefaultLLMProvider(*config), &config->at("a"));
  EXPECT_EQ(LLMProviderField(*config), "pelmarook");
  EXPECT_EQ(EncodeLLMConfig(*ParseLLMConfig("null")), "{}");
}

TEST(LLMConfigTest, RefusesWhatIsNoProviderList) {
  struct Case {
    std::string text;
    std::string error;  // a part of the message
  };
  const Case cases[] = {
      {"[]", "cannot unmarshal array"},
      {"{\"a\": 1}", "cannot unmarshal number"},
      {"{\"a\": {\"enable\": \"yes\"}}", "field \"enable\" of type bool"},
      {"{\"a\": {\"max_tokens\": 1.5}}", "field \"max_tokens\""},
      {"{\"a\": {\"model\": 3}}", "field \"model\" of type string"},
      {"{\"a\": ", "parse error"},
      {"", "parse error"},
      {"{\"a\": {\"x\": " + std::string(200, '[') + std::string(200, ']') + "}}", "nesting deeper than 100"},
  };
  for (const Case& c : cases) {
    auto config = ParseLLMConfig(c.text);
    ASSERT_FALSE(config.has_value()) << c.text;
    EXPECT_NE(config.error().Message().find(c.error), std::string::npos) << c.text << ": " << config.error().Message();
  }
  // Brackets inside strings are text, not nesting.
  EXPECT_TRUE(ParseLLMConfig("{\"a\": {\"name\": \"" + std::string(200, '[') + "\\\"\"}}").has_value());
}

}  // namespace
}  // namespace tulm::dazazuz
