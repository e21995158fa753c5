/*
 * Connects the orchestration service to the host: its sessions, agents, gateway and event log. The
 * service calls out through three adapters, which run actors in hidden sessions, turn an agent
 * choice into a provider and model, and publish events. HostOrchestrator owns these and passes
 * starts, user messages, cancels and resumes on to the service. A resume takes the session's
 * execution lease, advances, flushes the store and releases the lease; an actor turn does the same
 * around its prompt, under the lease of its own session. After a start without providers, resuming
 * waits until ProvidersChanged is called.
 */
#include "handler/orchestration.h"

#include <utility>

#include "base/env.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "base/uuid.h"
#include "handler/actors.h"
#include "handler/agent_choice.h"
#include "handler/handler.h"
#include "internal/acp/update.h"
#include "internal/gateway/engine.h"
#include "internal/lock/lease.h"
#include "internal/orchestrator/policy.h"
#include "internal/orchestrator/prompts.h"
#include "internal/orchestrator/store_repository.h"

namespace tulm::handler {

namespace {

using orchestrator::Actor;
using sessionstore::Session;

constexpr std::string_view kEndedOrchestration = "This orchestration has already ended; start a new session to continue.";

// Every actor runs in a hidden session of its own, bound to one parent
// session, orchestration, run and role.
class HostActorRuntime final : public orchestrator::ActorRuntime {
 public:
  explicit HostActorRuntime(Handler& h) : h_(h) {}

  // Creates the actor's session, or checks that the existing one still belongs to this parent,
  // orchestration, run and role, without running anything in it.
  Status Ensure(const ContextPtr& ctx, const Actor& actor, const std::string& parent_id,
                const std::string& orchestration_id, const std::string& run_id) override {
    auto parent = h_.SessionStore().GetSession(parent_id);
    if (!parent) return std::unexpected(Errorf("orchestration parent session {} not found", Quote(parent_id)));
    auto shadow = EnsureShadowSession(ctx, *parent, orchestration_id, run_id, actor);
    if (!shadow) return std::unexpected(shadow.error());
    return {};
  }

  Status StartTurn(const ContextPtr& ctx, const Actor& actor, const std::string& parent_id,
                   const std::string& orchestration_id, const std::string& run_id,
                   const std::string& prompt) override {
    auto parent = h_.SessionStore().GetSession(parent_id);
    if (!parent) return std::unexpected(Errorf("orchestration parent session {} not found", Quote(parent_id)));
    // Checked again for each turn, so a prompt cannot land in a session bound to another run or
    // profile.
    auto shadow = EnsureShadowSession(ctx, *parent, orchestration_id, run_id, actor);
    if (!shadow) return std::unexpected(shadow.error());
    // The shadow session's own model applies.
    return RunActorTurn(ctx, &*parent, *shadow, prompt, "");
  }

  Status Delete(const ContextPtr& ctx, const Actor& actor) override {
    return h_.DeleteActor(ctx, actor.RuntimeSessionID);
  }

  Status Cancel(const ContextPtr& ctx, const Actor& actor) override {
    return h_.CancelActor(ctx, actor.RuntimeSessionID);
  }

 private:
  // One turn in the shadow session under its own execution lease (not the
  // parent's), in the parent's working directory.
  Status RunActorTurn(const ContextPtr& ctx, const Session* parent, const Session& shadow, const std::string& prompt,
                      const std::string& model) {
    sessionstore::Store& store = h_.SessionStore();
    auto lease = store.AcquireExecution(ctx, shadow.ID);
    if (!lease) return std::unexpected(Wrapf(lease.error(), "acquire actor execution lease"));
    Status turn = RunActorTurnLocked(ctx, parent, shadow.ID, prompt, model);
    // The flush runs even after a failed turn, so that what the turn recorded before failing is
    // still written, and it comes before the release, while no other holder can run in the
    // session. Both errors are kept: a failed turn and a failed flush are reported joined, a
    // single failure unchanged.
    std::vector<Error> failures;
    if (!turn) failures.push_back(turn.error());
    if (auto st = store.Flush(); !st) failures.push_back(Wrapf(st.error(), "flush actor session {}", Quote(shadow.ID)));
    (void)lock::Release(lease->get());
    if (failures.size() == 1) return std::unexpected(failures[0]);
    if (auto joined = Join(failures)) return std::unexpected(*joined);
    return {};
  }

