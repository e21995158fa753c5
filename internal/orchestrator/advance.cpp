/*
 * Answers the scheduling questions of the orchestrator from a State and, where needed, the current
 * time in milliseconds: which effects to start, when the next falls due, which runs have timed out
 * and how long to wait before retrying a cancel. The functions change nothing in the state, so
 * recording a result is left to the caller.
 */
#include "internal/orchestrator/advance.h"

#include <set>

namespace tulm::orchestrator {

bool HasUnhandledSignals(const State& state) {
  for (const Signal& s : state.Signals) {
    if (!s.Handled) return true;
  }
  return false;
}

// An unhandled failed effect counts as well as a timeout, so either one holds back new work for
// the run.
bool RunHasPendingTimeoutSignal(const State& state, std::string_view run_id) {
  for (const Signal& s : state.Signals) {
    if (!s.Handled && s.RunID == run_id && (s.Type == kSignalRunTimeout || s.Type == kSignalEffectFailed)) return true;
  }
  return false;
}

std::vector<Effect> DispatchableEffects(const State& state, int64_t now_ms) {
  std::vector<Effect> out;
  const int64_t limit = state.Policy.MaxActiveRuns;
  std::set<std::string, std::less<>> active;
  if (limit > 0) {
    for (const Run& run : state.Runs) {
      if (run.Status == kStatusRunning) active.insert(run.ID);
    }
    // A claimed dispatch marks its run running only after it made the
    // worker's session: until then the run is still "queued" but holds its
    // unit all the same, or a pass in between would start one run too many.
    for (const Effect& e : state.Effects) {
      if (e.Status == kStatusRunning && (e.Type == kEffectDispatchWorker || e.Type == kEffectResumeWorker)) {
        active.insert(e.RunID);
      }
    }
  }
  // With a limit of 3 and runs A and B active, the budget is 1: among due effects for A, C and D,
  // A's passes freely, C's takes the last unit and D's waits. If the limit was lowered below the
  // active count, the budget is negative and no new run starts.
  int64_t budget = limit - static_cast<int64_t>(active.size());
  for (const Effect& e : state.Effects) {
    const bool running = e.Status == kStatusRunning;
    const bool due = e.Status == kEffectPending && e.NextAttemptAt <= now_ms;
    if (!running && !due) continue;
    // Cancels pass whatever the limit or pending signals, since they stop work. Effects already
    // running are returned again, even if their next attempt lies in the future.
    if (e.Type == kEffectCancelWorker || running) {
      out.push_back(e);
    } else if (RunHasPendingTimeoutSignal(state, e.RunID)) {
      continue;
    } else if (limit > 0) {
      if (active.contains(e.RunID)) {
        out.push_back(e);
      } else if (budget > 0) {
        out.push_back(e);
        budget -= 1;
      }
    } else {
      out.push_back(e);
    }
  }
  return out;
}

std::optional<Effect> NearestFutureEffect(const State& state, int64_t now_ms) {
  const Effect* best = nullptr;
  for (const Effect& e : state.Effects) {
    // The exact complement of the due test above: an effect due at now_ms itself is not in the
    // future. On a tie the earlier entry wins.
    if (e.Status != kEffectPending || e.NextAttemptAt <= now_ms) continue;
    if (best == nullptr || e.NextAttemptAt < best->NextAttemptAt) best = &e;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

std::vector<std::string> TimedOutRuns(const State& state, int64_t now_ms, std::chrono::nanoseconds timeout) {
  std::vector<std::string> out;
  // A timeout of zero or less turns the check off.
  if (timeout <= std::chrono::nanoseconds::zero()) return out;
  for (const Run& run : state.Runs) {
    if (run.Status != kStatusRunning || run.TurnStartedAt == 0) continue;
    // Strictly greater: a turn started at 1000 with a 60-second timeout is still in time at 61000
    // and late at 61001.
    const bool older = std::chrono::milliseconds(now_ms - run.TurnStartedAt) > timeout;
    // A run whose signal is still unhandled is not reported a second time.
    if (older && !RunHasPendingTimeoutSignal(state, run.ID)) out.push_back(run.ID);
  }
  return out;
}

std::chrono::milliseconds CancelRetryBackoff(int64_t n) {
  if (n < 1) n = 1;
  // Attempts 1 to 5 wait 1, 2, 4, 8 and 16 seconds, later ones 30. Both bounds are applied before
  // the shift, which keeps its count between 0 and 4.
  if (n > 5) return std::chrono::seconds(30);
  auto delay = std::chrono::seconds(1LL << (n - 1));
  return std::min<std::chrono::milliseconds>(delay, std::chrono::seconds(30));
}

}  // namespace tulm::orchestrator
