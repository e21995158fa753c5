/*
 * Pins the generated shell text byte by byte, since a misplaced quote or newline would change what
 * a shell runs. Tables cover quoting, flag splitting and interpreter choice, while whole scripts
 * are compared as single strings so that the order of their lines is checked too. Nothing is
 * executed and no file is written; the paths are plain sample text.
 */
#include "cmd/term_script.h"

#include <gtest/gtest.h>

namespace tulm::cmd {
namespace {

using Words = std::vector<std::string>;

TEST(TermScriptTest, Quoting) {
  struct Case {
    std::string word;
    std::string shell;
    std::string display;
  };
  // The shell form quotes each word, the display form only where needed. In the fifth case, two
  // quotes become ten characters: an outer pair around two four-character escapes.
  const Case cases[] = {
      {"git", "'git'", "git"},
      {"", "''", "''"},
      {"a b", "'a b'", "'a b'"},
      {"it's", "'it'\\''s'", "'it'\\''s'"},
      {"''", "''\\'''\\'''", "''\\'''\\'''"},
      {"tab\there", "'tab\there'", "'tab\there'"},
      {"cr\r", "'cr\r'", "'cr\r'"},
      {"line\nfeed", "'line\nfeed'", "'line\nfeed'"},
      {"say\"hi\"", "'say\"hi\"'", "'say\"hi\"'"},
      {"$HOME;rm", "'$HOME;rm'", "$HOME;rm"},  // shown as typed, never run from the echo
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShellQuote(c.word), c.shell) << c.word;
    EXPECT_EQ(DisplayQuote(c.word), c.display) << c.word;
  }
  // A word that needs no quotes, such as the path, gets them all the same in a line meant to be
  // run.
  EXPECT_EQ(PosixCommandLine({"/usr/bin/git", "a b", "it's"}), "'/usr/bin/git' 'a b' 'it'\\''s'");
}

TEST(TermScriptTest, CollectTermFlagArgs) {
  struct Case {
    Words args;
    Words flags;
    Words words;
  };
  // A flag counts only before the first other word, so the second -new-window in the third case
  // belongs to git. Values after "=" are kept unchecked, as "maybe" shows, and near misses such as
  // -new-windows or ---new-window start the words.
  const Case cases[] = {
      {{}, {}, {}},
      {{"git", "status"}, {}, {"git", "status"}},
      {{"-new-window", "git", "-new-window"}, {"-new-window"}, {"git", "-new-window"}},
      {{"--new-window", "-new-window=false", "--new-window=maybe", "ls"},
       {"-new-window", "-new-window=false", "--new-window=maybe"},
       {"ls"}},
      {{"--", "-new-window"}, {}, {"-new-window"}},
      {{"-new-window", "--", "--", "x"}, {"-new-window"}, {"--", "x"}},
      {{"-new-windows", "x"}, {}, {"-new-windows", "x"}},
      {{"-h"}, {}, {"-h"}},
      {{"---new-window"}, {}, {"---new-window"}},
  };
  for (const Case& c : cases) {
    TermFlagArgs got = CollectTermFlagArgs(c.args);
    EXPECT_EQ(got.flags, c.flags) << testing::PrintToString(c.args);
    EXPECT_EQ(got.words, c.words) << testing::PrintToString(c.args);
  }
}

TEST(TermScriptTest, InterpreterLines) {
  struct Case {
    std::string shell;
    std::string want;
  };
  // The whole last path element must match, so bash5 and zshell get /bin/sh. A relative "bin/zsh"
  // becomes /bin/zsh, because only absolute paths are used as given.
  const Case cases[] = {
      {"/bin/bash", "#!/bin/bash"},
      {"/usr/local/bin/zsh", "#!/usr/local/bin/zsh"},
      {"bash", "#!/bin/bash"},
      {"bin/zsh", "#!/bin/zsh"},
      {"", "#!/bin/zsh"},
      {"/bin/dash", "#!/bin/sh"},
      {"/usr/local/bin/fish", "#!/bin/sh"},
      {"sh", "#!/bin/sh"},
      {"/opt/bash-5/bin/bash5", "#!/bin/sh"},
      {"/bin/zshell", "#!/bin/sh"},
  };
  for (const Case& c : cases) EXPECT_EQ(InterpreterLine(c.shell), c.want) << c.shell;
  EXPECT_TRUE(NeedsZshDirectory("/bin/zsh", "/x/tulmpro"));
  EXPECT_TRUE(NeedsZshDirectory("", "/x/tulmpro"));
  EXPECT_FALSE(NeedsZshDirectory("/bin/zsh", ""));
  EXPECT_FALSE(NeedsZshDirectory("/bin/bash", "/x/tulmpro"));
}

TEST(TermScriptTest, InitScripts) {
  // The quote in this path shows that the executable is escaped inside the function bodies as well
  // as on command lines.
  const std::string exe = "/opt/it's/tulmpro";
  const Words lines = TerminalCommandLines("/usr/bin/git", {"git", "status"});
  EXPECT_EQ(lines, (Words{"printf '%s\\n' '$ git status'", "'/usr/bin/git' 'status'"}));

  // The functions and their export come before the command lines, and the text ends at exec
  // without a newline.
  EXPECT_EQ(TerminalInitScript("/bin/bash", exe, lines, ""),
            "#!/bin/bash\n"
            "node() { '/opt/it'\\''s/tulmpro' node \"$@\"; }\n"
            "npm() { '/opt/it'\\''s/tulmpro' npm \"$@\"; }\n"
            "npx() { '/opt/it'\\''s/tulmpro' npx \"$@\"; }\n"
            "tulmterm() { '/opt/it'\\''s/tulmpro' term \"$@\"; }\n"
            "export -f node npm npx tulmterm\n"
            "printf '%s\\n' '$ git status'\n"
            "'/usr/bin/git' 'status'\n"
            "exec '/bin/bash'");
  // For zsh the executable adds no function lines here; they belong in the .zshrc that ZshRcText
  // makes.
  EXPECT_EQ(TerminalInitScript("/bin/zsh", exe, {}, "/tmp/d/tulm_term_zdotdir_x"),
            "#!/bin/zsh\n"
            "export TULM_TERM_ORIG_ZDOTDIR=\"$ZDOTDIR\"\n"
            "export ZDOTDIR='/tmp/d/tulm_term_zdotdir_x'\n"
            "exec '/bin/zsh'");
  EXPECT_EQ(TerminalInitScript("/bin/zsh", exe, lines, "/z"),
            "#!/bin/zsh\nprintf '%s\\n' '$ git status'\n'/usr/bin/git' 'status'\n"
            "export TULM_TERM_ORIG_ZDOTDIR=\"$ZDOTDIR\"\nexport ZDOTDIR='/z'\nexec '/bin/zsh'")
      << "the command lines come before the zsh lines";
  // A shell other than bash or zsh gets no functions even though the executable is known; /bin/sh
  // only hands over to it.
  EXPECT_EQ(TerminalInitScript("/usr/local/bin/fish", exe, {}, ""), "#!/bin/sh\nexec '/usr/local/bin/fish'");
  EXPECT_EQ(TerminalInitScript("/bin/bash", "", {}, ""), "#!/bin/bash\nexec '/bin/bash'")
      << "no functions without this program's path";
  // The empty shell becomes /bin/zsh in both the first line and the exec, and an empty directory
  // leaves out the two exports.
  EXPECT_EQ(TerminalInitScript("", exe, {}, ""), "#!/bin/zsh\nexec '/bin/zsh'");

  // The echo line is quoted twice. The display form of it's already holds five single quotes, and
  // each of them is escaped again when the whole text is quoted for printf.
  EXPECT_EQ(TerminalCommandLines("/bin/echo", {"echo", "a b", "it's"}),
            (Words{"printf '%s\\n' '$ echo '\\''a b'\\'' '\\''it'\\''\\'\\'''\\''s'\\'''",
                   "'/bin/echo' 'a b' 'it'\\''s'"}));
}

TEST(TermScriptTest, ZshStartupFiles) {
  const std::string source =
      "if [ -n \"$TULM_TERM_ORIG_ZDOTDIR\" ]; then\n"
      "  __tulm_zdotdir=\"$TULM_TERM_ORIG_ZDOTDIR\"\n"
      "else\n"
      "  __tulm_zdotdir=\"$HOME\"\n"
      "fi\n"
      "if [ -f \"$__tulm_zdotdir/.zshrc\" ]; then\n"
      "  source \"$__tulm_zdotdir/.zshrc\"\n"
      "fi\n"
      "unset __tulm_zdotdir\n";
  EXPECT_EQ(ZshRcText("/x/tulmpro"), source +
                                         "node() { '/x/tulmpro' node \"$@\"; }\n"
                                         "npm() { '/x/tulmpro' npm \"$@\"; }\n"
                                         "npx() { '/x/tulmpro' npx \"$@\"; }\n"
                                         "tulmterm() { '/x/tulmpro' term \"$@\"; }\n");
  std::string env = source;
  // Swaps the six characters of ".zshrc" wherever they occur. The loop ends because ".zshenv" does
  // not contain the text searched for.
  for (size_t at; (at = env.find(".zshrc")) != std::string::npos;) env.replace(at, 6, ".zshenv");
  EXPECT_EQ(ZshEnvText(), env);
}

TEST(TermScriptTest, NewWindowScript) {
  EXPECT_EQ(NewWindowScript("/home/me/my dir", "/opt/tulmpro", {"git", "status"}),
            "#!/bin/sh\ncd '/home/me/my dir'\nexec '/opt/tulmpro' 'term' 'git' 'status'");
  // Without words the new window still runs term, with no arguments after it.
  EXPECT_EQ(NewWindowScript("/w", "/t", {}), "#!/bin/sh\ncd '/w'\nexec '/t' 'term'");
}

}  // namespace
}  // namespace tulm::cmd
