// What executors report: events into the session log and the live stream,
// metadata into a session's `addition`, approvals through the broker.
#include "base/json.h"
#include "base/log.h"
#include "handler/actors.h"
#include "handler/approvals.h"
#include "handler/handler.h"
#include "internal/acp/readers.h"
#include "internal/acp/update.h"

namespace tulm::handler {

// The session event and the metadata are handled independently: either may be missing, and a
// failed save does not keep the metadata from being merged.
void Handler::HandleExecutorEvent(executor::Event event) {
  if (event.session_event) {
    acp::SessionEvent& e = *event.session_event;
    LogPlanEvent(event.session_id, e);
    // Chunks are broadcast without going through RecordEvent, so only other events can end in the
    // save failure reported below.
    if (acp::IsChunkMessage(e.method, e.params)) {
      BroadcastSessionEvent(e);
    } else if (auto stored = RecordEvent(event.session_id, &e); !stored) {
      RecordSystemEvent(event.session_id, "save executor event failed: " + stored.error().Message());
    }
  }
  if (!event.metadata.is_object() || event.metadata.empty()) return;
  std::string target = event.session_id;
  // A non-empty string here redirects the merge: {"sessionId":"b","k":1} reported by session "a"
  // puts {"k":1} into "b". With an empty or non-string value the reporting session stays the
  // target.
  if (auto named = event.metadata.find("sessionId");
      named != event.metadata.end() && named->is_string() && !named->get_ref<const std::string&>().empty()) {
    target = named->get<std::string>();
  }
  if (target.empty()) return;
  Json entries = event.metadata;
  // Erased whatever its type, so that it never lands in the addition; metadata with nothing else
  // in it ends here.
  entries.erase("sessionId");
  if (entries.empty()) return;
  // An unknown target has nothing to merge into.
  if (auto merged = store_->MergeSessionAddition(target, entries, false)) BroadcastSessionUpdate(&*merged);
}

void Handler::LogPlanEvent(const std::string& session_id, const acp::SessionEvent& event) {
  if (event.method != acp::kMethodSessionUpdate) return;
  const acp::SessionNotification* n = event.params.AsSessionNotification();
  if (n == nullptr || !n->update) return;
  auto* plan = dynamic_cast<const acp::SessionUpdateVariantPlanUpdate*>(n->update.get());
  if (plan == nullptr) return;
  std::string plan_id;
  int64_t entries = 0;
  std::map<std::string, int64_t> statuses;
  // Without items the plan is still logged, with an empty id and zero entries.
  if (const auto& items = plan->payload.plan.items) {
    plan_id = items->payload.plan_id;
    if (items->payload.entries) {
      for (const acp::PlanEntry& entry : *items->payload.entries) {
        ++entries;
        // An entry without a status counts in the total only: statuses "x", "x" and "" give 3
        // entries and {"x":2}.
        if (!entry.status.empty()) ++statuses[entry.status];
      }
    }
  }
  log::Info("agent plan updated", {{"stage", "plan"},
                                   {"sessionId", session_id},
                                   {"planId", plan_id},
                                   {"entries", entries},
                                   {"statuses", json::Encode(json::Json(statuses))}});
}

Result<std::string> Handler::RequestExecutorApproval(const ContextPtr& ctx, const executor::ApprovalRequest& request) {
  std::string display = request.session_id;
  // An actor's request is passed on with its parent as the display session; when the lookup fails
  // or names no parent, the asking session is kept.
  if (auto asking = store_->GetSession(request.session_id)) {
    if (std::string parent = ActorParentSessionID(*asking); !parent.empty()) display = parent;
  }
  return approvals_->Request(ctx, request, display);
}

}  // namespace tulm::handler
