#include "handler/approvals.h"

#include <cstdlib>

#include "base/log.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "base/uuid.h"
#include "handler/permission_request.h"
#include "internal/acp/permission.h"
#include "internal/acp/state.h"

namespace tulm::handler {

namespace {

constexpr auto kDefaultApprovalTimeout = std::chrono::hours(24);

// Wakes the waits on `entry` when ctx ends; registered before the entry's
// lock is taken, since an ended context runs the callback at once.
class WakeOnEnd {
 public:
  template <typename Entry>
  WakeOnEnd(const ContextPtr& ctx, const std::shared_ptr<Entry>& entry) {
    if (ctx) {
      handle_ = ctx->AfterFunc([entry] {
        std::lock_guard lock(entry->mu);
        entry->cv.notify_all();
      });
    }
  }
  ~WakeOnEnd() { handle_.Stop(); }
  WakeOnEnd(const WakeOnEnd&) = delete;
  WakeOnEnd& operator=(const WakeOnEnd&) = delete;

 private:
  AfterFuncHandle handle_;
};

bool Ended(const ContextPtr& ctx) { return ctx && ctx->IsDone(); }

}  // namespace

bool ValidApprovalDecision(std::string_view decision) {
  return decision == executor::kDecisionAccept || decision == executor::kDecisionAcceptForSession ||
         decision == executor::kDecisionDecline || decision == executor::kDecisionCancel;
}

std::string NormalizeRequestID(std::string_view id) {
  std::string_view s = TrimSpace(id);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

std::optional<std::chrono::nanoseconds> ApprovalTimeout() {
  const char* raw = std::getenv("TULM_APPROVAL_TIMEOUT");
  std::string value(TrimSpace(raw == nullptr ? "" : raw));
  if (value.empty()) return kDefaultApprovalTimeout;
  auto parsed = ParseDuration(value);
  if (!parsed) {
    log::Warn("invalid TULM_APPROVAL_TIMEOUT, using default 24h", {{"value", value}, {"error", parsed.error()}});
    return kDefaultApprovalTimeout;
  }
  if (parsed->count() <= 0) return std::nullopt;
  return *parsed;
}

std::string ApprovalBroker::Key(std::string_view session_id, std::string_view request_id) {
  std::string key(session_id);
  key.push_back('\0');
  key.append(request_id);
  return key;
}

size_t ApprovalBroker::PendingCount() const {
  std::lock_guard lock(mu_);
  return approvals_.size();
}

Result<std::string> ApprovalBroker::Request(const ContextPtr& ctx, const executor::ApprovalRequest& request,
                                            const std::string& display_session_id) {
  auto entry = std::make_shared<Pending>();
  entry->session_id = request.session_id;
  entry->display_session_id = display_session_id;
  entry->request_id = NewUUIDv7();
  entry->upstream_request_id = NormalizeRequestID(request.request_id);
  const std::string key = Key(entry->session_id, entry->request_id);
  {
    std::lock_guard lock(mu_);
    if (approvals_.contains(key)) return std::unexpected(Error("approval request already exists"));
    approvals_.emplace(key, entry);
  }
  // Every way out: the entry leaves the table, then the offers see done.
  struct Leave {
    ApprovalBroker& broker;
    const std::string& key;
    const std::shared_ptr<Pending>& entry;
    ~Leave() {
      {
        std::lock_guard lock(broker.mu_);
        broker.approvals_.erase(key);
      }
      std::lock_guard lock(entry->mu);
      entry->done = true;
      entry->cv.notify_all();
    }
  } leave{*this, key, entry};

  acp::RequestPermissionRequest shown = RequestPermissionRequest(
      request.session_id, request.request_id, request.method, request.params, entry->request_id);
  shown.session_id = display_session_id;
  if (!shown.meta.is_object()) shown.meta = Json::object();
  shown.meta["requestId"] = entry->request_id;

  int64_t now = NowUnixMilli();
  hooks_.record_state(display_session_id, acp::kStateRequiresAction);
  auto params = std::make_shared<const acp::RequestPermissionRequest>(std::move(shown));
  std::string event_id = NewUUIDv7();
  auto stored = hooks_.store->AddPendingRequest(display_session_id, event_id,
                                                std::string(acp::kMethodRequestPermission), params, now);
  if (!stored) {
    log::Warn("persist pending approval failed", {{"sessionId", display_session_id}, {"error", stored.error()}});
    RecordResolvedState(display_session_id, entry->session_id, entry->request_id);
    return std::unexpected(Wrapf(stored.error(), "persist approval request"));
  }
  hooks_.broadcast_event(acp::SessionEvent{
      .id = event_id, .method = std::string(acp::kMethodRequestPermission), .params = params, .time = now, .ordinal = 0, .seq = 0, .track = ""});
  return Wait(ctx, entry, ApprovalTimeout());
}

Result<std::string> ApprovalBroker::Wait(const ContextPtr& ctx, const std::shared_ptr<Pending>& entry,
                                         std::optional<std::chrono::nanoseconds> timeout) {
  const std::string& display = entry->display_session_id;
  const std::string& request_id = entry->request_id;
  const auto deadline = timeout ? Clock::now() + std::chrono::duration_cast<Clock::duration>(*timeout)
                                : Clock::time_point::max();
  WakeOnEnd wake(ctx, entry);
  for (;;) {
    std::shared_ptr<Proposal> p;
    {
      std::unique_lock lock(entry->mu);
      auto ready = [&] { return entry->offered != nullptr || Ended(ctx) || Clock::now() >= deadline; };
      if (timeout) {
        entry->cv.wait_until(lock, deadline, ready);
      } else {
        entry->cv.wait(lock, ready);
      }
      if (entry->offered) {
        p = std::move(entry->offered);
        p->taken = true;
        entry->cv.notify_all();
      }
    }

    if (p) {
      Status st = PersistDecision(display, request_id, p->decision);
      if (!st && p->internal) RetryPersistDecisionInBackground(display, request_id, p->decision);
      bool ends = st.has_value() || p->internal;
      // The state is recorded before the proposer hears the result: a
      // cancel's caller goes on to end the turn, whose idle state must not
      // be overtaken by this "running".
      if (ends) RecordResolvedState(display, entry->session_id, request_id);
      {
        std::lock_guard lock(entry->mu);
        p->result = st;
        entry->cv.notify_all();
      }
      if (ends) return p->decision;
      log::Warn("persist approval decision failed",
                {{"sessionId", display}, {"requestId", request_id}, {"error", st.error()}});
      continue;
    }

    std::string cancel(executor::kDecisionCancel);
    if (Ended(ctx)) {
      Status st = PersistDecision(display, request_id, cancel);
      if (!st) RetryPersistDecisionInBackground(display, request_id, cancel);
      RecordResolvedState(display, entry->session_id, request_id);
      std::vector<Error> errs{*ctx->Err()};
      if (!st) errs.push_back(st.error());
      return std::unexpected(*Join(errs));
    }

    std::string message =
        "approval request " + request_id + " timed out after " + FormatDuration(*timeout);
    if (Status st = PersistDecision(display, request_id, cancel); !st) {
      log::Warn("persist timed-out approval failed",
                {{"sessionId", display}, {"requestId", request_id}, {"error", st.error()}});
      RetryPersistDecisionInBackground(display, request_id, cancel);
    }
    hooks_.record_system(display, message);
    RecordResolvedState(display, entry->session_id, request_id);
    log::Warn("executor approval timed out", {{"sessionId", entry->session_id},
                                              {"displaySessionId", display},
                                              {"requestId", request_id},
                                              {"upstreamRequestId", entry->upstream_request_id},
                                              {"timeout", *timeout}});
    return std::unexpected(Error(message));
  }
}

ApprovalBroker::Offer ApprovalBroker::OfferProposal(const std::shared_ptr<Pending>& entry,
                                                    const std::shared_ptr<Proposal>& p, const ContextPtr& ctx) {
  WakeOnEnd wake(ctx, entry);
  std::unique_lock lock(entry->mu);
  // The proposal queue has no buffer: one offer at a time, and an offer
  // stands until the waiter takes it.
  for (;;) {
    if (entry->done) return Offer::kDone;
    if (Ended(ctx)) return Offer::kContextEnded;
    if (!entry->offered) {
      entry->offered = p;
      entry->cv.notify_all();
      break;
    }
    entry->cv.wait(lock);
  }
  for (;;) {
    if (p->taken) break;
    if (entry->done || Ended(ctx)) {
      if (entry->offered == p) entry->offered = nullptr;
      entry->cv.notify_all();
      return entry->done ? Offer::kDone : Offer::kContextEnded;
    }
    entry->cv.wait(lock);
  }
  // The waiter answers before it ends the approval, so a result present
  // when done is raised is this offer's answer.
  for (;;) {
    if (p->result) return Offer::kAnswered;
    if (entry->done) return Offer::kDone;
    if (Ended(ctx)) return Offer::kContextEnded;
    entry->cv.wait(lock);
  }
}

std::shared_ptr<struct ApprovalBroker::Pending> ApprovalBroker::Find(const std::string& session_id,
                                                                     const std::string& request_id) const {
  std::lock_guard lock(mu_);
  if (auto it = approvals_.find(Key(session_id, request_id)); it != approvals_.end()) return it->second;
  for (const auto& [key, entry] : approvals_) {
    if (entry->display_session_id == session_id && entry->request_id == request_id) return entry;
  }
  return nullptr;
}

ApprovalBroker::Outcome ApprovalBroker::Resolve(const ContextPtr& ctx, const std::string& session_id,
                                                const std::string& request_id, const std::string& decision) {
  auto entry = Find(session_id, request_id);
  if (!entry) return Outcome::kNotFound;
  auto p = std::make_shared<Proposal>();
  p->decision = decision;
  switch (OfferProposal(entry, p, ctx)) {
    case Offer::kDone:
      return Outcome::kAlreadyResolved;
    case Offer::kContextEnded:
      return Outcome::kContextEnded;
    case Offer::kAnswered:
      break;
  }
  std::lock_guard lock(entry->mu);
  return p->result->has_value() ? Outcome::kResolved : Outcome::kPersistFailed;
}

void ApprovalBroker::SubmitProposal(const std::shared_ptr<Pending>& entry, const std::string& decision) {
  auto p = std::make_shared<Proposal>();
  p->decision = decision;
  p->internal = true;
  if (OfferProposal(entry, p, nullptr) != Offer::kAnswered) return;
  std::optional<Error> failed;
  {
    std::lock_guard lock(entry->mu);
    if (!p->result->has_value()) failed = p->result->error();
  }
  if (failed) {
    log::Warn("submit approval proposal failed", {{"sessionId", entry->display_session_id},
                                                   {"requestId", entry->request_id},
                                                   {"error", *failed}});
  }
}

void ApprovalBroker::CancelSession(const std::string& session_id) {
  std::vector<std::shared_ptr<Pending>> matching;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, entry] : approvals_) {
      if (entry->session_id == session_id) matching.push_back(entry);
    }
  }
  for (const auto& entry : matching) SubmitProposal(entry, std::string(executor::kDecisionCancel));
}

