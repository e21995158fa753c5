// The orchestrator's storage over the session store: an orchestration's one
// durable record lives in its session's record. Every change is numbered
// (revision + 1) and checked by the orchestrator's rules under the store's
// lock; changes reach disk with the session at the next flush, which the
// orchestrator asks for after its changes.
#ifndef TULM_INTERNAL_SESSIONSTORE_REPOSITORY_H_
#define TULM_INTERNAL_SESSIONSTORE_REPOSITORY_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "internal/sessionstore/orchestration.h"

namespace tulm::sessionstore {

class Store;

class OrchestratorRepository {
 public:
  // The store must outlive the repository. The validators run under the
  // store's lock: they must not call the store.
  OrchestratorRepository(Store& store, OrchestrationValidators validators);

  // The session's record, or nothing when the session has none or is
  // unknown. Never fails.
  Result<std::optional<Orchestration>> Get(const ContextPtr& ctx, std::string_view session_id) const;
  // Applies the change only when the stored revision is the expected one
  // (else ErrRevisionConflict, "expected <n>, have <m>"). A session without
  // a record starts from an empty one of revision 0.
  Result<Orchestration> Update(const ContextPtr& ctx, std::string_view session_id, uint64_t expected_revision,
                               const OrchestrationChange& change);
  // Applies the change to the latest record, whatever its revision.
  Result<Orchestration> UpdateAny(const ContextPtr& ctx, std::string_view session_id,
                                  const OrchestrationChange& change);
  // Starts the session's orchestration from the seed, holding the session's
  // deletion lease (waiting as long as ctx lasts); refused while a deletion
  // record exists and when the session has a record already.
  Result<Orchestration> UpdateSession(const ContextPtr& ctx, std::string_view session_id,
                                      const OrchestrationChange& seed);
  // Flush of the store.
  Status Flush(const ContextPtr& ctx);

 private:
  Store& store_;
  const OrchestrationValidators validators_;
};

}  // namespace tulm::sessionstore

#endif  // TULM_INTERNAL_SESSIONSTORE_REPOSITORY_H_
