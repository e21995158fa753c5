// POST /sessions/{id}/handoff: the session moves to another agent profile.
// Its live executor session and pending approvals end, the record names the
// new agent and provider and loses the Codex resume keys, and the next turn
// opens an executor session for the new agent.
#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "base/uuid.h"
#include "handler/approvals.h"
#include "handler/handler.h"
#include "internal/acp/update.h"

namespace tulm::handler {

using mux::BadRequest;
using mux::ServerError;
using mux::NotFoundResult;

namespace {


Error Unavailable(std::string_view agent) { return Errorf("agent {} is unavailable", Quote(agent)); }

}  // namespace

Status Handler::HandoffSession(mux::Context& c) {
  std::string id(c.Request().PathValue("id"));
  json::Json body;
  if (auto st = c.Bind(body); !st) return BadRequest(st.error());
  if (!body.is_object()) return BadRequest(json::UnmarshalError(body, "handoff request"));
  std::string agent;
  if (auto it = body.find("agent"); it != body.end() && !it->is_null()) {
    if (!it->is_string()) return BadRequest(json::UnmarshalError(*it, "handoff request agent"));
    agent = TrimSpace(it->get_ref<const std::string&>());
  }
  if (agent.empty()) return BadRequest(Error("agent is required"));
  // The target is checked before the session.
  auto target = agents_->Get(agent);
  if (!target || !target->Enabled) return BadRequest(Unavailable(agent));

  // Waits for a running turn or another change of the session to end.
  auto lease = store_->AcquireExecution(c.Request().ctx, id);
  if (!lease) {
    if (lease.error().Is(sessionstore::ErrNotExist())) return NotFoundResult();
    return ServerError(lease.error());
  }
  auto session = store_->ReloadSession(id);
  if (!session) {
    if (session.error().Is(sessionstore::ErrNotExist())) return NotFoundResult();
    return ServerError(session.error());
  }
  std::string from = session->Agent;
  if (!from.empty()) {
    if (auto current = agents_->Get(from); current && current->ID == target->ID) {
      return c.JSON(json::OrderedJson{{"session", SessionView(*session)}}, 200);
    }
  }
  auto switched = SwitchSessionAgentLocked(c.Request().ctx, *session, target->ID);
  if (!switched) return ServerError(switched.error());

  acp::CustomParams params;
  params.session_id = id;
  params.data = json::Json{{"from", from}, {"to", target->ID}};
  params.meta = json::Json{{"agent", "tulm"}};
  acp::SessionEvent event{.id = NewUUIDv7(), .method = acp::CustomMethod("tulm", "handoff"),
                          .params = std::move(params), .time = NowUnixMilli(), .ordinal = 0, .seq = 0, .track = ""};
  // The switch has happened; a lost event does not undo it.
  (void)RecordEvent(id, &event);
  return c.JSON(json::OrderedJson{{"session", SessionView(*switched)}}, 200);
}

Result<sessionstore::Session> Handler::SwitchSessionAgentLocked(const ContextPtr& ctx,
                                                                const sessionstore::Session& session,
                                                                const std::string& agent_id) {
  auto target = agents_->Get(agent_id);
  if (!target || !target->Enabled) return std::unexpected(Unavailable(agent_id));
  if (SessionStarted(session.ID)) {
    // Reaches the executor of the agent the record still names.
    if (auto st = CancelExecutor(ctx, session); !st) return std::unexpected(st.error());
    (void)CloseExecutorSession(ctx, session);  // the session leaves the started set either way
    MarkSessionClosed(session.ID);
  }
  approvals_->CancelSession(session.ID);
  auto updated = store_->UpdateSession(
      session.ID, {{"agent", json::Json(target->ID)}, {"provider", json::Json(target->Provider)}});
  if (!updated) return std::unexpected(updated.error());
  auto merged = store_->MergeSessionAddition(
      session.ID, json::Json{{"codexThreadId", nullptr}, {"codexTurnId", nullptr}, {"codexStorageVersion", nullptr}},
      false);
  if (!merged) return std::unexpected(merged.error());
  if (auto st = store_->Flush(); !st) return std::unexpected(st.error());
  BroadcastSessionUpdate(&*merged);
  return merged;
}

}  // namespace tulm::handler
