/*
 * Drives ListenerState through TapHandler, mostly from a table of timed steps, and compares each
 * step's decision, output lines and exit status with what the row expects. The helper functions
 * build the steps, and one parameterised test replays a row against fresh objects with a clock it
 * sets by hand. A separate test calls cancel directly. The last one runs events and commands on
 * two threads, then sorts the emitted lines by sequence number and replays them to check that they
 * tell a consistent story.
 */
#include "key-listener/listener_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "key-listener/limiter.h"
#include "key-listener/tap_handler.h"
#include "key-listener/testing/recording_output.h"

namespace tulm::keylistener {
namespace {

using testing::cancelled;
using testing::keyDown;
using testing::keyUp;
using testing::RecordingOutput;

constexpr int64_t kA = 0;
constexpr int64_t kB = 11;
constexpr int64_t kLeftShift = 56;
constexpr int64_t kRightShift = 60;
constexpr int64_t kCapsLock = 57;
constexpr uint64_t kShift = 0x20000;
constexpr uint64_t kLeftShiftBit = 0x2;
constexpr uint64_t kRightShiftBit = 0x4;

// Spelled out in full rather than taken from lines.h, so a changed byte in the output fails the
// rows that expect it.
const std::string kListenerDisabled =
    "{\"version\":1,\"type\":\"error\",\"code\":\"listener_disabled\","
    "\"message\":\"event tap disabled too many times\"}\n";

// One operation of a timed sequence and what it must produce.
struct StateStep {
  enum Kind { configure, setEnabled, down, up, flags, tapDisabled, connectionLost } kind;
  uint64_t generation = 0;
  int64_t key = 0;
  bool enabled = false;
  uint64_t flagWord = 0;
  // Counted from the start of the row, not from the previous step.
  double atSeconds = 0;
  // Left unset for commands, which return no decision; the runner compares it with an equally
  // unset value.
  std::optional<Decision> decision = {};  // for events
  // The exact lines of this step; an empty list demands silence, as for a swallowed auto-repeat.
  std::vector<std::string> lines = {};
  std::optional<int> exit = {};
};

StateStep Configure(uint64_t generation, int64_t key, bool enabled, std::vector<std::string> lines = {}) {
  return StateStep{.kind = StateStep::configure, .generation = generation, .key = key, .enabled = enabled, .lines = lines};
}
StateStep SetEnabled(bool enabled, std::vector<std::string> lines = {}) {
  return StateStep{.kind = StateStep::setEnabled, .enabled = enabled, .lines = lines};
}
StateStep Down(int64_t key, Decision d, std::vector<std::string> lines = {}) {
  return StateStep{.kind = StateStep::down, .key = key, .decision = d, .lines = lines};
}
StateStep Up(int64_t key, Decision d, std::vector<std::string> lines = {}) {
  return StateStep{.kind = StateStep::up, .key = key, .decision = d, .lines = lines};
}
StateStep Flags(int64_t key, uint64_t flagWord, Decision d, std::vector<std::string> lines = {}) {
  return StateStep{.kind = StateStep::flags, .key = key, .flagWord = flagWord, .decision = d, .lines = lines};
}
// The notice itself passes whether or not the tap is turned on again; giving an exit status also
// makes the step expect the listener_disabled line.
StateStep TapDisabled(double atSeconds, std::optional<int> exit = std::nullopt) {
  std::vector<std::string> lines;
  if (exit) lines.push_back(kListenerDisabled);
  return StateStep{.kind = StateStep::tapDisabled, .atSeconds = atSeconds, .decision = Decision::pass, .lines = lines, .exit = exit};
}

struct StateRow {
  const char* name;
  std::vector<StateStep> steps;
};

constexpr auto pass = Decision::pass;
constexpr auto block = Decision::block;

// Sequence numbers run on through a row across configures, and a step without lines uses none up.
// In the row with an entry exactly 10.0 s old, 0, 5 and 9.5 fill the limit; at 10.0 the first
// drops out, at 15.0 the second does. At 15.5 the entries 9.5, 10.0 and 15.0 are all younger than
// 10 s, so that notice ends the listener. In the pair rule row, left Shift's second event is a
// release although the flag is still set, because right Shift is held.
const std::vector<StateRow> kStateRows = {
    {"every event passes before any configure",
     {Down(kA, pass), Up(kA, pass), Flags(kLeftShift, kShift | kLeftShiftBit, pass)}},
    {"press, auto-repeat and release of the target",
     {Configure(1, kA, true), Down(kA, block, {keyDown(1, 1)}), Down(kA, block), Down(kA, block),
      Up(kA, block, {keyUp(1, 2)}), Up(kA, pass), Down(kB, pass), Up(kB, pass), Down(kA, block, {keyDown(1, 3)})}},
    {"disabled target passes",
     {Configure(1, kA, false), Down(kA, pass), Up(kA, pass), Up(kB, pass)}},
    {"configure while held cancels; auto-repeat starts a new press under the new generation",
     {Configure(4, kA, true), Down(kA, block, {keyDown(4, 1)}),
      Configure(5, kA, true, {cancelled(4, 2, "configured")}), Down(kA, block, {keyDown(5, 3)}),
      Down(kA, block), Up(kA, block, {keyUp(5, 4)})}},
    {"the release of a cancelled press is swallowed without a line",
     {Configure(4, kA, true), Down(kA, block, {keyDown(4, 1)}),
      Configure(5, kA, true, {cancelled(4, 2, "configured")}), Up(kA, block), Up(kA, pass),
      Down(kA, block, {keyDown(5, 3)})}},
    {"release recognised after the target changed",
     {Configure(1, kA, true), Down(kA, block, {keyDown(1, 1)}),
      Configure(2, kB, true, {cancelled(1, 2, "configured")}), Down(kA, pass), Up(kA, block), Up(kA, pass),
      Down(kB, block, {keyDown(2, 3)}), Up(kB, block, {keyUp(2, 4)})}},
    {"a configure repeating the settings still cancels, once",
     {Configure(3, kA, true), Down(kA, block, {keyDown(3, 1)}),
      Configure(3, kA, true, {cancelled(3, 2, "configured")}), Configure(3, kA, true), Up(kA, block)}},
    {"a configure that finds no press moves no sequence",
     {Configure(1, kA, true), Down(kA, block, {keyDown(1, 1)}), Up(kA, block, {keyUp(1, 2)}),
      Configure(2, kA, true), Configure(3, kB, false), Configure(4, kA, true), Down(kA, block, {keyDown(4, 3)})}},
    {"hiding cancels once; showing never emits; downs pass while hidden",
     {Configure(1, kA, true), Down(kA, block, {keyDown(1, 1)}), SetEnabled(false, {cancelled(1, 2, "hidden")}),
      SetEnabled(false), Down(kA, pass), SetEnabled(true), Up(kA, block), Down(kA, block, {keyDown(1, 3)})}},
    {"showing and hiding with nothing held emit nothing",
     {Configure(1, kA, false), SetEnabled(true), SetEnabled(true), SetEnabled(false), SetEnabled(true),
      Down(kA, block, {keyDown(1, 1)})}},
    {"a press after hiding and showing again is reported, its release too",
     {Configure(7, kA, true), Down(kA, block, {keyDown(7, 1)}), SetEnabled(false, {cancelled(7, 2, "hidden")}),
      SetEnabled(true), Down(kA, block, {keyDown(7, 3)}), Up(kA, block, {keyUp(7, 4)})}},
    {"right Shift told from left Shift by device bits",
     {Configure(1, kRightShift, true), Flags(kLeftShift, kShift | kLeftShiftBit, pass),
      Flags(kRightShift, kShift | kLeftShiftBit | kRightShiftBit, block, {keyDown(1, 1)}),
      Flags(kLeftShift, kShift | kRightShiftBit, pass), Flags(kRightShift, 0, block, {keyUp(1, 2)})}},
    {"left Shift without device bits: the pair rule",
     {Configure(1, kLeftShift, true), Flags(kLeftShift, kShift, block, {keyDown(1, 1)}),
      Flags(kRightShift, kShift, pass), Flags(kLeftShift, kShift, block, {keyUp(1, 2)}),
      Flags(kLeftShift, kShift, block, {keyDown(1, 3)}), Flags(kLeftShift, 0, block, {keyUp(1, 4)})}},
    {"Caps Lock is down while locked",
     {Configure(1, kCapsLock, true), Flags(kCapsLock, 0x10000, block, {keyDown(1, 1)}),
      Flags(kCapsLock, 0x10000, block), Flags(kCapsLock, 0, block, {keyUp(1, 2)}), Flags(kCapsLock, 0, pass)}},
    {"the fourth tap-disabled notice within 10 s ends the listener",
     {Configure(1, kA, true), TapDisabled(0), TapDisabled(1), TapDisabled(2), TapDisabled(9.9, 1)}},
    {"an entry exactly 10.0 s old is dropped",
     {TapDisabled(0), TapDisabled(5), TapDisabled(9.5), TapDisabled(10.0), TapDisabled(15.0), TapDisabled(15.5, 1)}},
    {"notices 10 s apart are re-enabled for ever",
     {TapDisabled(0), TapDisabled(10), TapDisabled(20), TapDisabled(30), TapDisabled(40), TapDisabled(50),
      TapDisabled(60), TapDisabled(70)}},
    {"three notices in a burst, then calm, then three more",
     {TapDisabled(0), TapDisabled(0.1), TapDisabled(0.2), TapDisabled(10.2), TapDisabled(10.3), TapDisabled(10.4)}},
    {"a lost event source ends the listener",
     {Configure(1, kA, true), Down(kA, block, {keyDown(1, 1)}),
      StateStep{.kind = StateStep::connectionLost, .decision = pass, .lines = {kListenerDisabled}, .exit = 1}}},
};

class StateMachineTable : public ::testing::TestWithParam<StateRow> {};

// State, limiter and tap are new for each row, so numbering starts at 1 and no held press or
// remembered modifier leaks from one row to the next.
TEST_P(StateMachineTable, ProducesDecisionsLinesAndExits) {
  const StateRow& row = GetParam();
  RecordingOutput out;
  ListenerState state;
  state.setOnEmit([&out](std::string line) { out.writeOutputAsync(std::move(line)); });
  // An arbitrary start well away from zero; the limiter only looks at differences between times.
  const auto epoch = std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 50));
  auto now = epoch;
  // Captures now by reference, so a later assignment in the tapDisabled step moves the limiter's
  // clock.
  ReenableLimiter limiter([&now] { return now; });
  TapHandler tap(state, limiter, out);

