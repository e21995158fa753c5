/*
 * Converts between the session store's JSON record and the typed State, so that typed mutations
 * and checks can run on stored data. Update, UpdateAny and UpdateSession wrap the caller's
 * mutation in TypedChange, hand it to repo_, and turn the record that comes back into a State
 * again. The validators given to repo_ at construction make the same conversion before they call
 * the typed checks.
 */
#include "internal/orchestrator/store_repository.h"

#include <utility>

#include "internal/sessionstore/store.h"

namespace tulm::orchestrator {

namespace {

// Runs a typed mutation on the stored JSON; its error passes unchanged.
sessionstore::OrchestrationChange TypedChange(const Mutation& mutation) {
  // The lambda holds the mutation by reference, so it must not be kept or run after the caller's
  // mutation is gone.
  return [&mutation](sessionstore::Orchestration& stored) -> Status {
    auto state = StoredState(stored);
    if (!state) return std::unexpected(state.error());
    if (auto st = mutation(*state); !st) return st;
    // The new record is built aside and assigned last, so a failed mutation or conversion leaves
    // the stored one as it was.
    auto next = sessionstore::Orchestration::FromJson(ToJson(*state));
    if (!next) return std::unexpected(next.error());
    stored = std::move(*next);
    return {};
  };
}

Result<State> TypedRecord(Result<sessionstore::Orchestration> stored) {
  if (!stored) return std::unexpected(stored.error());
  return StoredState(*stored);
}

}  // namespace

Result<State> StoredState(const sessionstore::Orchestration& stored) { return FromJson(stored.ToJson()); }

sessionstore::OrchestrationValidators StoreValidators() {
  sessionstore::OrchestrationValidators v;
  v.ValidateState = [](const sessionstore::Orchestration& o) -> Status {
    auto state = StoredState(o);
    if (!state) return std::unexpected(state.error());
    return ValidateState(*state);
  };
  // The earlier record is converted first, so when neither reads, its error is the one returned.
  v.ValidateTransition = [](const sessionstore::Orchestration& prev, const sessionstore::Orchestration& next) -> Status {
    auto before = StoredState(prev);
    if (!before) return std::unexpected(before.error());
    auto after = StoredState(next);
    if (!after) return std::unexpected(after.error());
    return ValidateTransition(*before, *after);
  };
  v.ValidateNewState = [](const sessionstore::Orchestration& o) -> Status {
    auto state = StoredState(o);
    if (!state) return std::unexpected(state.error());
    return ValidateNewState(*state);
  };
  return v;
}

StoreRepository::StoreRepository(sessionstore::Store& store) : repo_(store, StoreValidators()) {}

Result<std::optional<State>> StoreRepository::Get(const ContextPtr& ctx, std::string_view session_id) {
  auto stored = repo_.Get(ctx, session_id);
  if (!stored) return std::unexpected(stored.error());
  // Failure sits in the outer Result and absence in the inner optional: a session without a record
  // succeeds with an empty optional.
  if (!*stored) return std::optional<State>();
  auto state = StoredState(**stored);
  if (!state) return std::unexpected(state.error());
  return std::optional<State>(std::move(*state));
}

Result<State> StoreRepository::Update(const ContextPtr& ctx, std::string_view session_id, uint64_t expected_revision,
                                      const Mutation& mutation) {
  return TypedRecord(repo_.Update(ctx, session_id, expected_revision, TypedChange(mutation)));
}

Result<State> StoreRepository::UpdateAny(const ContextPtr& ctx, std::string_view session_id,
                                         const Mutation& mutation) {
  return TypedRecord(repo_.UpdateAny(ctx, session_id, TypedChange(mutation)));
}

Result<State> StoreRepository::UpdateSession(const ContextPtr& ctx, std::string_view session_id,
                                             const Mutation& seed) {
  // The seed also runs on a State read from the record repo_ hands over, so that record must
  // convert before the seed is called.
  return TypedRecord(repo_.UpdateSession(ctx, session_id, TypedChange(seed)));
}

Status StoreRepository::Flush(const ContextPtr& ctx) { return repo_.Flush(ctx); }

}  // namespace tulm::orchestrator