  // The caller must hold the execution lease of the shadow session. Both sessions are read afresh
  // here, because the copies the caller has were taken before the lease was acquired and may be
  // out of date; the parent argument supplies only its ID.
  Status RunActorTurnLocked(const ContextPtr& ctx, const Session* parent, const std::string& shadow_id,
                            const std::string& prompt, const std::string& model) {
    sessionstore::Store& store = h_.SessionStore();
    auto shadow = store.GetSession(shadow_id);
    if (!shadow) return std::unexpected(Errorf("actor session {} not found", Quote(shadow_id)));
    std::optional<Session> current_parent;
    if (parent != nullptr) {
      current_parent = store.GetSession(parent->ID);
      if (!current_parent) return std::unexpected(Errorf("orchestration parent session {} not found", Quote(parent->ID)));
      // The actor may do what the user lets the parent do, no more.
      if (shadow->PermissionMode != current_parent->PermissionMode) {
        // Done before the session is started, and the updated copy replaces the old one, so the
        // start below sees the new mode. If the parent was tightened since the last turn, the
        // actor is tightened before it gets another prompt; if the update fails, the turn does not
        // run.
        sessionstore::Patch patch;
        patch["permissionMode"] = Json(current_parent->PermissionMode);
        auto synced = store.UpdateSession(shadow_id, patch);
        if (!synced) return std::unexpected(Wrapf(synced.error(), "sync actor permission mode"));
        shadow = std::move(*synced);
      }
    }
    const std::string workdir = current_parent ? current_parent->Workdir : std::string();
    // A session that is already started is reused, so later turns of the same actor skip this
    // step.
    if (!h_.SessionStarted(shadow_id)) {
      if (auto st = h_.StartSessionLocked(ctx, *shadow, workdir, model); !st) return st;
    }
    // Recorded after the start and before the run: a failed start leaves no prompt in the history,
    // and a prompt that could not be recorded is not run.
    if (auto recorded = h_.RecordUserInput(shadow_id, prompt); !recorded) return std::unexpected(recorded.error());
    return h_.RunPromptLocked(ctx, shadow_id, workdir, prompt, model);
  }

