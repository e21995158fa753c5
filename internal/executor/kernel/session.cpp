// Sessions and turns of the kernel executor: creating and restoring a
// session in the running kernel, one turn at a time per session under both
// kernel protocols, cancelling, closing and taking in session updates.
#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "internal/executor/kernel/history.h"
#include "internal/executor/kernel/kernel.h"

namespace tulm::executor::kernel {

namespace {

// A call's result that must be a JSON object when present.
Status ExpectObject(const Json& result, std::string_view what) {
  // A missing result counts as success, since callers need only the absence of an error; an array,
  // string or number fails.
  if (result.is_null() || result.is_object()) return {};
  return std::unexpected(json::UnmarshalError(result, what));
}

// Values are matched by position, so their order must follow the struct's. The last one is the
// permission mode, which stays empty here because only a prompt carries one.
TulmKernelSessionParams ParamsOf(const NewSessionRequest& r) {
  return {r.session_id, r.cwd,      r.mcp_url, r.local_api_token, r.provider,
          r.model,      r.gateway_url, r.system_prompt, ""};
}

TulmKernelSessionParams ParamsOf(const PromptRequest& r) {
  return {r.session_id, r.cwd,      r.mcp_url, r.local_api_token, r.provider,
          r.model,      r.gateway_url, r.system_prompt, r.permission_mode};
}

// The answer of a protocol-1 kernel to "session/prompt".
struct V1PromptResponse {
  std::string stop_reason;
  std::string summary;  // trimmed
  std::string error;
};

// A null result decodes to three empty strings, which PromptV1 reads as a normal end of turn. A
// stopReason of the wrong type is an error, and so is a _meta that is neither null nor an object,
// but inside _meta a summary or error that is not a string is ignored.
Result<V1PromptResponse> DecodeV1PromptResponse(const Json& result) {
  V1PromptResponse out;
  if (result.is_null()) return out;
  if (!result.is_object()) return std::unexpected(json::UnmarshalError(result, "v1PromptResponse"));
  if (auto it = result.find("stopReason"); it != result.end()) {
    if (auto st = json::DecodeField(*it, "stopReason", out.stop_reason); !st) {
      return std::unexpected(st.error());
    }
  }
  if (auto meta = result.find("_meta"); meta != result.end() && !meta->is_null()) {
    if (!meta->is_object()) return std::unexpected(json::FieldTypeError(*meta, "_meta", "object"));
    if (auto s = meta->find("summary"); s != meta->end() && s->is_string()) {
      out.summary = std::string(TrimSpace(s->get_ref<const std::string&>()));
    }
    if (auto e = meta->find("error"); e != meta->end() && e->is_string()) {
      out.error = e->get<std::string>();
    }
  }
  return out;
}

// Turns with these stop reasons have their collected stream state thrown away instead of being
// turned into whole messages and history.
bool EndsWithoutMessages(std::string_view stop_reason) {
  return stop_reason == acp::kStopRefusal || stop_reason == acp::kStopCancelled;
}

}  // namespace

// Called only after the kernel accepted the session. Prompt later compares the stored generation
// with the running one to decide whether the session must be restored first.
void TulmKernel::Bind(TulmKernelSession& session, uint64_t generation, const std::string& mcp_url) {
  MutexLock lock(&session.mu);
  session.bound_gen = generation;
  session.bound_mcp_url = mcp_url;
  session.last_active = Now();
}

// Protocol 1 loads and protocol 2 resumes, both with the history seed supplied by the caller. It
// does not bind the session: the caller does that after success, so a failed restore leaves the
// old binding in place and the next prompt can try again.
Status TulmKernel::RestoreSessionRPC(const ContextPtr& ctx, const Started& started,
                                     const std::vector<Json>& history_seed,
                                     const TulmKernelSessionParams& params) {
  std::string_view method;
  Json call_params;
  switch (started.protocol) {
    case 1:
      method = "session/load";
      call_params = TulmKernelV1SessionParams(history_seed, params);
      break;
    case 2:
      method = "session/resume";
      call_params = TulmKernelResumeSessionParams(history_seed, params);
      break;
    default:
      return std::unexpected(Errorf("unsupported ACP protocol version: {}", started.protocol));
  }
  Json answer;
  Status st = CallRPC(ctx, started.rpc, method, std::move(call_params), &answer);
  if (st) st = ExpectObject(answer, "object");
  if (!st) return std::unexpected(Wrapf(st.error(), "{}", method));
  return {};
}

Status TulmKernel::NewSession(const ContextPtr& ctx, const NewSessionRequest& request) {
  auto started = EnsureStarted(ctx);
  if (!started) return std::unexpected(started.error());
  auto session = GetOrCreateSession(request.session_id);
  std::vector<Json> seed;
  {
    // The seed is copied so that the session lock is not held during the call to the kernel.
    MutexLock lock(&session->mu);
    seed = session->history_seed;
  }
  Json answer;
  Status st = CallRPC(ctx, started->rpc, "session/new",
                      TulmKernelNewSessionParams(seed, ParamsOf(request)), &answer);
  if (st) st = ExpectObject(answer, "object");
  if (st && answer.is_object()) {
    // The id in the answer is checked for its type but not adopted; the session stays known under
    // the id from the request.
    if (auto id = answer.find("sessionId"); id != answer.end() && !id->is_null() && !id->is_string()) {
      st = std::unexpected(json::FieldTypeError(*id, "sessionId", "string"));
    }
  }
  if (!st) return std::unexpected(Wrapf(st.error(), "session/new"));
  Bind(*session, started->generation, request.mcp_url);
  return {};
}

Status TulmKernel::ResumeSession(const ContextPtr& ctx, const ResumeSessionRequest& request) {
  auto started = EnsureStarted(ctx);
  if (!started) return std::unexpected(started.error());
  auto session = GetOrCreateSession(request.session_id);
  std::vector<Json> items = TulmKernelHistory(request.history);
  std::vector<Json> seed;
  {
    MutexLock lock(&session->mu);
    // An empty history keeps the seed already stored. A new one is stored before the call, so it
    // remains available for a later restore even if this one fails.
    if (!items.empty()) session->history_seed = std::move(items);
    seed = session->history_seed;
  }
  if (auto st = RestoreSessionRPC(ctx, *started, seed, ParamsOf(request)); !st) return st;
  Bind(*session, started->generation, request.mcp_url);
  return {};
}

// Unlike ResumeSession, this takes no history from the request and relies on the stored seed.
// Prompt calls it while holding the session's turn slot.
Status TulmKernel::BindSession(const ContextPtr& ctx, const Started& started,
                               TulmKernelSession& session, const PromptRequest& request) {
  std::vector<Json> seed;
  {
    MutexLock lock(&session.mu);
    seed = session.history_seed;
  }
  if (auto st = RestoreSessionRPC(ctx, started, seed, ParamsOf(request)); !st) {
    return std::unexpected(Wrapf(st.error(), "rebind session failed"));
  }
  Bind(session, started.generation, request.mcp_url);
  return {};
}

// Runs one turn: start the kernel, take the session's slot, restore the session if needed, then
// send the prompt under the running protocol. The result is cleared first and gets a stop reason
// on failures too; `out` may be null.
Status TulmKernel::Prompt(const ContextPtr& ctx, const PromptRequest& request, PromptResult* out) {
  PromptResult local;
  PromptResult* result = out ? out : &local;
  *result = PromptResult{};
  auto refuse = [&](Error err) -> Status {
    result->stop_reason = std::string(acp::kStopRefusal);
    return std::unexpected(std::move(err));
  };

  auto started = EnsureStarted(ctx);
  if (!started) return refuse(Wrapf(started.error(), "ensure tulm-kernel running"));
  auto session = GetOrCreateSession(request.session_id);
  // A second prompt for the same session waits here until the first has ended. If ctx ends during
  // the wait the slot was never taken, so this return comes before the guard that releases it.
  if (!session->slot->Acquire(ctx)) {
    result->stop_reason = std::string(acp::kStopCancelled);
    return std::unexpected(ctx->Err().value_or(ErrCanceled()));
  }
  // Declared before the permissions guard and therefore destroyed after it: the slot is freed only
  // once the turn's questions are finished, so the next turn cannot start among them.
  struct SlotRelease {
    TurnSlot& slot;
    ~SlotRelease() { slot.Release(); }
  } release{*session->slot};
  // Every way out ends the turn's open questions and waits for their
  // approval calls, so that what the broker records lands before the
  // turn's end.
  struct PermissionsEnd {
    PermissionTasks& tasks;
    ~PermissionsEnd() { tasks.CancelAndWait(); }
  } permissions_end{session->permissions};

  bool rebind = false;
  {
    MutexLock lock(&session->mu);
    session->last_active = Now();
    // Bound to generation 3 while 4 is running gives a rebind, as the new process has not been
    // given this session. Within one generation, a session bound without an MCP address is
    // restored once a request brings one.
    rebind = session->bound_gen != started->generation ||
             (session->bound_mcp_url.empty() && !request.mcp_url.empty());
  }
  if (rebind) {
    if (auto st = BindSession(ctx, *started, *session, request); !st) {
      return refuse(Wrapf(st.error(), "rebind session to new process"));
    }
  }

  Json blocks = TulmKernelPromptBlocks(request.prompt);
  // Clears leftovers of the previous turn before the user message is recorded; the other way round
  // would erase that message. Both come before the send, because updates may arrive as soon as the
  // kernel has the prompt.
  session->ResetTurnStreamState();
  session->RecordTurnUpdate({{"sessionUpdate", "user_message"}, {"content", blocks}});
  Json params = TulmKernelPromptParams(ParamsOf(request), std::move(blocks));
  if (started->protocol == 1) {
    return PromptV1(ctx, *started, request.session_id, session, std::move(params), result);
  }
  return PromptV2(ctx, *started, request.session_id, session, std::move(params), result);
}

// Waits until the updates already received have been handled, so that a turn is not closed on half
// its messages. If that fails, the generation is killed and the collected state dropped, and the
// caller reports a refusal or its own earlier error.
Status TulmKernel::EndTurnBarrier(const Started& started, TulmKernelSession& session) {
  Status st = FlushUpdates(started.rpc);
  if (st) return st;
  (void)KillGeneration(started.rpc, started.generation, st.error());
  session.ResetTurnStreamState();
  return std::unexpected(Wrapf(st.error(), "flush updates barrier"));
}

Status TulmKernel::PromptV1(const ContextPtr& ctx, const Started& started,
                            const std::string& session_id,
                            const std::shared_ptr<TulmKernelSession>& session, Json params,
                            PromptResult* result) {
  // The kernel answers when the turn is over. The request is not tied to
  // ctx: after ctx ends, the same call is waited for once more, for the
  // grace period, and an answer after that is dropped.
  uint64_t id = started.rpc->NextID();
  auto call = started.rpc->Send(id, RequestMessage(id, "session/prompt", std::move(params)));
  auto outcome = [](std::optional<Status> st, const Json& raw) -> Result<V1PromptResponse> {
    if (!*st) return std::unexpected(st->error());
    return DecodeV1PromptResponse(raw);
  };
  Json raw;
  // Empty means that ctx ended first, an error means that sending, the call or decoding failed,
  // and a value is the kernel's answer.
  std::optional<Result<V1PromptResponse>> got;
  if (!call) {
    got = Result<V1PromptResponse>(std::unexpected(call.error()));
  } else if (auto st = (*call)->Wait(ctx, std::nullopt, &raw)) {
    got = outcome(st, raw);
  }
  if (!got) {
    (void)NotifyRPC(started.rpc, "session/cancel", {{"sessionId", session_id}});
    // No context is passed, since ctx is already over and would end this wait at once; the
    // deadline alone limits it. Only the arrival of an answer matters, its content is not read.
    auto late = (*call)->Wait(nullptr, Clock::now() + kTulmKernelCancelGrace, &raw);
    Error ctx_err = ctx->Err().value_or(ErrCanceled());
    // Without an answer the kernel may still be working on the turn. Killing its generation keeps
    // late updates out of the next turn, but it also ends the process for the other sessions it
    // serves, which then need a restore.
    if (!late) {
      (void)KillGeneration(started.rpc, started.generation, ctx_err);
      session->ResetTurnStreamState();
      result->stop_reason = std::string(acp::kStopCancelled);
      return std::unexpected(ctx_err);
    }
    // The kernel did stop, so it is kept. Its last updates are drained first and then discarded,
    // or they would land in the next turn.
    if (auto st = EndTurnBarrier(started, *session); !st) {
      result->stop_reason = std::string(acp::kStopRefusal);
      return st;
    }
    session->ResetTurnStreamState();
    result->stop_reason = std::string(acp::kStopCancelled);
    return std::unexpected(ctx_err);
  }

  // The barrier's own result is ignored here because the call's error is the one to report.
  if (!*got) {
    (void)EndTurnBarrier(started, *session);
    session->ResetTurnStreamState();
    result->stop_reason = std::string(acp::kStopRefusal);
    return std::unexpected(Wrapf(got->error(), "session/prompt"));
  }
  const V1PromptResponse& response = **got;
  std::string stop = response.stop_reason.empty() ? std::string(acp::kStopEndTurn)
                                                  : response.stop_reason;
  std::optional<Error> turn_err;
  // An error text overrides the stop reason: "end_turn" together with the error "no quota" becomes
  // a refusal, so the messages are dropped, while the summary is still handed back with the error.
  if (!response.error.empty()) {
    stop = std::string(acp::kStopRefusal);
    turn_err = Error(response.error);
  }
  if (auto st = EndTurnBarrier(started, *session); !st) {
    result->stop_reason = std::string(acp::kStopRefusal);
    return st;
  }
  if (EndsWithoutMessages(stop)) {
    session->ResetTurnStreamState();
  } else {
    MaterializeTurnState(session_id, *session);
  }
  result->stop_reason = stop;
  result->summary = response.summary;
  if (turn_err) return std::unexpected(*turn_err);
  return {};
}

Status TulmKernel::PromptV2(const ContextPtr& ctx, const Started& started,
                            const std::string& session_id,
                            const std::shared_ptr<TulmKernelSession>& session, Json params,
                            PromptResult* result) {
  // The kernel acknowledges at once and reports the end of the turn with an
  // idle state update, which the message loop hands over through turn_done.
  auto done = Mailbox<TulmKernelTurnResult>::New();
  {
    // The mailbox is in place before the prompt is sent; an idle update that overtook the
    // acknowledgement would otherwise find nowhere to go.
    MutexLock lock(&session->tools_mu);
    session->turn_done = done;
  }
  struct TurnDoneReset {
    TulmKernelSession& session;
    ~TurnDoneReset() {
      MutexLock lock(&session.tools_mu);
      session.turn_done.reset();
    }
  } reset_done{*session};

  Json ack;
  Status st = CallRPC(ctx, started.rpc, "session/prompt", std::move(params), &ack);
  if (st) st = ExpectObject(ack, "PromptResponse");
  if (!st) {
    session->ResetTurnStreamState();
    result->stop_reason = std::string(acp::kStopRefusal);
    return std::unexpected(Wrapf(st.error(), "session/prompt"));
  }

  // Yields nothing when ctx ends first. The kernel is then asked to cancel and the same mailbox is
  // awaited again for the grace period, with the same outcomes as under protocol 1.
  std::optional<TulmKernelTurnResult> got = done->Take(ctx);
  if (!got) {
    (void)NotifyRPC(started.rpc, "session/cancel", {{"sessionId", session_id}});
    got = done->Take(nullptr, Clock::now() + kTulmKernelCancelGrace);
    Error ctx_err = ctx->Err().value_or(ErrCanceled());
    if (!got) {
      (void)KillGeneration(started.rpc, started.generation, ctx_err);
      session->ResetTurnStreamState();
      result->stop_reason = std::string(acp::kStopCancelled);
      return std::unexpected(ctx_err);
    }
    if (auto barrier = EndTurnBarrier(started, *session); !barrier) {
      result->stop_reason = std::string(acp::kStopRefusal);
      return barrier;
    }
    session->ResetTurnStreamState();
    result->stop_reason = std::string(acp::kStopCancelled);
    return std::unexpected(ctx_err);
  }

  // A turn that reports an error loses its messages but keeps its summary.
  if (got->err) {
    session->ResetTurnStreamState();
    result->stop_reason = std::string(acp::kStopRefusal);
    result->summary = got->summary;
    return std::unexpected(*got->err);
  }
  std::string stop = got->stop_reason.empty() ? std::string(acp::kStopEndTurn) : got->stop_reason;
  // Must precede MaterializeTurnState, which builds the whole messages from what the handled
  // updates have collected.
  if (auto barrier = EndTurnBarrier(started, *session); !barrier) {
    result->stop_reason = std::string(acp::kStopRefusal);
    return barrier;
  }
  if (EndsWithoutMessages(stop)) {
    session->ResetTurnStreamState();
  } else {
    MaterializeTurnState(session_id, *session);
  }
  result->stop_reason = stop;
  result->summary = got->summary;
  return {};
}

// Only passes the wish on and does not wait for the turn to end; the running Prompt returns
// through the kernel's own report. With no kernel there is nothing to cancel, which counts as
// success.
Status TulmKernel::Cancel(const ContextPtr&, const std::string& session_id) {
  std::shared_ptr<CodexRPC> peer;
  {
    std::lock_guard lock(mu_);
    peer = rpc_;
  }
  if (!peer) return {};
  return NotifyRPC(peer, "session/cancel", {{"sessionId", session_id}});
}

Status TulmKernel::CloseSession(const ContextPtr& ctx, const std::string& session_id) {
  std::shared_ptr<CodexRPC> peer;
  {
    std::lock_guard lock(mu_);
    // Removed before the kernel is told, so updates still under way find no session and are
    // dropped. A running turn holds its own reference, so the object outlives this erase.
    sessions_.erase(session_id);
    peer = rpc_;
  }
  // The kernel's answer changes nothing here; the session is gone either way.
  if (peer) (void)CallRPC(ctx, peer, "session/close", {{"sessionId", session_id}}, nullptr);
  return {};
}

void TulmKernel::HandleSessionUpdate(Json params) {
  std::string session_id;
  Json* update = nullptr;
  Status decoded;
  if (!params.is_null()) {
    if (!params.is_object()) {
      decoded = std::unexpected(json::UnmarshalError(params, "session/update params"));
    } else {
      if (auto it = params.find("sessionId"); it != params.end()) {
        decoded = json::DecodeField(*it, "sessionId", session_id);
      }
      // Skipped when the session id failed to decode, so that the first error is the one logged.
      if (auto it = params.find("update"); decoded && it != params.end() && !it->is_null()) {
        if (it->is_object()) {
          // Points into `params`, which must stay untouched until the update is moved out below.
          update = &*it;
        } else {
          decoded = std::unexpected(json::FieldTypeError(*it, "update", "object"));
        }
      }
    }
  }
  if (!decoded) {
    log::Warn("failed to decode tulm-kernel session/update", {{"error", decoded.error()}});
    return;
  }
  // Well-formed but useless input, such as null params or an empty update, ends here without a
  // warning.
  if (session_id.empty() || update == nullptr || update->empty()) return;
  // Only sessions this instance opened: an update cannot make one up.
  auto session = FindSession(session_id);
  if (!session) {
    log::Debug("tulm-kernel update for an unknown session", {{"sessionId", session_id}});
    return;
  }
  {
    // The lock covers just the timestamp and is released before the update is translated and the
    // host's callback runs.
    MutexLock lock(&session->mu);
    session->last_active = Now();
  }
  // The update is taken, not copied: it can be megabytes.
  if (auto event = SessionEvent(session_id, std::move(*update))) Emit(session_id, std::move(*event));
}

void TulmKernel::Emit(const std::string& session_id, acp::SessionEvent event) {
  // Without a callback the event is lost, but the translation before it has already run on the
  // session.
  if (!on_event_) return;
  on_event_(TulmKernelEvent{session_id, std::make_shared<acp::SessionEvent>(std::move(event)),
                            Json()});
}

}  // namespace tulm::executor::kernel
