/*
 * Runs JSON text through the decoder and, for whole sets, on through the validating build, then
 * compares the fields, the default and the names that come out. Single items are decoded alone,
 * since the choice between key spellings is made there; sets go through Build, which returns the
 * error of whichever stage fails.
 */
#include "internal/gateway/provider_input.h"

#include <gtest/gtest.h>

namespace tulm::gateway {
namespace {

Result<Config> Build(std::string_view body) {
  auto parsed = json::ParseOrdered(body);
  EXPECT_TRUE(parsed) << body;
  auto input = DecodeProviderSetInput(*parsed);
  if (!input) return std::unexpected(input.error());
  return BuildProviderSet(*input);
}

TEST(ProviderInputTest, ItemKeysAndDefaults) {
  auto item = DecodeProviderInputItem(*json::ParseOrdered(
      R"({"NAME":"x","name":" p1 ","Kind":"openai","base_url":"http://b","baseUrl":"","api_key":"k",)"
      R"("native_responses":true,"nativeResponses":false,"extra_headers":{"A":"1"},"extraHeaders":{},)"
      R"("capabilities":{"Chat":true},"models":[{"id":"m"}],"default":true,"other":1})"));
  ASSERT_TRUE(item) << item.error().Message();
  // The exact key beats NAME, and the spaces stay because trimming waits for BuildProviderSet.
  EXPECT_EQ(item->name, " p1 ");
  EXPECT_EQ(item->provider.kind, "openai");
  EXPECT_EQ(item->provider.base_url, "http://b");  // baseUrl empty: base_url
  EXPECT_EQ(item->provider.api_key, "k");
  EXPECT_FALSE(item->provider.native_responses);      // nativeResponses wins when not null
  EXPECT_TRUE(item->provider.extra_headers.empty());  // an empty extraHeaders counts
  EXPECT_TRUE(item->provider.capabilities.chat);
  EXPECT_FALSE(item->provider.capabilities.responses);
  ASSERT_EQ(item->provider.models.size(), 1u);
  EXPECT_TRUE(item->is_default);

  // Neither native flag: true; a null one is absent.
  auto bare = DecodeProviderInputItem(*json::ParseOrdered(R"({"nativeResponses":null,"extraHeaders":null,)"
                                                          R"("extra_headers":{"B":"2"}})"));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->provider.native_responses);
  // A null extraHeaders lets extra_headers through, where the empty object above did not.
  EXPECT_EQ(bare->provider.extra_headers.at("B"), "2");

  // One wrong type per row: name, default flag, header value, model id, capabilities and the item
  // itself.
  for (const char* bad : {R"({"name":1})", R"({"default":"yes"})", R"({"extraHeaders":{"A":1}})",
                          R"({"models":[{"id":2}]})", R"({"capabilities":[]})", R"("text")"}) {
    EXPECT_FALSE(DecodeProviderInputItem(*json::ParseOrdered(bad))) << bad;
  }
}

TEST(ProviderInputTest, SetAndDefault) {
  // A loopback address passes without an apiKey, so the rows can leave it out; a remote one is
  // refused for that in the last test.
  const std::string p = R"("baseUrl":"http://127.0.0.1:1")";
  struct Case {
    std::string body;
    std::string want_default;
    std::vector<std::string> want_names;
  };
  // The first four rows yield no items, so the default comes back as sent. From the fifth on it
  // must name a member: zz does not, so of b and a the bytewise-first, a, is taken.
  const std::vector<Case> cases = {
      {"{}", "", {}},
      {"null", "", {}},
      {R"({"providers":null,"default":"p1"})", "p1", {}},
      {R"({"providers":"nothing","defaultProvider":"d"})", "d", {}},
      {R"({"default":"zz","providers":[{"name":"b",)" + p + R"(},{"name":"a",)" + p + "}]}", "a", {"a", "b"}},
      {R"({"default":"","defaultProvider":"b","providers":[{"name":"b",)" + p + R"(},{"name":"a",)" + p + "}]}",
       "b",
       {"a", "b"}},
      {R"({"default":"a","providers":[{"name":"a",)" + p + R"(},{"name":"b","default":true,)" + p +
           R"(},{"name":"c","default":true,)" + p + "}]}",
       "c",
       {"a", "b", "c"}},
      {R"({"providers":[{"name":" p1 ",)" + p + R"(,"model":"x"},{"name":"p1",)" + p + R"(,"model":"y"}]})",
       "p1",
       {"p1"}},
      {R"({"providers":{"k1":{)" + p + R"(},"k2":{"name":"named",)" + p + "}}}", "k1", {"k1", "named"}},
  };
  for (const Case& c : cases) {
    auto config = Build(c.body);
    ASSERT_TRUE(config) << c.body << ": " << config.error().Message();
    EXPECT_EQ(config->default_provider, c.want_default) << c.body;
    std::vector<std::string> names;
    // The providers come out sorted by name, which is why b sent before a is expected as a, b.
    for (const auto& [name, provider] : config->providers) names.push_back(name);
    EXPECT_EQ(names, c.want_names) << c.body;
  }
  // The later of two items with one name wins.
  auto later =
      Build(R"({"providers":[{"name":" p1 ",)" + p + R"(,"model":"x"},{"name":"p1",)" + p + R"(,"model":"y"}]})");
  // The row above shows only that a single p1 remains; the model tells which item it came from.
  EXPECT_EQ(later->providers.at("p1").model, "y");
}

// The first item is valid and p2 fails for lack of a key, so the third, with its empty name, is
// never reached and the error speaks of p2.
TEST(ProviderInputTest, TheFirstInvalidItemFailsTheSet) {
  auto config = Build(R"({"providers":[{"name":"ok","baseUrl":"http://127.0.0.1:1"},)"
                      R"({"name":"p2","baseUrl":"https://api.example.com"},{"name":"","baseUrl":"x"}]})");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().Message(), R"(provider "p2": remote provider requires apiKey)");
  // These two fail in decoding, before any provider is validated.
  EXPECT_FALSE(Build(R"({"default":5})"));
  EXPECT_FALSE(Build(R"([])"));
}

}  // namespace
}  // namespace tulm::gateway
