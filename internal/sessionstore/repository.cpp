/*
 * Forwards the orchestrator's calls to the session store and cuts the returned session down to its
 * orchestration record. The rules given at construction go along with each call that changes a
 * record, so the store can apply them under its own lock. Nothing is cached here: each read asks
 * the store again.
 */
#include "internal/sessionstore/repository.h"

#include "internal/sessionstore/store.h"

namespace tulm::sessionstore {

namespace {

// The record of a session a change has just given one.
Result<Orchestration> RecordOf(Result<Session> session) {
  if (!session) return std::unexpected(session.error());
  // The store calls used here succeed only after setting a record, so it is present. The session
  // is a returned copy, and moving out of it leaves the stored one intact.
  return std::move(*session->Orchestration);
}

}  // namespace

OrchestratorRepository::OrchestratorRepository(Store& store, OrchestrationValidators validators)
    : store_(store), validators_(std::move(validators)) {}

Result<std::optional<Orchestration>> OrchestratorRepository::Get(const ContextPtr&,
                                                                 std::string_view session_id) const {
  auto session = store_.GetSession(session_id);
  // The error is dropped, so a caller cannot tell an unknown session from one without a record.
  if (!session) return std::optional<Orchestration>();
  return std::move(session->Orchestration);
}

Result<Orchestration> OrchestratorRepository::Update(const ContextPtr&, std::string_view session_id,
                                                     uint64_t expected_revision, const OrchestrationChange& change) {
  return RecordOf(store_.MutateOrchestration(session_id, expected_revision, change, validators_));
}

Result<Orchestration> OrchestratorRepository::UpdateAny(const ContextPtr&, std::string_view session_id,
                                                        const OrchestrationChange& change) {
  return RecordOf(store_.MutateOrchestrationAny(session_id, change, validators_));
}

Result<Orchestration> OrchestratorRepository::UpdateSession(const ContextPtr& ctx, std::string_view session_id,
                                                            const OrchestrationChange& seed) {
  return RecordOf(store_.StartOrchestration(ctx, session_id, seed, validators_));
}

Status OrchestratorRepository::Flush(const ContextPtr&) { return store_.Flush(); }

}  // namespace tulm::sessionstore
