// The actor runtime over the hidden actor sessions of an orchestration:
// cancelling an actor's work and deleting its session. The orchestrator and
// the deletion of a parent session both use it.
#include "base/strings.h"
#include "handler/actors.h"
#include "handler/approvals.h"
#include "handler/handler.h"

namespace tulm::handler {

Status Handler::CancelActor(const ContextPtr& ctx, const std::string& runtime_session_id) {
  if (TrimSpace(runtime_session_id).empty()) return {};
  auto session = store_->GetSession(runtime_session_id);
  if (!session) return {};
  Status cancelled;
  if (SessionStarted(runtime_session_id)) cancelled = CancelExecutor(ctx, *session);
  approvals_->CancelSession(runtime_session_id);
  return cancelled;
}

Status Handler::CancelOrchestrationActors(const ContextPtr& ctx, const sessionstore::Orchestration* orchestration) {
  if (!orchestrator_ || orchestration == nullptr) return {};
  std::vector<Error> failures;
  if (auto st = CancelActor(ctx, orchestration->Planner().RuntimeSessionID); !st) {
    failures.push_back(Wrapf(st.error(), "cancel planner"));
  }
  for (const auto& run : orchestration->Runs()) {
    if (auto st = CancelActor(ctx, run.Actor.RuntimeSessionID); !st) {
      failures.push_back(Wrapf(st.error(), "cancel run {} actor", run.ID));
    }
  }
  if (auto joined = Join(failures)) return std::unexpected(*joined);
  return {};
}

Status Handler::DeleteActor(const ContextPtr& ctx, const std::string& runtime_session_id) {
  if (runtime_session_id.empty()) return {};
  auto session = store_->GetSession(runtime_session_id);
  if (!session) return {};
  std::vector<Error> failures;
  if (SessionStarted(runtime_session_id)) {
    if (auto st = CancelExecutor(ctx, *session); !st) failures.push_back(Wrapf(st.error(), "cancel executor"));
    if (auto st = CloseExecutorSession(ctx, *session); !st) {
      failures.push_back(Wrapf(st.error(), "close executor session"));
    } else {
      MarkSessionClosed(runtime_session_id);
    }
  }
  approvals_->CancelSession(runtime_session_id);
  if (auto st = store_->DeleteSession(runtime_session_id, true); !st) {
    failures.push_back(Wrapf(st.error(), "delete session store record"));
  } else {
    ForgetSessionState(runtime_session_id);
  }
  if (auto joined = Join(failures)) return std::unexpected(*joined);
  return {};
}

}  // namespace tulm::handler
