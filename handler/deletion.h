// What follows a failed deletion attempt.
#ifndef TULM_HANDLER_DELETION_H_
#define TULM_HANDLER_DELETION_H_

#include <optional>
#include <string_view>

#include "base/error.h"

namespace tulm::sessionstore {
class Store;
}

namespace tulm::handler {

enum class DeletionOutcome {
  kDone,        // nothing more to do
  kQuarantine,  // only a person can settle it: mark the record, stop
  kRetry,       // try again later
};

// A not-exist error is done only when the store shows neither session nor
// record (or a completed record); conflicts, unsafe workdirs and broken
// records are quarantined; everything else, time-outs included, is retried.
DeletionOutcome ClassifyDeletionError(const std::optional<Error>& err, const sessionstore::Store* store,
                                      std::string_view session_id);

}  // namespace tulm::handler

#endif  // TULM_HANDLER_DELETION_H_
