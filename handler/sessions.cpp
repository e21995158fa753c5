// The session routes: listing, creation, reading and changing sessions, and
// reading their stored events and those of their orchestrator actors.
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <unordered_set>

#include "base/log.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "handler/actors.h"
#include "handler/handler.h"
#include "handler/input_limit.h"
#include "handler/session_view.h"
#include "internal/gateway/route.h"

namespace tulm::handler {

using mux::BadRequest;
using mux::ServerError;
using mux::NotFoundResult;

namespace {

using sessionstore::Session;


// UpdateSession refuses a PATCH body holding a key outside this list, so a field such as the
// workdir or the orchestration cannot be changed through that route.
constexpr std::string_view kPatchableKeys[] = {"title",       "model",        "source",        "bookmark",
                                               "instruction", "systemPrompt", "permissionMode"};

// Sessions of this source could never be reached through the API again.
Status CheckSource(std::string_view source) {
  // Trimmed before comparing, so the reserved name with spaces around it is refused too. Both
  // creation and PATCH go through this check.
  if (TrimSpace(source) == kOrchestratorActorSource) {
    return std::unexpected(Errorf("source {} is reserved", Quote(kOrchestratorActorSource)));
  }
  return {};
}

// A workdir the caller names is used as it is: a relative one would depend
// on where serve was started, and a missing one is the caller's mistake.
Status CheckRequestedWorkdir(std::string_view workdir) {
  std::string_view requested = TrimSpace(workdir);
  if (requested.empty()) return {};
  struct stat st;
  // The empty case has returned above, so front() has a character to read. The view need not end
  // in a null byte, hence the copy for stat. stat follows symbolic links, so a link to a directory
  // passes.
  if (requested.front() != '/' || ::stat(std::string(requested).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(Error("workdir must be an existing absolute directory"));
  }
  return {};
}

// The events as one JSON array text.
Result<std::string> EventListText(const std::vector<sessionstore::Store::EventPtr>& events) {
  std::string out = "[";
  for (const sessionstore::Store::EventPtr& e : events) {
    auto line = acp::Marshal(*e);
    // One event that cannot be encoded fails the whole list; no partial array is returned.
    if (!line) return std::unexpected(line.error());
    // A size above 1 means an event already follows the bracket. Events {"a":1} and {"b":2} give
    // [{"a":1},{"b":2}], and no events give [].
    if (out.size() > 1) out += ',';
    out += *line;
  }
  out += ']';
  return out;
}

}  // namespace

void Handler::BuildSessionRoutes() {
  mux_.HandleFunc("GET /sessions", [this](mux::Context& c) { return Sessions(c); });
  mux_.HandleFunc("POST /sessions", [this](mux::Context& c) { return CreateSession(c); });
  mux_.HandleFunc("GET /sessions/{id}", [this](mux::Context& c) { return SessionByID(c); });
  mux_.HandleFunc("PATCH /sessions/{id}", [this](mux::Context& c) { return UpdateSession(c); });
  mux_.HandleFunc("GET /sessions/{id}/events", [this](mux::Context& c) { return SessionEvents(c); });
  mux_.HandleFunc("GET /sessions/{id}/actor-events", [this](mux::Context& c) { return SessionActorEvents(c); });
}

Status Handler::Sessions(mux::Context& c) {
  return c.WriteJSON(SessionListText(c.QueryInt("limit", 0), c.QueryInt("offset", 0)), 200);
}

// Everything the caller can get wrong is checked before the store is touched, so a 400 leaves no
// session behind. After that the order is create, broadcast, queue the instruction, then read the
// session again for the reply.
Status Handler::CreateSession(mux::Context& c) {
  // Kept beside the parsed request because turnModel is read straight from the body further down.
  json::OrderedJson body;
  if (auto st = c.Bind(body); !st) return BadRequest(st.error());
  sessionstore::CreateSession request;
  if (auto st = sessionstore::FromJson(body, &request); !st) return BadRequest(st.error());
  // Refused before anything is written: ids that make unstable or shared
  // file names, and the source reserved for hidden sessions.
  if (auto st = sessionstore::CheckSessionID(request.ID); !st) return BadRequest(st.error());
  if (auto st = CheckSource(request.Source); !st) return BadRequest(st.error());
  if (auto st = CheckRequestedWorkdir(request.Workdir); !st) return BadRequest(st.error());
  // Rewrites the request in place with the resolved agent, provider and model, so it has to run
  // before the store sees the request.
  if (auto st = PrepareCreateSession(c.Request().ctx, request); !st) return BadRequest(st.error());
  // Measured before the creation, so an instruction that is too large does not leave an empty
  // session behind. A blank instruction is neither measured here nor queued later.
  if (!TrimSpace(request.Instruction).empty()) {
    // The store makes the id when none is given: one of the same length.
    std::string id(TrimSpace(request.ID));
    if (auto large = InputTooLarge(id.empty() ? NewUUIDv7() : id, request.Instruction)) {
      return ReplyInputTooLarge(c, *large);
    }
  }

  // The creation must not be left half done by a client that goes away.
  auto created = store_->CreateSessionContext(Context::Background(), request);
  if (!created) return ServerError(created.error());
  // Sent before the instruction is queued, so the new session is announced ahead of any update its
  // first turn causes.
  BroadcastSessionUpdate(&*created);
  if (!TrimSpace(request.Instruction).empty()) {
    std::string turn_model = created->Model;
    // Overrides the model for this first input only. With "model":"a" and "turnModel":"b" the
    // input is queued with b, while the request that created the session carried what a resolved
    // to. A turnModel that is empty or not a string is ignored.
    if (auto m = body.find("turnModel"); m != body.end() && m->is_string() && !m->get<std::string>().empty()) {
      turn_model = m->get<std::string>();
    }
    if (auto st = EnqueueInput(created->ID, request.Instruction, turn_model); !st) {
      // The session stays created; a refusal during shutdown keeps its 503.
      if (st.error().As<mux::APIError>()) return std::unexpected(st.error());
      return ServerError(st.error());
    }
  }
  // Queuing the input may have changed the session, so the reply shows its present record, or the
  // one just created if it is already gone.
  Session current = store_->GetSession(created->ID).value_or(*created);
  json::OrderedJson reply = json::OrderedJson::object();
  reply["session"] = SessionView(current);
  return c.JSON(reply, 201);
}

Status Handler::SessionByID(mux::Context& c) {
  auto session = PublicSession(c.Request().PathValue("id"));
  if (!session) return NotFoundResult();
  return c.JSON(SessionView(*session), 200);
}

// The body is checked in full before the wait for the lease, so a bad patch is answered at once
// even while a turn runs. Under the lease the record is reloaded, checked again, updated and
// flushed, in that order.
Status Handler::UpdateSession(mux::Context& c) {
  std::string id(c.Request().PathValue("id"));
  auto session = PublicSession(id);
  if (!session) return NotFoundResult();

  json::Json body;
  if (auto st = c.Bind(body); !st) return BadRequest(st.error());
  if (!body.is_object()) return BadRequest(json::UnmarshalError(body, "session patch"));
  // One key outside the list refuses the whole patch; the allowed keys beside it are not applied
  // either.
  for (const auto& [key, value] : body.items()) {
    if (std::find(std::begin(kPatchableKeys), std::end(kPatchableKeys), key) == std::end(kPatchableKeys)) {
      return BadRequest(Errorf("session field {} cannot be updated", Quote(key)));
    }
  }
  if (auto it = body.find("source"); it != body.end() && it->is_string()) {
    if (auto st = CheckSource(it->get_ref<const std::string&>()); !st) return BadRequest(st.error());
  }

  // A mode may change only between turns; checked now and again once the
  // lease shuts turns out.
  auto check_idle = [&]() -> Status {
    auto current = PublicSession(id);
    if (!current) return NotFoundResult();
    if (IsBusySessionState(SessionViewState(*current))) {
      return std::unexpected(mux::Conflict(Error("permissionMode can only be changed while the session is idle")));
    }
    return {};
  };
  const bool mode_change = body.contains("permissionMode");
  if (mode_change) {
    // A reference into the body: the validated form replaces the caller's text there, and
    // PatchFromJson later picks it up.
    json::Json& mode = body["permissionMode"];
    if (!mode.is_string()) return BadRequest(Error("permissionMode must be a string"));
    auto checked = sessionstore::ValidatePermissionMode(mode.get_ref<const std::string&>());
    if (!checked) return BadRequest(checked.error());
    mode = std::move(*checked);
    if (auto st = check_idle(); !st) return st;
  }

  if (auto it = body.find("model"); it != body.end()) {
    if (!it->is_string()) return BadRequest(Error("model must be a string"));
    auto engine = GatewaySnapshot();
    // Stricter than creation: PrepareCreateSession keeps the model as given when there is no
    // gateway, while a patch of the model fails.
    if (!engine) return ServerError(Error("provider gateway is unavailable"));
    std::optional<agent::Profile> profile;
    // The model is resolved against the provider of the session's own agent. A session with a
    // blank agent, or one no longer known, uses the fallback profile.
    if (!TrimSpace(session->Agent).empty()) profile = agents_->Get(session->Agent);
    if (!profile) profile = agents_->Fallback();
    auto route = gateway::ResolveRoute(gateway::ConfigOf(engine.get()), TrimSpace(profile->Provider),
                                       it->get_ref<const std::string&>());
    if (!route) return BadRequest(route.error());
    *it = std::move(route->model);
  }

  // A change waits for a running turn of the session to end.
  auto lease = store_->AcquireExecution(c.Request().ctx, id);
  if (!lease) {
    // A request that ended, or a session that still exists, means the lease itself failed.
    // Otherwise the session was removed during the wait, which is a plain 404.
    if (c.Request().ctx->IsDone() || store_->GetSession(id)) return ServerError(lease.error());
    return NotFoundResult();
  }
  // Gives the lease back on every return below. It is declared after the lease and so destroyed
  // before it, which keeps the reference valid. The reply is written while the lease is still
  // held.
  struct ReleaseOnReturn {
    sessionstore::LeasePtr& lease;
    ~ReleaseOnReturn() { (void)lock::Release(lease.get()); }
  } release{*lease};

  // The patch must build on the record as it is on disk now, not on a cached copy from before the
  // wait.
  if (auto reloaded = store_->ReloadSession(id); !reloaded) {
    if (Is(reloaded.error(), sessionstore::ErrNotExist())) return NotFoundResult();
    return ServerError(reloaded.error());
  }
  // A turn may have begun between the first check and the lease. With the lease held no new one
  // can, so this answer stands until the update is done.
  if (mode_change) {
    if (auto st = check_idle(); !st) return st;
  }
  auto updated = store_->UpdateSession(id, sessionstore::PatchFromJson(body));
  if (!updated) {
    if (Is(updated.error(), sessionstore::ErrNotExist())) return NotFoundResult();
    return ServerError(updated.error());
  }
  // Flushed before the broadcast and the reply, so neither reports a change that failed to reach
  // the disk.
  if (auto st = store_->Flush(); !st) return ServerError(st.error());
  BroadcastSessionUpdate(&*updated);
  json::OrderedJson reply = json::OrderedJson::object();
  reply["session"] = SessionView(*updated);
  return c.JSON(reply, 200);
}

Status Handler::SessionEvents(mux::Context& c) {
  std::string id(c.Request().PathValue("id"));
  if (!PublicSession(id)) return NotFoundResult();
  // Shared with the store's cache, not copied: a long log is written out
  // without a second copy of its events in memory.
  auto events = store_->SharedEvents(id);
  // The session can go away between the check above and this read, so a missing log is a 404 as
  // well.
  if (!events) return NotFoundResult();
  auto text = EventListText(*events);
  if (!text) return ServerError(text.error());
  return c.WriteJSON(std::move(*text), 200);
}

Status Handler::SessionActorEvents(mux::Context& c) {
  std::string id(c.Request().PathValue("id"));
  auto parent = PublicSession(id);
  if (!parent) return NotFoundResult();
  json::OrderedJson actors = json::OrderedJson::array();
  for (const ActorRef& ref :
       OrchestrationActors(parent->Orchestration ? &*parent->Orchestration : nullptr)) {
    auto session = store_->GetSession(ref.SessionID);
    // The references come from the parent's record and are not taken at their word. The session
    // must exist, be an actor session and name this parent: a reference held by session a to an
    // actor whose parent is b is skipped.
    if (!session || !IsOrchestratorActorSession(*session)) continue;
    auto actor = ResolveActorContext(*session);
    if (!actor || actor->parent_session_id != id) continue;

    json::OrderedJson view = json::OrderedJson::object();
    // With omit_empty false the key is written even for an empty value, so clients can count on
    // it; with true an empty value leaves the key out.
    auto put = [&view](const char* key, const std::string& value, bool omit_empty) {
      if (!omit_empty || !value.empty()) view[key] = value;
    };
    put("sessionId", ref.SessionID, false);
    put("actorId", ref.ActorID, false);
    put("role", ref.Role, false);
    put("runId", ref.RunID, true);
    put("agentId", ref.AgentID, true);
    put("model", ref.Model, true);
    put("objective", ref.Objective, true);
    put("status", ref.Status, true);
    put("state", SessionViewState(*session), false);
    // Stays null when the log is missing or cannot be encoded, and the actor is still listed. A
    // log without events gives [] instead, so the two cases can be told apart.
    json::OrderedJson events = nullptr;
    if (auto stored = store_->SharedEvents(ref.SessionID)) {
      auto text = EventListText(*stored);
      // Encoded to text and parsed back, because the view needs a JSON value and EventListText
      // yields only text.
      auto parsed = text ? json::ParseOrdered(*text) : Result<json::OrderedJson>(std::unexpected(text.error()));
      if (parsed) events = std::move(*parsed);
    }
    view["events"] = std::move(events);
    actors.push_back(std::move(view));
  }
  json::OrderedJson reply = json::OrderedJson::object();
  reply["actors"] = std::move(actors);
  return c.JSON(reply, 200);
}

// Settles agent, provider and model in that order, since the later two depend on the agent's
// profile. After an error the request may be half rewritten, so the caller must drop it.
Status Handler::PrepareCreateSession(const ContextPtr& ctx, sessionstore::CreateSession& request) {
  std::string agent_id;
  if (!TrimSpace(request.Agent).empty()) {
    auto selected = SelectSessionAgent(ctx, request);
    if (!selected) return std::unexpected(selected.error());
    agent_id = std::move(*selected);
  } else {
    agent_id = agents_->Fallback().ID;
  }
  auto profile = agents_->Get(agent_id);
  // Also covers the fallback agent: when that one is disabled, a request without an agent is
  // refused.
  if (!profile || !profile->Enabled) return std::unexpected(Errorf("agent {} is unavailable", Quote(agent_id)));
  request.Agent = agent_id;

  // A provider may be named only if it equals the profile's exactly: for the profile value "p",
  // "p" passes and "q" is refused. A blank one passes and is filled in below.
  if (!TrimSpace(request.Provider).empty() && request.Provider != profile->Provider) {
    return std::unexpected(Errorf("provider switching is not supported; agent {} uses {}", Quote(agent_id),
                                  Quote(profile->Provider)));
  }
  request.Provider = profile->Provider;

  // A view into request.Model, so it must not be used after the assignment below replaces that
  // string.
  std::string_view model = TrimSpace(request.Model);
  if (auto engine = GatewaySnapshot(); engine && !model.empty()) {
    auto route = gateway::ResolveRoute(gateway::ConfigOf(engine.get()), TrimSpace(profile->Provider), model);
    if (!route) return std::unexpected(route.error());
    request.Model = std::move(route->model);
  }
  return {};
}

}  // namespace tulm::handler
