// The session listing's cache: what GET /sessions needs of each record,
// encoded once per change of the record (the store's version number of it)
// rather than once per request.
#ifndef TULM_HANDLER_VIEW_CACHE_H_
#define TULM_HANDLER_VIEW_CACHE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "internal/sessionstore/store.h"

namespace tulm::handler {

// What the listing needs of one record.
struct CachedView {
  uint64_t version = 0;
  bool actor = false;
  std::string stored_state;
  std::optional<std::string> orchestration_status;
  // The record's compact JSON without its closing brace, so that "state"
  // can follow.
  std::string head;

  static std::shared_ptr<const CachedView> Of(const sessionstore::Session& session, uint64_t version);
};

class ViewCache {
 public:
  ViewCache() = default;
  ViewCache(const ViewCache&) = delete;
  ViewCache& operator=(const ViewCache&) = delete;

  // Reads a record for a view that is missing or older than the listing.
  using Loader = std::function<std::optional<sessionstore::Session>(const std::string& id)>;
  // The views of the listed records, in listing order; null for a record
  // that went away meanwhile. Records no longer listed leave the cache.
  std::vector<std::shared_ptr<const CachedView>> Views(const std::vector<sessionstore::Store::SessionVersion>& listing,
                                                       const Loader& load) EXCLUDES(mu_);
  size_t Size() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const CachedView>> views_ GUARDED_BY(mu_);
};

}  // namespace tulm::handler

#endif  // TULM_HANDLER_VIEW_CACHE_H_
