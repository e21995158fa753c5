/*
 * Exercises the supervisor with real tasks and short real waits. A recording wake-up notes which
 * sessions were woken, and a gate holds dispatches open so that refusals, drains and stops can be
 * observed while work runs. Expected events are polled for, while unwanted ones are ruled out by
 * sleeping past their due time and comparing the count again. Wake counts add up over a test, so
 * each step expects the earlier total plus its own.
 */
#include "internal/orchestrator/supervisor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tulm::orchestrator {
namespace {

using namespace std::chrono_literals;

// Wake is called on the supervisor's tasks while the test reads, so the list is locked and Wakes
// hands out a copy.
class CountingWakeup final : public AdvanceWakeup {
 public:
  void Wake(const std::string& session_id) override {
    MutexLock lock(&mu_);
    wakes_.push_back(session_id);
  }
  std::vector<std::string> Wakes() {
    MutexLock lock(&mu_);
    return wakes_;
  }

 private:
  Mutex mu_;
  std::vector<std::string> wakes_ GUARDED_BY(mu_);
};

// A dispatch that blocks until released (or its context ends) and then
// answers `result`.
class Gate {
 public:
  DispatchFunc Func(Status result = {}) {
    // The function holds a pointer to the gate, so the gate must outlive each task that runs it.
    return [this, result](const ContextPtr& ctx, const ActorTask&) -> Status {
      started_ += 1;
      while (!released_.load() && !ctx->IsDone()) std::this_thread::sleep_for(2ms);
      return result;
    };
  }
  // A release is not undone: dispatches started afterwards return at once.
  void Release() { released_ = true; }
  int Started() const { return started_.load(); }

 private:
  std::atomic<bool> released_{false};
  std::atomic<int> started_{0};
};

// An empty actor gives the task no worker slot, so such tasks are limited by effect id alone.
ActorTask TaskOf(std::string effect_id, std::string_view type, std::string actor, std::string session = "s") {
  ActorTask t;
  t.SessionID = std::move(session);
  t.Effect.ID = std::move(effect_id);
  t.Effect.Type = std::string(type);
  t.Actor.RuntimeSessionID = std::move(actor);
  return t;
}

template <typename F>
bool Eventually(F f, std::chrono::milliseconds within = 5s) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last look after the deadline, in case the condition came true during the final sleep.
  return f();
}

