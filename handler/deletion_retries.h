// The sessions whose deletion is being retried in the background, so that
// each has at most one retry task.
#ifndef TULM_HANDLER_DELETION_RETRIES_H_
#define TULM_HANDLER_DELETION_RETRIES_H_

#include <memory>
#include <string>
#include <unordered_set>

#include "base/mutex.h"

namespace tulm::handler {

class DeletionRetries {
 public:
  DeletionRetries() = default;
  DeletionRetries(const DeletionRetries&) = delete;
  DeletionRetries& operator=(const DeletionRetries&) = delete;

  // The session's one retry task holds its claim (the session id) and
  // every copy of it; the session leaves the set when the last copy dies,
  // also when the task is dropped unrun. Null while another claim lives.
  // Claims must not outlive this set.
  using Claim = std::shared_ptr<const std::string>;
  Claim TryClaim(const std::string& session_id) EXCLUDES(mu_);

  bool Claimed(const std::string& session_id) const EXCLUDES(mu_);

 private:
  void Release(const std::string& session_id) EXCLUDES(mu_);

  mutable Mutex mu_;
  std::unordered_set<std::string> sessions_ GUARDED_BY(mu_);
};

}  // namespace tulm::handler

#endif  // TULM_HANDLER_DELETION_RETRIES_H_
