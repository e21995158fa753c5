#include "internal/gateway/config.h"

#include <gtest/gtest.h>

namespace tulm::gateway {
namespace {

Provider Local(std::string base_url = "http://127.0.0.1:9/v1") {
  Provider p;
  p.base_url = std::move(base_url);
  return p;
}

Model WithId(std::string id) {
  Model m;
  m.id = std::move(id);
  return m;
}

TEST(ProviderConfigTest, BaseURL) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"  http://example.com/v1///  ", "http://example.com/v1"},
      {"HTTPS://Example.com:8443", "HTTPS://Example.com:8443"},
      {"http://127.0.0.1:8080/api/v1", "http://127.0.0.1:8080/api/v1"},
      {"ftp://example.com", nullptr},
      {"example.com/v1", nullptr},
      {"localhost:8080", nullptr},
      {"http://", nullptr},
      {"http:///v1", nullptr},
      {"", nullptr},
      {"http://exa mple.com", nullptr},
  };
  for (const Case& c : cases) {
    auto got = ValidateBaseURL(c.in);
    if (c.want == nullptr) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Message(), "baseUrl must be an absolute http or https URL");
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ProviderConfigTest, LoopbackURL) {
  for (const char* yes : {"http://localhost", "http://LocalHost:8080/v1", "http://127.0.0.2", "http://[::1]:9/x",
                          "https://127.255.0.1:1"}) {
    EXPECT_TRUE(IsLoopbackURL(yes)) << yes;
  }
  for (const char* no : {"http://192.168.1.5", "http://localhost.example.com", "http://[::2]", "http://128.0.0.1",
                         "not a url", "http://[::1"}) {
    EXPECT_FALSE(IsLoopbackURL(no)) << no;
  }
}

TEST(ProviderConfigTest, ProviderValidationMessages) {
  auto with = [](auto change) {
    Provider p = Local();
    change(p);
    return p;
  };
  struct Case {
    std::string name;
    Provider provider;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"  ", Local(), "provider name is required"},
      {" p ", with([](Provider& p) { p.base_url = "ftp://x"; }),
       R"(provider "p": baseUrl must be an absolute http or https URL)"},
      {"p", with([](Provider& p) { p.base_url = "http://192.168.1.5"; }),
       R"(provider "p": remote provider requires apiKey)"},
      {"p", with([](Provider& p) {
         p.base_url = "https://api.example.com";
         p.api_key = "   ";
       }),
       R"(provider "p": remote provider requires apiKey)"},
      {"p", with([](Provider& p) { p.models = {WithId(" ")}; }), R"(provider "p": model id is required)"},
      {"p", with([](Provider& p) {
         p.models = {WithId(" m1"), WithId("m1")};
       }),
       R"(provider "p": duplicate model id "m1")"},
      {"p", with([](Provider& p) {
         Model m = WithId("m1");
         m.modalities.input = {"text", "Image"};
         p.models = {m};
       }),
       R"(provider "p": model "m1": unknown modality "Image")"},
      {"p", with([](Provider& p) {
         Model m = WithId("m1");
         m.modalities.output = {" image"};
         p.models = {m};
       }),
       R"(provider "p": model "m1": unknown modality " image")"},
      {"p", with([](Provider& p) {
         Model m = WithId("m1");
         m.limit = {.context = -1, .output = -1};
         p.models = {m};
       }),
       R"(provider "p": model "m1": limit.context must not be negative)"},
      {"p", with([](Provider& p) {
         Model m = WithId("m1");
         m.limit.output = -5;
         p.models = {m};
       }),
       R"(provider "p": model "m1": limit.output must not be negative)"},
      {"p", with([](Provider& p) {
         p.model = "m9";
         p.models = {WithId("m1"), WithId("m2")};
       }),
       R"(provider "p": model "m9" must reference models[].id)"},
  };
  for (const Case& c : cases) {
    auto got = ValidateAndNormalizeProvider(c.name, c.provider);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(ProviderConfigTest, ProviderNormalisation) {
  Provider in = Local("  http://Localhost:1234/v1/// ");
  in.api_key = "  k  ";
  in.kind = "  ";
  in.model = " m1 ";
  in.native_responses = true;
  in.extra_headers = {{" X-A ", " v "}};
  auto p = ValidateAndNormalizeProvider(" p1 ", in);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->base_url, "http://Localhost:1234/v1");
  EXPECT_EQ(p->api_key, "k");
  EXPECT_EQ(p->kind, "openai-compatible");
  EXPECT_TRUE(p->native_responses);
  EXPECT_EQ(p->extra_headers.at(" X-A "), " v ");  // headers pass untouched
  // A default model alone becomes a one-model list.
  ASSERT_EQ(p->models.size(), 1u);
  const Model& m = p->models[0];
  EXPECT_EQ(m.id, "m1");
  EXPECT_EQ(m.name, "m1");
  EXPECT_EQ(m.modalities.input, std::vector<std::string>{"text"});
  EXPECT_EQ(m.modalities.output, std::vector<std::string>{"text"});
  EXPECT_FALSE(m.attachment || m.reasoning || m.tool_call || m.structured_output || m.json_object_output ||
               m.temperature);
  EXPECT_EQ(m.limit.context, 0);
  EXPECT_TRUE(p->capabilities.chat && p->capabilities.responses);
  EXPECT_FALSE(p->capabilities.messages || p->capabilities.transcription);

  // No default with a list: the first id; an anthropic kind gets messages.
  Provider list = Local();
  list.kind = "anthropic";
  Model named = WithId("m1");
  named.name = "  Nice  ";
  list.models = {named, WithId("m2")};
  p = ValidateAndNormalizeProvider("a", list);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->model, "m1");
  EXPECT_EQ(p->models[0].name, "Nice");
  EXPECT_TRUE(p->capabilities.chat && p->capabilities.responses && p->capabilities.messages);

  // Capabilities given stay as given, even when they refuse chat.
  Provider only_messages = Local();
  only_messages.capabilities.messages = true;
  p = ValidateAndNormalizeProvider("m", only_messages);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->capabilities.chat || p->capabilities.responses);
  EXPECT_TRUE(p->models.empty());
  EXPECT_EQ(p->model, "");

  // Without a key, loopback hosts in every form pass.
  for (const char* host : {"http://localhost", "http://LOCALHOST:80", "http://127.0.0.2", "http://[::1]:8080"}) {
    EXPECT_TRUE(ValidateAndNormalizeProvider("l", Local(host))) << host;
  }
}

