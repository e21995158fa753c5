/*
 * Checks the TOML form of the settings record, the values derived from it and its store on disk.
 * The codec tests compare exact text, round trips and the start of error messages. The work root
 * test replaces HOME for its own scope, and the store test works in a temporary directory, so
 * neither depends on the user's real settings.
 */
#include "internal/config/appfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/testutil/env.h"
#include "base/testutil/files.h"

namespace tulm::config {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

using testutil::ScopedEnv;

// Agents are inserted as tulm, codex, mine but expected sorted by id. Unset strings leave no line,
// while enabled appears even when false.
TEST(AppFileTest, WrittenInDocumentedOrder) {
  AppFile f = DefaultAppFile();
  f.WorkDir = "~/work";
  f.DefaultAgent = "codex";
  f.Log.Level = "debug";
  f.Agents["tulm"].Model = "auto";
  f.Agents["tulm"].Enabled = true;
  f.Agents["codex"].Provider = "p";
  f.Agents["codex"].Model = "auto";
  AppAgentEntry& mine = f.Agents["mine"];
  mine.Name = "Mine";
  mine.Executor = "tulm";
  mine.Model = "m";
  mine.Description = "d";
  mine.SystemPrompt = "be brief";
  mine.Enabled = true;
  EXPECT_EQ(*MarshalToml(f),
            "schema_version = 1\n"
            "workdir = \"~/work\"\n"
            "default_agent = \"codex\"\n"
            "\n[log]\nlevel = \"debug\"\n"
            "\n[agents.codex]\nprovider = \"p\"\nmodel = \"auto\"\nenabled = false\n"
            "\n[agents.mine]\nname = \"Mine\"\nexecutor = \"tulm\"\nmodel = \"m\"\n"
            "description = \"d\"\nsystem_prompt = \"be brief\"\nenabled = true\n"
            "\n[agents.tulm]\nmodel = \"auto\"\nenabled = true\n");
}

TEST(AppFileTest, RoundTripsAwkwardTexts) {
  AppFile f = DefaultAppFile();
  f.WorkDir = "C:\\dir with \"quotes\"";
  f.DefaultAgent = "Weird Id";
  f.Agents["Weird Id"].Executor = "x";
  f.Agents["Weird Id"].Enabled = true;
  f.Agents["a.b"].Executor = "x";
  // An empty id is still a legal key once quoted, so its header becomes [agents.""].
  f.Agents[""].Executor = "x";
  AppAgentEntry& odd = f.Agents["ünï"];
  odd.Description = "line1\nline2\ttab \x01 \x7f 中文 \\";
  // These runs of quotes would end a TOML multi-line string; the writer escapes each double quote
  // in a one-line string instead.
  odd.SystemPrompt = "'''\"\"\"";
  odd.Enabled = true;
  auto text = MarshalToml(f);
  ASSERT_TRUE(text);
  AppFile back;
  auto s = UnmarshalToml(*text, &back);
  ASSERT_TRUE(s) << s.error().Message() << "\n" << *text;
  EXPECT_EQ(back, f) << *text;

  // Invalid UTF-8 would make the file unreadable; it is replaced instead.
  f.Agents["ünï"].Description = "bad \xff byte";
  ASSERT_TRUE(UnmarshalToml(*MarshalToml(f), &back));
  // The bytes ef bf bd are U+FFFD, the replacement character, put in place of the single bad byte.
  EXPECT_EQ(back.Agents["ünï"].Description, "bad \xef\xbf\xbd byte");
}

TEST(AppFileTest, DecodeErrors) {
  struct Case {
    const char* text;
    const char* want_prefix;
  } cases[] = {
      {"schema_version = \"1\"\n", "toml: incompatible types: key \"schema_version\" is a string"},
      {"workdir = 3\n", "toml: incompatible types: key \"workdir\" is a integer"},
      {"log = \"debug\"\n", "toml: incompatible types: key \"log\" is a string"},
      {"[agents]\nx = 1\n", "toml: incompatible types: key \"x\" is a integer"},
      {"[agents.x]\nenabled = \"yes\"\n", "toml: incompatible types: key \"enabled\""},
      {"schema_version = \n", "toml: line 1"},
      {"[agents.x]\n[agents.x]\n", "toml: line 2"},
  };
  // Only the start of each message is compared, since the rest of a syntax error is toml++'s own
  // wording.
  for (const auto& c : cases) {
    AppFile f;
    auto s = UnmarshalToml(c.text, &f);
    ASSERT_FALSE(s) << c.text;
    EXPECT_THAT(s.error().Message(), StartsWith(c.want_prefix)) << c.text;
  }

  // An unknown key is no error, and the missing schema_version stays 0 instead of taking the
  // default record's 1.
  AppFile only_workdir;
  ASSERT_TRUE(UnmarshalToml("workdir = \"/w\"\nunknown = 1\n", &only_workdir));
  EXPECT_EQ(only_workdir.SchemaVersion, 0);
  EXPECT_EQ(only_workdir.WorkDir, "/w");
}

TEST(AppFileTest, ResolveWorkDir) {
  ScopedEnv home({{"HOME", "/home/me"}});
  struct Case {
    const char* workdir;
    const char* want;
  } cases[] = {
      {"", "/home/me/tulmwork"},  {"  ~/projects/x  ", "/home/me/projects/x"},
      {"~", "/home/me"},          {"~\\win", "/home/me/win"},
      {"~user/x", "~user/x"},     {"a/./b/../d", "a/d"},
      {"/abs//dir/", "/abs/dir"},
  };
  for (const auto& c : cases) {
    AppFile f;
    f.WorkDir = c.workdir;
    EXPECT_EQ(f.ResolveWorkDir().value_or("error"), c.want) << c.workdir;
  }

  // Removes HOME on top of the outer override. An unset work root now fails, while an absolute
  // path returns before HOME is looked up.
  ScopedEnv no_home({{"HOME", nullptr}});
  AppFile f;
  EXPECT_EQ(f.ResolveWorkDir().error().Message(), "$HOME is not defined");
  f.WorkDir = "/abs";
  EXPECT_EQ(f.ResolveWorkDir().value_or("error"), "/abs") << "needs no home";
}

TEST(AppFileTest, SlogLevel) {
  struct Case {
    const char* level;
    int want;
  } cases[] = {{" WARNING ", 4}, {"warn", 4},  {"Debug", -4}, {"error", 8},
               {"info", 0},      {"trace", 0}, {"", 0}};
  for (const auto& c : cases) {
    AppFile f;
    f.Log.Level = c.level;
    EXPECT_EQ(f.SlogLevel(), c.want) << c.level;
  }
}

TEST(AppFileTest, StoreOfAConfigDirectory) {
  testutil::TempDir tmp("appfile_test");
  const std::string& dir = tmp.path();

  // The test never creates sub, so the expected path comes from cleaning the text and not from
  // looking at the disk.
  auto store = AppConfigStore(dir + "//sub/../");
  EXPECT_EQ(store.Path(), dir + "/tulmpro.toml");
  // No file exists yet, so Read returns the default record, with schema version 1, and no error.
  auto missing = AppConfigLoad(dir);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, DefaultAppFile());
  EXPECT_EQ(missing->SchemaVersion, 1);

  AppFile f = DefaultAppFile();
  f.DefaultAgent = "codex";
  f.Agents["codex"].Enabled = true;
  ASSERT_TRUE(store.Write(Context::Background(), f));
  // The empty fallback differs from f, so a failed load shows up as a mismatch.
  EXPECT_EQ(AppConfigLoad(dir).value_or(AppFile{}), f);

  // The temporary stream closes at the end of the statement, so the broken text is on disk before
  // the load. The message is built in two layers: UnmarshalToml gives the line, Store adds
  // "decode" and the path.
  std::ofstream(dir + "/tulmpro.toml", std::ios::trunc) << "schema_version = [";
  EXPECT_THAT(AppConfigLoad(dir).error().Message(),
              StartsWith("decode " + dir + "/tulmpro.toml: toml: line 1"));
}

}  // namespace
}  // namespace tulm::config