TEST(EffectSupervisorTest, OneTaskPerEffectAndOneDispatchOrResumePerWorker) {
  CountingWakeup wakeup;
  EffectSupervisor sup(&wakeup);
  Gate gate;
  EXPECT_TRUE(sup.Start(gate.Func(), TaskOf("e1", kEffectDispatchWorker, "w1")));
  EXPECT_FALSE(sup.Start(gate.Func(), TaskOf("e1", kEffectDispatchWorker, "w1"))) << "same effect in flight";
  EXPECT_FALSE(sup.Start(gate.Func(), TaskOf("e2", kEffectResumeWorker, "w1"))) << "worker busy";
  EXPECT_TRUE(sup.Start(gate.Func(), TaskOf("e3", kEffectCancelWorker, "w1"))) << "a stop runs beside it";
  EXPECT_TRUE(sup.Start(gate.Func(), TaskOf("e4", kEffectDispatchWorker, "w2")));
  // The three are e1, e3 and e4. Refused tasks never reach the gate.
  ASSERT_TRUE(Eventually([&] { return gate.Started() == 3; }));

  // A drain waits for the running work, or gives up with its context.
  auto [short_ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  // The gate is still shut, so the 50ms context ends first and its error comes back.
  auto drained = sup.DrainSession(short_ctx, "s");
  ASSERT_FALSE(drained);
  EXPECT_TRUE(Is(drained.error(), ErrDeadlineExceeded()));
  gate.Release();
  EXPECT_TRUE(sup.DrainSession(Context::Background(), "s"));
  ASSERT_TRUE(Eventually([&] { return wakeup.Wakes().size() == 3; })) << "each ended task wakes the loop";
  // This pair was refused above while e1 held w1. The end of e1 freed the worker.
  EXPECT_TRUE(sup.Start(gate.Func(), TaskOf("e2", kEffectResumeWorker, "w1"))) << "the worker is free again";
  // The gate is declared after the supervisor and so destroyed before it. Closing here joins the
  // tasks while the gate still exists.
  sup.Close();
}

TEST(EffectSupervisorTest, WakeTimersFireOnceAndOnlyWhileStillWanted) {
  CountingWakeup wakeup;
  EffectSupervisor sup(&wakeup);
  const auto now = std::chrono::system_clock::now();

  // One timer per effect; one in the past fires at once.
  sup.ScheduleWake("past", "s", now - 1s);
  sup.ScheduleWake("past", "s", now - 1s);
  ASSERT_TRUE(Eventually([&] { return wakeup.Wakes().size() == 1; }));

  // Starting the effect drops its timer.
  sup.ScheduleWake("soon", "s", now + 150ms);
  Gate gate;
  // With the gate already open the task ends at once, and its end accounts for the second wake.
  gate.Release();
  ASSERT_TRUE(sup.Start(gate.Func(), TaskOf("soon", kEffectCancelWorker, "")));
  ASSERT_TRUE(Eventually([&] { return wakeup.Wakes().size() == 2; }));  // the task's own end
  // The sleep outlasts the 150ms timer, so an unchanged count shows that starting the effect
  // dropped it.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(wakeup.Wakes().size(), 2u);

  // A task asking to be tried later arms a timer instead of waking at once;
  // it fires once, for the re-armed timer only.
  sup.ScheduleWake("retry", "s", now + 10s);
  // Starting drops the 10s timer, and the error arms one of 100ms. The third wake must come within
  // the 5s of Eventually, which the old timer could not manage.
  ASSERT_TRUE(sup.Start([](const ContextPtr&, const ActorTask&) -> Status {
    return std::unexpected(RetryLaterError(100ms, Error("busy")));
  }, TaskOf("retry", kEffectCancelWorker, "")));
  EXPECT_TRUE(Eventually([&] { return sup.TimerCount() == 1; }));
  ASSERT_TRUE(Eventually([&] { return wakeup.Wakes().size() == 3; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(wakeup.Wakes().size(), 3u);
  EXPECT_EQ(sup.TimerCount(), 0u);

  // A stop drops the session's timers; a stopped session starts nothing.
  sup.ScheduleWake("stopped", "s", now + 100ms);
  sup.StopSession("s");
  // The stop erases the timers itself, so the count is zero before their tasks have ended.
  EXPECT_EQ(sup.TimerCount(), 0u);
  EXPECT_FALSE(sup.Start(gate.Func(), TaskOf("x", kEffectCancelWorker, "")));
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(wakeup.Wakes().size(), 3u);
  sup.Close();
}

TEST(EffectSupervisorTest, RetryLaterErrorText) {
  EXPECT_EQ(RetryLaterError(1s, Error("busy")).Message(), "retry after 1s: busy");
  EXPECT_EQ(RetryLaterError(30s, std::nullopt).Message(), "retry after 30s");
  Error cause("x");
  Error err = RetryLaterError(2s, cause);
  // The cause is found through the wrapper, not just quoted in its text.
  EXPECT_TRUE(Is(err, cause));
  ASSERT_NE(err.As<RetryLaterPayload>(), nullptr);
  EXPECT_EQ(err.As<RetryLaterPayload>()->After, 2s);
}

TEST(EffectSupervisorTest, StopUnstopRemoveAndClose) {
  CountingWakeup wakeup;
  EffectSupervisor sup(&wakeup);
  Gate gate;
  EXPECT_FALSE(sup.IsStopped("new"));
  // The stop creates an entry for a session that never had work, and lifting it erases that entry,
  // so a second lift finds nothing.
  sup.StopSession("new");
  EXPECT_TRUE(sup.IsStopped("new"));
  EXPECT_FALSE(sup.Start(gate.Func(), TaskOf("e", kEffectCancelWorker, "", "new")));
  EXPECT_FALSE(sup.BeginPlannerTurn("new"));
  EXPECT_TRUE(sup.UnstopSession("new"));
  EXPECT_FALSE(sup.UnstopSession("new"));
  EXPECT_FALSE(sup.IsStopped("new"));

  // A stopped session whose planner turn still runs stays until it ends.
  auto turn = sup.BeginPlannerTurn("p");
  ASSERT_TRUE(turn);
  sup.StopSession("p");
  EXPECT_TRUE((*turn)->IsDone()) << "the stop ends the running turn's context";
  // The turn still counts as active work, so this removal does nothing. After the finish the same
  // call erases the entry and the stop with it.
  sup.RemoveSession("p");
  EXPECT_TRUE(sup.IsStopped("p"));
  sup.FinishPlannerTurn("p");
  sup.RemoveSession("p");
  EXPECT_FALSE(sup.IsStopped("p"));

  // Close ends running tasks and waits for them; later work is refused.
  ASSERT_TRUE(sup.Start(gate.Func(), TaskOf("e", kEffectDispatchWorker, "w")));
  // The gate is never released in this test. The task ends because closing ends its context, which
  // the gate polls.
  sup.Close();
  sup.Close();
  EXPECT_TRUE(sup.IsStopped("anything"));
  EXPECT_FALSE(sup.Start(gate.Func(), TaskOf("e2", kEffectDispatchWorker, "w")));
  // The task from above ended after the close had begun, so its usual wake was withheld.
  EXPECT_TRUE(wakeup.Wakes().empty()) << "a closed supervisor wakes nothing";
}

}  // namespace
}  // namespace tulm::orchestrator