  // Safe to repeat: the actor's RuntimeSessionID is the session ID, so the first call creates the
  // session and later ones find it. An existing session is returned only if it is an actor session
  // with the same agent, provider, model and binding; a mismatch is an error, and the session is
  // left as it was.
  Result<Session> EnsureShadowSession(const ContextPtr& ctx, const Session& parent,
                                      const std::string& orchestration_id, const std::string& run_id,
                                      const Actor& actor) {
    const std::string& id = actor.RuntimeSessionID;
    if (auto existing = h_.SessionStore().GetSession(id)) {
      // Wraps the shared error, so callers can recognise a conflict by its identity while the
      // message says which values differ.
      auto conflict = [&id](std::string detail) -> Result<Session> {
        return std::unexpected(Error::Wrap(
            fmt::format("{}: session {} {}", ErrActorBindingConflict().Message(), Quote(id), detail),
            ErrActorBindingConflict()));
      };
      if (!IsOrchestratorActorSession(*existing)) {
        return conflict(fmt::format("already exists as a non-actor session (source: {})", Quote(existing->Source)));
      }
      // The model counts as well: an actor whose profile now resolves to another model does not
      // continue in the old session.
      if (existing->Agent != actor.AgentID || existing->Provider != actor.Provider || existing->Model != actor.Model) {
        return conflict(fmt::format("profile mismatch (agent: {} vs {}, provider: {} vs {}, model: {} vs {})",
                                    existing->Agent, actor.AgentID, existing->Provider, actor.Provider,
                                    existing->Model, actor.Model));
      }
      auto binding = ResolveActorContext(*existing);
      if (!binding) return conflict("has invalid or corrupted actor metadata");
      // All four must match. For example, the same parent and role under a new run ID is a
      // conflict, which keeps one run's history out of another.
      if (binding->parent_session_id != parent.ID || binding->orchestration_id != orchestration_id ||
          binding->run_id != run_id || binding->role != actor.Role) {
        return conflict(fmt::format("binding mismatch (parent: {} vs {}, orch: {} vs {}, run: {} vs {}, role: {} vs {})",
                                    binding->parent_session_id, parent.ID, binding->orchestration_id,
                                    orchestration_id, binding->run_id, run_id, binding->role, actor.Role));
      }
      return std::move(*existing);
    }
    sessionstore::CreateSession request;
    request.ID = id;
    request.Agent = actor.AgentID;
    request.Provider = actor.Provider;
    request.Model = actor.Model;
    request.Source = std::string(kOrchestratorActorSource);
    // Any role other than planner is filed as a worker.
    request.TaskKind = actor.Role == orchestrator::kRolePlanner ? "orchestrator-planner" : "orchestrator-worker";
    // Only the starting value; RunActorTurnLocked brings it in line with the parent before each
    // turn.
    request.PermissionMode = parent.PermissionMode;
    // The same four values that the binding check above compares when the session is found again.
    request.Addition = Json{{"orchestrator",
                             Json{{"parentSessionId", parent.ID},
                                  {"orchestrationId", orchestration_id},
                                  {"runId", run_id},
                                  {"role", actor.Role}}}};
    auto created = h_.SessionStore().CreateSessionContext(ctx, request);
    if (!created) return std::unexpected(Wrapf(created.error(), "create actor shadow session"));
    return created;
  }

  Handler& h_;
};

class HostAgentResolver final : public orchestrator::AgentResolver {
 public:
  explicit HostAgentResolver(Handler& h) : h_(h) {}

  // Fails when the registry or the gateway is missing, or the agent is unknown or disabled. The
  // gateway configuration is taken from a snapshot for this one call, so a later call can resolve
  // the same agent differently after a change of providers.
  Result<orchestrator::ResolvedAgent> Resolve(const std::string& agent_id, const std::string& model) override {
    const auto& registry = h_.Agents();
    if (!registry) return std::unexpected(Error("agent registry is unavailable"));
    auto profile = registry->Get(agent_id);
    if (!profile || !profile->Enabled) return std::unexpected(Errorf("agent {} is unavailable", Quote(agent_id)));
    auto engine = h_.GatewaySnapshot();
    if (!engine) return std::unexpected(Error("provider gateway is unavailable"));
    auto route = ResolveProfileModel(engine->config(), "", model, *profile);
    if (!route) return std::unexpected(route.error());
    // The model is the one the route settled on, which need not be the text that was asked for,
    // while the provider comes from the profile.
    return orchestrator::ResolvedAgent{profile->Provider, route->model};
  }

 private:
  Handler& h_;
};

// One object plays both parts: it publishes what the service reports, and it schedules the next
// advance when woken.
class HostEventSink final : public orchestrator::EventSink, public orchestrator::AdvanceWakeup {
 public:
  HostEventSink(Handler& h, HostOrchestrator& o) : h_(h), o_(o) {}