  for (size_t i = 0; i < row.steps.size(); ++i) {
    const StateStep& step = row.steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    std::optional<Decision> decision;
    switch (step.kind) {
      case StateStep::configure:
        state.configure(step.generation, step.key, step.enabled);
        break;
      case StateStep::setEnabled:
        state.setEnabled(step.enabled);
        break;
      case StateStep::down:
        decision = tap.tapCallback(TapEvent{.type = EventType::keyDown, .keyCode = step.key});
        break;
      case StateStep::up:
        decision = tap.tapCallback(TapEvent{.type = EventType::keyUp, .keyCode = step.key});
        break;
      case StateStep::flags:
        decision = tap.tapCallback(TapEvent{.type = EventType::flagsChanged, .keyCode = step.key, .flags = step.flagWord});
        break;
      case StateStep::tapDisabled:
        // Set before the event is sent, because the limiter reads the clock while handling it.
        now = epoch + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                          std::chrono::duration<double>(step.atSeconds));
        decision = tap.tapCallback(TapEvent{.type = EventType::tapDisabled});
        break;
      case StateStep::connectionLost:
        decision = tap.tapCallback(TapEvent{.type = EventType::connectionLost});
        break;
    }
    EXPECT_EQ(decision, step.decision);
    // Taking the lines empties the record, so each step answers only for its own output.
    EXPECT_EQ(out.take(), step.lines);
    EXPECT_EQ(out.exitStatus(), step.exit);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, StateMachineTable, ::testing::ValuesIn(kStateRows), [](const auto& param) {
  std::string name;
  // GoogleTest allows only letters, digits and underscores here, so "10.0 s" becomes "10_0_s".
  // Names must stay distinct after this replacement. The cast matters because isalnum is undefined
  // for negative char values.
  for (char c : std::string(param.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
});

TEST(ListenerState, CancelIsTheSharedCancelStep) {
  RecordingOutput out;
  ListenerState state;
  state.setOnEmit([&out](std::string line) { out.writeOutputAsync(std::move(line)); });
  // With no press held there is nothing to cancel, and no number is spent: the DOWN below still
  // gets 1.
  state.cancel("hidden");
  EXPECT_TRUE(out.take().empty());
  state.configure(2, kA, true);
  EXPECT_EQ(state.handle(kA, true), Decision::block);
  state.cancel("configured");
  // The second cancel finds the press already cancelled and must add no line.
  state.cancel("configured");
  EXPECT_EQ(out.take(), (std::vector<std::string>{keyDown(2, 1), cancelled(2, 2, "configured")}));
  // A cancelled press remains captured until its release arrives, which is how that release can
  // still be recognised and swallowed.
  EXPECT_TRUE(state.matchesCaptured(kA));
  EXPECT_FALSE(state.matchesCaptured(kB));
}

// The event thread feeds down/up pairs while the command thread configures
// and toggles enabled: every sequence number appears once, and every release
// and cancel carries the generation of the press it ends.
TEST(ListenerState, RaceBetweenEventsAndCommandsKeepsSequenceAndGenerations) {
  // Both threads reach the callback after ListenerState has let go of its own lock, so the vector
  // needs this one.
  std::mutex mu;
  std::vector<std::string> lines;
  std::atomic<size_t> cancelLines = 0;
  ListenerState state;
  state.setOnEmit([&](std::string line) {
    // Counted in an atomic so that the command loop can read it without taking mu. The quotes in
    // the search text match the type value alone.
    if (line.find("\"cancel\"") != std::string::npos) ++cancelLines;
    std::lock_guard guard(mu);
    lines.push_back(std::move(line));
  });
  // Needed only to build the tap: key and cancel lines go to the callback above, and no step here
  // disables the tap.
  RecordingOutput out;
  ReenableLimiter limiter([] { return std::chrono::system_clock::now(); });
  TapHandler tap(state, limiter, out);
  state.configure(1, kA, true);

  std::atomic<bool> stop = false;
  std::atomic<size_t> pairs = 0;
  std::thread events([&] {
    // The second down is normally a swallowed repeat. If a command cancelled the press in between,
    // it opens a new press under the current generation instead, and the up then ends that one.
    while (!stop) {
      (void)tap.tapCallback(TapEvent{.type = EventType::keyDown, .keyCode = kA});
      std::this_thread::yield();  // hold the key a little, so commands meet held presses
      (void)tap.tapCallback(TapEvent{.type = EventType::keyDown, .keyCode = kA});
      (void)tap.tapCallback(TapEvent{.type = EventType::keyUp, .keyCode = kA});
      // Counts rounds, not reported presses: while B is the target, new downs of A pass and give
      // no line.
      ++pairs;
    }
  });
  // Until both kinds of ending have happened often enough; the deadline only
  // guards against a hang (a loaded machine under the sanitizers needs more
  // than a few seconds for that).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Continues from the configure(1, ...) above, so generations only rise; the check on
  // lastPressGeneration below relies on that.
  uint64_t generation = 1;
  for (int i = 0; (pairs < 5000 || cancelLines < 200) && std::chrono::steady_clock::now() < deadline; ++i) {
    // Every fifth round moves the target to B, so a held A may have to be released after it
    // stopped being the target.
    state.configure(++generation, i % 5 == 4 ? kB : kA, true);
    // Hides in rounds 0, 3, 6 and so on, which cancels a press begun since the configure just
    // above. In the other rounds the listener is already enabled and the call does nothing.
    state.setEnabled(i % 3 != 0);
    state.setEnabled(true);
    std::this_thread::yield();
  }
  stop = true;
  // After the join no other thread can emit, so lines is read below without mu.
  events.join();

  std::map<uint64_t, nlohmann::json> bySequence;
  for (const auto& line : lines) {
    auto j = nlohmann::json::parse(line);
    // Keying by sequence restores the order in which the state changed, since the callback order
    // may differ; emplace reports false when a number comes twice.
    ASSERT_TRUE(bySequence.emplace(j["sequence"].get<uint64_t>(), j).second) << "repeated: " << line;
  }
  ASSERT_FALSE(bySequence.empty());
  EXPECT_EQ(bySequence.begin()->first, 1u);
  // Distinct numbers starting at 1 have no gap exactly when the last equals their count: 1, 2, 4
  // would give 4 against 3.
  EXPECT_EQ(bySequence.rbegin()->first, bySequence.size()) << "a sequence number is missing";

  size_t downs = 0;
  size_t cancels = 0;
  std::optional<uint64_t> openGeneration;  // the held press, when any
  // The release of a cancelled press writes no line, so the replay cannot see it. The press
  // therefore stays open but marked cancelled, and the next DOWN may replace it.
  bool openCancelled = false;
  uint64_t lastPressGeneration = 0;
  for (const auto& [sequence, j] : bySequence) {
    const uint64_t g = j["generation"].get<uint64_t>();
    if (j["type"] == "key" && j["state"] == "DOWN") {
      ASSERT_TRUE(!openGeneration || openCancelled) << "press over an uncancelled press at " << sequence;
      // Equal is allowed, because several presses can happen under one generation.
      ASSERT_GE(g, lastPressGeneration);
      openGeneration = lastPressGeneration = g;
      openCancelled = false;
      ++downs;
    } else if (j["type"] == "key") {
      // An UP after a cancel would end the same press twice, so a cancelled press does not count
      // as open here.
      ASSERT_TRUE(openGeneration && !openCancelled) << "release without a press at " << sequence;
      ASSERT_EQ(g, *openGeneration) << "release at " << sequence;
      openGeneration.reset();
    } else {
      ASSERT_EQ(j["type"], "cancel");
      ASSERT_TRUE(openGeneration && !openCancelled) << "cancel without a press at " << sequence;
      // Fails if a cancel were labelled with the generation being configured instead of that of
      // the press it ends.
      ASSERT_EQ(g, *openGeneration) << "cancel at " << sequence;
      openCancelled = true;
      ++cancels;
    }
  }
  // Both threads really met: presses ended by releases and by cancels.
  EXPECT_GE(downs, 1000u);
  EXPECT_GE(cancels, 200u);
  // A press is cancelled at most once, so downs can never be fewer than cancels; strictly more
  // means at least one press escaped every cancel.
  EXPECT_GT(downs, cancels);
}

}  // namespace
}  // namespace tulm::keylistener
