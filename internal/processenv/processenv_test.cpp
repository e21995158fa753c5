/*
 * Checks the filters and Override against literal lists, and the forms without a list argument
 * against the real process environment. The table tests compare whole vectors, so a changed order,
 * spelling or count fails just as a wrong key does. The process test asks only about entries it
 * set itself, because the rest of the environment depends on where it runs.
 */
#include "internal/processenv/processenv.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>

#include "base/testutil/env.h"

namespace tulm::processenv {
namespace {

// Looks for the exact key and value, so a false result does not rule out the same key with another
// value.
bool Has(const Environ& env, const std::string& entry) {
  return std::find(env.begin(), env.end(), entry) != env.end();
}

TEST(ProcessEnvTest, FiltersKeepOrderAndDropByNormalizedKey) {
  // The two columns differ just for well-formed sensitive keys, which the child filter lets back
  // in by prefix. Even TULM_LOCAL_API_TOKEN stays there; removing it is ChildEnviron's work.
  struct Case {
    std::string entry;
    bool in_sanitize;
    bool in_child;
  } cases[] = {
      {"PATH=/bin", true, true},          {"openai_api_key=x1", false, true},
      {"OPENAI_API_KEY=x1", false, true}, {" OPENAI_API_KEY =x2", false, true},
      {"OPENAI_API_KEY", false, false},  // malformed
      {"=empty-key", true, true},         {"TULM_LOCAL_API_TOKEN=t", false, true},
      {"PELMAROOK_MODEL=m", false, true}, {"tulm_pelmarook_api_key=k", false, true},
      {"MODEL_PROVIDER=p", true, true},   {"UV_INDEX_URL=u", true, true},
      {"OPENAI_BASE_URL=b", true, true},  {"HOME=/h=with=equals", true, true},
  };
  Environ input;
  Environ want_sanitize, want_child;
  for (const Case& c : cases) {
    input.push_back(c.entry);
    if (c.in_sanitize) want_sanitize.push_back(c.entry);
    if (c.in_child) want_child.push_back(c.entry);
  }
  Environ before = input;
  EXPECT_EQ(Sanitize(input), want_sanitize);
  EXPECT_EQ(SanitizeForChild(input), want_child);
  EXPECT_EQ(input, before);

  EXPECT_TRUE(IsSensitiveKey("  Pelmarook_Api\t"));
  // Sensitive names must match whole, so a longer name with the same beginning is not caught.
  EXPECT_FALSE(IsSensitiveKey("PELMAROOK_API_KEY_2"));
  EXPECT_TRUE(IsChildAllowedKey(" pip_index_url"));
  EXPECT_FALSE(IsChildAllowedKey("MODEL_PROVIDERS"));
  EXPECT_FALSE(IsChildAllowedKey("XTULM_A"));
}

TEST(ProcessEnvTest, Override) {
  // In the first row both spellings of PATH go, and X goes for want of "=", which leaves one
  // entry. In the third an empty value still yields OPENAI_API_KEY=, and the replaced key moves
  // behind A=1.
  struct Case {
    Environ env;
    std::string key, value;
    Environ want;
  } cases[] = {
      {{"PATH=/p1", "path=/p2", "X"}, "Path", "/p3", {"Path=/p3"}},
      {{"A=1", "B", "C=3"}, "D", "4", {"A=1", "C=3", "D=4"}},
      {{"OPENAI_API_KEY=old", "A=1"}, "OPENAI_API_KEY", "", {"A=1", "OPENAI_API_KEY="}},
      {{}, "K", "v=w", {"K=v=w"}},
  };
  for (const Case& c : cases) {
    Environ before = c.env;
    EXPECT_EQ(Override(c.env, c.key, c.value), c.want) << c.key;
    EXPECT_EQ(c.env, before);
  }
}

TEST(ProcessEnvTest, ProcessEnvironmentForms) {
  // Must be in place before the calls below, since Current reads environ anew each time.
  testutil::ScopedEnv env({{"TULM_LOCAL_API_TOKEN", "secret-token"},
                          {"OPENAI_API_KEY", "sk-test"},
                          {"TULM_ENV_TEST_SETTING", "kept"}});

  Environ strict = Sanitized();
  EXPECT_TRUE(Has(strict, "TULM_ENV_TEST_SETTING=kept"));
  EXPECT_FALSE(Has(strict, "TULM_LOCAL_API_TOKEN=secret-token"));
  EXPECT_FALSE(Has(strict, "OPENAI_API_KEY=sk-test"));

  // MCP servers and extensions keep the service keys but never get the local
  // API token.
  Environ child = ChildEnviron();
  EXPECT_TRUE(Has(child, "TULM_ENV_TEST_SETTING=kept"));
  EXPECT_TRUE(Has(child, "OPENAI_API_KEY=sk-test"));
  EXPECT_FALSE(Has(child, "TULM_LOCAL_API_TOKEN=secret-token"));
}

}  // namespace
}  // namespace tulm::processenv