  void RecordEvent(const std::string& session_id, const std::string& name, orchestrator::OrderedJson data) override {
    acp::CustomParams params;
    params.session_id = session_id;
    params.data = Json(data);
    params.meta = Json{{"agent", "tulm"}};
    // The event name becomes part of the method: "started" is passed on as "orchestrator/started".
    acp::SessionEvent event{.id = NewUUIDv7(), .method = acp::CustomMethod("tulm", "orchestrator/" + name),
                            .params = std::move(params), .time = NowUnixMilli(), .ordinal = 0, .seq = 0, .track = ""};
    // Best effort: a lost event never undoes the stored change.
    (void)h_.RecordEvent(session_id, &event);
  }

  void RecordSystemMessage(const std::string& session_id, const std::string& text) override {
    h_.RecordSystemEvent(session_id, text);
  }

  // The state passed in is ignored; the session is read again so that clients get what is stored.
  // A session that is gone is skipped.
  void BroadcastSessionUpdate(const std::string& session_id, const orchestrator::State*) override {
    auto session = h_.SessionStore().GetSession(session_id);
    if (session) h_.BroadcastSessionUpdate(&*session);
  }

  // Handed to a task instead of run in place, because the resume takes the session's execution
  // lease, which the caller may be holding. The task captures the orchestrator and a copy of the
  // ID, not this sink.
  void Wake(const std::string& session_id) override {
    HostOrchestrator* o = &o_;
    h_.StartAsync([o, session_id] { o->ResumeAsync(session_id); });
  }

