/*
 * Runs command lines through parseCommand and compares the replies and the requested exit status,
 * both recorded instead of acted on. Each table row is a script with its own ListenerState and
 * output, so a step sees the key, generation and enabled flag that earlier steps of the row left
 * behind. Key presses go straight to the state and show what a configure really changed, which its
 * reply alone cannot. Further tests drive readCommands through a pipe and through a bad
 * descriptor, and the last one checks parseArguments.
 */
#include "key-listener/command.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "key-listener/args.h"
#include "key-listener/command_reader.h"
#include "key-listener/testing/recording_output.h"

namespace tulm::keylistener {
namespace {

using testing::cancelled;
using testing::keyDown;
using testing::RecordingOutput;

// The expected lines are spelled out, not taken from lines.h, so a change to the text the peer
// receives makes these tests fail.
const std::string kPong = "{\"version\":1,\"type\":\"pong\"}\n";
const std::string kStopped = "{\"version\":1,\"type\":\"stopped\"}\n";
const std::string kUnsupported = "{\"version\":1,\"type\":\"error\",\"code\":\"unsupported_version\"}\n";

std::string configured(uint64_t generation) {
  return "{\"version\":1,\"type\":\"configured\",\"generation\":" + std::to_string(generation) + "}\n";
}
// The generation of the refused command comes back, so the peer can tell which configure failed.
std::string unavailable(uint64_t generation) {
  return "{\"version\":1,\"type\":\"error\",\"code\":\"key_unavailable\",\"generation\":" + std::to_string(generation) +
         ",\"message\":\"Key not found\"}\n";
}

// A command line, or (when `line` is empty) a press of `pressKey`, and what
// it must produce.
struct Step {
  // An empty string marks a key press, so an empty command line cannot be written as a step.
  std::string line = {};
  // The exact lines in order; an empty list means the step must produce nothing.
  std::vector<std::string> lines = {};
  // Used only when line is empty. It is a macOS key code, so 0 is the A key and cannot serve as
  // the unset value.
  int64_t pressKey = -1;
  // With nullopt the step must leave no exit status recorded. The rows that expect a status
  // consist of that one step.
  std::optional<int> exit = {};
};
// With the defaults the command must be ignored or take effect silently, and the listener must go
// on.
Step Cmd(std::string line, std::vector<std::string> lines = {}, std::optional<int> exit = std::nullopt) {
  return Step{.line = std::move(line), .lines = std::move(lines), .exit = exit};
}
// Leaves line empty, which is what makes the test send a key press; without lines the press must
// go unreported.
Step Press(int64_t key, std::vector<std::string> lines = {}) {
  return Step{.lines = std::move(lines), .pressKey = key};
}

// One script. The name also becomes part of the test's name, so it has to stay unique after its
// punctuation is replaced.
struct Row {
  const char* name;
  std::vector<Step> steps;
};

// The order of checks in parseCommand decides several rows. A version 2 without a type is ignored,
// because the type is looked up first, while an unknown type with a huge version still ends the
// listener, because the version is compared before the type's text. Only integers are compared, so
// "2", 2.0 and null pass. For keys, F13 resolves to 105 and key 12 stays silent; 65536 does not
// fit 16 bits, counts as 0 and leaves no key. The generation 18446744073709551616 is one past 64
// bits, is parsed as a floating-point number and counts as 0.
const std::vector<Row> kRows = {
    {"ignored inputs",
     {Cmd("not json"), Cmd("[1]"), Cmd("{}"), Cmd("\"ping\""), Cmd("{\"type\":5}"), Cmd("{\"type\":\"bogus\"}"),
      Cmd("{\"version\":2}"), Cmd("{\"type\":\"ping\"} trailing"), Cmd("{\"type\":\"ping\",\"type\":")}},
    {"ping with and without a version",
     {Cmd(R"({"type":"ping"})", {kPong}), Cmd(R"({"type":"ping","version":1})", {kPong}),
      Cmd(R"({"type":"ping","version":"2"})", {kPong}), Cmd(R"({"type":"ping","version":2.0})", {kPong}),
      Cmd(R"({"type":"ping","version":null})", {kPong}), Cmd(R"({"version":1,"type":"ping","x":[1,{"y":2}]})", {kPong})}},
    {"version 2 ends the listener", {Cmd(R"({"type":"ping","version":2})", {kUnsupported}, 1)}},
    {"version -1 ends the listener", {Cmd(R"({"type":"configure","version":-1})", {kUnsupported}, 1)}},
    {"a huge integer version ends the listener",
     {Cmd(R"({"type":"bogus","version":18446744073709551615})", {kUnsupported}, 1)}},
    {"shutdown", {Cmd(R"({"type":"shutdown"})", {kStopped}, 0)}},
    {"configure by name; the name wins over mac_key_code",
     {Cmd(R"({"type":"configure","generation":3,"enabled":true,"key":{"name":"F13","mac_key_code":12}})",
          {configured(3)}),
      Press(12), Press(105, {keyDown(3, 1)})}},
    {"a name not in the table falls back to mac_key_code",
     {Cmd(R"({"type":"configure","generation":1,"enabled":true,"key":{"name":"NOPE","mac_key_code":12}})",
          {configured(1)}),
      Press(12, {keyDown(1, 1)})}},
    {"an empty name with mac_key_code",
     {Cmd(R"({"type":"configure","generation":3,"enabled":true,"key":{"name":"","mac_key_code":63}})", {configured(3)}),
      Press(63, {keyDown(3, 1)})}},
    {"the largest mac_key_code",
     {Cmd(R"({"type":"configure","generation":1,"enabled":true,"key":{"mac_key_code":65535}})", {configured(1)}),
      Press(65535, {keyDown(1, 1)})}},
    {"unresolvable keys",
     {Cmd(R"({"type":"configure","generation":3,"enabled":true,"key":{"name":"f13"}})", {unavailable(3)}),
      Cmd(R"({"type":"configure","generation":4,"enabled":true})", {unavailable(4)}),
      Cmd(R"({"type":"configure","generation":5,"enabled":true,"key":"A"})", {unavailable(5)}),
      Cmd(R"({"type":"configure","generation":6,"key":{"name":7}})", {unavailable(6)}),
      Cmd(R"({"type":"configure","generation":7,"key":{"name":"","mac_key_code":-1}})", {unavailable(7)}),
      Cmd(R"({"type":"configure","generation":8,"key":{"mac_key_code":1.5}})", {unavailable(8)}),
      Cmd(R"({"type":"configure","generation":9,"key":{"mac_key_code":"49"}})", {unavailable(9)}),
      Cmd(R"({"type":"configure","generation":10,"key":{"mac_key_code":65536}})", {unavailable(10)})}},
    {"generations that are not non-negative 64-bit integers count as 0",
     {Cmd(R"({"type":"configure","generation":-1,"key":{"name":"A"}})", {configured(0)}),
      Cmd(R"({"type":"configure","generation":1.5,"key":{"name":"A"}})", {configured(0)}),
      Cmd(R"({"type":"configure","generation":"7","key":{"name":"A"}})", {configured(0)}),
      Cmd(R"({"type":"configure","generation":18446744073709551616,"key":{"name":"A"}})", {configured(0)}),
      Cmd(R"({"type":"configure","generation":18446744073709551615,"key":{"name":"A"}})",
          {configured(18446744073709551615u)})}},
    {"a configure without enabled turns the listener off",
     {Cmd(R"({"type":"configure","generation":1,"enabled":true,"key":{"name":"A"}})", {configured(1)}),
      Cmd(R"({"type":"configure","generation":2,"key":{"name":"A"}})", {configured(2)}), Press(0),
      Cmd(R"({"type":"configure","generation":3,"enabled":"true","key":{"name":"A"}})", {configured(3)}), Press(0),
      Cmd(R"({"type":"set-enabled","enabled":true})"), Press(0, {keyDown(3, 1)})}},
    {"a failed configure keeps the old settings",
     {Cmd(R"({"type":"configure","generation":1,"enabled":true,"key":{"name":"A"}})", {configured(1)}),
      Cmd(R"({"type":"configure","generation":2,"enabled":false,"key":{"name":"zz"}})", {unavailable(2)}),
      Press(0, {keyDown(1, 1)})}},
    {"the cancel line of a configure comes before its reply",
     {Cmd(R"({"type":"configure","generation":1,"enabled":true,"key":{"name":"A"}})", {configured(1)}),
      Press(0, {keyDown(1, 1)}),
      Cmd(R"({"type":"configure","generation":2,"enabled":true,"key":{"name":"A"}})",
          {cancelled(1, 2, "configured"), configured(2)})}},
    {"set-enabled never replies; without enabled it hides",
     {Cmd(R"({"type":"configure","generation":1,"enabled":true,"key":{"name":"SPACE"}})", {configured(1)}),
      Cmd(R"({"type":"set-enabled","enabled":true})"), Press(49, {keyDown(1, 1)}), Cmd(R"({"type":"set-enabled"})",
      {cancelled(1, 2, "hidden")}), Cmd(R"({"type":"set-enabled","enabled":false})")}},
};

// Needs no members: the test body creates the state and the output, so no row can affect another.
class CommandTable : public ::testing::TestWithParam<Row> {};

TEST_P(CommandTable, RepliesAndEffects) {
  RecordingOutput out;
  ListenerState state;
  // Lines the state emits go into the same recording as the direct replies. This lets a row check
  // their relative order, such as a cancel line before the configured reply.
  state.setOnEmit([&out](std::string line) { out.writeOutputAsync(std::move(line)); });
  for (size_t i = 0; i < GetParam().steps.size(); ++i) {
    const Step& step = GetParam().steps[i];
    // Adds the step's index and command to a failure message, since all steps of a row share the
    // same assertions.
    SCOPED_TRACE("step " + std::to_string(i) + ": " + step.line);
    // The press bypasses the command parser; its returned decision is dropped because only the
    // emitted lines matter here.
    if (step.line.empty()) {
      (void)state.handle(step.pressKey, true);
    } else {
      parseCommand(step.line, state, out);
    }
    // Compared after every step, so a line that appears one step too early or too late fails, even
    // if the row's total output is right.
    EXPECT_EQ(out.take(), step.lines);
    EXPECT_EQ(out.exitStatus(), step.exit);
  }
}

// GoogleTest accepts only letters, digits and underscores in these names and refuses duplicates.
// "version -1 ends the listener" becomes "version__1_ends_the_listener".
INSTANTIATE_TEST_SUITE_P(Rows, CommandTable, ::testing::ValuesIn(kRows), [](const auto& param) {
  std::string name;
  // The cast matters because isalnum is undefined for negative char values.
  for (char c : std::string(param.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
});

// Of the five pieces of input, the first ping and the one ended by CR LF are answered; the invalid
// byte, the blank line and the unfinished ping are not.
TEST(CommandReader, HandlesEveryLineUntilEndOfInput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string input = "{\"type\":\"ping\"}\n\xFF\n\n{\"type\":\"ping\"}\r\n{\"type\":\"ping\"}";
  // The input is small enough for the pipe to hold, so one thread can write it all before reading.
  // Closing the write end afterwards is what lets the reader see end of input instead of waiting.
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  RecordingOutput out;
  ListenerState state;
  int reads = 0;
  EXPECT_EQ(readCommands(fds[0], state, out, [&] { ++reads; }), 0);
  ::close(fds[0]);
  // The unterminated last command is not complete, so it is not handled.
  EXPECT_EQ(out.take(), (std::vector<std::string>{kPong, kPong}));
  // End of input is reported through the return value; the reader itself does not ask the output
  // to exit.
  EXPECT_EQ(out.exitStatus(), std::nullopt);
  // The hook runs before the read that brings data and also before the one that finds the end,
  // hence at least two calls.
  EXPECT_GE(reads, 2);
}

// Reading descriptor -1 fails at once with an error that is not retried, so the status is 1 and
// not the 0 of a normal end.
TEST(CommandReader, ReadErrorIsNotEndOfInput) {
  RecordingOutput out;
  ListenerState state;
  EXPECT_EQ(readCommands(-1, state, out), 1);
}

// An option takes the next argument whatever it looks like. In the last case --app-path swallows
// "--lang", "en" is then skipped, and the language stays "zh". The mode is decided by the first
// argument alone, so "x" before --version selects the listener.
TEST(Arguments, Dispatch) {
  using Mode = Arguments::Mode;
  struct Case {
    std::vector<std::string_view> args;
    Mode mode;
    std::string appPath;
    std::string lang;
  };
  for (const auto& c : std::vector<Case>{
           {{}, Mode::listener, "", "zh"},
           {{"-v"}, Mode::version, "", "zh"},
           {{"--version", "x"}, Mode::version, "", "zh"},
           {{"x", "--version"}, Mode::listener, "", "zh"},
           {{"--accessibility-guide"}, Mode::guide, "", "zh"},
           {{"--accessibility-guide", "--app-path"}, Mode::guide, "", "zh"},
           {{"--accessibility-guide", "--lang", "en"}, Mode::guide, "", "en"},
           {{"--accessibility-guide", "--app-path", "/x/Foo.app", "--lang", "ja"}, Mode::guide, "/x/Foo.app", "ja"},
           {{"--accessibility-guide", "--app-path", "/a", "junk", "--app-path", "/b", "--lang"}, Mode::guide, "/b", "zh"},
           {{"--accessibility-guide", "--app-path", "--lang", "en"}, Mode::guide, "--lang", "zh"},
       }) {
    // A new result for each case, so values from an earlier command line cannot carry over.
    Arguments got = parseArguments(c.args);
    EXPECT_EQ(got.mode, c.mode);
    EXPECT_EQ(got.appPath, c.appPath);
    EXPECT_EQ(got.lang, c.lang);
  }
}

}  // namespace
}  // namespace tulm::keylistener
