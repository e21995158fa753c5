// The rules the advance loop decides by, on a copy of the record: which
// effects may start now within the active-run budget, which delayed one is
// due first, which runs have outlived their turn time, and how long a failed
// cancellation waits before its next try.
#ifndef TULM_INTERNAL_ORCHESTRATOR_ADVANCE_H_
#define TULM_INTERNAL_ORCHESTRATOR_ADVANCE_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/orchestrator/model.h"

namespace tulm::orchestrator {

// The loop's pass limit; a pass that only stored time-out signals counts.
inline constexpr int kMaxAdvancePasses = 64;
// A cancellation that still fails after this many tries is given up.
inline constexpr int64_t kMaxCancelAttempts = 20;

inline constexpr std::string_view kWorkerEndedWithoutResult =
    "worker ended its turn without calling orchestrator_submit_result or orchestrator_yield";
inline constexpr std::string_view kOutcomeUncertainReason =
    "effect was still running when the process restarted; its real outcome is unknown and it will not be retried "
    "automatically";

bool HasUnhandledSignals(const State& state);
// An unhandled "run_timeout" or "effect_failed" signal of the run.
bool RunHasPendingTimeoutSignal(const State& state, std::string_view run_id);

// The effects that may start at `now_ms`, in record order: every "running"
// one and every due "pending" one, less those of a run whose time-out or
// failure waits for the planner, within the policy's active-run budget.
// A "cancel_worker", a "running" effect and an effect of a run already
// running use no budget; a run whose dispatch or resume is running counts
// as running.
std::vector<Effect> DispatchableEffects(const State& state, int64_t now_ms);
// The "pending" effect due strictly after `now_ms` that is due first (the
// first in the record on a tie).
std::optional<Effect> NearestFutureEffect(const State& state, int64_t now_ms);

// The ids of the running runs whose current turn started more than
// `timeout` before `now_ms` and that have no pending time-out signal; none
// when the time-out is 0 or less.
std::vector<std::string> TimedOutRuns(const State& state, int64_t now_ms, std::chrono::nanoseconds timeout);

// 1s * 2^(n-1) for the n-th failure (n at least 1), at most 30s.
std::chrono::milliseconds CancelRetryBackoff(int64_t n);

}  // namespace tulm::orchestrator

#endif  // TULM_INTERNAL_ORCHESTRATOR_ADVANCE_H_