 private:
  Handler& h_;
  HostOrchestrator& o_;
};

}  // namespace

// Created on first use and shared from then on, so it can be used during static initialisation and
// compared by identity.
const Error& ErrActorBindingConflict() {
  static const Error err("actor shadow session binding conflict");
  return err;
}

HostOrchestrator::HostOrchestrator(Handler& h)
    : h_(h),
      repo_(std::make_unique<orchestrator::StoreRepository>(h.SessionStore())),
      actors_(std::make_unique<HostActorRuntime>(h)),
      agents_(std::make_unique<HostAgentResolver>(h)),
      policies_(std::make_unique<orchestrator::DefaultPolicyResolver>(
          orchestrator::DefaultPolicyFromEnv([](const std::string& name) { return Getenv(name); }))) {
  // events_ owns the sink, while wakeup_, the supervisor and the service only borrow it, so it
  // must live as long as they can still wake a session. The sink receives *this during
  // construction and merely keeps the reference.
  auto sink = std::make_unique<HostEventSink>(h, *this);
  HostEventSink* raw = sink.get();
  events_ = std::move(sink);
  wakeup_ = raw;
  supervisor_.SetWakeup(raw);
  // Built last, because it takes references to the parts set up above.
  service_ = std::make_unique<orchestrator::Service>(*repo_, *actors_, *agents_, *policies_, *events_, supervisor_,
                                                     raw);
}

HostOrchestrator::~HostOrchestrator() { Close(); }

void HostOrchestrator::Close() { service_->Close(); }

void HostOrchestrator::Wake(const std::string& session_id) { wakeup_->Wake(session_id); }

void HostOrchestrator::ProvidersChanged() {
  // The exchange lets only one of several concurrent calls see the flag set, so a deferred scan
  // starts once. When nothing was deferred, a provider change does nothing here.
  if (resume_deferred_.exchange(false)) ResumeActiveOrchestrations();
}

void HostOrchestrator::ResumeActiveOrchestrations() {
  auto engine = h_.GatewaySnapshot();
  if (!engine || engine->config().providers.empty()) {
    // The flag is set first and the providers are looked at again after it. In the other order,
    // providers arriving between the look and the flag would find nothing deferred, and the scan
    // would wait for the next change.
    resume_deferred_ = true;
    // A provider set that arrived meanwhile may have found nothing deferred.
    engine = h_.GatewaySnapshot();
    // Whoever clears the flag does the scan. If providers are there but the flag is already
    // cleared, ProvidersChanged has taken over and this call leaves; if there are still none, the
    // flag stays set for it.
    if (!engine || engine->config().providers.empty() || !resume_deferred_.exchange(false)) return;
  }
  for (const Session& session : h_.SessionStore().ListSessions(0, 0)) {
    if (!session.Orchestration) continue;
    auto deletion = h_.SessionStore().GetDeletionRecord(session.ID);
    if (!deletion) {
      log::Error("failed to read deletion record during startup orchestration scan, skipping resume to fail-closed",
                 {{"sessionId", session.ID}, {"error", deletion.error()}});
      continue;
    }
    // A session with a deletion record is resumed only in the quarantined phase; in any other
    // phase it is left to the deletion.
    if (*deletion && (*deletion)->Phase != sessionstore::kDeletionQuarantined) continue;
    auto state = orchestrator::StoredState(*session.Orchestration);
    // An ended orchestration can still have effects to finish. With one effect pending it is
    // resumed; with none pending or running it is skipped. A state that cannot be read is not
    // treated as ended, so it goes on to the resume.
    if (state && orchestrator::IsTerminal(state->Status)) {
      bool open = false;
      for (const orchestrator::Effect& e : state->Effects) {
        if (e.Status == orchestrator::kEffectPending || e.Status == orchestrator::kStatusRunning) open = true;
      }
      if (!open) continue;
    }
    // The task may outlive the session list, so it gets its own copy of the ID.
    std::string id = session.ID;
    h_.StartAsync([this, id] { ResumeAsync(id); });
  }
}

// Takes no lease, unlike ResumeSync, so the caller must already hold the session's. The input is
// recorded before anything is decided, which keeps the user's message in the history even when the
// orchestration has ended.
Status HostOrchestrator::ContinueTurnLocked(const ContextPtr& ctx, const Session& session, const std::string& input) {
  if (auto recorded = h_.RecordUserInput(session.ID, input); !recorded) return std::unexpected(recorded.error());
  if (session.Orchestration && orchestrator::IsTerminal(session.Orchestration->Status())) {
    // The user gets a notice instead of an error, and the turn counts as successful.
    h_.RecordSystemEvent(session.ID, std::string(kEndedOrchestration));
    return {};
  }
  // Signalled before the advance, so that this same pass can act on the message.
  if (auto st = service_->SignalUserMessage(ctx, session.ID, input); !st) return std::unexpected(st.error());
  return Advance(ctx, session.ID);
}

Status HostOrchestrator::Advance(const ContextPtr& ctx, const std::string& session_id) {
  return service_->Advance(ctx, session_id);
}

// The lease keeps the advance from overlapping with another turn in the session. A failed advance
// does not skip the flush, since steps completed before the failure may have changed the store;
// both errors are then reported together. The caller must not hold the lease already.
Status HostOrchestrator::ResumeSync(const ContextPtr& ctx, const std::string& session_id) {
  auto lease = h_.SessionStore().AcquireExecution(ctx, session_id);
  if (!lease) return std::unexpected(Wrapf(lease.error(), "acquire session execution lease"));
  std::vector<Error> failures;
  if (auto st = Advance(ctx, session_id); !st) failures.push_back(st.error());
  if (auto st = h_.SessionStore().Flush(); !st) {
    failures.push_back(Wrapf(st.error(), "flush session {}", Quote(session_id)));
  }
  (void)lock::Release(lease->get());
  if (auto joined = Join(failures)) return std::unexpected(*joined);
  return {};
}

void HostOrchestrator::ResumeAsync(const std::string& session_id) {
  const ContextPtr& shutdown = h_.ShutdownContext();
  auto st = ResumeSync(shutdown ? shutdown : Context::Background(), session_id);
  // Nobody waits for the result, so a failure is written into the session, where the user can see
  // it.
  if (!st) h_.RecordSystemEvent(session_id, "orchestration resume failed: " + st.error().Message());
}

Status HostOrchestrator::Cancel(const ContextPtr& ctx, const std::string& session_id) {
  // An unknown session has nothing to cancel, which counts as success.
  if (!h_.SessionStore().GetSession(session_id)) return {};
  return service_->Cancel(ctx, session_id);
}

void HostOrchestrator::StopSession(const std::string& session_id) { service_->StopSession(session_id); }
bool HostOrchestrator::UnstopSession(const std::string& session_id) { return service_->UnstopSession(session_id); }
Status HostOrchestrator::DrainSession(const ContextPtr& ctx, const std::string& session_id) {
  return service_->DrainSession(ctx, session_id);
}
void HostOrchestrator::RemoveSession(const std::string& session_id) { service_->RemoveSession(session_id); }

Result<Session> HostOrchestrator::StartOrchestration(const ContextPtr& ctx, const Session& parent,
                                                     const std::string& goal, const std::string& planner_agent,
                                                     const std::string& policy_prompt,
                                                     const std::optional<std::vector<std::string>>& constraints) {
  orchestrator::StartCommand command;
  command.Goal = goal;
  command.Constraints = constraints;
  command.PlannerAgentID = planner_agent;
  command.PolicyPrompt = policy_prompt;
  // Computed from the parent ID and the same four inputs the command carries, so the caller does
  // not supply an ID of its own.
  command.StartOperationID =
      orchestrator::StartOperationIDFor(parent.ID, goal, planner_agent, policy_prompt, constraints);
  auto started = service_->Start(ctx ? ctx : Context::Background(), parent.ID, command);
  if (!started) return std::unexpected(started.error());
  // The parent argument is a copy from before the start; the stored session is read back so that
  // the caller gets the orchestration with it.
  auto stored = h_.SessionStore().GetSession(parent.ID);
  if (!stored) return std::unexpected(Errorf("orchestration session {} disappeared after start", Quote(parent.ID)));
  return std::move(*stored);
}

Result<std::string> HostOrchestrator::DefaultPlannerAgent() const {
  const auto& registry = h_.Agents();
  if (!registry) return std::unexpected(Error("agent registry is unavailable"));
  agent::Profile fallback = registry->Fallback();
  // The registry's fallback may have a blank ID or be disabled; it is refused here, before an
  // orchestration is started with a planner that cannot run.
  if (TrimSpace(fallback.ID).empty() || !fallback.Enabled) {
    return std::unexpected(Error("default orchestrator planner agent is unavailable"));
  }
  return fallback.ID;
}

// Gives "" for a session without a readable actor binding or with another role. Workers get a
// fixed prompt, while a planner's is built around the policy prompt stored with its parent's
// orchestration. If the parent or its state cannot be read, the planner prompt is still built,
// with an empty policy part.
std::string OrchestratorSystemPrompt(const Handler& h, const Session& session) {
  auto binding = ResolveActorContext(session);
  if (!binding) return "";
  if (binding->role == orchestrator::kRoleWorker) return std::string(orchestrator::kWorkerPrompt);
  if (binding->role != orchestrator::kRolePlanner) return "";
  std::string policy_prompt;
  if (auto parent = h.SessionStore().GetSession(binding->parent_session_id); parent && parent->Orchestration) {
    if (auto state = orchestrator::StoredState(*parent->Orchestration)) policy_prompt = state->Policy.Prompt;
  }
  return orchestrator::BuildPlannerSystemPrompt(policy_prompt);
}

// Only for ordinary sessions: one that already has an orchestration, or is an actor in one, gets
// no handoff prompt.
std::string SessionHandoffSystemPrompt(const Session& session) {
  if (session.Orchestration || IsOrchestratorActorSession(session)) return "";
  return std::string(orchestrator::kGeneralSessionPrompt);
}

HostOrchestrator* Handler::HostOrchestration() const {
  // Null when no orchestrator is set or when it is of another type, so callers must check the
  // result.
  return dynamic_cast<HostOrchestrator*>(orchestrator_.get());
}

}  // namespace tulm::handler
