/*
 * Answers a listing of ids and versions with encoded views, reusing those whose stored version
 * matches and loading the rest. The mutex is held to look up and again to store and prune, but not
 * while the loader runs, so a slow read does not block other callers. Two concurrent calls may
 * therefore both load the same record, and the later store wins.
 */
#include "handler/view_cache.h"

#include <unordered_set>

#include "handler/actors.h"
#include "handler/session_view.h"
#include "internal/sessionstore/convert.h"

namespace tulm::handler {

std::shared_ptr<const CachedView> CachedView::Of(const sessionstore::Session& session, uint64_t version) {
  auto view = std::make_shared<CachedView>();
  view->version = version;
  view->actor = IsOrchestratorActorSession(session);
  view->stored_state = StoredSessionState(session);
  if (session.Orchestration) view->orchestration_status = session.Orchestration->Status();
  view->head = json::Encode(sessionstore::ToJson(session));
  view->head.pop_back();
  return view;
}

std::vector<std::shared_ptr<const CachedView>> ViewCache::Views(
    const std::vector<sessionstore::Store::SessionVersion>& listing, const Loader& load) {
  std::vector<std::shared_ptr<const CachedView>> out(listing.size());
  std::vector<size_t> misses;
  bool oversized = false;
  {
    MutexLock lock(&mu_);
    // Noted under the lock because a listing that only shrank has no misses, and the early return
    // would otherwise skip the pruning below.
    oversized = views_.size() > listing.size();
    for (size_t i = 0; i < listing.size(); ++i) {
      auto it = views_.find(listing[i].id);
      if (it != views_.end() && it->second->version == listing[i].version) {
        out[i] = it->second;
      } else {
        misses.push_back(i);
      }
    }
  }
  if (misses.empty() && !oversized) return out;
  // A record read now is at least as new as its listed number, so keeping
  // it under that number can only cause one more encoding later.
  for (size_t i : misses) {
    if (auto session = load(listing[i].id)) out[i] = CachedView::Of(*session, listing[i].version);
  }
  MutexLock lock(&mu_);
  for (size_t i : misses) {
    if (out[i]) views_.insert_or_assign(listing[i].id, out[i]);
  }
  // With a and b cached and a and c listed, storing c makes three entries against two, so b is
  // dropped here.
  if (views_.size() > listing.size()) {
    std::unordered_set<std::string_view> listed;
    for (const auto& v : listing) listed.insert(v.id);
    std::erase_if(views_, [&](const auto& entry) { return !listed.contains(entry.first); });
  }
  return out;
}

size_t ViewCache::Size() const {
  MutexLock lock(&mu_);
  return views_.size();
}

}  // namespace tulm::handler
