// The parts of the kernel executor that the update translation, the turn
// materialisation, the history codec and the approval flow take over (issue
// 16). Until then each does the least that keeps turns whole: an idle state
// ends a protocol-2 turn, and the kernel's questions get a refusal.
#include <utility>

#include "internal/executor/tulm_kernel.h"

namespace tulm::executor {

namespace {

std::string TextMember(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<acp::SessionEvent> TulmKernel::SessionEvent(const std::string&,
                                                          TulmKernelSession& session,
                                                          const Json& update) {
  std::string kind = TextMember(update, "sessionUpdate");
  if ((kind == "state_update" || kind == "_state_update") &&
      TextMember(update, "state") == acp::kStateIdle) {
    session.FinishTurn(TextMember(update, "stopReason"), TextMember(update, "summary"),
                       std::nullopt);
  }
  return std::nullopt;
}

void TulmKernel::MaterializeTurnState(const std::string&, TulmKernelSession& session) {
  // The turn's messages join the history seed once the history codec
  // exists; the turn's update list is done with either way.
  std::lock_guard lock(session.turn_mu);
  session.turn_updates.clear();
}

void TulmKernel::HandleHistoryEvent(const Json&) {
  // Compaction notices replace the history seed once the codec exists.
}

void TulmKernel::HandlePermissionRequest(const std::shared_ptr<CodexRPC>& peer,
                                         const std::string& id, const std::string&, const Json&) {
  (void)RespondRPC(peer, id, {{"outcome", {{"outcome", "cancelled"}}}});
}

void TulmKernel::HandleElicitationCreate(const std::shared_ptr<CodexRPC>& peer,
                                         const std::string& id, const std::string&, const Json&) {
  (void)RespondRPC(peer, id, {{"action", "decline"}});
}

std::vector<Json> TulmKernelHistory(const std::vector<acp::SessionEvent>&) { return {}; }

}  // namespace tulm::executor
