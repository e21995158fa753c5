/*
 * Checks SessionStates by itself, without a handler or a store. The tests cover which states count
 * as busy, that the live state and the started mark do not affect each other, and that the tables
 * hold up under several threads at once.
 */
#include "handler/session_states.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "handler/session_view.h"

namespace tulm::handler {
namespace {

TEST(SessionStatesTest, SetLiveIfBusyOnlyReplacesABusyState) {
  struct Case {
    const char* before;  // null: no live state
    bool replaced;
  };
  const Case cases[] = {
      {nullptr, false},  {"idle", false}, {"_exit", false},
      {"running", true}, {"_initializing", true}, {"requires_action", true},
  };
  for (const Case& c : cases) {
    SessionStates states;
    if (c.before != nullptr) states.SetLive("s", c.before);
    EXPECT_EQ(states.SetLiveIfBusy("s", kStateIdle), c.replaced) << (c.before ? c.before : "none");
    // A refused call has to leave the table as it was: "_exit" stays "_exit", and a missing state
    // still reads as "".
    std::string want = c.replaced ? std::string(kStateIdle) : (c.before ? c.before : "");
    EXPECT_EQ(states.Live("s"), want) << (c.before ? c.before : "none");
  }
}

TEST(SessionStatesTest, LiveAndStartedAreKeptApart) {
  SessionStates states;
  EXPECT_EQ(states.Live("s"), "");
  EXPECT_FALSE(states.Started("s"));
  states.SetLive("s", "running");
  states.SetLive("s", "requires_action");
  states.MarkStarted("s");
  states.MarkStarted("s");
  EXPECT_EQ(states.Live("s"), "requires_action");
  EXPECT_TRUE(states.Started("s"));
  EXPECT_FALSE(states.Started("t"));

  states.MarkClosed("s");
  EXPECT_FALSE(states.Started("s"));
  EXPECT_EQ(states.Live("s"), "requires_action") << "closing the executor session keeps the state";
  states.MarkStarted("s");
  states.ForgetLive("s");
  EXPECT_EQ(states.Live("s"), "");
  EXPECT_TRUE(states.Started("s")) << "forgetting the state keeps the executor session";
  states.ForgetLive("nobody");
  states.MarkClosed("nobody");
}

// Each thread writes only its own id, "s0" to "s3", so the end result is known even though all of
// them contend for the same tables.
TEST(SessionStatesTest, ConcurrentWritersAndReaders) {
  SessionStates states;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&states, t] {
      std::string id = "s" + std::to_string(t);
      for (int i = 0; i < 2000; ++i) {
        // Even rounds go from "running" to "requires_action"; odd rounds stay "idle", since
        // SetLiveIfBusy refuses there.
        states.SetLive(id, i % 2 == 0 ? "running" : "idle");
        (void)states.SetLiveIfBusy(id, "requires_action");
        states.MarkStarted(id);
        (void)states.Live("s0");
        (void)states.Started("s1");
        states.MarkClosed(id);
      }
      // Makes the final state independent of whether the last round was even or odd.
      states.SetLive(id, "idle");
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(states.Live("s" + std::to_string(t)), "idle");
    EXPECT_FALSE(states.Started("s" + std::to_string(t)));
  }
}

}  // namespace
}  // namespace tulm::handler
