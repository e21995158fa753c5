// The turn engine: user input runs as a background turn against the
// executor of the session's agent, under the session's execution lease.
// Turns of one session run in the order their inputs were accepted.
#include "base/log.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "base/uuid.h"
#include "handler/agent_choice.h"
#include "handler/handler.h"
#include "handler/orchestration.h"
#include "internal/acp/content.h"
#include "internal/executor/registry.h"
#include "internal/gateway/parse.h"
#include "internal/orchestrator/model.h"
#include "internal/sessionstore/track.h"

namespace tulm::handler {

namespace {

const Error kOrchestrationNotAccepting("orchestration is not accepting input");
const Error kOrchestratorUnavailable("orchestrator is not available");

// Every way out of a turn flushes the store, then releases the lease.
class HeldLease {
 public:
  HeldLease(sessionstore::Store& store, sessionstore::LeasePtr lease) : store_(store), lease_(std::move(lease)) {}
  // Flushing while the lease is still held means that the next holder starts after this turn's
  // flush was attempted.
  ~HeldLease() {
    (void)store_.Flush();  // a failed flush is retried by the next one
    (void)lock::Release(lease_.get());
  }
  HeldLease(const HeldLease&) = delete;
  HeldLease& operator=(const HeldLease&) = delete;

 private:
  sessionstore::Store& store_;
  sessionstore::LeasePtr lease_;
};

// Input reaches an orchestration that waits for the user, and one that has
// ended, which records it and says so; one at work refuses it.
bool OrchestrationTakesInput(std::string_view status) {
  // For example, input to a "running" orchestration is refused, while "waiting_user" takes it.
  return status == "waiting_user" || orchestrator::IsTerminal(status);
}

// An Addition that is null or otherwise not an object becomes {}, so the executor requests carry
// an object as metadata.
Json AdditionCopy(const sessionstore::Session& session) {
  return session.Addition.is_object() ? session.Addition : Json::object();
}

}  // namespace

const Error& ErrOrchestrationNotAccepting() { return kOrchestrationNotAccepting; }
const Error& ErrOrchestratorUnavailable() { return kOrchestratorUnavailable; }

// The checks here give the client an early answer and nothing more. The input may wait in the
// queue while the session changes, so RunTurnWithInputCheck looks at the orchestration's status
// again once it holds the lease.
Status Handler::EnqueueInput(const std::string& session_id, const std::string& input, const std::string& model) {
  if (shutdown_ctx_->IsDone()) return std::unexpected(mux::Unavailable(Error("server is shutting down")));
  auto session = PublicSession(session_id);
  if (!session) return std::unexpected(sessionstore::ErrNotExist());
  if (session->Orchestration && !OrchestrationTakesInput(session->Orchestration->Status())) {
    return std::unexpected(ErrOrchestrationNotAccepting());
  }
  // Only a Push that finds no drain starts a task. Two drains of one session could take
  // neighbouring inputs at once and lose their order.
  if (turn_queues_.Push(session_id, {input, model})) StartAsync([this, session_id] { DrainTurns(session_id); });
  return {};
}

// RunTurn reports failures itself and returns nothing, so one failed turn does not keep the inputs
// queued behind it from running.
void Handler::DrainTurns(const std::string& session_id) {
  while (std::optional<QueuedInput> next = turn_queues_.Next(session_id)) RunTurn(session_id, next->input, next->model);
}

void Handler::RunTurn(const std::string& session_id, const std::string& input, const std::string& model) {
  // A background context, because the turn outlives the request that posted the input.
  Status st = RunTurnWithInputCheck(Context::Background(), session_id, input, model);
  // An orchestration that went to work after the input was accepted is not a failed prompt, so
  // neither an event nor a warning is written.
  if (st || Is(st.error(), ErrOrchestrationNotAccepting())) return;
  RecordSystemEvent(session_id, "session prompt error: " + st.error().Message());
  // A prompt that failed has recorded the end of its turn already (a kernel
  // that died while an approval waited, say): the turn ends once.
  if (LiveSessionState(session_id) != acp::kStateIdle) {
    // Closes a turn that failed before its prompt could record an end, for instance when opening
    // the session left the state at kStateExit.
    RecordStateEvent(session_id, acp::kStateIdle, acp::kStopRefusal);
  }
  log::Warn("session prompt failed", {{"sessionId", session_id}, {"error", st.error()}});
}

// Waits for the session's lease. The caller owns the result and, by way of HeldLease, releases it.
Result<sessionstore::LeasePtr> Handler::AcquireExecutionLease(const ContextPtr& ctx, const std::string& session_id) {
  // The wait also ends with shutdown, so Close never hangs on a lease that
  // another process holds.
  auto [wait_ctx, cancel] = WithCancel(ctx);
  AfterFuncHandle on_shutdown = shutdown_ctx_->AfterFunc([cancel = cancel] { cancel(); });
  auto lease = store_->AcquireExecution(wait_ctx, session_id);
  // The wait is over, with a lease or without one: the shutdown hook is removed so that hooks do
  // not pile up on the long-lived context, and then the wait's own context is ended.
  on_shutdown.Stop();
  cancel();
  if (!lease) return std::unexpected(Wrapf(lease.error(), "acquire session execution lease"));
  return lease;
}

// One whole turn under the lease: reload, choose an agent, open the session if needed, record the
// input, prompt, and hand over to an orchestration. Every return after HeldLease is built flushes
// and releases through its destructor, so the steps called from here must not take the lease
// again.
Status Handler::RunTurnWithInputCheck(const ContextPtr& ctx, const std::string& session_id, const std::string& input,
                                      const std::string& model) {
  auto lease = AcquireExecutionLease(ctx, session_id);
  if (!lease) return std::unexpected(lease.error());
  HeldLease held(*store_, std::move(*lease));

  // Read under the lease, since an earlier turn or another holder may have changed the session
  // while this input waited.
  auto session = store_->ReloadSession(session_id);
  if (!session) return std::unexpected(session.error());
  if (session->Orchestration) {
    if (!OrchestrationTakesInput(session->Orchestration->Status())) {
      return std::unexpected(ErrOrchestrationNotAccepting());
    }
    return ContinueOrchestrationTurnLocked(ctx, *session, input);
  }
  // The input is passed along because a session without an agent gets one chosen for this very
  // text.
  auto with_agent = EnsureSessionAgent(ctx, *session, input);
  if (!with_agent) return std::unexpected(with_agent.error());
  // True for a new session and also after the handler was restarted, when the stored conversation
  // has to be given to the executor again.
  if (!SessionStarted(session_id)) {
    if (auto st = StartSessionLocked(ctx, *with_agent, with_agent->Workdir, model); !st) {
      RecordSystemEvent(session_id, "setup failed: " + st.error().Message());
      return st;
    }
  }
  // Recorded only after the opening. Earlier, the input would already be in the history that
  // StartSessionLocked hands over, and Prompt would then deliver it a second time.
  if (auto recorded = RecordUserInput(session_id, input); !recorded) return std::unexpected(recorded.error());
  Status prompted = RunPromptLocked(ctx, session_id, with_agent->Workdir, input, model);

  auto after = store_->GetSession(session_id);
  // The session is gone: a prompt that failed keeps its own error, and one that succeeded reports
  // the missing session.
  if (!after) return prompted ? Status(std::unexpected(sessionstore::ErrNotExist())) : prompted;
  // The agent handed the request to an orchestration during the turn: it
  // runs on even when the rest of the agent's turn failed.
  if (!after->Orchestration || !orchestrator_) return prompted;
  Status advanced = orchestrator_->Advance(ctx, session_id);
  // Neither error hides the other: a good prompt yields Advance's status, a failed prompt with a
  // good Advance yields the prompt's error, and two failures are joined with the prompt's first.
  if (prompted) return advanced;
  if (advanced) return prompted;
  return std::unexpected(*Join(std::vector<Error>{prompted.error(), advanced.error()}));
}

Result<sessionstore::Session> Handler::EnsureSessionAgent(const ContextPtr& ctx, const sessionstore::Session& session,
                                                          const std::string& input) {
  if (!TrimSpace(session.Agent).empty()) return session;
  sessionstore::CreateSession request;
  // The agent is picked for the text about to run; the session's stored instruction serves when
  // there is none.
  request.Instruction = input.empty() ? session.Instruction : input;
  auto chosen = SelectSessionAgent(ctx, request);
  if (!chosen) return std::unexpected(chosen.error());
  auto profile = agents_->Get(*chosen);
  // The selection is checked against the profiles before it is stored, so a session is not bound
  // to an agent that is missing or disabled.
  if (!profile || !profile->Enabled) return std::unexpected(Errorf("agent \"{}\" is unavailable", *chosen));
  sessionstore::Patch patch{{"agent", json::Json(*chosen)}, {"provider", json::Json(profile->Provider)}};
  auto updated = store_->UpdateSession(session.ID, patch);
  if (!updated) return std::unexpected(updated.error());
  // Unlike the flush in HeldLease, a failure here stops the turn, so no session is opened with an
  // agent whose choice was not flushed.
  if (auto st = store_->Flush(); !st) return std::unexpected(st.error());
  BroadcastSessionUpdate(&*updated);
  return updated;
}

// The event gets its id and time here; ordinal, seq and track are left unset. In the stored log
// the ordinals count up from 1.
Result<acp::SessionEvent> Handler::RecordUserInput(const std::string& session_id, const std::string& input) {
  acp::PromptRequest prompt;
  prompt.session_id = session_id;
  prompt.prompt = {acp::Text(input)};
  acp::SessionEvent event{.id = NewUUIDv7(), .method = "session/prompt", .params = std::move(prompt),
                          .time = NowUnixMilli(), .ordinal = 0, .seq = 0, .track = ""};
  return RecordEvent(session_id, &event);
}

// Opens a session without prompting it, for the resume route. It takes the lease itself, so a
// caller that holds it would wait for itself.
Status Handler::StartSession(const ContextPtr& ctx, const sessionstore::Session& session, const std::string& input,
                             const std::string& model) {
  auto lease = AcquireExecutionLease(ctx, session.ID);
  if (!lease) return std::unexpected(lease.error());
  HeldLease held(*store_, std::move(*lease));
  // Checked only under the lease, because a turn may have opened the session while this call
  // waited.
  if (SessionStarted(session.ID)) return {};
  auto with_agent = EnsureSessionAgent(ctx, session, input);
  if (!with_agent) return std::unexpected(with_agent.error());
  return StartSessionLocked(ctx, *with_agent, with_agent->Workdir, model);
}

// Finds what a turn talks to, in the order profile, executor, gateway, model route; the first one
// missing is the error. It is asked at the opening and again for each prompt, so a profile
// disabled in between stops the next prompt.
Result<Handler::TurnTarget> Handler::TurnTargetOf(const sessionstore::Session& session, const std::string& model) {
  auto profile = agents_->Get(session.Agent);
  if (!profile || !profile->Enabled) return std::unexpected(Errorf("agent \"{}\" is unavailable", session.Agent));
  if (!executors_) return std::unexpected(Error("executor registry is unavailable"));
  auto executor = executors_->GetRuntime(profile->ID, profile->Executor);
  if (!executor) return std::unexpected(executor.error());
  auto engine = GatewaySnapshot();
  if (!engine) return std::unexpected(Error("provider gateway is unavailable"));
  // The turn's model is considered beside the session's own and is not stored: with a session on
  // "m1" and a turn asking for "m2", this turn runs on "m2" and the next one on "m1".
  auto route = ResolveProfileModel(engine->config(), session.Model, model, *profile);
  if (!route) return std::unexpected(route.error());
  // The engine travels with the route, so RunPromptLocked lists the models of the same
  // configuration the route was resolved with.
  return TurnTarget{std::move(*profile), std::move(*executor), std::move(engine), std::move(*route)};
}

// The caller holds the lease. The state goes from initializing to idle, or to exit when the target
// cannot be found or the executor refuses.
Status Handler::StartSessionLocked(const ContextPtr& ctx, const sessionstore::Session& session,
                                   const std::string& workdir, const std::string& model) {
  RecordStateEvent(session.ID, acp::kStateInitializing);
  auto target = TurnTargetOf(session, model);
  if (!target) {
    RecordStateEvent(session.ID, acp::kStateExit);
    return std::unexpected(target.error());
  }
  executor::ResumeSessionRequest request;
  request.cwd = workdir;
  request.session_id = session.ID;
  request.metadata = AdditionCopy(session);
  request.provider = target->route.provider;
  request.model = target->route.model;
  request.gateway_url = GatewayURL();
  request.local_api_token = LocalAPIToken();
  request.system_prompt = SystemPromptForSession(target->profile.SystemPrompt, session);
  request.mcp_url = MCPURL();
  // Read after the initializing state was recorded, so a resumed history includes that event: a
  // log of 12 events is handed over as 13.
  auto events = store_->Events(session.ID);
  Status st;
  if (events && HasConversationHistory(*events)) {
    request.history = std::move(*events);
    st = target->executor->ResumeSession(ctx, request);
  } else {
    st = target->executor->NewSession(ctx, request);
  }
  if (!st) {
    RecordStateEvent(session.ID, acp::kStateExit);
    return st;
  }
  // Marked only on success, so the next turn or resume tries a failed opening again.
  MarkSessionStarted(session.ID);
  RecordStateEvent(session.ID, acp::kStateIdle);
  return {};
}

// Needs the lease and an opened executor session. Once the session is found, each way out records
// idle, and RunTurn relies on that to end the turn only once.
Status Handler::RunPromptLocked(const ContextPtr& ctx, const std::string& session_id, const std::string& workdir,
                                const std::string& input, const std::string& model) {
  RecordStateEvent(session_id, acp::kStateRunning);
  // Loaded afresh, since choosing the agent may have updated the stored session during this turn.
  auto session = store_->GetSession(session_id);
  if (!session) return std::unexpected(sessionstore::ErrNotExist());
  auto target = TurnTargetOf(*session, model);
  if (!target) {
    RecordStateEvent(session_id, acp::kStateIdle);
    return std::unexpected(target.error());
  }
  executor::PromptRequest request{
      .session_id = session_id,
      .permission_mode = session->PermissionMode,
      .cwd = workdir,
      .prompt = {acp::Text(input)},
      .provider = target->route.provider,
      .model = target->route.model,
      .metadata = AdditionCopy(*session),
      .gateway_url = GatewayURL(),
      .local_api_token = LocalAPIToken(),
      .system_prompt = SystemPromptForSession(target->profile.SystemPrompt, *session),
      .mcp_url = MCPURL(),
      .gateway_models = gateway::GatewayCatalogModels(target->engine->config()),
  };
  executor::PromptResult result;
  if (auto st = target->executor->Prompt(ctx, request, &result); !st) {
    RecordSystemEvent(session_id, session->Agent + " prompt error: " + st.error().Message());
    // The executor may fill in the result even when it fails. A stop reason it gave is kept, and
    // an empty one becomes a refusal.
    RecordStateEvent(session_id, acp::kStateIdle, result.stop_reason.empty() ? acp::kStopRefusal : result.stop_reason);
    return st;
  }
  Json metadata = result.metadata.is_object() ? result.metadata : Json::object();
  // A merge that fails only skips the broadcast; the prompt itself succeeded, so the turn still
  // counts as a success.
  if (auto merged = store_->MergeSessionAddition(session_id, metadata, true)) BroadcastSessionUpdate(&*merged);
  // Comes before the idle state, so that idle closes the turn for whoever follows the events.
  if (!result.summary.empty()) RecordSystemEvent(session_id, result.summary);
  RecordStateEvent(session_id, acp::kStateIdle, result.stop_reason);
  return {};
}

// Joins the agent's, the session's, the handoff and the orchestrator prompt in that order, a blank
// line between them. Empty parts leave no gap: " be brief " and a final part "P" give "be
// brief\n\nP".
std::string Handler::SystemPromptForSession(std::string_view agent_prompt, const sessionstore::Session& session) {
  std::vector<std::string> parts;
  if (auto p = TrimSpace(agent_prompt); !p.empty()) parts.emplace_back(p);
  if (auto p = TrimSpace(session.SystemPrompt); !p.empty()) parts.emplace_back(p);
  if (auto p = SessionHandoffSystemPrompt(session); !p.empty()) parts.push_back(std::move(p));
  if (auto p = OrchestratorSystemPrompt(*this, session); !p.empty()) parts.push_back(std::move(p));
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += "\n\n";
    out += p;
  }
  return out;
}

// State and system events do not count as conversation, so a log that holds only a recorded note
// opens a new executor session instead of resuming one.
bool HasConversationHistory(const std::vector<acp::SessionEvent>& events) {
  for (const acp::SessionEvent& e : events) {
    auto track = sessionstore::TrackOf(e.method, e.params).track;
    if (track == sessionstore::kTrackUser || track == sessionstore::kTrackModel) return true;
  }
  return false;
}

// The caller's lease covers the orchestrator's work too; no lease is taken here.
Status Handler::ContinueOrchestrationTurnLocked(const ContextPtr& ctx, const sessionstore::Session& session,
                                                const std::string& input) {
  if (!orchestrator_) return std::unexpected(ErrOrchestratorUnavailable());
  return orchestrator_->ContinueTurnLocked(ctx, session, input);
}

void Handler::ResumeOrchestrationAsync(const std::string& session_id) {
  if (!orchestrator_) {
    // The resume request was already answered with 202, so the session's events are the one place
    // left to report this.
    RecordSystemEvent(session_id, "orchestration resume failed: " + ErrOrchestratorUnavailable().Message());
    return;
  }
  orchestrator_->ResumeAsync(session_id);
}

}  // namespace tulm::handler