TEST(ProviderConfigTest, ViewHasNoSecrets) {
  Config empty;
  EXPECT_EQ(json::Encode(empty.View().ToJson()), R"({"default":"","providers":[]})");

  Config c;
  c.default_provider = "b";
  Provider a = Local();
  a.kind = "openai-compatible";
  a.api_key = "sk-secret";
  a.extra_headers = {{"X-Secret", "hidden-value"}};
  a.capabilities = {.chat = true, .responses = true};
  Provider b = Local();
  b.kind = "x";
  b.model = "m";
  Model m = WithId("m");
  m.modalities = {.input = {"text"}, .output = {"text"}};
  b.models = {m};
  c.providers = {{"b", b}, {"a", a}, {"B", Local()}};
  std::string text = json::Encode(c.View().ToJson());
  EXPECT_EQ(text,
            R"({"default":"b","providers":[)"
            R"({"name":"B","kind":"","baseUrl":"http://127.0.0.1:9/v1","apiKeyConfigured":false,"model":"",)"
            R"("models":null,"capabilities":{"chat":false,"responses":false,"messages":false,"transcription":false},)"
            R"("nativeResponses":false,"default":false},)"
            R"({"name":"a","kind":"openai-compatible","baseUrl":"http://127.0.0.1:9/v1","apiKeyConfigured":true,)"
            R"("model":"","models":null,"capabilities":{"chat":true,"responses":true,"messages":false,)"
            R"("transcription":false},"nativeResponses":false,"hasExtraHeaders":true,"default":false},)"
            R"({"name":"b","kind":"x","baseUrl":"http://127.0.0.1:9/v1","apiKeyConfigured":false,"model":"m",)"
            R"("models":[{"id":"m","attachment":false,"reasoning":false,"tool_call":false,"structured_output":false,)"
            R"("json_object_output":false,"temperature":false,"modalities":{"input":["text"],"output":["text"]},)"
            R"("limit":{"context":0,"output":0}}],"capabilities":{"chat":false,"responses":false,"messages":false,)"
            R"("transcription":false},"nativeResponses":false,"default":true}]})");
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ(text.find("hidden"), std::string::npos);

  // A password in the base URL is shown redacted; the set keeps it.
  Config with_password;
  Provider p = Local();
  p.base_url = "http://u:s3cret@127.0.0.1:9/v1";
  with_password.providers = {{"p", p}};
  EXPECT_EQ(with_password.View().providers[0].base_url, "http://u:xxxxx@127.0.0.1:9/v1");
  EXPECT_EQ(with_password.providers["p"].base_url, "http://u:s3cret@127.0.0.1:9/v1");

  // The default is shown as stored even when it names nothing.
  Config dangling;
  dangling.default_provider = "gone";
  EXPECT_EQ(json::Encode(dangling.View().ToJson()), R"({"default":"gone","providers":[]})");
}

TEST(ProviderConfigTest, ModelJSONDecoding) {
  auto parsed = json::ParseOrdered(
      R"({"ID":"x","id":"m1","Name":"M","TOOL_CALL":true,"modalities":{"Input":["text","image"],"output":null},)"
      R"("limit":{"context":128000,"OUTPUT":4096},"unknown":1})");
  ASSERT_TRUE(parsed);
  auto m = ModelFromJson(*parsed);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->id, "m1");  // the later key wins
  EXPECT_EQ(m->name, "M");
  EXPECT_TRUE(m->tool_call);
  EXPECT_EQ(m->modalities.input, (std::vector<std::string>{"text", "image"}));
  EXPECT_TRUE(m->modalities.output.empty());
  EXPECT_EQ(m->limit.context, 128000);
  EXPECT_EQ(m->limit.output, 4096);
  EXPECT_EQ(json::Encode(ModelToJson(*m)),
            R"({"id":"m1","name":"M","attachment":false,"reasoning":false,"tool_call":true,)"
            R"("structured_output":false,"json_object_output":false,"temperature":false,)"
            R"("modalities":{"input":["text","image"],"output":null},"limit":{"context":128000,"output":4096}})");

  for (const char* bad : {R"({"id":1})", R"({"reasoning":"yes"})", R"({"limit":{"context":1.5}})",
                          R"({"modalities":{"input":"text"}})", R"({"modalities":{"input":[1]}})", R"([1])"}) {
    auto v = json::ParseOrdered(bad);
    ASSERT_TRUE(v);
    EXPECT_FALSE(ModelFromJson(*v)) << bad;
  }
  auto list = json::ParseOrdered(R"([{"id":"a"},{"id":"b"}])");
  auto models = ModelsFromJson(*list);
  ASSERT_TRUE(models);
  EXPECT_EQ(models->size(), 2u);
}

}  // namespace
}  // namespace tulm::gateway
