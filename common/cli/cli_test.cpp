/*
 * Checks dispatch and the usage listing on a small table built in the test.
 */
#include "common/cli/cli.h"

#include <gtest/gtest.h>

namespace tulm::cli {
namespace {

TEST(CommandsTest, ParseRunsTheNamedCommandWithTheRest) {
  std::vector<std::string> got;
  Commands table;
  // The handler fails on purpose, so the test can see both the arguments it received and its error
  // coming back through Parse.
  table.Register("serve", {.Description = "Start", .Handle = [&](const std::vector<std::string>& args) {
                             got = args;
                             return Status(std::unexpected(Error("failed")));
                           }});
  table.Register("run", {.Description = "Forward", .Handle = [](const auto&) { return Status{}; }});

  Status st = table.Parse({"serve", "-listen", "x"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed");
  EXPECT_EQ(got, (std::vector<std::string>{"-listen", "x"}));
  EXPECT_TRUE(table.Has("run"));
  EXPECT_FALSE(table.Has("Serve")) << "names compare exactly";
  // "run" was registered last but is listed first, since names are sorted.
  EXPECT_EQ(table.UsageText(), "Commands:\n\trun\t\t\tForward\n\tserve\t\t\tStart\n");
}

}  // namespace
}  // namespace tulm::cli
