// The orchestration record inside a session record: starting one and
// changing it, each checked by the orchestrator's rules under the store's
// lock, so that no change is lost between its read and its write.
#include "base/uuid.h"
#include "internal/sessionstore/store.h"

namespace tulm::sessionstore {

// The new record is built in a local, so a refusal at any step leaves the stored session as it
// was. A second start is refused whatever status the existing record has.
Result<Session> Store::StartOrchestration(const ContextPtr& ctx, std::string_view id, const OrchestrationChange& seed,
                                          const OrchestrationValidators& validators) {
  if (!seed) return std::unexpected(Error("orchestration seed is required"));
  // Held to the end: no deletion of the session begins meanwhile.
  auto lease = AcquireDeletion(ctx, id);
  if (!lease) return std::unexpected(lease.error());
  // Read only once the lease is held: with the two swapped, a deletion could write its record
  // between this read and the lease and go unnoticed.
  auto record = GetDeletionRecord(id);
  if (!record) return std::unexpected(Wrapf(record.error(), "read session deletion record"));
  if (*record) {
    return std::unexpected(
        Error::Wrap(ErrDeletionInProgress().Message() + ": " + std::string(id), ErrDeletionInProgress()));
  }

  // Taken after the lease, so that a long wait for the lease does not hold up the other users of
  // this lock.
  WriterLock lock(&mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::unexpected(Error("session not found"));
  if (it->second.Orchestration) return std::unexpected(Error("session already has an active orchestration"));
  Orchestration next;
  next.SetSchemaVersion(1);
  if (auto s = seed(next); !s) return std::unexpected(s.error());
  // A record meta.json could not hold would lose the session at the next
  // start.
  if (auto s = Orchestration::CheckShape(next.ToJson()); !s) return std::unexpected(s.error());
  // The defaults come after the seed and fill only what it left empty or 0. A seed that sets
  // CreatedAt to 5 and no update time ends with UpdatedAt 5 and revision 1.
  if (next.ID().empty()) next.SetID(NewUUIDv7());
  if (next.CreatedAt() == 0) next.SetCreatedAt(NowMs());
  if (next.UpdatedAt() == 0) next.SetUpdatedAt(next.CreatedAt());
  if (next.Revision() == 0) next.SetRevision(1);
  if (validators.ValidateNewState) {
    if (auto s = validators.ValidateNewState(next); !s) return std::unexpected(s.error());
  }
  Session& session = it->second;
  // Read from next before the move below gives its content away.
  session.UpdateTime = next.UpdatedAt();
  session.Orchestration = std::move(next);
  MarkSessionDirtyLocked(session.ID);
  return session;
}

Result<Session> Store::MutateOrchestration(std::string_view id, uint64_t expected_revision,
                                           const OrchestrationChange& change,
                                           const OrchestrationValidators& validators) {
  return ChangeOrchestration(id, expected_revision, change, validators);
}

Result<Session> Store::MutateOrchestrationAny(std::string_view id, const OrchestrationChange& change,
                                              const OrchestrationValidators& validators) {
  // Without an expected revision the comparison in ChangeOrchestration is skipped.
  return ChangeOrchestration(id, std::nullopt, change, validators);
}

Result<Session> Store::ChangeOrchestration(std::string_view id, std::optional<uint64_t> expected_revision,
                                           const OrchestrationChange& change,
                                           const OrchestrationValidators& validators) {
  if (!change) return std::unexpected(Error("orchestration mutation is required"));
  WriterLock lock(&mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::unexpected(Error("session not found"));
  Session& session = it->second;
  Orchestration current;
  if (session.Orchestration) {
    current = *session.Orchestration;
  } else {
    current.SetSchemaVersion(1);
  }
  // Compared under the same lock as the write, so of two callers that both read revision 1 only
  // the first succeeds; the second is told "expected 1, have 2".
  if (expected_revision && *expected_revision != current.Revision()) {
    return std::unexpected(Error::Wrap(
        fmt::format("{}: expected {}, have {}", ErrRevisionConflict().Message(), *expected_revision, current.Revision()),
        ErrRevisionConflict()));
  }
  const int64_t now = NowMs();
  Orchestration next = current;
  // The id is set before the change runs, so the change can read or replace it.
  if (next.ID().empty()) {
    next.SetID(NewUUIDv7());
    next.SetCreatedAt(now);
  }
  // The change works on a copy: current stays as stored for ValidateTransition, and a failure just
  // drops the copy.
  if (auto s = change(next); !s) return std::unexpected(s.error());
  if (auto s = Orchestration::CheckShape(next.ToJson()); !s) return std::unexpected(s.error());
  if (validators.ValidateState) {
    if (auto s = validators.ValidateState(next); !s) return std::unexpected(s.error());
  }
  if (validators.ValidateTransition) {
    if (auto s = validators.ValidateTransition(current, next); !s) return std::unexpected(s.error());
  }
  // Set after the change and the checks, so a revision or update time written by the change is
  // overwritten: from stored revision 1, a change that sets 99 still ends at 2.
  next.SetRevision(current.Revision() + 1);
  next.SetUpdatedAt(now);
  session.Orchestration = std::move(next);
  session.UpdateTime = now;
  MarkSessionDirtyLocked(session.ID);
  return session;
}

}  // namespace tulm::sessionstore
