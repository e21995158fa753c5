#include "handler/session_view.h"

#include <mutex>
#include <unordered_set>

#include "handler/actors.h"
#include "handler/handler.h"
#include "internal/sessionstore/convert.h"

namespace tulm::handler {

bool IsBusySessionState(std::string_view state) {
  return state == kStateRunning || state == kStateInitializing || state == kStateRequiresAction;
}

namespace {

// The state with the orchestration's status (none without one) applied.
std::string EffectiveStateFor(std::string state, const std::string* status) {
  if (status == nullptr) return state;
  if (*status == "failed" || *status == "cancelled" || *status == "completed" || *status == "waiting_user") {
    return std::string(kStateIdle);
  }
  if (*status == "running" || *status == "planning") {
    return std::string(state == kStateRequiresAction ? kStateRequiresAction : kStateRunning);
  }
  return state;
}

// The state a record keeps in `addition`: "idle" or "_exit"; a busy state
// belongs to a turn of a process that has ended.
std::string StoredState(const sessionstore::Session& session) {
  auto stored = session.Addition.find("state");
  if (stored != session.Addition.end() && StringValue(*stored) == kStateIdle) return std::string(kStateIdle);
  return std::string(kStateExit);
}

}  // namespace

std::string EffectiveSessionState(std::string state, const sessionstore::Orchestration* orchestration) {
  if (orchestration == nullptr) return state;
  std::string status = orchestration->Status();
  return EffectiveStateFor(std::move(state), &status);
}

std::string StringValue(const json::Json& value) { return sessionstore::StringFromAny(value); }

json::Json AsMap(json::Json value) { return value.is_object() ? std::move(value) : json::Json::object(); }

std::string Handler::LiveSessionState(std::string_view id) const {
  std::shared_lock lock(state_mu_);
  auto it = session_states_.find(std::string(id));
  return it == session_states_.end() ? "" : it->second;
}

std::string Handler::SessionViewState(const sessionstore::Session& session) const {
  std::string state = LiveSessionState(session.ID);
  if (state.empty()) state = StoredState(session);
  return EffectiveSessionState(std::move(state), session.Orchestration ? &*session.Orchestration : nullptr);
}

json::OrderedJson Handler::SessionView(const sessionstore::Session& session) const {
  json::OrderedJson view = sessionstore::ToJson(session);
  view["state"] = SessionViewState(session);
  return view;
}

std::optional<sessionstore::Session> Handler::PublicSession(std::string_view id) const {
  auto session = store_->GetSession(id);
  if (!session || IsOrchestratorActorSession(*session)) return std::nullopt;
  return session;
}

Handler::SessionPage Handler::VisibleSessions(int64_t limit, int64_t offset) const {
  std::vector<sessionstore::Session> all = store_->ListSessions(0, 0);
  std::erase_if(all, [](const sessionstore::Session& s) { return IsOrchestratorActorSession(s); });
  SessionPage page;
  page.total = static_cast<int64_t>(all.size());
  size_t start = offset < 0 ? 0 : static_cast<size_t>(offset);
  if (start >= all.size()) return page;
  size_t count = all.size() - start;
  if (limit >= 1 && static_cast<size_t>(limit) < count) count = static_cast<size_t>(limit);
  page.sessions.assign(std::make_move_iterator(all.begin() + static_cast<ptrdiff_t>(start)),
                       std::make_move_iterator(all.begin() + static_cast<ptrdiff_t>(start + count)));
  return page;
}

void Handler::BroadcastSessionUpdate(const sessionstore::Session* session) {
  if (session == nullptr) return;
  Broadcast("session:update", SessionView(*session));
}

bool Handler::SessionStarted(std::string_view id) const {
  std::shared_lock lock(started_mu_);
  return started_.contains(std::string(id));
}

void Handler::MarkSessionStarted(std::string_view id) {
  std::unique_lock lock(started_mu_);
  started_.insert(std::string(id));
}

void Handler::MarkSessionClosed(std::string_view id) {
  std::unique_lock lock(started_mu_);
  started_.erase(std::string(id));
}

void Handler::ForgetSessionState(const std::string& id) {
  std::unique_lock lock(state_mu_);
  session_states_.erase(id);
}

}  // namespace tulm::handler

