/*
 * A claim is a shared pointer whose deleter takes the id back out of the set.
 */
#include "handler/deletion_retries.h"

namespace tulm::handler {

DeletionRetries::Claim DeletionRetries::TryClaim(const std::string& session_id) {
  {
    MutexLock lock(&mu_);
    if (!sessions_.insert(session_id).second) return nullptr;
  }
  // Made outside the lock, since a failed allocation here runs the deleter, which locks mu_ again.
  return Claim(new std::string(session_id), [this](const std::string* id) {
    Release(*id);
    delete id;
  });
}

bool DeletionRetries::Claimed(const std::string& session_id) const {
  MutexLock lock(&mu_);
  return sessions_.contains(session_id);
}

void DeletionRetries::Release(const std::string& session_id) {
  MutexLock lock(&mu_);
  sessions_.erase(session_id);
}

}  // namespace tulm::handler
