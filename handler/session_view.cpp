/*
 * Works out the state a session shows and builds the session views from it. The live state comes
 * first, then the stored one, and the orchestration's status is applied on top. SessionView does
 * this for one session as JSON, while SessionListText writes a whole page as text from cached
 * views. Both listings leave out orchestrator actor sessions before they page, so totals and
 * offsets count visible sessions only. The remaining Handler methods mostly pass through to the
 * state table.
 */
#include "handler/session_view.h"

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
    // A pending approval outlasts the orchestration's status: "requires_action" stays, while
    // "idle" or "_exit" turns into "running".
    return std::string(state == kStateRequiresAction ? kStateRequiresAction : kStateRunning);
  }
  return state;
}

}  // namespace

std::string StoredSessionState(const sessionstore::Session& session) {
  auto stored = session.Addition.find("state");
  // A missing state, or a stored "running", falls through to "_exit".
  if (stored != session.Addition.end() && StringValue(*stored) == kStateIdle) return std::string(kStateIdle);
  return std::string(kStateExit);
}

std::string EffectiveSessionState(std::string state, const sessionstore::Orchestration* orchestration) {
  if (orchestration == nullptr) return state;
  std::string status = orchestration->Status();
  return EffectiveStateFor(std::move(state), &status);
}

std::string StringValue(const json::Json& value) { return sessionstore::StringFromAny(value); }

json::Json AsMap(json::Json value) { return value.is_object() ? std::move(value) : json::Json::object(); }

std::string Handler::LiveSessionState(std::string_view id) const { return states_.Live(id); }

// An empty live state means none was recorded. A stored "idle" with a running orchestration, for
// example, shows "running".
std::string Handler::SessionViewState(const sessionstore::Session& session) const {
  std::string state = LiveSessionState(session.ID);
  if (state.empty()) state = StoredSessionState(session);
  return EffectiveSessionState(std::move(state), session.Orchestration ? &*session.Orchestration : nullptr);
}

json::OrderedJson Handler::SessionView(const sessionstore::Session& session) const {
  json::OrderedJson view = sessionstore::ToJson(session);
  view["state"] = SessionViewState(session);
  return view;
}

std::optional<sessionstore::Session> Handler::PublicSession(std::string_view id) const {
  auto session = store_->GetSession(id);
  // An actor session is reported just like one that does not exist.
  if (!session || IsOrchestratorActorSession(*session)) return std::nullopt;
  return session;
}

Handler::SessionPage Handler::VisibleSessions(int64_t limit, int64_t offset) const {
  std::vector<sessionstore::Session> all = store_->ListSessions(0, 0);
  std::erase_if(all, [](const sessionstore::Session& s) { return IsOrchestratorActorSession(s); });
  SessionPage page;
  // The total is taken before paging, so a page past the end still reports it.
  page.total = static_cast<int64_t>(all.size());
  size_t start = offset < 0 ? 0 : static_cast<size_t>(offset);
  if (start >= all.size()) return page;
  size_t count = all.size() - start;
  // A limit below 1 means no limit. With 5 visible sessions, offset 4 and limit 2, one is left and
  // count stays 1.
  if (limit >= 1 && static_cast<size_t>(limit) < count) count = static_cast<size_t>(limit);
  page.sessions.assign(std::make_move_iterator(all.begin() + static_cast<ptrdiff_t>(start)),
                       std::make_move_iterator(all.begin() + static_cast<ptrdiff_t>(start + count)));
  return page;
}

void Handler::BroadcastSessionUpdate(const sessionstore::Session* session) {
  if (session == nullptr) return;
  Broadcast("session:update", SessionView(*session));
}

bool Handler::SessionStarted(std::string_view id) const { return states_.Started(id); }

void Handler::MarkSessionStarted(std::string_view id) { states_.MarkStarted(id); }

void Handler::MarkSessionClosed(std::string_view id) { states_.MarkClosed(id); }

void Handler::ForgetSessionState(const std::string& id) { states_.ForgetLive(id); }

// Pages the same way as VisibleSessions, but reuses cached text. The live state is not part of a
// cached view, so it is looked up and written on every call.
std::string Handler::SessionListText(int64_t limit, int64_t offset) {
  std::vector<sessionstore::Store::SessionVersion> listing = store_->ListSessionVersions();
  std::vector<std::shared_ptr<const CachedView>> views =
      view_cache_.Views(listing, [this](const std::string& id) { return store_->GetSession(id); });
  std::vector<size_t> visible;
  visible.reserve(views.size());
  for (size_t i = 0; i < views.size(); ++i) {
    // Keeps indexes rather than views, because views[i] and listing[i] belong together and the id
    // is needed below. Null views are skipped and not counted.
    if (views[i] && !views[i]->actor) visible.push_back(i);
  }
  size_t start = offset < 0 ? 0 : static_cast<size_t>(offset);
  // An offset past the end leaves start and end equal, which gives an empty list.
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
    // The same rule as in SessionViewState, fed from the cached status, so both ways of viewing a
    // session agree.
    state = EffectiveStateFor(std::move(state), view.orchestration_status ? &*view.orchestration_status : nullptr);
    if (k > start) out += ',';
    // The head is an object left open: the state and the closing brace are added here.
    out += view.head;
    out += ",\"state\":";
    json::AppendString(out, state);
    out += '}';
  }
  // The limit and offset are echoed as given: offset -1 lists from the first session but is
  // reported as -1.
  out += "],\"total\":" + std::to_string(visible.size()) + ",\"limit\":" + std::to_string(limit) +
         ",\"offset\":" + std::to_string(offset) + "}";
  return out;
}

}  // namespace tulm::handler
