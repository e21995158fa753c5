/*
 * Checks the record rules and the status steps with tables of small edits to a valid base record.
 * Each case gets fresh records, applies its edit and compares the whole error message, so both the
 * wording and the order in which faults are found are pinned. The tests after the tables cover the
 * start from an empty record and the set of end statuses.
 */
#include <gtest/gtest.h>

#include <functional>

#include "internal/orchestrator/model.h"

namespace tulm::orchestrator {
namespace {

// Sets just the id and status, so a case that needs a parent run adds it afterwards.
Run RunNamed(std::string id, std::string status) {
  Run r;
  r.ID = std::move(id);
  r.Status = std::move(status);
  return r;
}

// The run is empty by default, which the rules read as an effect that belongs to no run.
Effect EffectNamed(std::string id, std::string status, std::string run = "") {
  Effect e;
  e.ID = std::move(id);
  e.Status = std::move(status);
  e.RunID = std::move(run);
  return e;
}

// Valid as it stands and without runs, signals or effects, so an error in a case comes from its
// edit.
State Base() {
  State s;
  s.ID = "o";
  s.Status = "running";
  return s;
}

TEST(ValidateState, Table) {
  struct Case {
    const char* name;
    std::function<void(State&)> edit;
    const char* error;  // empty: valid
  };
  const Case cases[] = {
      {"valid", [](State&) {}, ""},
      {"empty status", [](State& s) { s.Status = ""; }, R"(unsupported orchestration status "")"},
      {"unknown status", [](State& s) { s.Status = "Done"; }, R"(unsupported orchestration status "Done")"},
      {"blank run id", [](State& s) { s.Runs = {RunNamed("  ", "queued")}; }, "orchestrator run id is required"},
      {"duplicate run id after trimming",
       [](State& s) { s.Runs = {RunNamed("r", "queued"), RunNamed(" r ", "queued")}; },
       R"(duplicate orchestrator run id "r")"},
      {"run status", [](State& s) { s.Runs = {RunNamed("r", "done")}; }, R"(run "r": unsupported status "done")"},
      {"status before parent",
       [](State& s) {
         // Two faults at once: the first run has no such parent and the second a bad status. The
         // status is expected, because all runs pass that check before any parent is looked up.
         s.Runs = {RunNamed("a", "queued"), RunNamed("b", "bad")};
         s.Runs[0].ParentRunID = "zz";
       },
       R"(run "b": unsupported status "bad")"},
      {"missing parent",
       [](State& s) {
         // The same missing parent with no other fault, so here the second pass over the runs gets
         // to report it.
         s.Runs = {RunNamed("a", "queued")};
         s.Runs[0].ParentRunID = "zz";
       },
       R"(run "a": parent run "zz" does not exist)"},
      {"blank signal id", [](State& s) { s.Signals = {Signal{.ID = " "}}; }, "orchestrator signal id is required"},
      {"duplicate signal", [](State& s) { s.Signals = {Signal{.ID = "g"}, Signal{.ID = "g"}}; },
       R"(duplicate orchestrator signal id "g")"},
      {"signal run", [](State& s) { s.Signals = {Signal{.ID = "g", .RunID = "r"}}; },
       R"(signal "g": run "r" does not exist)"},
      {"blank effect id", [](State& s) { s.Effects = {EffectNamed("", "pending")}; },
       "orchestrator effect id is required"},
      {"duplicate effect", [](State& s) { s.Effects = {EffectNamed("e", "pending"), EffectNamed("e", "pending")}; },
       R"(duplicate orchestrator effect id "e")"},
      {"effect status", [](State& s) { s.Effects = {EffectNamed("e", "waiting")}; },
       R"(effect "e": unsupported status "waiting")"},
      {"effect run", [](State& s) { s.Effects = {EffectNamed("e", "pending", "r")}; },
       R"(effect "e": run "r" does not exist)"},
      {"signal and effect types unchecked",
       [](State& s) {
         // The run exists so that both references hold, leaving the odd types as the one thing
         // that could be refused.
         s.Runs = {RunNamed("r", "queued")};
         s.Signals = {Signal{.ID = "g", .Type = "anything", .RunID = "r"}};
         s.Effects = {EffectNamed("e", "pending", "r")};
         s.Effects[0].Type = "anything";
       },
       ""},
  };
  for (const Case& c : cases) {
    State s = Base();
    c.edit(s);
    auto st = ValidateState(s);
    // Compared as a string view, since comparing the char pointer itself would not look at the
    // text.
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      // Reading the error needs a failed status, so a case wrongly accepted ends the test here
      // instead of going on to the next line.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.error) << c.name;
    }
  }
}

TEST(ValidateTransition, Table) {
  struct Case {
    const char* name;
    // The edit gets both records, so a case can set the starting status as well as the one stepped
    // to.
    std::function<void(State& prev, State& next)> edit;
    const char* error;
  };
  const Case cases[] = {
      {"unchanged", [](State&, State&) {}, ""},
      {"id change", [](State&, State& n) { n.ID = "other"; }, "orchestration id cannot change"},
      {"planning to waiting", [](State& p, State& n) { p.Status = "planning"; n.Status = "waiting_user"; }, ""},
      {"back to planning", [](State&, State& n) { n.Status = "planning"; },
       R"(orchestration "o": illegal status transition running -> planning)"},
      {"terminal stays", [](State& p, State& n) { p.Status = n.Status = "completed"; }, ""},
      {"terminal leaves", [](State& p, State& n) { p.Status = "completed"; n.Status = "running"; },
       R"(orchestration "o": illegal status transition completed -> running)"},
      {"unknown previous status", [](State& p, State&) { p.Status = "odd"; },
       R"(orchestration "o": unknown status odd)"},
      {"new run queued", [](State&, State& n) { n.Runs = {RunNamed("r", "queued")}; }, ""},
      {"new run submitted", [](State&, State& n) { n.Runs = {RunNamed("r", "submitted")}; },
       R"(run "r": new run must start as "queued" or "running", got "submitted")"},
      {"yielded to queued",
       [](State& p, State& n) {
         // Queued is reachable from yielded as well as being a place to start, so a run may return
         // to it.
         p.Runs = {RunNamed("r", "yielded")};
         n.Runs = {RunNamed("r", "queued")};
       },
       ""},
      {"queued to submitted",
       [](State& p, State& n) {
         // Both statuses are known, and just the step is refused: a run has to be running before
         // it is submitted.
         p.Runs = {RunNamed("r", "queued")};
         n.Runs = {RunNamed("r", "submitted")};
       },
       R"(run "r": illegal status transition queued -> submitted)"},
      {"accepted back to running",
       [](State& p, State& n) {
         // Accepted is an end with an empty row, so even a return to running is illegal.
         p.Runs = {RunNamed("r", "accepted")};
         n.Runs = {RunNamed("r", "running")};
       },
       R"(run "r": illegal status transition accepted -> running)"},
      {"run removed", [](State& p, State&) { p.Runs = {RunNamed("r", "queued")}; }, R"(run "r": cannot be removed)"},
      {"new effect running", [](State&, State& n) { n.Effects = {EffectNamed("e", "running")}; },
       R"(effect "e": new effect must start as "pending", got "running")"},
      {"effect retry",
       [](State& p, State& n) {
         // Failed is an end for runs and orchestrations, but an effect may go from it back to
         // pending.
         p.Effects = {EffectNamed("e", "failed")};
         n.Effects = {EffectNamed("e", "pending")};
       },
       ""},
      {"completed effect moves",
       [](State& p, State& n) {
         // Completed has no such way back, so a finished effect cannot be queued for a second run.
         p.Effects = {EffectNamed("e", "completed")};
         n.Effects = {EffectNamed("e", "pending")};
       },
       R"(effect "e": illegal status transition completed -> pending)"},
      {"effect removed", [](State& p, State&) { p.Effects = {EffectNamed("e", "completed")}; }, ""},
  };
  for (const Case& c : cases) {
    State prev = Base();
    // Both sides begin equal, so the id and status checks pass unless the case changes one of
    // them.
    State next = Base();
    c.edit(prev, next);
    // ValidateState is not called here, which lets a case use a previous status such as "odd" and
    // reach the step check's own message.
    auto st = ValidateTransition(prev, next);
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.error) << c.name;
    }
  }
}

TEST(ValidateTransition, FromTheEmptyRecordAcceptsAnyIdAndStatus) {
  State next = Base();
  // No step from planning or running is needed: with an empty previous status the table is not
  // consulted, so a record may begin at an end.
  next.Status = "cancelled";
  EXPECT_TRUE(ValidateTransition(State{}, next));
  EXPECT_TRUE(ValidateNewState(next));
  // Accepted is a known status, so ValidateState lets it through. The refusal comes from the rule
  // that a new run starts as queued or running.
  next.Runs = {RunNamed("r", "accepted")};
  EXPECT_FALSE(ValidateNewState(next));
}

TEST(IsTerminal, OnlyTheThreeEnds) {
  for (const char* s : {"completed", "failed", "cancelled"}) EXPECT_TRUE(IsTerminal(s)) << s;
  // Waiting for the user is a pause that can return to running, and the empty status of a blank
  // record is no end either.
  for (const char* s : {"planning", "running", "waiting_user", ""}) EXPECT_FALSE(IsTerminal(s)) << s;
}

}  // namespace
}  // namespace tulm::orchestrator
