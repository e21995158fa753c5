// Phased deletion: one journaled attempt, what a failed attempt leads to,
// background retries and the resumption of unfinished deletions at start.
#include "handler/deletion.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "base/log.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "handler/approvals.h"
#include "handler/handler.h"

namespace tulm::handler {

namespace {

using sessionstore::DeletionRecord;
using sessionstore::ErrNotExist;

// Bounds one attempt of the background loop, not the loop as a whole.
constexpr auto kAttemptTimeout = std::chrono::seconds(30);
// The waits double from here up to the cap: 200, 400, 800, 1600 and 3200 ms, then 5 s each time.
constexpr auto kFirstBackoff = std::chrono::milliseconds(200);
constexpr auto kMaxBackoff = std::chrono::seconds(5);

bool PhaseIs(const DeletionRecord& record, std::string_view phase) { return record.Phase == phase; }

// Wraps the conflict error with a detail, so that Is still finds it and ClassifyDeletionError
// answers with quarantine.
Error Conflict(std::string detail) {
  return Error::Wrap(sessionstore::ErrDeletionConflict().Message() + ": " + detail, sessionstore::ErrDeletionConflict());
}

// The record's actor ids with the live orchestration's added: sorted,
// without empties or duplicates.
std::vector<std::string> ActorIDs(const DeletionRecord& record, const sessionstore::Orchestration& orchestration) {
  std::set<std::string> ids(record.ActorSessionIDs.begin(), record.ActorSessionIDs.end());
  ids.insert(orchestration.Planner().RuntimeSessionID);
  for (const auto& run : orchestration.Runs()) ids.insert(run.Actor.RuntimeSessionID);
  ids.erase("");
  return {ids.begin(), ids.end()};
}

}  // namespace

// Decides what follows an attempt. "Does not exist" alone is no proof of success: it counts as
// done only if the store confirms that session and record are both gone, or that the record is
// completed. Errors not named here lead to a retry.
DeletionOutcome ClassifyDeletionError(const std::optional<Error>& err, const sessionstore::Store* store,
                                      std::string_view session_id) {
  if (!err) return DeletionOutcome::kDone;
  if (store != nullptr && err->Is(ErrNotExist())) {
    // When the record cannot be read, nothing is confirmed and the error is judged by the checks
    // below.
    auto record = store->GetDeletionRecord(session_id);
    if (record) {
      if (!store->GetSession(session_id) && !*record) return DeletionOutcome::kDone;
      if (*record && PhaseIs(**record, sessionstore::kDeletionCompleted)) return DeletionOutcome::kDone;
    }
  }
  if (err->Is(sessionstore::ErrDeletionConflict()) || err->Is(sessionstore::ErrUnsafeManagedWorkdir()) ||
      err->Is(sessionstore::ErrUnrecoverableDeletion())) {
    return DeletionOutcome::kQuarantine;
  }
  return DeletionOutcome::kRetry;
}

// Holds the delete attempt until the exclusive part has returned, so attempts on one session do
// not overlap.
Status Handler::ResumeDeletion(const ContextPtr& ctx, const std::string& session_id,
                               std::optional<bool> delete_workdir) {
  if (TrimSpace(session_id).empty()) return std::unexpected(Error("session id is required"));
  auto attempt = store_->AcquireDeleteAttempt(ctx, session_id);
  if (!attempt) return std::unexpected(attempt.error());
  return ResumeDeletionExclusive(ctx, session_id, delete_workdir);
}

// The caller must hold the session's delete attempt. The record moves from prepared to quiesced,
// parent gone and completed, and is then removed; each phase is saved before the next step, so a
// later attempt carries on from the saved one. The delete_workdir argument counts only when there
// is no record yet; otherwise the recorded choice stands.
Status Handler::ResumeDeletionExclusive(const ContextPtr& ctx, const std::string& id,
                                        std::optional<bool> delete_workdir) {
  auto snapshot = store_->GetSession(id);
  // While set, the exit lifts the supervisor's stop mark again: a deletion
  // that ends before the session's data is gone leaves it running.
  bool resume_supervision = snapshot && snapshot->Orchestration.has_value();
  // Holds a reference to the flag, so it sees later changes and acts on every return. Declared
  // before the leases, it is destroyed after them.
  struct Exit {
    Handler* h;
    const std::string& id;
    bool& resume;
    ~Exit() {
      if (resume && h->orchestrator_) (void)h->UnstopOrchestration(id);
    }
  } exit{this, id, resume_supervision};

  // Before the leases, so that a running turn ends and frees its lease.
  if (snapshot) {
    if (snapshot->Orchestration) {
      StopOrchestration(id);
      (void)CancelOrchestrationActors(ctx, &*snapshot->Orchestration);  // best effort; repeated below
    } else if (SessionStarted(id)) {
      (void)CancelExecutor(ctx, *snapshot);  // the drain below waits for the turn either way
    }
  }
  approvals_->CancelSession(id);

  sessionstore::LeasePtr execution;
  if (snapshot) {
    auto lease = store_->AcquireExecution(ctx, id);
    if (lease) {
      execution = std::move(*lease);
    } else if (store_->GetSession(id)) {
      // A failed lease matters only while the session exists. If it vanished during the wait, the
      // rest works from the record alone.
      return std::unexpected(lease.error());
    }
  }
  auto deletion = store_->AcquireDeletion(ctx, id);
  if (!deletion) return std::unexpected(deletion.error());

  // Read again under the leases: the snapshot was taken without them and may be out of date.
  auto live = store_->GetSession(id);
  auto found = store_->GetDeletionRecord(id);
  if (!found) return std::unexpected(Wrapf(found.error(), "reload deletion record"));
  // Nothing is left to delete; ClassifyDeletionError turns this error into done once the store
  // confirms it.
  if (!live && !*found) return std::unexpected(ErrNotExist());
  DeletionRecord record;
  if (*found) {
    record = **found;
    // These phases say that the session's data is gone, which a live session contradicts. The
    // conflict stops the attempt before it changes anything in the record.
    if (live && (PhaseIs(record, sessionstore::kDeletionParentGone) ||
                 PhaseIs(record, sessionstore::kDeletionCompleted))) {
      return std::unexpected(
          Conflict(fmt::format("deletion record phase {} conflicts with live session {}", Quote(record.Phase), Quote(id))));
    }
    // Quarantine replaced the former phase, so whether the session is live decides where to start
    // again.
    if (PhaseIs(record, sessionstore::kDeletionQuarantined)) {
      record.LastError.clear();
      record.QuarantineReason.clear();
      record.QuarantinedAt = 0;
      record.Phase = std::string(live ? sessionstore::kDeletionPrepared : sessionstore::kDeletionParentGone);
    }
  } else {
    // Without a record and without a choice the working directory is not marked for deletion.
    record = DeletionRecord{.SessionID = id,
                            .DeleteWorkdir = delete_workdir.value_or(false),
                            .Phase = std::string(sessionstore::kDeletionPrepared)};
  }
  // The workdir is journaled before anything moves: a process that dies
  // between the moves of the data and of the workdir leaves the workdir
  // step to the resumed deletion.
  if (live && record.DeleteWorkdir && record.Workdir.empty() &&
      (PhaseIs(record, sessionstore::kDeletionPrepared) || PhaseIs(record, sessionstore::kDeletionQuiesced))) {
    record.Workdir = live->Workdir;
  }
  // Taken from the reread session: if it is gone by now, there is no supervision to resume.
  resume_supervision = live && live->Orchestration.has_value();
  if (live && live->Orchestration) {
    std::string live_id = live->Orchestration->ID();
    // The record must belong to the orchestration now running, or its actor ids would be mixed
    // with those of another one.
    if (!record.OrchestrationID.empty() && record.OrchestrationID != live_id) {
      return std::unexpected(Conflict(fmt::format("deletion record orchestration {} does not match live orchestration {}",
                                                  Quote(record.OrchestrationID), Quote(live_id))));
    }
    record.OrchestrationID = live_id;
    // Merges rather than replaces, so actors noted by an earlier attempt are still deleted when
    // the live runs no longer list them.
    record.ActorSessionIDs = ActorIDs(record, *live->Orchestration);
  }
  if (!live && !record.Workdir.empty()) {
    // The session's data left, but the process died before its workdir did.
    if (auto st = store_->ArchiveLeftWorkdir(id, record.Workdir); !st) {
      record.LastError = st.error().Message();
      std::vector<Error> errs{st.error()};
      if (auto saved = store_->SaveDeletionRecord(&record); !saved) errs.push_back(saved.error());
      return std::unexpected(*Join(errs));
    }
    // Cleared only after the archiving succeeded. On failure the saved record keeps the path, and
    // the next attempt comes back to this step.
    record.Workdir.clear();
  }
  // Covers a process that died after the session's data went but before the new phase was saved:
  // the record still says prepared or quiesced.
  if (!live && !PhaseIs(record, sessionstore::kDeletionCompleted)) {
    record.Phase = std::string(sessionstore::kDeletionParentGone);
  }
  // The record has to be on file before the session is touched; without it a later start would not
  // know of an unfinished deletion.
  if (auto st = store_->SaveDeletionRecord(&record); !st) {
    return std::unexpected(Wrapf(st.error(), "persist deletion record"));
  }

  if (live) {
    if (live->Orchestration) {
      StopOrchestration(id);
      (void)CancelOrchestrationActors(ctx, &*live->Orchestration);  // the drain waits for what is left
      if (orchestrator_) {
        // If the drain fails, the session is still whole and the flag still set, so the exit lets
        // the supervisor go on until the next attempt.
        if (auto st = orchestrator_->DrainSession(ctx, id); !st) {
          record.LastError = st.error().Message();
          (void)store_->SaveDeletionRecord(&record);  // the drain's error is the one to report
          return st;
        }
      }
    } else if (SessionStarted(id)) {
      // The session is going away: a failure here leaves nothing to clean.
      (void)CancelExecutor(ctx, *live);
      (void)CloseExecutorSession(ctx, *live);
      MarkSessionClosed(id);
    }
    // Done a second time, for approvals that were requested after the first call.
    approvals_->CancelSession(id);
    record.Phase = std::string(sessionstore::kDeletionQuiesced);
    if (auto st = store_->SaveDeletionRecord(&record); !st) {
      return std::unexpected(Wrapf(st.error(), "update deletion record phase"));
    }
  }

  // Entered only with a live session: without one, the phase has already been moved to parent gone
  // or was completed.
  if (PhaseIs(record, sessionstore::kDeletionPrepared) || PhaseIs(record, sessionstore::kDeletionQuiesced)) {
    // On failure the phase stays quiesced, so the next attempt repeats the deletion, and
    // supervision resumes in the meantime.
    if (auto st = store_->DeleteSession(id, record.DeleteWorkdir); !st) {
      record.LastError = st.error().Message();
      std::vector<Error> errs{st.error()};
      if (auto saved = store_->SaveDeletionRecord(&record); !saved) errs.push_back(saved.error());
      return std::unexpected(*Join(errs));
    }
    ForgetSessionState(id);
    // From here on there is no session to supervise, even if saving the phase below fails.
    resume_supervision = false;
    record.Workdir.clear();
    record.Phase = std::string(sessionstore::kDeletionParentGone);
    if (auto st = store_->SaveDeletionRecord(&record); !st) {
      return std::unexpected(Wrapf(st.error(), "update deletion record phase"));
    }
  } else {
    resume_supervision = false;
  }

  if (!PhaseIs(record, sessionstore::kDeletionCompleted)) {
    std::vector<std::string> failed_ids;
    std::vector<Error> failures;
    // One failing actor does not stop the others, and only the failures stay in the record: if b
    // fails out of a, b and c, the next attempt deletes b alone.
    for (const std::string& actor : record.ActorSessionIDs) {
      if (auto st = DeleteActor(ctx, actor); !st) {
        failed_ids.push_back(actor);
        failures.push_back(st.error());
      }
    }
    if (!failures.empty()) {
      record.ActorSessionIDs = failed_ids;
      std::string joined = Join(failures)->Message();
      record.LastError = joined;
      // The text only: the actors' errors must not make this a quarantine.
      std::vector<Error> errs{Error("cleanup actor shadow sessions failed: " + joined)};
      if (auto saved = store_->SaveDeletionRecord(&record); !saved) errs.push_back(saved.error());
      return std::unexpected(*Join(errs));
    }
    record.ActorSessionIDs.clear();
    if (!record.OrchestrationID.empty() && orchestrator_) orchestrator_->RemoveSession(id);
    // Flushed before completion is recorded. If this fails, the saved record still says parent
    // gone and lists the actors, so the next attempt goes through them again.
    if (auto st = store_->Flush(); !st) return st;
    record.Phase = std::string(sessionstore::kDeletionCompleted);
    record.LastError.clear();
    if (auto st = store_->SaveDeletionRecord(&record); !st) {
      return std::unexpected(Wrapf(st.error(), "persist completed deletion"));
    }
  }
  // A process that dies just before this leaves a completed record; the next attempt skips the
  // work above and only removes it and announces the deletion.
  if (auto st = store_->RemoveDeletionRecord(id); !st) {
    return std::unexpected(Wrapf(st.error(), "remove completed deletion record"));
  }
  Broadcast("session:delete", json::OrderedJson{{"id", id}});
  return {};
}

// Starts from the existing record where there is one, so its working directory and actor ids are
// kept for a later resumption. A failure to save is only logged, since the method returns nothing.
void Handler::QuarantineDeletionRecord(const std::string& session_id, const Error& err) {
  if (!store_ || TrimSpace(session_id).empty()) return;
  DeletionRecord record{.SessionID = session_id};
  if (auto found = store_->GetDeletionRecord(session_id); found && *found) record = **found;
  record.Phase = std::string(sessionstore::kDeletionQuarantined);
  record.QuarantineReason = err.Message();
  record.LastError = err.Message();
  record.QuarantinedAt = NowUnixMilli();
  if (auto st = store_->SaveDeletionRecord(&record); !st) {
    log::Error("persist quarantined deletion record failed", {{"sessionId", session_id}, {"error", st.error()}});
  }
}

void Handler::EnsureDeletionRetry(const std::string& session_id) {
  if (TrimSpace(session_id).empty() || tasks_.Closing()) return;
  // The claim dies with the task, also when the gate drops the task unrun.
  DeletionRetries::Claim claim = deletion_retries_.TryClaim(session_id);
  if (!claim) return;
  // The lambda's copy of the claim keeps it alive as long as the task exists.
  StartAsync([this, claim] { RetryResumeDeletion(*claim); });
}

// Runs until the deletion is done, is quarantined or the handler shuts down; there is no limit on
// the number of attempts.
void Handler::RetryResumeDeletion(const std::string& session_id) {
  ContextPtr base = shutdown_ctx_ ? shutdown_ctx_ : Context::Background();
  std::chrono::milliseconds backoff = kFirstBackoff;
  while (!base->IsDone()) {
    // Derived from the shutdown context, so a shutdown also ends an attempt that is under way.
    auto [ctx, cancel] = WithTimeout(base, kAttemptTimeout);
    // Passes no choice about the working directory: the one in the record applies.
    Status st = ResumeDeletion(ctx, session_id, std::nullopt);
    cancel();
    std::optional<Error> err;
    if (!st) err = st.error();
    // No error classifies as done, so the other two cases can rely on err being set.
    switch (ClassifyDeletionError(err, store_.get(), session_id)) {
      case DeletionOutcome::kDone:
        return;
      case DeletionOutcome::kQuarantine:
        log::Error("deletion record quarantined, stopping automatic retries",
                   {{"sessionId", session_id}, {"error", *err}});
        QuarantineDeletionRecord(session_id, *err);
        return;
      case DeletionOutcome::kRetry:
        break;
    }
    log::Warn("resume deletion attempt failed, will retry",
              {{"sessionId", session_id}, {"error", *err}, {"backoff", backoff}});
    // True means that shutdown came during the wait. The record stays in the store, where the scan
    // at the next start finds it.
    if (base->WaitFor(backoff)) return;
    backoff = std::min<std::chrono::milliseconds>(backoff * 2, kMaxBackoff);
  }
}

void Handler::ResumePendingDeletions() {
  if (!store_) return;
  auto scan = store_->ScanDeletionRecords();
  if (!scan) {
    log::Error("scan deletion records failed", {{"error", scan.error()}});
    return;
  }
  // An unreadable record is reported and left alone; it does not keep the others from being
  // resumed.
  for (const auto& issue : scan->issues) {
    log::Error("invalid deletion record encountered during scan", {{"file", issue.File}, {"error", issue.Err}});
  }
  for (const DeletionRecord& record : scan->records) {
    // Quarantined records stay as they are at start; only an explicit ResumeDeletion takes them up
    // again.
    if (PhaseIs(record, sessionstore::kDeletionQuarantined)) {
      log::Warn("skipping quarantined deletion record during startup scan",
                {{"sessionId", record.SessionID}, {"reason", record.QuarantineReason}});
      continue;
    }
    EnsureDeletionRetry(record.SessionID);
  }
}

void Handler::StopOrchestration(const std::string& session_id) {
  if (orchestrator_) orchestrator_->StopSession(session_id);
}

// False also stands for a handler without an orchestrator, where there is no mark to lift.
bool Handler::UnstopOrchestration(const std::string& session_id) {
  return orchestrator_ ? orchestrator_->UnstopSession(session_id) : false;
}

}  // namespace tulm::handler
