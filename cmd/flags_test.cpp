/*
 * Checks FlagSet through tables of argument lists, one table for a text option and one for a
 * boolean option. Each row gets a new FlagSet, is parsed, and is compared either by value and
 * leftover arguments or by the exact error message. The usage text is checked apart from the
 * tables, on sets that are never parsed.
 */
#include "cmd/flags.h"

#include <gtest/gtest.h>

namespace tulm::cmd {
namespace {

TEST(FlagSetTest, ParsesLikeTheStandardOptionSyntax) {
  struct Case {
    std::vector<std::string> args;
    // Compared only in rows that succeed; in rows with an error the value and rest are not looked
    // at.
    std::string listen;  // value after parsing
    std::vector<std::string> rest;
    std::string error;  // "" for success
  };
  // The third row shows where parsing stops: "x" is not an option, so the later -listen c:3 stays
  // among the leftovers and the value remains b:2. The row after it shows that an empty value
  // replaces the default and that a lone dash is left over.
  const Case cases[] = {
      {{}, "127.0.0.1:0", {}, ""},
      {{"-listen", "a:1"}, "a:1", {}, ""},
      {{"--listen=b:2", "x", "-listen", "c:3"}, "b:2", {"x", "-listen", "c:3"}, ""},
      {{"-listen=", "-"}, "", {"-"}, ""},
      {{"--", "-listen", "a:1"}, "127.0.0.1:0", {"-listen", "a:1"}, ""},
      {{"-listen"}, "127.0.0.1:0", {}, "flag needs an argument: -listen"},
      {{"-bogus"}, "127.0.0.1:0", {}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "127.0.0.1:0", {}, "flag provided but not defined: -bogus"},
      {{"---listen"}, "127.0.0.1:0", {}, "bad flag syntax: ---listen"},
      {{"-=x"}, "127.0.0.1:0", {}, "bad flag syntax: -=x"},
      {{"-h"}, "127.0.0.1:0", {}, "flag: help requested"},
      {{"--help"}, "127.0.0.1:0", {}, "flag: help requested"},
  };
  for (const Case& tc : cases) {
    // A new set for each row keeps a value parsed in one row from passing as the default of the
    // next.
    FlagSet flags("serve");
    const std::string* listen = flags.String("listen", "127.0.0.1:0", "server listen address");
    Status st = flags.Parse(tc.args);
    std::string name = tc.args.empty() ? "(none)" : tc.args[0];
    if (tc.error.empty()) {
      ASSERT_TRUE(st) << name << ": " << st.error().Message();
      EXPECT_EQ(*listen, tc.listen) << name;
      EXPECT_EQ(flags.Args(), tc.rest) << name;
    } else {
      ASSERT_FALSE(st) << name;
      EXPECT_EQ(st.error().Message(), tc.error) << name;
    }
  }
  FlagSet flags("serve");
  flags.String("listen", "127.0.0.1:0", "server listen address");
  FlagSet help("serve");
  (void)help.String("listen", "127.0.0.1:0", "server listen address");
  // The table covers -h and --help by message; this covers -help and checks that the error is
  // recognised by Is, not just by its text.
  EXPECT_TRUE(Is(help.Parse({"-help"}).error(), ErrHelp()));
  EXPECT_EQ(flags.UsageText(),
            "Usage of serve:\n  -listen string\n    \tserver listen address (default \"127.0.0.1:0\")\n");
}

TEST(FlagSetTest, BooleanOptions) {
  struct Case {
    std::vector<std::string> args;
    bool want;
    std::vector<std::string> rest;
    std::string error;  // "" for success
  };
  // When an option is repeated the last one wins, so =1 followed by =0 gives false. The rows that
  // expect false after a successful parse first set true where they can, because false is also the
  // default and would otherwise prove nothing.
  const Case cases[] = {
      {{}, false, {}, ""},
      {{"-new-window"}, true, {}, ""},
      {{"--new-window", "false"}, true, {"false"}, ""},  // a bare boolean takes no value
      {{"-new-window=1", "-new-window=0"}, false, {}, ""},
      {{"--new-window=t"}, true, {}, ""},
      {{"-new-window=T"}, true, {}, ""},
      {{"-new-window=TRUE"}, true, {}, ""},
      {{"-new-window=True"}, true, {}, ""},
      {{"-new-window=true", "-new-window=f"}, false, {}, ""},
      {{"-new-window=true", "-new-window=F"}, false, {}, ""},
      {{"-new-window=true", "-new-window=FALSE"}, false, {}, ""},
      {{"-new-window=true", "-new-window=False"}, false, {}, ""},
      {{"-new-window=maybe"}, false, {}, "invalid boolean value \"maybe\" for -new-window: parse error"},
      {{"--new-window=tRUE"}, false, {}, "invalid boolean value \"tRUE\" for -new-window: parse error"},
      {{"-new-window="}, false, {}, "invalid boolean value \"\" for -new-window: parse error"},
  };
  for (const Case& tc : cases) {
    FlagSet flags("term");
    const bool* new_window = flags.Bool("new-window", false, "open in a new system terminal window");
    Status st = flags.Parse(tc.args);
    // Labelled by the last argument, since several rows share the same first one,
    // -new-window=true.
    std::string name = tc.args.empty() ? "(none)" : tc.args.back();
    if (tc.error.empty()) {
      ASSERT_TRUE(st) << name << ": " << st.error().Message();
      EXPECT_EQ(*new_window, tc.want) << name;
      EXPECT_EQ(flags.Args(), tc.rest) << name;
    } else {
      ASSERT_FALSE(st) << name;
      EXPECT_EQ(st.error().Message(), tc.error) << name;
    }
  }
  FlagSet flags("term");
  (void)flags.Bool("new-window", false, "open in a new system terminal window");
  // A boolean that defaults to false shows neither a value type nor a default, unlike the text
  // option above.
  EXPECT_EQ(flags.UsageText(), "Usage of term:\n  -new-window\n    \topen in a new system terminal window\n");
}

}  // namespace
}  // namespace tulm::cmd
