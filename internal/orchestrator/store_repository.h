// The orchestrator's storage over the session store: the record lives in
// its parent session's record, where the store keeps the JSON it read. A
// change reads that JSON into the typed record, runs the mutation on it and
// stores the record's own JSON; a record that no change touched keeps its
// bytes.
#ifndef TULM_INTERNAL_ORCHESTRATOR_STORE_REPOSITORY_H_
#define TULM_INTERNAL_ORCHESTRATOR_STORE_REPOSITORY_H_

#include "internal/orchestrator/service.h"
#include "internal/sessionstore/repository.h"

namespace tulm::sessionstore {
class Store;
}

namespace tulm::orchestrator {

// ValidateState, ValidateTransition and ValidateNewState over the stored
// JSON; a record that does not read is refused.
sessionstore::OrchestrationValidators StoreValidators();

// The typed record of a session's stored one.
Result<State> StoredState(const sessionstore::Orchestration& stored);

class StoreRepository final : public Repository {
 public:
  // The store outlives the repository.
  explicit StoreRepository(sessionstore::Store& store);

  // A stored record that does not read fails, rather than passing for
  // none: nothing may start over it.
  Result<std::optional<State>> Get(const ContextPtr& ctx, std::string_view session_id) override;
  Result<State> Update(const ContextPtr& ctx, std::string_view session_id, uint64_t expected_revision,
                       const Mutation& mutation) override;
  Result<State> UpdateAny(const ContextPtr& ctx, std::string_view session_id, const Mutation& mutation) override;
  Result<State> UpdateSession(const ContextPtr& ctx, std::string_view session_id, const Mutation& seed) override;
  Status Flush(const ContextPtr& ctx) override;

 private:
  sessionstore::OrchestratorRepository repo_;
};

}  // namespace tulm::orchestrator

#endif  // TULM_INTERNAL_ORCHESTRATOR_STORE_REPOSITORY_H_
