// The record's own rules and the three status tables: which statuses exist
// and which step from one to another is allowed.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "internal/orchestrator/model.h"

namespace tulm::orchestrator {

namespace {

using Table = std::map<std::string_view, std::vector<std::string_view>>;

// Each row lists the statuses that may follow its key. An end status still needs its empty row,
// because the keys also serve as the list of known statuses. No row leads to planning, so it
// cannot be entered again.
const Table& OrchestrationTable() {
  static const Table t = {
      {kStatusPlanning, {kStatusRunning, kStatusWaitingUser, kStatusCompleted, kStatusFailed, kStatusCancelled}},
      {kStatusRunning, {kStatusWaitingUser, kStatusCompleted, kStatusFailed, kStatusCancelled}},
      {kStatusWaitingUser, {kStatusRunning, kStatusCompleted, kStatusFailed, kStatusCancelled}},
      {kStatusCompleted, {}},
      {kStatusFailed, {}},
      {kStatusCancelled, {}},
  };
  return t;
}

// Rework is a loop: running, submitted, revision requested and running again. A yielded run may
// resume directly or go back to the queue, while a queued run cannot fail or be submitted without
// running first.
const Table& RunTable() {
  static const Table t = {
      {kRunQueued, {kStatusRunning, kStatusCancelled}},
      {kStatusRunning, {kRunSubmitted, kRunYielded, kStatusFailed, kStatusCancelled}},
      {kRunSubmitted, {kRunAccepted, kRunRevisionRequested, kStatusFailed, kStatusCancelled}},
      {kRunRevisionRequested, {kStatusRunning, kStatusCancelled}},
      {kRunYielded, {kStatusRunning, kRunQueued, kStatusCancelled}},
      {kRunAccepted, {}},
      {kStatusFailed, {}},
      {kStatusCancelled, {}},
  };
  return t;
}

// Unlike in the other two tables, failed is not an end here: the effect may return to pending for
// another try. An uncertain outcome has no way out, so it is not retried. Pending cannot jump
// straight to completed.
const Table& EffectTable() {
  static const Table t = {
      {kEffectPending, {kStatusRunning, kStatusFailed, kStatusCancelled}},
      {kStatusRunning, {kStatusCompleted, kStatusFailed, kEffectOutcomeUncertain, kEffectPending, kStatusCancelled}},
      {kStatusFailed, {kEffectPending}},
      {kStatusCompleted, {}},
      {kStatusCancelled, {}},
      {kEffectOutcomeUncertain, {}},
  };
  return t;
}

// Looks at the keys alone. A status added as a target without a row of its own would pass
// CheckStep and then be refused by ValidateState.
bool Known(const Table& table, std::string_view status) { return table.contains(status); }

Status CheckStep(const Table& table, std::string_view kind, std::string_view id, const std::string& from,
                 const std::string& to) {
  // Staying put is allowed for end statuses too. It is tested before the lookup, so an unknown
  // status that does not change also passes here and is left to ValidateState.
  if (from == to) return {};
  auto it = table.find(from);
  // An unknown source gets its own message, while an unknown target falls through to the illegal
  // transition below.
  if (it == table.end()) return std::unexpected(Errorf("{} {}: unknown status {}", kind, Quote(id), from));
  for (std::string_view allowed : it->second) {
    if (allowed == to) return {};
  }
  return std::unexpected(Errorf("{} {}: illegal status transition {} -> {}", kind, Quote(id), from, to));
}

}  // namespace

// Checks one record by itself and returns the first violation, in the order orchestration, runs,
// signals, effects. The types of signals and effects are not checked.
Status ValidateState(const State& state) {
  if (!Known(OrchestrationTable(), state.Status)) {
    return std::unexpected(Errorf("unsupported orchestration status {}", Quote(state.Status)));
  }
  std::set<std::string, std::less<>> run_ids;
  for (const Run& run : state.Runs) {
    std::string id(TrimSpace(run.ID));
    if (id.empty()) return std::unexpected(Error("orchestrator run id is required"));
    // Ids are compared after trimming, so "r" and " r " count as duplicates.
    if (!run_ids.insert(id).second) return std::unexpected(Errorf("duplicate orchestrator run id {}", Quote(id)));
    if (!Known(RunTable(), run.Status)) {
      return std::unexpected(Errorf("run {}: unsupported status {}", Quote(run.ID), Quote(run.Status)));
    }
  }
  // References name runs by their exact id.
  auto has_run = [&state](std::string_view id) { return FindRun(state, id) != nullptr; };
  // A second pass, so a parent may stand later in the list than its child, and a bad status in any
  // run is reported before a missing parent.
  for (const Run& run : state.Runs) {
    if (!run.ParentRunID.empty() && !has_run(run.ParentRunID)) {
      return std::unexpected(
          Errorf("run {}: parent run {} does not exist", Quote(run.ID), Quote(run.ParentRunID)));
    }
  }
  std::set<std::string, std::less<>> signal_ids;
  for (const Signal& signal : state.Signals) {
    std::string id(TrimSpace(signal.ID));
    if (id.empty()) return std::unexpected(Error("orchestrator signal id is required"));
    if (!signal_ids.insert(id).second) {
      return std::unexpected(Errorf("duplicate orchestrator signal id {}", Quote(id)));
    }
    // An empty run id means the signal belongs to no run, which is allowed. Effects below follow
    // the same rule.
    if (!signal.RunID.empty() && !has_run(signal.RunID)) {
      return std::unexpected(Errorf("signal {}: run {} does not exist", Quote(signal.ID), Quote(signal.RunID)));
    }
  }
  std::set<std::string, std::less<>> effect_ids;
  for (const Effect& effect : state.Effects) {
    std::string id(TrimSpace(effect.ID));
    if (id.empty()) return std::unexpected(Error("orchestrator effect id is required"));
    if (!effect_ids.insert(id).second) {
      return std::unexpected(Errorf("duplicate orchestrator effect id {}", Quote(id)));
    }
    if (!Known(EffectTable(), effect.Status)) {
      return std::unexpected(Errorf("effect {}: unsupported status {}", Quote(effect.ID), Quote(effect.Status)));
    }
    if (!effect.RunID.empty() && !has_run(effect.RunID)) {
      return std::unexpected(Errorf("effect {}: run {} does not exist", Quote(effect.ID), Quote(effect.RunID)));
    }
  }
  return {};
}

// Compares two records by id and does not check that next is sound by itself: duplicate ids or
// dangling references in it are the concern of ValidateState.
Status ValidateTransition(const State& previous, const State& next) {
  // An empty previous id stands for no earlier record, so next may bring any id. The empty status
  // below is treated alike.
  if (!previous.ID.empty() && next.ID != previous.ID) {
    return std::unexpected(Error("orchestration id cannot change"));
  }
  if (!previous.Status.empty()) {
    if (auto st = CheckStep(OrchestrationTable(), "orchestration", next.ID, previous.Status, next.Status); !st) {
      return st;
    }
  }
  for (const Run& run : next.Runs) {
    const Run* before = FindRun(previous, run.ID);
    if (before == nullptr) {
      // A new run has no earlier status to step from, so its entry points are fixed here instead
      // of in the table.
      if (run.Status != kRunQueued && run.Status != kStatusRunning) {
        return std::unexpected(Errorf("run {}: new run must start as {} or {}, got {}", Quote(run.ID),
                                      Quote(kRunQueued), Quote(kStatusRunning), Quote(run.Status)));
      }
      continue;
    }
    if (auto st = CheckStep(RunTable(), "run", run.ID, before->Status, run.Status); !st) return st;
  }
  // The loop above sees just the runs in next, so a dropped run needs this look from the other
  // side. Effects have no such loop and may disappear from the record.
  for (const Run& run : previous.Runs) {
    if (FindRun(next, run.ID) == nullptr) return std::unexpected(Errorf("run {}: cannot be removed", Quote(run.ID)));
  }
  for (const Effect& effect : next.Effects) {
    const Effect* before = nullptr;
    for (const Effect& e : previous.Effects) {
      if (e.ID == effect.ID) {
        before = &e;
        break;
      }
    }
    if (before == nullptr) {
      // An effect may not appear as running or finished: a record that holds it as pending has to
      // come first.
      if (effect.Status != kEffectPending) {
        return std::unexpected(Errorf("effect {}: new effect must start as {}, got {}", Quote(effect.ID),
                                      Quote(kEffectPending), Quote(effect.Status)));
      }
      continue;
    }
    if (auto st = CheckStep(EffectTable(), "effect", effect.ID, before->Status, effect.Status); !st) return st;
  }
  return {};
}

Status ValidateNewState(const State& state) {
  if (auto st = ValidateState(state); !st) return st;
  // Against an empty record the id and status checks are skipped and each run and effect counts as
  // new. An orchestration may thus begin as cancelled, but not with a run already accepted.
  return ValidateTransition(State{}, state);
}

}  // namespace tulm::orchestrator
