/*
 * Compares the path functions with literal results; Clean runs from a table and prints the input
 * of a failing row.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace tulm::path {
namespace {

TEST(PathTest, Clean) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},         {"/", "/"},           {"//", "/"},          {"a//b", "a/b"},
      {"a/./b", "a/b"},  {"a/b/", "a/b"},      {"/..", "/"},         {"/../a", "/a"},
      {"a/../..", ".."}, {"../../a", "../../a"}, {"a/b/../c", "a/c"}, {".", "."},
      {"./", "."},       {"a/..", "."},        {"/a/b/../../..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

TEST(PathTest, JoinBaseDir) {
  // The raw text is "/a/b//../c": the doubled slash collapses and ".." removes b.
  EXPECT_EQ(Join({"/a", "b/", "../c"}), "/a/c");
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join({"", "x"}), "x");
  EXPECT_EQ(Base("/usr/local/bin/tulmpro"), "tulmpro");
  EXPECT_EQ(Base("a/b/"), "b");
  EXPECT_EQ(Base(""), ".");
  EXPECT_EQ(Base("/"), "/");
  EXPECT_EQ(Dir("/a/b"), "/a");
  EXPECT_EQ(Dir("b"), ".");
  // The root survives as the directory, whereas "b", having no slash, yields ".".
  EXPECT_EQ(Dir("/b"), "/");
  EXPECT_TRUE(IsAbs("/x"));
  EXPECT_FALSE(IsAbs("x"));
}

}  // namespace
}  // namespace tulm::path
