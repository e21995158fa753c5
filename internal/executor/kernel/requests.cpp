// What the kernel reports and asks, as the host sees it: session updates
// become session events, a completed turn its whole messages and history,
// a compaction notice the new history seed, and permission questions go to
// the approval callback.
#include <utility>

#include "base/log.h"
#include "base/timeutil.h"
#include "base/uuid.h"
#include "internal/acp/update.h"
#include "internal/executor/kernel/events.h"
#include "internal/executor/kernel/history.h"
#include "internal/executor/kernel/kernel.h"
#include "internal/executor/kernel/translate.h"
#include "internal/executor/permission_answer.h"

namespace tulm::executor::kernel {

namespace {

Json CancelledOutcome() { return {{"outcome", {{"outcome", "cancelled"}}}}; }

}  // namespace

std::optional<acp::SessionEvent> TulmKernel::SessionEvent(const std::string& session_id,
                                                          Json update) {
  std::shared_ptr<TulmKernelSession> session;
  int protocol = 0;
  {
    std::lock_guard lock(mu_);
    protocol = protocol_version_;
    auto it = sessions_.find(session_id);
    if (it != sessions_.end()) session = it->second;
    if (protocol == 1) update = NormalizeV1Update(session.get(), std::move(update));
  }
  return TranslateKernelUpdate(session_id, protocol, session.get(), std::move(update));
}

void TulmKernel::MaterializeTurnState(const std::string& session_id, TulmKernelSession& session) {
  kernel::MaterializeTurnState(session_id, &session, [&](acp::SessionEvent event) {
    Emit(session_id, std::move(event));
  });
}

void TulmKernel::HandleHistoryEvent(const std::string& method, const Json& params,
                                    size_t params_bytes) {
  if (params_bytes > kTulmKernelHistoryEventLimit) {
    log::Warn("history event exceeds 6MB, dropping", {{"method", method}});
    return;
  }
  if (!params.is_object()) return;
  auto sid = params.find("sessionId");
  if (sid == params.end() || !sid->is_string() || sid->get_ref<const std::string&>().empty()) {
    return;
  }
  const std::string session_id = sid->get<std::string>();
  // A notice cannot make up a session: only those this instance opened.
  auto session = FindSession(session_id);
  if (!session) {
    log::Debug("tulm-kernel compaction for an unknown session", {{"sessionId", session_id}});
    return;
  }
  std::vector<Json> seed = CompactionSeed(params);
  {
    MutexLock lock(&session->mu);
    session->history_seed = std::move(seed);
  }
  Emit(session_id, CompactionEvent(session_id, params, NowUnixMilli()));
}

void TulmKernel::StartPermissionRequest(const std::shared_ptr<CodexRPC>& peer,
                                        const ContextPtr& generation_ctx, const std::string& id,
                                        const std::string& method, const Json& params) {
  std::string session_id;
  if (params.is_object()) {
    if (auto it = params.find("sessionId"); it != params.end() && it->is_string()) {
      session_id = it->get<std::string>();
    }
  }
  // Only sessions this instance opened are asked about; the user never
  // sees a question for another one.
  auto session = session_id.empty() ? nullptr : FindSession(session_id);
  if (!session || !approve_) {
    request_tasks_.Start(threads_, [this, peer, id] { (void)RespondRPC(peer, id, CancelledOutcome()); });
    return;
  }
  // Registered here, on the message loop, so that a turn that ends after
  // the update barrier finds every question the kernel asked before it.
  auto [ctx, cancel] = WithCancel(generation_ctx ? generation_ctx : Context::Background());
  uint64_t task = session->permissions.Add(cancel);
  request_tasks_.Start(threads_, [this, peer, id, method, params, session, ctx = ctx, cancel = cancel, task] {
    PermissionChoices choices = ReadPermissionChoices(params);
    ApprovalRequest request{params["sessionId"].get<std::string>(), id, method, ApprovalParams(params)};
    Result<std::string> decision = approve_(ctx, request);
    cancel();
    session->permissions.Done(task);
    (void)RespondRPC(peer, id, PermissionAnswer(choices, decision));
  });
}

void TulmKernel::HandleElicitationCreate(const std::shared_ptr<CodexRPC>& peer,
                                         const std::string& id, const std::string&, const Json&) {
  (void)RespondRPC(peer, id, {{"action", "decline"}});
}

}  // namespace tulm::executor::kernel
