/*
 * These tests pin the rules of the advance loop and the exact prompt texts on records built in
 * memory, with times passed in as plain numbers. Small builders make runs and effects. The tests
 * then compare what may start, what is due next, which runs have timed out and how long a
 * cancellation waits. The last test fixes the wording sent to workers and the planner, so a
 * changed word there fails it.
 */
#include "internal/orchestrator/advance.h"

#include <gtest/gtest.h>

#include "internal/orchestrator/prompts.h"

namespace tulm::orchestrator {
namespace {

using std::chrono::minutes;

// Fields not passed keep their defaults, so a test that cares about the turn's start sets it
// afterwards.
Run RunWith(std::string id, std::string_view status) {
  Run r;
  r.ID = std::move(id);
  r.Status = std::string(status);
  return r;
}

// A next attempt of 0 lies before every time used in these tests, so an effect built without one
// is already due.
Effect EffectWith(std::string id, std::string_view type, std::string run, std::string_view status,
                  int64_t next = 0) {
  Effect e;
  e.ID = std::move(id);
  e.Type = std::string(type);
  e.RunID = std::move(run);
  e.Status = std::string(status);
  e.NextAttemptAt = next;
  return e;
}

// The order is kept, so comparing the ids checks the order of the result as well as its content.
std::vector<std::string> Ids(const std::vector<Effect>& effects) {
  std::vector<std::string> out;
  for (const Effect& e : effects) out.push_back(e.ID);
  return out;
}

// Two runs of the base record are running, "busy" and "timed". A limit of 3 therefore leaves 3 - 2
// = 1 unit for queued runs, a limit of 2 leaves none, and 0 switches the budget off.
TEST(DispatchableEffectsTest, BudgetAndWaitingSignalsDecideWhatStarts) {
  constexpr int64_t kAt = 1000000;
  State base;
  base.Runs = {RunWith("busy", kStatusRunning), RunWith("q1", kRunQueued), RunWith("q2", kRunQueued),
               RunWith("q3", kRunQueued), RunWith("timed", kStatusRunning)};
  // The signal is unhandled, so the resume of "timed" must wait for the planner, while its
  // cancellation may still start.
  Signal timeout{"sig", std::string(kSignalRunTimeout), "timed", nullptr, false, 0};
  base.Signals = {timeout};

  struct Case {
    std::string name;
    int64_t limit;
    std::vector<Effect> effects;
    std::vector<std::string> want;
  };
  // In the first case d1 takes the single free unit, d2 and d3 stay behind, and r still starts
  // although it comes last, because its run is already counted as running.
  const std::vector<Case> cases = {
      {"the first queued run takes the last unit; a running run's resume needs none", 3,
       {EffectWith("d1", kEffectDispatchWorker, "q1", kEffectPending),
        EffectWith("d2", kEffectDispatchWorker, "q2", kEffectPending),
        EffectWith("d3", kEffectDispatchWorker, "q3", kEffectPending),
        EffectWith("r", kEffectResumeWorker, "busy", kEffectPending)},
       {"d1", "r"}},
      {"no budget left: only what bypasses it", 2,
       {EffectWith("d1", kEffectDispatchWorker, "q1", kEffectPending),
        EffectWith("c", kEffectCancelWorker, "q2", kEffectPending),
        EffectWith("run", kEffectDispatchWorker, "q3", kStatusRunning)},
       {"c", "run"}},
      {"no limit starts every due effect", 0,
       {EffectWith("d1", kEffectDispatchWorker, "q1", kEffectPending),
        EffectWith("d2", kEffectDispatchWorker, "q2", kEffectPending),
        EffectWith("d3", kEffectDispatchWorker, "q3", kEffectPending)},
       {"d1", "d2", "d3"}},
      {"a claimed dispatch holds its unit while its run is still queued", 3,
       {EffectWith("d1", kEffectDispatchWorker, "q1", kStatusRunning),
        EffectWith("d2", kEffectDispatchWorker, "q2", kEffectPending)},
       {"d1"}},
      {"not yet due, settled, or waiting for the planner's answer to a time-out", 0,
       {EffectWith("later", kEffectDispatchWorker, "q1", kEffectPending, kAt + 1),
        EffectWith("due", kEffectDispatchWorker, "q2", kEffectPending, kAt),
        EffectWith("done", kEffectDispatchWorker, "q3", kStatusCompleted),
        EffectWith("blocked", kEffectResumeWorker, "timed", kEffectPending),
        EffectWith("stop", kEffectCancelWorker, "timed", kEffectPending)},
       {"due", "stop"}},
  };
  // Each case works on its own copy of the base record, so no effects or limit carry over to the
  // next.
  for (const Case& c : cases) {
    State s = base;
    s.Policy.MaxActiveRuns = c.limit;
    s.Effects = c.effects;
    EXPECT_EQ(Ids(DispatchableEffects(s, kAt)), c.want) << c.name;
  }

  // Once the planner handled the time-out, the run's resume may start.
  State s = base;
  s.Signals[0].Handled = true;
  s.Effects = {EffectWith("blocked", kEffectResumeWorker, "timed", kEffectPending)};
  EXPECT_EQ(Ids(DispatchableEffects(s, kAt)), std::vector<std::string>{"blocked"});
}

// At 100 the effect "now" is already due and so not in the future, and "settled" is skipped
// although 200 would come first, since it is not pending. "a" and "b" tie at 500 and the earlier
// in the record wins. At 900 not even "late" lies strictly ahead.
TEST(DispatchableEffectsTest, NearestFutureEffectIsTheFirstDueOnATie) {
  State s;
  s.Effects = {EffectWith("now", kEffectCancelWorker, "r", kEffectPending, 100),
               EffectWith("late", kEffectCancelWorker, "r", kEffectPending, 900),
               EffectWith("a", kEffectCancelWorker, "r", kEffectPending, 500),
               EffectWith("b", kEffectCancelWorker, "r", kEffectPending, 500),
               EffectWith("settled", kEffectCancelWorker, "r", kStatusFailed, 200)};
  auto next = NearestFutureEffect(s, 100);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->ID, "a");
  EXPECT_FALSE(NearestFutureEffect(s, 900));
}

// With a limit of 30 minutes, 31 is over and exactly 30 is not. The run without a turn start and
// the submitted one are left out, and "signalled" is held back by its unhandled failure signal
// despite its 40 minutes.
TEST(RunTimeoutTest, OnlyRunningTurnsOlderThanThePolicyWithoutAPendingSignal) {
  const int64_t now = 100LL * 60 * 1000;
  auto started = [now](int64_t minutes_ago) { return now - minutes_ago * 60 * 1000; };
  State s;
  s.Runs = {RunWith("old", kStatusRunning), RunWith("exact", kStatusRunning), RunWith("unstarted", kStatusRunning),
            RunWith("submitted", kRunSubmitted), RunWith("signalled", kStatusRunning)};
  s.Runs[0].TurnStartedAt = started(31);
  s.Runs[1].TurnStartedAt = started(30);
  s.Runs[3].TurnStartedAt = started(40);
  s.Runs[4].TurnStartedAt = started(40);
  s.Signals = {Signal{"x", std::string(kSignalEffectFailed), "signalled", nullptr, false, 0}};
  EXPECT_EQ(TimedOutRuns(s, now, minutes(30)), std::vector<std::string>{"old"});
  // A time-out of 0 means no limit, so even the run at 31 minutes is not reported.
  EXPECT_TRUE(TimedOutRuns(s, now, minutes(0)).empty());

  // A handled signal no longer holds a new one back.
  s.Signals[0].Handled = true;
  EXPECT_EQ(TimedOutRuns(s, now, minutes(30)), (std::vector<std::string>{"old", "signalled"}));
}

// The sixth failure would give 2^5 = 32 seconds and is cut to 30. An n of 0 gives the same second
// as the first failure.
TEST(CancelRetryBackoffTest, DoublesFromOneSecondUpToThirty) {
  std::vector<int64_t> seconds;
  for (int64_t n = 0; n <= 8; ++n) seconds.push_back(CancelRetryBackoff(n).count() / 1000);
  EXPECT_EQ(seconds, (std::vector<int64_t>{1, 1, 2, 4, 8, 16, 30, 30, 30}));
}

TEST(TurnPromptsTest, ExactTexts) {
  orchestrator::Run run;
  run.Objective = "A";
  run.AcceptanceCriteria = {"x", "y"};
  EXPECT_EQ(ComposeWorkerTurnPrompt(run),
            "Objective: A\nAcceptance criteria: x; y\nWhen finished, call orchestrator_submit_result with outcome "
            "succeeded, blocked, or failed (include a fresh operation_id — see your tool contract). If you need to "
            "hand control back without a result, call orchestrator_yield instead (also requires operation_id).");
  // Constraints get a line of their own between objective and criteria, and only when there are
  // some; the text above has none.
  run.Constraints = {"c1", "c2"};
  EXPECT_TRUE(ComposeWorkerTurnPrompt(run).starts_with("Objective: A\nConstraints: c1; c2\nAcceptance criteria"));

  EXPECT_EQ(ComposeResumeFeedbackPrompt(run), "Continue the run.");
  // Only the pending feedback reaches the prompt; the delivered "Old" and its criterion "z" must
  // not appear again.
  run.Feedback = {Feedback{"f1", "Old", {"z"}, "delivered", 0}, Feedback{"f2", "Retry", {}, "pending", 0}};
  EXPECT_EQ(ComposeResumeFeedbackPrompt(run),
            "Planner feedback: Retry\nWhen finished, call orchestrator_submit_result again with a fresh operation_id.");
  run.Feedback.back().AcceptanceCriteria = {"p", "q"};
  EXPECT_EQ(ComposeResumeFeedbackPrompt(run),
            "Planner feedback: Retry\nUpdated acceptance criteria: p; q\nWhen finished, call "
            "orchestrator_submit_result again with a fresh operation_id.");

  // Signal "b" is handled, so the prompt counts 2 of the 3.
  State s;
  s.Goal = "G";
  s.Signals = {Signal{"a", "x", "", nullptr, false, 0}, Signal{"b", "x", "", nullptr, true, 0},
               Signal{"c", "x", "", nullptr, false, 0}};
  const std::string plain =
      "Orchestration goal: G\nYou have 2 unhandled signal(s). Call orchestrator_get_state for full detail, then call "
      "orchestrator_commit with your decisions for this turn.";
  EXPECT_EQ(ComposePlannerTurnPrompt(s), plain);
  // The nudged status puts a reminder in front and leaves the rest of the prompt unchanged.
  s.Planner.Status = "nudged";
  EXPECT_EQ(ComposePlannerTurnPrompt(s),
            "Reminder: your previous turn ended without calling orchestrator_commit. This is a protocol violation — "
            "if it happens again this orchestration will be marked failed. " + plain);
}

}  // namespace
}  // namespace tulm::orchestrator
