// The routes that drive a session: input, resume, cancel and the decision
// on a pending approval.
#include <array>

#include "base/strings.h"
#include "handler/approvals.h"
#include "handler/handler.h"
#include "handler/input_limit.h"

namespace tulm::handler {

using mux::BadRequest;
using mux::ServerError;
using mux::NotFoundResult;

namespace {

// The body of the input and resume routes.
struct InputRequest {
  std::string input;
  std::string instruction;
  std::string model;
  static constexpr std::array<std::string_view, 3> kJsonFields = {"input", "instruction", "model"};
  // Only an empty input falls back: {"input":"","instruction":"fail hard"} gives "fail hard",
  // while an input of two spaces hides the instruction and is then refused as blank by
  // InputSession.
  std::string Text() const { return input.empty() ? instruction : input; }
};

// Absent and null keys leave their field empty, so a client may send either. A value that is not a
// string makes get throw.
void from_json(const json::Json& j, InputRequest& r) {
  // find on an array or a number finds nothing, so without this check a body such as [] would pass
  // as a request with no fields.
  if (!j.is_object()) throw json::Json::type_error::create(302, "request body must be an object", &j);
  auto text = [&](std::string_view key, std::string& out) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<std::string>();
  };
  text("input", r.input);
  text("instruction", r.instruction);
  text("model", r.model);
}

struct ApprovalDecisionRequest {
  std::string decision;
  static constexpr std::array<std::string_view, 1> kJsonFields = {"decision"};
};

void from_json(const json::Json& j, ApprovalDecisionRequest& r) {
  if (!j.is_object()) throw json::Json::type_error::create(302, "request body must be an object", &j);
  if (auto it = j.find("decision"); it != j.end() && !it->is_null()) r.decision = it->get<std::string>();
}


// The status tells how far the work is: 202 when it goes on in the background after the reply, 200
// for a cancel that was carried out before it.
Status Accepted(mux::Context& c, const std::string& id, int status) {
  return c.JSON(json::Json{{"ok", true}, {"sessionId", id}}, status);
}

}  // namespace

void Handler::BuildTurnRoutes() {
  mux_.HandleFunc("POST /sessions/{id}/input", [this](mux::Context& c) { return InputSession(c); });
  mux_.HandleFunc("POST /sessions/{id}/resume", [this](mux::Context& c) { return ResumeSession(c); });
  mux_.HandleFunc("POST /sessions/{id}/cancel", [this](mux::Context& c) { return CancelSession(c); });
  mux_.HandleFunc("POST /sessions/{id}/approvals/{requestId}",
                  [this](mux::Context& c) { return ResolveSessionApproval(c); });
}

// Turns EnqueueInput's errors into replies: 404 for an unknown session, 409 for an orchestration
// at work, and 500 for what is not recognized. Success means only that the input is queued; a turn
// that fails later shows it in the session's events.
Status Handler::EnqueueReply(mux::Context& c, const std::string& id, const InputText& input) {
  if (auto st = EnqueueInput(id, input.text, input.model); !st) {
    if (Is(st.error(), sessionstore::ErrNotExist())) return NotFoundResult();
    if (Is(st.error(), ErrOrchestrationNotAccepting())) {
      return std::unexpected(mux::Conflict(ErrOrchestrationNotAccepting()));
    }
    // This error already carries its reply, as the 503 at shutdown does, and ServerError would
    // replace it.
    if (st.error().As<mux::APIError>()) return st;
    return ServerError(st.error());
  }
  return Accepted(c, id, 202);
}

Status Handler::InputSession(mux::Context& c) {
  std::string id = c.Request().PathValue("id");
  InputRequest body;
  // The body is judged before the session is looked up, so blank input to an unknown session gets
  // 400 and only usable input gets 404.
  if (auto st = c.Bind(body); !st) return BadRequest(st.error());
  std::string text = body.Text();
  // Trimming serves this check alone; the text is queued with its spaces as sent.
  if (TrimSpace(text).empty()) return BadRequest(Error("input is required"));
  if (auto large = InputTooLarge(id, text)) return ReplyInputTooLarge(c, *large);
  return EnqueueReply(c, id, {text, body.model});
}

