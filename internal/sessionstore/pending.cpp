// Permission requests kept in a session's log while they wait for the user,
// and their decision written back into the stored request.
#include "internal/acp/permission.h"
#include "internal/acp/readers.h"
#include "internal/sessionstore/store.h"

namespace tulm::sessionstore {

namespace {

bool IsUndecidedRequest(const acp::SessionEvent& e, std::string_view request_id) {
  if (e.method != acp::kMethodRequestPermission) return false;
  const Json* meta = acp::MetaOf(e.method, e.params);
  if (meta == nullptr || meta->contains("decision")) return false;
  auto id = meta->find("requestId");
  return id != meta->end() && id->is_string() && id->get_ref<const std::string&>() == request_id;
}

// New params carrying the decision; the stored params are shared with other
// copies of the event, so they are never changed in place.
acp::Params WithDecision(const acp::Params& params, std::string_view decision) {
  if (const Json* object = params.AsJson(); object != nullptr && object->is_object()) {
    Json copy = *object;
    Json& meta = copy["_meta"];
    if (!meta.is_object()) meta = Json::object();
    meta["decision"] = decision;
    return copy;
  }
  if (const acp::RequestPermissionRequest* typed = params.AsRequestPermission()) {
    acp::RequestPermissionRequest copy = *typed;
    if (!copy.meta.is_object()) copy.meta = Json::object();
    copy.meta["decision"] = decision;
    return copy;
  }
  return params;
}

}  // namespace

Result<acp::SessionEvent> Store::AddPendingRequest(std::string_view session_id, std::string event_id,
                                                   std::string method, acp::Params params,
                                                   int64_t time_ms) {
  acp::SessionEvent event{
      .id = std::move(event_id),
      .method = method.empty() ? std::string(acp::kMethodRequestPermission) : std::move(method),
      .params = std::move(params),
      .time = time_ms, .ordinal = 0, .seq = 0, .track = ""};
  return UpsertEvent(session_id, &event);
}

Result<std::optional<acp::SessionEvent>> Store::RemovePendingRequest(std::string_view session_id,
                                                                     std::string_view request_id,
                                                                     std::string_view decision) {
  auto events = EnsureEventsLoaded(session_id);
  if (!events) return std::unexpected(events.error());
  std::optional<acp::SessionEvent> found;
  for (const EventPtr& e : *events) {
    if (IsUndecidedRequest(*e, request_id)) {
      found = *e;
      break;
    }
  }
  if (!found) return std::optional<acp::SessionEvent>{};
  // Ordinal, sequence number and track are left for the store to give
  // again: the decided request moves to the end of the log.
  acp::SessionEvent decided{
      .id = found->id,
      .method = found->method,
      .params = WithDecision(found->params, decision),
      .time = found->time, .ordinal = 0, .seq = 0, .track = ""};
  auto stored = UpsertEvent(session_id, &decided);
  if (!stored) return std::unexpected(stored.error());
  return std::optional<acp::SessionEvent>(std::move(*stored));
}

}  // namespace tulm::sessionstore
