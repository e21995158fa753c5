// The deletion routes: DELETE /sessions/{id} runs one journaled attempt;
// POST /sessions/{id}/deletion/discard drops a quarantined record.
#include <chrono>

#include "base/strings.h"
#include "handler/deletion.h"
#include "handler/handler.h"

namespace tulm::handler {

using mux::BadRequest;
using mux::ServerError;
using mux::NotFoundResult;

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(30);


std::unexpected<Error> DeletionReply(const Error& err) {
  if (err.Is(sessionstore::ErrUnsafeManagedWorkdir())) return BadRequest(err);
  if (err.Is(sessionstore::ErrNotExist())) return NotFoundResult();
  return ServerError(err);
}

}  // namespace

void Handler::BuildDeletionRoutes() {
  mux_.HandleFunc("DELETE /sessions/{id}", [this](mux::Context& c) { return DeleteSessionRoute(c); });
  mux_.HandleFunc("POST /sessions/{id}/deletion/discard",
                  [this](mux::Context& c) { return DiscardQuarantinedDeletion(c); });
}

Status Handler::DeleteSessionRoute(mux::Context& c) {
  std::string id(c.Request().PathValue("id"));
  if (id.empty()) return NotFoundResult();
  const bool delete_workdir = c.QueryBool("deleteWorkdir", false);
  const bool visible = PublicSession(id).has_value();
  auto record = store_->GetDeletionRecord(id);
  if (!record) return ServerError(Wrapf(record.error(), "read deletion record"));
  // An actor session without a record is not the client's to delete.
  if (!visible && !*record) return NotFoundResult();
  // With a record the deletion is under way and goes on whatever the check
  // says now.
  if (!*record) {
    if (auto st = store_->ValidateDeleteSession(id, delete_workdir); !st) return DeletionReply(st.error());
  }

  // A client that leaves must not cut the attempt short.
  auto [ctx, cancel] = WithTimeout(WithoutCancel(c.Request().ctx), kRequestTimeout);
  Status st = ResumeDeletion(ctx, id, delete_workdir);
  cancel();
  if (st) return c.JSON(json::OrderedJson{{"ok", true}, {"sessionId", id}}, 200);

  switch (ClassifyDeletionError(st.error(), store_.get(), id)) {
    case DeletionOutcome::kQuarantine:
      QuarantineDeletionRecord(id, st.error());
      break;
    case DeletionOutcome::kRetry:
      // Once the session's data is gone only the background can finish.
      if (auto now = store_->GetDeletionRecord(id); now && *now &&
          ((*now)->Phase == sessionstore::kDeletionParentGone || (*now)->Phase == sessionstore::kDeletionCompleted)) {
        EnsureDeletionRetry(id);
      }
      break;
    case DeletionOutcome::kDone:
      break;
  }
  return DeletionReply(st.error());
}

Status Handler::DiscardQuarantinedDeletion(mux::Context& c) {
  std::string id(c.Request().PathValue("id"));
  if (id.empty()) return NotFoundResult();
  auto [ctx, cancel] = WithTimeout(WithoutCancel(c.Request().ctx), kRequestTimeout);
  struct Cancel {
    CancelFunc& f;
    ~Cancel() { f(); }
  } cancel_at_end{cancel};
  auto attempt = store_->AcquireDeleteAttempt(ctx, id);
  if (!attempt) return ServerError(attempt.error());
  auto deletion = store_->AcquireDeletion(ctx, id);
  if (!deletion) return ServerError(deletion.error());

  auto session = store_->GetSession(id);
  auto record = store_->GetDeletionRecord(id);
  if (!record) return ServerError(record.error());
  if (!*record) return NotFoundResult();
  if ((*record)->Phase != sessionstore::kDeletionQuarantined) {
    return BadRequest(
        Errorf("only quarantined deletion records can be discarded (current phase: {})", (*record)->Phase));
  }
  if (!session) {
    return BadRequest(
        Error("cannot discard deletion record after parent session has been deleted; retry deletion instead"));
  }
  if (auto st = store_->RemoveDeletionRecord(id); !st) {
    return ServerError(Wrapf(st.error(), "remove quarantined deletion record"));
  }
  // An orchestration stopped in this process runs on once its mark is
  // lifted; one stopped by an earlier process has to be resumed.
  if (!UnstopOrchestration(id) && session->Orchestration) {
    StartAsync([this, id] { ResumeOrchestrationAsync(id); });
  }
  return c.JSON(json::OrderedJson{{"discarded", true}, {"ok", true}, {"sessionId", id}}, 200);
}

}  // namespace tulm::handler
