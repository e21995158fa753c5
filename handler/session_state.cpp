// Session states and the events the session layer records itself: the live
// state table, its mirror in `addition.state`, the state, system and other
// events in the log, and their broadcast.
#include "base/json.h"
#include "base/log.h"
#include "base/timeutil.h"
#include "base/uuid.h"
#include "handler/handler.h"
#include "handler/session_view.h"
#include "internal/acp/update.h"
#include "internal/executor/registry.h"

namespace tulm::handler {

void Handler::RecordStateEvent(const std::string& session_id, std::string_view state, std::string_view stop_reason) {
  states_.SetLive(session_id, state);
  SyncSessionStateAddition(session_id, state);
  PersistAndBroadcastState(session_id, state, stop_reason);
}

bool Handler::RecordStateEventIfBusy(const std::string& session_id, std::string_view state,
                                     std::string_view stop_reason) {
  if (!states_.SetLiveIfBusy(session_id, state)) return false;
  SyncSessionStateAddition(session_id, state);
  PersistAndBroadcastState(session_id, state, stop_reason);
  return true;
}

void Handler::SyncSessionStateAddition(const std::string& session_id, std::string_view state) {
  // An unknown session has nothing to keep the state in.
  (void)store_->MergeSessionAddition(session_id, json::Json{{"state", state}}, false);
}

void Handler::PersistAndBroadcastState(const std::string& session_id, std::string_view state,
                                       std::string_view stop_reason) {
  std::string effective(state);
  if (auto session = store_->GetSession(session_id)) {
    effective = EffectiveSessionState(effective, session->Orchestration ? &*session->Orchestration : nullptr);
  }
  auto [method, params] = acp::StateNotify("tulm", session_id, effective, stop_reason);
  acp::SessionEvent event{.id = NewUUIDv7(), .method = method, .params = std::move(params), .time = NowUnixMilli(), .ordinal = 0, .seq = 0, .track = ""};
  if (auto stored = RecordEvent(session_id, &event); !stored) {
    log::Warn("recordStateEvent persist failed, broadcasting anyway",
              {{"sessionId", session_id}, {"state", state}, {"error", stored.error()}});
    BroadcastSessionEvent(event);
  }
}

void Handler::RecordSystemEvent(const std::string& session_id, const std::string& text) {
  acp::CustomParams params;
  params.session_id = session_id;
  params.data = text;
  params.meta = Json{{"agent", "tulm"}};
  acp::SessionEvent event{
      .id = NewUUIDv7(), .method = acp::CustomMethod("tulm", "system/text"), .params = std::move(params),
      .time = NowUnixMilli(), .ordinal = 0, .seq = 0, .track = ""};
  if (auto stored = RecordEvent(session_id, &event); !stored) {
    log::Warn("recordSystemEvent persist failed, broadcasting anyway",
              {{"sessionId", session_id}, {"error", stored.error()}});
    BroadcastSessionEvent(event);
  }
}

Result<acp::SessionEvent> Handler::RecordEvent(const std::string& session_id, acp::SessionEvent* event) {
  std::string line;
  auto stored = store_->UpsertEvent(session_id, event, &line);
  if (!stored) return std::unexpected(stored.error());
  // The line written to the log is the event's encoding: it goes out as it
  // is. A chunk was not written and is encoded here; then `event`, unlike
  // the copy, still holds the text that the store encoded when it stored
  // those params (acp::Params::Text), so as long as it did, the two are one
  // event.
  if (line.empty()) {
    bool same = stored->id == event->id && stored->method == event->method &&
                stored->ordinal == event->ordinal && stored->params.SharesValue(event->params);
    BroadcastSessionEvent(same ? *event : *stored);
  } else {
    BroadcastSessionEventText(std::move(line));
  }
  return stored;
}

void Handler::BroadcastSessionEvent(const acp::SessionEvent& event) {
  auto text = acp::Marshal(event);
  if (!text) {
    log::Warn("encode session event failed", {{"method", event.method}, {"error", text.error()}});
    return;
  }
  BroadcastSessionEventText(std::move(*text));
}

void Handler::BroadcastSessionEventText(std::string text) {
  // The text goes out as it is: read back and written again it would come
  // out the same, save where the encoder stood "\ufffd" in for bytes that
  // were not UTF-8 (written again, that is the character itself).
  if (text.find("\\ufffd") == std::string::npos) {
    BroadcastEvent(Event{.type = "session:event", .data_text = std::move(text)});
    return;
  }
  auto data = json::ParseOrdered(text);
  if (!data) return;
  Broadcast("session:event", std::move(*data));
}

Result<std::shared_ptr<executor::Executor>> Handler::ExecutorOf(const sessionstore::Session& session) {
  auto profile = agents_->Get(session.Agent);
  if (!profile) return std::unexpected(Errorf("agent \"{}\" is unavailable", session.Agent));
  if (!executors_) return std::unexpected(Error("executor registry is unavailable"));
  return executors_->GetRuntime(profile->ID, profile->Executor);
}

Status Handler::CancelExecutor(const ContextPtr& ctx, const sessionstore::Session& session) {
  auto executor = ExecutorOf(session);
  if (!executor) return std::unexpected(executor.error());
  return (*executor)->Cancel(ctx, session.ID);
}

Status Handler::CloseExecutorSession(const ContextPtr& ctx, const sessionstore::Session& session) {
  auto executor = ExecutorOf(session);
  if (!executor) return std::unexpected(executor.error());
  return (*executor)->CloseSession(ctx, session.ID);
}

}  // namespace tulm::handler