Status Handler::ResumeSession(mux::Context& c) {
  std::string id = c.Request().PathValue("id");
  // Here the lookup comes first, so an unknown session gets 404 even with an empty body.
  auto session = PublicSession(id);
  if (!session) return NotFoundResult();
  InputRequest body;
  // Unlike the input route, resume accepts an empty body, which leaves all the fields empty.
  if (auto st = c.OptionalBind(body); !st) return BadRequest(st.error());
  // EnqueueInput makes this check for itself, but the two branches below that start a task
  // directly rely on this one.
  if (shutdown_ctx_->IsDone()) return std::unexpected(mux::Unavailable(Error("server is shutting down")));
  std::string text = body.Text();
  // With text, a resume is the same as an input: the queued turn opens the session itself if that
  // is needed.
  if (!TrimSpace(text).empty()) {
    if (auto large = InputTooLarge(id, text)) return ReplyInputTooLarge(c, *large);
    return EnqueueReply(c, id, {text, body.model});
  }
  if (session->Orchestration) {
    StartAsync([this, id] { ResumeOrchestrationAsync(id); });
  } else {
    // The session and the model are copied because the request is over when the task runs. The 202
    // has gone out by then too, so a failure can only be told through a system event. StartSession
    // returns early for a session that is already open.
    StartAsync([this, session = *session, model = body.model] {
      if (auto st = StartSession(Context::Background(), session, session.Instruction, model); !st) {
        RecordSystemEvent(session.ID, "resume failed: " + st.error().Message());
      }
    });
  }
  return Accepted(c, id, 202);
}

// The running work is cancelled first, then the approvals it waits for, then the state is settled.
// If the first step fails the reply is 500 and the other two are not done.
Status Handler::CancelSession(mux::Context& c) {
  std::string id = c.Request().PathValue("id");
  auto session = PublicSession(id);
  if (!session) return NotFoundResult();
  // Starts as success, so a session that was not opened yet skips both branches and is still
  // answered with 200.
  Status st;
  if (session->Orchestration) {
    // Without the orchestrator there is nothing of it to cancel.
    if (orchestrator_) st = orchestrator_->Cancel(c.Request().ctx, id);
  } else if (SessionStarted(id)) {
    st = CancelExecutor(c.Request().ctx, *session);
  }
  if (!st) return ServerError(st.error());
  // Answers the session's waiting approvals with "cancel", so that a turn blocked on one can go on
  // and end.
  approvals_->CancelSession(id);
  // An idle session gets no event: cancelling one that has not run leaves its log empty.
  RecordStateEventIfBusy(id, acp::kStateIdle, acp::kStopCancelled);
  return Accepted(c, id, 200);
}

Status Handler::ResolveSessionApproval(mux::Context& c) {
  std::string id = c.Request().PathValue("id");
  std::string request_id = c.Request().PathValue("requestId");
  // Asks the store itself, not PublicSession as the resume and cancel routes do; an orchestrator's
  // actor session can be named here.
  if (!store_->GetSession(id)) return NotFoundResult();
  ApprovalDecisionRequest body;
  if (auto st = c.Bind(body); !st) return BadRequest(st.error());
  // The match is exact, so "Accept" is refused, and the approval stays open for a valid decision.
  if (!ValidApprovalDecision(body.decision)) {
    return BadRequest(Error("decision must be accept, acceptForSession, decline, or cancel"));
  }
  // The outcomes other than kResolved return from within the switch; kResolved alone reaches the
  // reply below.
  switch (approvals_->Resolve(c.Request().ctx, id, request_id, body.decision)) {
    case ApprovalBroker::Outcome::kNotFound:
      return std::unexpected(mux::NotFound(Error("approval request not found or already resolved")));
    case ApprovalBroker::Outcome::kAlreadyResolved:
      return std::unexpected(mux::Conflict(Error("approval already resolved")));
    case ApprovalBroker::Outcome::kPersistFailed:
      return ServerError(Error("failed to persist approval decision"));
    case ApprovalBroker::Outcome::kContextEnded:
      // The client is gone: nobody reads a reply.
      return std::unexpected(c.Request().ctx->Err().value_or(ErrCanceled()));
    case ApprovalBroker::Outcome::kResolved:
      break;
  }
  return c.JSON(json::Json{{"ok", true}, {"requestId", request_id}, {"sessionId", id}}, 200);
}

}  // namespace tulm::handler
