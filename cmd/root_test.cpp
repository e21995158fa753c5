/*
 * Checks the root help text against a small command table, and the choice of log level against a
 * temporary app file. The commands in the table do nothing, since only their names and
 * descriptions matter here.
 */
#include "cmd/root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testutil/files.h"

namespace tulm::cmd {
namespace {

namespace fs = std::filesystem;

// "run" repeats a name of the fixed table and one name is longer than the 18-column padding, so
// both special cases of the listing come up.
cli::Commands Table() {
  cli::Commands c;
  auto none = [](const std::vector<std::string>&) { return Status{}; };
  c.Register("serve", {"Start the local Tulm HTTP server", none});
  c.Register("run", {"Forward to tulmapp run", none});
  c.Register("a-command-name-longer-than-18", {"Long", none});
  c.Register("bun", {"Run Bun", none});
  return c;
}

TEST(RootHelpTest, ProgramNameAndEntries) {
  cli::Commands c = Table();
  struct Case {
    std::string program;
    std::string first_line_prefix;
  };
  for (const Case& tc : {Case{"/usr/local/bin/tulmpro", "usage: tulmpro [-h]"}, Case{"", "usage: dazazuz [-h]"},
                         Case{".", "usage: dazazuz [-h]"}, Case{"tulmpro", "usage: tulmpro [-h]"}}) {
    EXPECT_TRUE(FormatRootHelp(tc.program, c, "/h/.dazazuz").starts_with(tc.first_line_prefix)) << tc.program;
  }
  std::string help = FormatRootHelp("tulmpro", c, "/h/.dazazuz");
  // The eight fixed names keep their table order; the registered ones follow sorted by name,
  // without a second "run".
  const std::string names = "{update,sync,python,ipython,gui,run,agent,telegram,a-command-name-longer-than-18,bun,serve}";
  EXPECT_NE(help.find("               " + names + " ...\n\n"), std::string::npos);
  EXPECT_NE(help.find("\n  " + names + "\n                        Available commands\n"), std::string::npos);
  EXPECT_NE(help.find("    run               CMD mode - execute instruction or run JSON file\n"), std::string::npos);
  EXPECT_EQ(help.find("Forward to tulmapp run"), std::string::npos) << "the registered run is a duplicate";
  EXPECT_NE(help.find("    a-command-name-longer-than-18Long\n"), std::string::npos);
  EXPECT_NE(help.find("Defaults to /h/.dazazuz if not provided.\n"), std::string::npos);
  EXPECT_TRUE(help.ends_with("复杂任务自动切换执行模式\n"));
}

class LogLevelTest : public ::testing::Test {
 protected:
  // The temporary stream closes at the end of the statement, so the text is on file before the
  // level is read; a second call replaces it.
  void WriteAppFile(const std::string& text) { std::ofstream(dir_ + "/tulmpro.toml") << text; }
  testutil::TempDir tmp_{"loglevel"};
  const std::string dir_ = tmp_.path();
};

TEST_F(LogLevelTest, EnvironmentFirstThenAppFile) {
  WriteAppFile("schema_version = 1\n[log]\nlevel = \"warn\"\n");
  struct Case {
    const char* tulm_log;
    int64_t want;
  };
  // The app file's "warn" is 4, so a wanted 4 means that the variable was refused and the file
  // decided. Blanks are not trimmed, and the 20-digit number does not fit 64 bits.
  const Case cases[] = {
      {"-4", -4}, {"+2", 2}, {"8", 8}, {" 2", 4}, {"2 ", 4}, {"+", 4}, {"+-1", 4}, {"abc", 4},
      {"99999999999999999999", 4}, {"", 4}, {nullptr, 4},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(ResolveLogLevel(tc.tulm_log, dir_), tc.want) << (tc.tulm_log ? tc.tulm_log : "(unset)");
  }
  WriteAppFile("this is not toml [");
  EXPECT_EQ(ResolveLogLevel(nullptr, dir_), 0) << "an unreadable app file falls back to info";
  EXPECT_EQ(ResolveLogLevel(nullptr, dir_ + "/missing"), 0);
}

}  // namespace
}  // namespace tulm::cmd
