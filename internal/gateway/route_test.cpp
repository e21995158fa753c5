#include "internal/gateway/route.h"

#include <gtest/gtest.h>

namespace tulm::gateway {
namespace {

Model ModelNamed(std::string id) {
  Model m;
  m.id = std::move(id);
  return m;
}

// openai lists gpt-a and gpt-b (default gpt-a); local lists nothing (default
// llama). Built directly: validation would give local a one-model list.
Config OpenAIAndLocal(std::string default_provider) {
  Config c;
  Provider openai;
  openai.model = "gpt-a";
  openai.models = {ModelNamed("gpt-a"), ModelNamed("gpt-b")};
  Provider local;
  local.model = "llama";
  c.providers = {{"openai", openai}, {"local", local}};
  c.default_provider = std::move(default_provider);
  return c;
}

struct RouteCase {
  const char* hint;
  const char* model;
  const char* want_provider;  // nullptr: an error is wanted
  const char* want;           // the model id, or the error text
};

void Check(const Config& config, const RouteCase& c) {
  auto got = ResolveRoute(config, c.hint, c.model);
  SCOPED_TRACE(std::string("hint=") + c.hint + " model=" + c.model);
  if (c.want_provider == nullptr) {
    ASSERT_FALSE(got) << got->provider << " " << got->model;
    EXPECT_EQ(got.error().Message(), c.want);
    return;
  }
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->provider, c.want_provider);
  EXPECT_EQ(got->model, c.want);
}

TEST(RouteTest, ExampleTable) {
  const Config config = OpenAIAndLocal("openai");
  const RouteCase cases[] = {
      {"", "openai/gpt-b", "openai", "gpt-b"},
      {"", "OpenAI/gpt-b", "openai", "gpt-b"},
      {"", "openai/gpt-z", "openai", "gpt-a"},
      {"", "gpt-b", "openai", "gpt-b"},
      {"", "llama3", "openai", "gpt-a"},
      {"", "meta/llama3", nullptr, R"(provider "meta" is not configured)"},
      {"", "/gpt-b", "openai", "gpt-b"},
      {"local", "llama3", "local", "llama3"},
      {"local", "", "local", "llama"},
      {"local", "auto", "local", "llama"},
      {"local", "openai/gpt-b", "openai", "gpt-b"},
      {"local", "local/x", "local", "x"},
      {"local", "meta/llama3", "local", "meta/llama3"},
      {"openai", "gpt-z", "openai", "gpt-a"},
      {"nope", "x", nullptr, R"(provider "nope" is not configured)"},
      // Blanks around the hint and the model do not matter.
      {" LOCAL ", " llama3 ", "local", "llama3"},
  };
  for (const RouteCase& c : cases) Check(config, c);
}

TEST(RouteTest, DefaultProviderAndEdgeSets) {
  const Config local_default = OpenAIAndLocal("local");
  Check(local_default, {"", "meta/llama3", "local", "meta/llama3"});
  Check(local_default, {"", "llama3", "local", "llama3"});

  // A default that names nothing falls back to the bytewise-first name.
  Check(OpenAIAndLocal("missing"), {"", "", "local", "llama"});

  const Config empty;
  Check(empty, {"", "x", nullptr, "no configured provider is available"});
  Check(empty, {"", "a/b", nullptr, R"(provider "a" is not configured)"});

  Config bare;
  bare.providers = {{"p", Provider{}}};
  Check(bare, {"", "", nullptr, R"(provider "p" has no available model)"});
  Check(bare, {"p", "auto", nullptr, R"(provider "p" has no available model)"});

  // Case-insensitive candidates: the bytewise-first wins; an exact name first.
  Config cased;
  cased.providers = {{"Prov", Provider{}}, {"prov", Provider{}}, {"PROV", Provider{}}};
  Check(cased, {"pRoV", "m", "PROV", "m"});
  Check(cased, {"prov", "m", "prov", "m"});

  // Names fold with full simple case folding: KELVIN SIGN is "k", LONG S is "s".
  Config folded;
  folded.providers = {{"k8s", Provider{}}};
  Check(folded, {"\u212A8\u017F", "m", "k8s", "m"});
  Check(folded, {"", "\u212A8S/m", "k8s", "m"});

  // A listed provider whose list lacks the model falls back to its default,
  // and to its first model when the default is not listed.
  Config listed;
  Provider p;
  p.models = {ModelNamed("x"), ModelNamed("y")};
  listed.providers = {{"p", p}};
  Check(listed, {"", "p/zzz", "p", "x"});
}

}  // namespace
}  // namespace tulm::gateway
