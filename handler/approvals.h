// The approval broker: an executor that asks for permission blocks in
// Request until the user decides on the decision route, the session is
// cancelled, the executor's own context ends, or the approval times out.
// Pending approvals live in memory only; the request and its decision are
// written into the log of the session under which it is shown.
#ifndef TULM_HANDLER_APPROVALS_H_
#define TULM_HANDLER_APPROVALS_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "internal/acp/session_event.h"
#include "internal/executor/executor.h"
#include "internal/sessionstore/store.h"

namespace tulm::handler {

// What the broker uses of the session layer.
struct ApprovalHooks {
  sessionstore::Store* store = nullptr;
  std::function<void(const std::string& session_id, std::string_view state)> record_state;
  std::function<void(const std::string& session_id, const std::string& text)> record_system;
  // Broadcasts a copy as "session:event".
  std::function<void(const acp::SessionEvent&)> broadcast_event;
  // Runs a task counted for shutdown, or drops it once shutdown began.
  std::function<void(std::function<void()>)> start_async;
  // Ends when shutdown begins.
  ContextPtr shutdown;
};

// "accept", "acceptForSession", "decline", "cancel", exactly.
bool ValidApprovalDecision(std::string_view decision);
// Trimmed, with the double quotes at both ends removed.
std::string NormalizeRequestID(std::string_view id);
// TULM_APPROVAL_TIMEOUT: unset or empty 24h; unparsable 24h with a warning;
// zero or negative means no time-out (nullopt).
std::optional<std::chrono::nanoseconds> ApprovalTimeout();

class ApprovalBroker {
 public:
  explicit ApprovalBroker(ApprovalHooks hooks) : hooks_(std::move(hooks)) {}
  ApprovalBroker(const ApprovalBroker&) = delete;
  ApprovalBroker& operator=(const ApprovalBroker&) = delete;

  // The Approve callback: the decision, or an error that stands for
  // "cancel". `display_session_id` is the session under which the request
  // is shown (the parent of an orchestrator actor, else the asking one).
  Result<std::string> Request(const ContextPtr& ctx, const executor::ApprovalRequest& request,
                              const std::string& display_session_id);

  // The decision route after its checks: offers the decision to the
  // approval that `session_id` asked for or that is shown under it.
  enum class Outcome { kResolved, kNotFound, kAlreadyResolved, kPersistFailed, kContextEnded };
  Outcome Resolve(const ContextPtr& ctx, const std::string& session_id,
                  const std::string& request_id, const std::string& decision);

  // Answers "cancel" to every approval that this session asked for (not
  // those of its actors shown under it), one after the other.
  void CancelSession(const std::string& session_id);
  // Answers "cancel" to every pending approval.
  void CancelAll();

  // Writes a decision into the stored request and broadcasts it.
  Status PersistDecision(const std::string& display_session_id, const std::string& request_id,
                         const std::string& decision);
  // Retries PersistDecision in the background, 100 ms doubling to 5 s,
  // until it succeeds or shutdown begins.
  void RetryPersistDecisionInBackground(const std::string& display_session_id,
                                        const std::string& request_id,
                                        const std::string& decision);

  size_t PendingCount() const;

 private:
  struct Proposal {
    std::string decision;
    // A cancellation by the session layer ends the approval even when its
    // write fails; a user's decision then keeps it waiting.
    bool internal = false;
    bool taken = false;
    std::optional<Status> result;
  };
  struct Pending {
    std::string session_id;
    std::string display_session_id;
    std::string request_id;
    std::string upstream_request_id;
    std::mutex mu;
    std::condition_variable cv;
    std::shared_ptr<Proposal> offered;  // the one offer the waiter may take
    bool done = false;
  };
  enum class Offer { kAnswered, kDone, kContextEnded };

  static std::string Key(std::string_view session_id, std::string_view request_id);
  std::shared_ptr<Pending> Find(const std::string& session_id, const std::string& request_id) const;
  // Offers a proposal and waits for the waiter's answer (into `p->result`),
  // the end of the approval, or the end of ctx.
  static Offer OfferProposal(const std::shared_ptr<Pending>& entry, const std::shared_ptr<Proposal>& p,
                             const ContextPtr& ctx);
  void SubmitProposal(const std::shared_ptr<Pending>& entry, const std::string& decision);
  bool HasOtherPending(const std::string& display_session_id, const std::string& session_id,
                       const std::string& request_id) const;
  void RecordResolvedState(const std::string& display_session_id, const std::string& session_id,
                           const std::string& request_id);
  Result<std::string> Wait(const ContextPtr& ctx, const std::shared_ptr<Pending>& entry,
                           std::optional<std::chrono::nanoseconds> timeout);

  const ApprovalHooks hooks_;
  mutable std::mutex mu_;  // approvalMu: the table only
  std::map<std::string, std::shared_ptr<Pending>> approvals_;
};

}  // namespace tulm::handler

#endif  // TULM_HANDLER_APPROVALS_H_