void ApprovalBroker::CancelAll() {
  std::vector<std::shared_ptr<Pending>> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, entry] : approvals_) all.push_back(entry);
  }
  for (const auto& entry : all) SubmitProposal(entry, std::string(executor::kDecisionCancel));
}

bool ApprovalBroker::HasOtherPending(const std::string& display_session_id, const std::string& session_id,
                                     const std::string& request_id) const {
  std::string self = Key(session_id, request_id);
  std::lock_guard lock(mu_);
  for (const auto& [key, entry] : approvals_) {
    if (key != self && entry->display_session_id == display_session_id) return true;
  }
  return false;
}

void ApprovalBroker::RecordResolvedState(const std::string& display_session_id, const std::string& session_id,
                                         const std::string& request_id) {
  if (!HasOtherPending(display_session_id, session_id, request_id)) {
    hooks_.record_state(display_session_id, acp::kStateRunning);
  }
}

Status ApprovalBroker::PersistDecision(const std::string& display_session_id, const std::string& request_id,
                                       const std::string& decision) {
  auto decided = hooks_.store->RemovePendingRequest(display_session_id, request_id, decision);
  if (!decided) return std::unexpected(decided.error());
  if (*decided) hooks_.broadcast_event(**decided);
  return {};
}

void ApprovalBroker::RetryPersistDecisionInBackground(const std::string& display_session_id,
                                                      const std::string& request_id,
                                                      const std::string& decision) {
  hooks_.start_async([this, display_session_id, request_id, decision] {
    auto delay = std::chrono::milliseconds(100);
    for (;;) {
      if (PersistDecision(display_session_id, request_id, decision)) return;
      if (hooks_.shutdown->WaitFor(delay)) {
        log::Warn("giving up retrying approval decision persistence: handler is shutting down",
                  {{"sessionId", display_session_id}, {"requestId", request_id}, {"decision", decision}});
        return;
      }
      delay = std::min<std::chrono::milliseconds>(delay * 2, std::chrono::seconds(5));
    }
  });
}

}  // namespace tulm::handler
