/*
 * Checks the prompt texts, the start operation id and the policy read from the environment. The
 * prompt tests look for phrases the agents depend on, and the id tests compare against fixed
 * digests. The policy test feeds a table of variable maps through a lookup function, then compares
 * both the resulting limits and the number of warnings logged.
 */
#include <gtest/gtest.h>

#include <map>

#include "base/testutil/log_capture.h"
#include "internal/orchestrator/policy.h"
#include "internal/orchestrator/prompts.h"

namespace tulm::orchestrator {
namespace {

TEST(Prompts, PlannerTextNamesItsToolsAndRules) {
  // Looks for substrings, so the wording around them may change freely, but renaming a tool or
  // action in the prompt fails here with the phrase printed.
  for (std::string_view phrase :
       {"Planner", "orchestrator_get_state", "call_group_tool", "\"orchestrator\"", "orchestrator_commit",
        "expected_revision", "handled_signal_ids", "\"wait\"", "\"accept\"", "\"resume\"", "SAME commit",
        "orchestrator_list_agents", "\"ask_user\"", "\"finish\"", "dispatch a worker"}) {
    EXPECT_NE(kPlannerPrompt.find(phrase), std::string_view::npos) << phrase;
  }
  for (std::string_view phrase : {"Worker", "orchestrator_submit_result", "orchestrator_yield", "operation_id",
                                  "SAME operation_id", "succeeded, blocked or failed"}) {
    EXPECT_NE(kWorkerPrompt.find(phrase), std::string_view::npos) << phrase;
  }
  for (std::string_view phrase : {"general session agent", "handoff", "\"simple\"", "\"complex\"", "delegated"}) {
    EXPECT_NE(kGeneralSessionPrompt.find(phrase), std::string_view::npos) << phrase;
  }
}

TEST(Prompts, PolicyPromptComesFirst) {
  // Two blanks trim to nothing, so neither a policy nor the separating blank line appears.
  EXPECT_EQ(BuildPlannerSystemPrompt("  "), kPlannerPrompt);
  EXPECT_EQ(BuildPlannerSystemPrompt(" Be brief. "), "Be brief.\n\n" + std::string(kPlannerPrompt));
}

// Records keep start operation ids: the digest never changes.
TEST(StartOperationID, GoldenAndOrderSensitive) {
  // A failure here means the encoded text changed, by key name, key order or value format;
  // updating the digest would cut the link to ids already stored.
  EXPECT_EQ(StartOperationIDFor("s1", "Build X", "tulm", "p", std::nullopt),
            "9777d5ee8239f71f57763462b9863fd543e0c6f02af47e6cdc56aaa95ea92e84");
  EXPECT_EQ(StartOperationIDFor("s1", "Build X", "tulm", "p", std::vector<std::string>{"a", "b"}),
            "c131659d3372bc6077b6602bc56a37f21b118c414fa2bb03b18ffc36203ff8d3");
  // Constraints are hashed as a list, not as a set, so the same two entries in another order make
  // another request.
  EXPECT_NE(StartOperationIDFor("s1", "Build X", "tulm", "p", std::vector<std::string>{"b", "a"}),
            StartOperationIDFor("s1", "Build X", "tulm", "p", std::vector<std::string>{"a", "b"}));
  // An empty list is hashed as [] and a missing one as null.
  EXPECT_NE(StartOperationIDFor("s1", "Build X", "tulm", "p", std::vector<std::string>{}),
            StartOperationIDFor("s1", "Build X", "tulm", "p", std::nullopt));
}

// Maps each environment to the expected limits. A bad value falls back to the default of its own
// variable and logs one warning; the other variables still take effect.
TEST(Policy, EnvironmentTable) {
  struct Case {
    std::map<std::string, std::string> env;
    int64_t turns, runs;
    std::chrono::nanoseconds timeout;
    size_t warnings;
  };
  using std::chrono::minutes;
  // Spaces and a leading plus are accepted: " 8 " gives 8 and "+7" gives 7. "90" lacks a unit,
  // "1e3" is no plain integer and 99999999999999999999 exceeds int64, so each falls back with a
  // warning. Zero is a valid value, negatives are not. A timeout of blanks counts as unset and
  // logs nothing.
  const Case cases[] = {
      {{}, 20, 4, minutes(30), 0},
      {{{"TULM_ORCHESTRATOR_MAX_ACTIVE_RUNS", " 8 "}, {"TULM_ORCHESTRATOR_TURN_TIMEOUT", "90"}}, 20, 8, minutes(30), 1},
      {{{"TULM_ORCHESTRATOR_MAX_ACTIVE_RUNS", "-1"}}, 20, 4, minutes(30), 1},
      {{{"TULM_ORCHESTRATOR_MAX_ACTIVE_RUNS", "abc"}}, 20, 4, minutes(30), 1},
      {{{"TULM_ORCHESTRATOR_MAX_ACTOR_TURNS", "0"}, {"TULM_ORCHESTRATOR_TURN_TIMEOUT", "0"}}, 0, 4, minutes(0), 0},
      {{{"TULM_ORCHESTRATOR_MAX_ACTOR_TURNS", "+7"}, {"TULM_ORCHESTRATOR_TURN_TIMEOUT", "1h30m"}}, 7, 4, minutes(90), 0},
      {{{"TULM_ORCHESTRATOR_MAX_ACTOR_TURNS", "99999999999999999999"}, {"TULM_ORCHESTRATOR_TURN_TIMEOUT", "-5m"}},
       20, 4, minutes(30), 2},
      {{{"TULM_ORCHESTRATOR_MAX_ACTOR_TURNS", "1e3"}, {"TULM_ORCHESTRATOR_TURN_TIMEOUT", "  "}}, 20, 4, minutes(30), 1},
  };
  for (const Case& c : cases) {
    // Created inside the loop so that the count below belongs to this row.
    testutil::LogCapture logs;
    PolicySnapshot p = DefaultPolicyFromEnv([&c](const std::string& name) {
      // A missing variable is reported as an empty string, which gives the default without a
      // warning, as the first row shows.
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    });
    EXPECT_EQ(p.MaxActorTurns, c.turns);
    EXPECT_EQ(p.MaxActiveRuns, c.runs);
    // The policy holds the timeout as a count of nanoseconds: 30 minutes is 1800000000000.
    EXPECT_EQ(p.Timeout, c.timeout.count());
    auto warnings = logs.With("invalid orchestrator policy env value, using default");
    EXPECT_EQ(warnings.size(), c.warnings);
    if (c.env.contains("TULM_ORCHESTRATOR_TURN_TIMEOUT") && c.env.at("TULM_ORCHESTRATOR_TURN_TIMEOUT") == "90") {
      // The size is asserted first because the next line indexes the list.
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_NE(warnings[0].find("name=TULM_ORCHESTRATOR_TURN_TIMEOUT"), std::string::npos) << warnings[0];
    }
  }
}

}  // namespace
}  // namespace tulm::orchestrator