namespace tulm::handler {

// What the listing needs of one record, encoded once per change of it.
struct Handler::CachedView {
  uint64_t version = 0;
  bool actor = false;
  std::string stored_state;
  std::optional<std::string> orchestration_status;
  // The record's compact JSON without its closing brace, so that "state"
  // can follow.
  std::string head;
};

std::shared_ptr<const Handler::CachedView> Handler::MakeCachedView(const sessionstore::Session& session,
                                                                   uint64_t version) {
  auto view = std::make_shared<CachedView>();
  view->version = version;
  view->actor = IsOrchestratorActorSession(session);
  view->stored_state = StoredState(session);
  if (session.Orchestration) view->orchestration_status = session.Orchestration->Status();
  view->head = json::Encode(sessionstore::ToJson(session));
  view->head.pop_back();
  return view;
}

std::vector<std::shared_ptr<const Handler::CachedView>> Handler::CachedViews(
    const std::vector<sessionstore::Store::SessionVersion>& listing) {
  std::vector<std::shared_ptr<const CachedView>> out(listing.size());
  std::vector<size_t> misses;
  bool oversized = false;
  {
    std::lock_guard lock(view_cache_mu_);
    oversized = view_cache_.size() > listing.size();
    for (size_t i = 0; i < listing.size(); ++i) {
      auto it = view_cache_.find(listing[i].id);
      if (it != view_cache_.end() && it->second->version == listing[i].version) {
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
    if (auto session = store_->GetSession(listing[i].id)) out[i] = MakeCachedView(*session, listing[i].version);
  }
  std::lock_guard lock(view_cache_mu_);
  for (size_t i : misses) {
    if (out[i]) view_cache_.insert_or_assign(listing[i].id, out[i]);
  }
  if (view_cache_.size() > listing.size()) {
    std::unordered_set<std::string_view> listed;
    for (const auto& v : listing) listed.insert(v.id);
    std::erase_if(view_cache_, [&](const auto& entry) { return !listed.contains(entry.first); });
  }
  return out;
}

std::string Handler::SessionListText(int64_t limit, int64_t offset) {
  std::vector<sessionstore::Store::SessionVersion> listing = store_->ListSessionVersions();
  std::vector<std::shared_ptr<const CachedView>> views = CachedViews(listing);
  std::vector<size_t> visible;
  visible.reserve(views.size());
  for (size_t i = 0; i < views.size(); ++i) {
    if (views[i] && !views[i]->actor) visible.push_back(i);
  }
  size_t start = offset < 0 ? 0 : static_cast<size_t>(offset);
  size_t end = start;
  if (start < visible.size()) {
    end = visible.size();
    if (limit >= 1 && static_cast<size_t>(limit) < end - start) end = start + static_cast<size_t>(limit);
  }
  std::string out = "{\"sessions\":[";
  for (size_t k = start; k < end; ++k) {
    size_t i = visible[k];
    const CachedView& view = *views[i];
    std::string state = LiveSessionState(listing[i].id);
    if (state.empty()) state = view.stored_state;
    state = EffectiveStateFor(std::move(state), view.orchestration_status ? &*view.orchestration_status : nullptr);
    if (k > start) out += ',';
    out += view.head;
    out += ",\"state\":";
    json::AppendString(out, state);
    out += '}';
  }
  out += "],\"total\":" + std::to_string(visible.size()) + ",\"limit\":" + std::to_string(limit) +
         ",\"offset\":" + std::to_string(offset) + "}";
  return out;
}

}  // namespace tulm::handler
