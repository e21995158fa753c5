// The local API of `tulmpro serve` and the composition root of the server:
// NewHandler builds the server's parts in a fixed order and wires them to
// the route table; Close takes them down in another fixed order.
#ifndef TULM_HANDLER_HANDLER_H_
#define TULM_HANDLER_HANDLER_H_

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "handler/deletion_retries.h"
#include "handler/events.h"
#include "handler/session_states.h"
#include "handler/tasks.h"
#include "handler/turn_orchestrator.h"
#include "handler/turn_queues.h"
#include "handler/view_cache.h"
#include "internal/agent/registry.h"
#include "internal/executor/executor.h"
#include "internal/gateway/config.h"
#include "internal/gateway/engine.h"
#include "internal/gateway/route.h"
#include "internal/httpserver/http.h"
#include "internal/mux/mux.h"
#include "internal/sessionstore/store.h"

namespace tulm::executor {
class KindTable;
class Registry;
}  // namespace tulm::executor

namespace tulm::handler {

class ApprovalBroker;
class ExecutorRouter;
class HostOrchestrator;
class MCPHub;

// The settings NewHandler builds from, in the order serve reads them.
struct Options {
  std::string config_dir = {};
  std::string work_root = {};
  std::string local_api_token = {};
  std::string codex_command = {};
  std::vector<std::string> codex_args = {};
  bool skip_codex_check = false;
  std::string kernel_command = {};
  std::vector<std::string> kernel_args = {};
  // The first gateway engine's provider set (empty under serve: the desktop
  // application sends providers later).
  gateway::Config gateway = {};
  // How long the router model may take to choose an agent.
  std::chrono::milliseconds router_timeout = std::chrono::seconds(10);
  // The executor kinds the registry is built from; without a table there
  // is no registry and every turn fails at its opening.
  const executor::KindTable* executor_kinds = nullptr;
  // Test seams of the session store (flush interval, clock).
  sessionstore::StoreOptions store = {};
  // The orchestrator's part in turns; none unless given (tests give a
  // fake).
  std::shared_ptr<TurnOrchestrator> orchestrator = nullptr;
};

class Handler {
 public:
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Every request runs the middleware chain (request log, crash recovery,
  // CORS, local token) and then the route table.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) { mux_.ServeHTTP(w, r); }

  // The server's base URL ("http://" and the bound address), trailing "/"
  // removed. Before it is set, the URLs derived from it are empty.
  void SetEndpoint(std::string base_url);
  std::string Endpoint() const;
  std::string MCPURL() const;

  // Stamps the next cursor and delivers the event to every open stream.
  uint64_t BroadcastEvent(Event event);
  uint64_t Broadcast(std::string type, json::OrderedJson data) {
    return BroadcastEvent(Event{std::move(type), std::move(data)});
  }
  // Ends every open `GET /events` stream (and any opened later), so that a
  // graceful shutdown is not held up by clients that never leave.
  void EndEventStreams() { events_.Shutdown(); }

  // Runs a background task counted for shutdown; dropped once Close began.
  void StartAsync(std::function<void()> task) { tasks_.Start(std::move(task)); }
  // Ends when Close begins.
  const ContextPtr& ShutdownContext() const { return shutdown_ctx_; }
  // Done once Close has begun; a context that never ends for a handler
  // without a shutdown context.
  ContextPtr ShutdownDoneCh() const;

  sessionstore::Store& SessionStore() const { return *store_; }

  // The sessions with a live executor session in this process. The set
  // starts empty in every process, so each session's first turn after a
  // restart opens its executor session again.
  bool SessionStarted(std::string_view id) const;
  void MarkSessionStarted(std::string_view id);
  void MarkSessionClosed(std::string_view id);
  // Drops the live state of a deleted session, so that a session created
  // again under its id starts without it.
  void ForgetSessionState(const std::string& id);

  // The session record unless it is unknown or an orchestrator actor's.
  std::optional<sessionstore::Session> PublicSession(std::string_view id) const;
  // One page of the non-actor sessions in list order and how many there
  // are; an offset below 0 counts as 0, a limit below 1 takes the rest.
  struct SessionPage {
    std::vector<sessionstore::Session> sessions;
    int64_t total = 0;
  };
  SessionPage VisibleSessions(int64_t limit, int64_t offset) const;
  // The record's keys followed by "state".
  json::OrderedJson SessionView(const sessionstore::Session& session) const;
  // The state a view shows: the live state, else the stored one ("idle" or
  // "_exit"), overridden by the orchestration's status.
  std::string SessionViewState(const sessionstore::Session& session) const;
  // "session:update" with the view; nothing without a record.
  void BroadcastSessionUpdate(const sessionstore::Session* session);
  // Completes a creation request in place: the agent (the requested one,
  // which must be enabled, else the fallback), the agent's provider and the
  // routed model.
  Status PrepareCreateSession(const ContextPtr& ctx, sessionstore::CreateSession& request);
  // The agent a request names, trimmed and lower-cased, when that profile
  // is enabled (otherwise `agent "<id>" is not enabled`); without one, the
  // router model's choice among the enabled agents, else the fallback.
  // Every call logs one "agent selection completed" record.
  Result<std::string> SelectSessionAgent(const ContextPtr& ctx, const sessionstore::CreateSession& request);

  const std::shared_ptr<agent::Registry>& Agents() const { return agents_; }

  // The current gateway engine (null only before construction); no
  // reference is taken: a caller that makes calls on it Acquires one.
  std::shared_ptr<gateway::Engine> GatewaySnapshot() const;
  // Builds an engine over exactly this set, swaps it in, retires the old one
  // and broadcasts "providers:update". A failed build changes nothing.
  Status SetGatewayConfig(const ContextPtr& ctx, gateway::Config config);
  // The base URL and "/v1" while a base URL is set and an engine exists.
  std::string GatewayURL() const;
  const std::string& ConfigDir() const { return options_.config_dir; }
  const std::string& LocalAPIToken() const { return options_.local_api_token; }

  // Shuts the parts down: refuses new background tasks, fires the shutdown
  // context, ends event streams, waits for the running tasks, closes the
  // gateway engine and closes the store with a last flush, whose error it
  // returns.
  Status Close();

 private:
  friend Result<std::unique_ptr<Handler>> NewHandler(Options options);
  explicit Handler(Options options);

  void BuildRoutes();
  Status Health(mux::Context& c);
  Status Events(mux::Context& c);

  std::string LiveSessionState(std::string_view id) const;
  // The reply text of GET /sessions; each record's view is encoded once
  // per change of it.
  std::string SessionListText(int64_t limit, int64_t offset);

  // Session routes (sessions.cpp).
  void BuildSessionRoutes();
  Status Sessions(mux::Context& c);
  Status CreateSession(mux::Context& c);
  Status SessionByID(mux::Context& c);
  Status UpdateSession(mux::Context& c);
  Status SessionEvents(mux::Context& c);
  Status SessionActorEvents(mux::Context& c);

  // Provider and OpenAI-compatible routes.
  void BuildGatewayRoutes();
  Status GetProviders(mux::Context& c);
  Status PutProviders(mux::Context& c);
  Status PutProviderByName(mux::Context& c);
  Status DeleteProviderByName(mux::Context& c);
  Status GatewayChat(mux::Context& c);
  Status GatewayResponses(mux::Context& c);
  Status GatewayModels(mux::Context& c);

  // Turns and their routes (turns.cpp, turn_routes.cpp).
  void BuildTurnRoutes();
  Status InputSession(mux::Context& c);
  Status ResumeSession(mux::Context& c);
  Status CancelSession(mux::Context& c);
  Status ResolveSessionApproval(mux::Context& c);
  struct InputText {
    std::string text;
    std::string model;
  };
  Status EnqueueReply(mux::Context& c, const std::string& id, const InputText& input);
  void DrainTurns(const std::string& session_id);
  void RunTurn(const std::string& session_id, const std::string& input, const std::string& model);
  Status RunTurnWithInputCheck(const ContextPtr& ctx, const std::string& session_id, const std::string& input,
                               const std::string& model);
  Result<sessionstore::LeasePtr> AcquireExecutionLease(const ContextPtr& ctx, const std::string& session_id);
  Result<sessionstore::Session> EnsureSessionAgent(const ContextPtr& ctx, const sessionstore::Session& session,
                                                   const std::string& input);
  // The opening of the resume route, under the session's lease.
  Status StartSession(const ContextPtr& ctx, const sessionstore::Session& session, const std::string& input,
                      const std::string& model);
  // What a turn runs on: the enabled profile, its executor, the gateway
  // engine and the routed model.
  struct TurnTarget {
    agent::Profile profile;
    std::shared_ptr<executor::Executor> executor;
    std::shared_ptr<gateway::Engine> engine;
    gateway::Route route;
  };
  Result<TurnTarget> TurnTargetOf(const sessionstore::Session& session, const std::string& model);
  Status ContinueOrchestrationTurnLocked(const ContextPtr& ctx, const sessionstore::Session& session,
                                         const std::string& input);
  void ResumeOrchestrationAsync(const std::string& session_id);
  void SyncSessionStateAddition(const std::string& session_id, std::string_view state);
  void PersistAndBroadcastState(const std::string& session_id, std::string_view state, std::string_view stop_reason);
  Result<std::shared_ptr<executor::Executor>> ExecutorOf(const sessionstore::Session& session);
  void LogPlanEvent(const std::string& session_id, const acp::SessionEvent& event);

 public:
  // Session states and recorded events.
  void RecordStateEvent(const std::string& session_id, std::string_view state, std::string_view stop_reason = {});
  // Records the state only when the live state is busy; true when it did.
  bool RecordStateEventIfBusy(const std::string& session_id, std::string_view state,
                              std::string_view stop_reason = {});
  void RecordSystemEvent(const std::string& session_id, const std::string& text);
  // Stores the event (stamping it) and broadcasts a copy; nothing is
  // broadcast when storing fails.
  Result<acp::SessionEvent> RecordEvent(const std::string& session_id, acp::SessionEvent* event);
  // "session:event" with a copy of the event; nothing is stored.
  void BroadcastSessionEvent(const acp::SessionEvent& event);
  // The same for an event already encoded (acp::Marshal).
  void BroadcastSessionEventText(std::string text);
  Status CancelExecutor(const ContextPtr& ctx, const sessionstore::Session& session);
  Status CloseExecutorSession(const ContextPtr& ctx, const sessionstore::Session& session);

  // Queues a turn; ErrNotExist for an unknown or hidden session,
  // ErrOrchestrationNotAccepting, or 503 once shutdown has begun.
  Status EnqueueInput(const std::string& session_id, const std::string& input, const std::string& model);
  // Opens the executor session; the caller holds the execution lease.
  Status StartSessionLocked(const ContextPtr& ctx, const sessionstore::Session& session, const std::string& workdir,
                            const std::string& model);
  Status RunPromptLocked(const ContextPtr& ctx, const std::string& session_id, const std::string& workdir,
                         const std::string& input, const std::string& model);
  Result<acp::SessionEvent> RecordUserInput(const std::string& session_id, const std::string& input);
  std::string SystemPromptForSession(std::string_view agent_prompt, const sessionstore::Session& session);

  // The executor callbacks.
  void HandleExecutorEvent(executor::Event event);
  Result<std::string> RequestExecutorApproval(const ContextPtr& ctx, const executor::ApprovalRequest& request);

  executor::Registry* Executors() const { return executors_.get(); }
  ApprovalBroker& Approvals() const { return *approvals_; }
  // The MCP hub behind /mcp.
  MCPHub& MCP() const { return *mcp_; }
  // The orchestrator NewHandler built; null in a handler without it.
  HostOrchestrator* HostOrchestration() const;

 private:
  // Agent profile routes and the agent choice of a session.
  void BuildAgentRoutes();
  Status AgentList(mux::Context& c);
  Status AgentPut(mux::Context& c);
  Status AgentDelete(mux::Context& c);
  void RefreshSessionMCPToolsAfterAgentChange();
  Status RefreshSessionMCPTools();

  // Phased deletion (deletion.cpp, deletion_routes.cpp).
  void BuildDeletionRoutes();
  Status DeleteSessionRoute(mux::Context& c);
  Status DiscardQuarantinedDeletion(mux::Context& c);
  // One attempt under the deletion attempt lease; the flag counts only
  // when the attempt creates the record.
  Status ResumeDeletion(const ContextPtr& ctx, const std::string& session_id, std::optional<bool> delete_workdir);
  Status ResumeDeletionExclusive(const ContextPtr& ctx, const std::string& session_id,
                                 std::optional<bool> delete_workdir);
  void QuarantineDeletionRecord(const std::string& session_id, const Error& err);
  // Starts the background retry of a session's deletion unless one runs.
  void EnsureDeletionRetry(const std::string& session_id);
  void RetryResumeDeletion(const std::string& session_id);
  void ResumePendingDeletions();

  // Agent handoff (handoff.cpp).
  Status HandoffSession(mux::Context& c);
  // The caller holds the session's execution lease.
  Result<sessionstore::Session> SwitchSessionAgentLocked(const ContextPtr& ctx, const sessionstore::Session& session,
                                                         const std::string& agent_id);

 public:
  // The orchestrator's supervision of a session; nothing (false) without
  // an orchestrator.
  void StopOrchestration(const std::string& session_id);
  bool UnstopOrchestration(const std::string& session_id);
  // The actor runtime over the hidden actor sessions (actor_runtime.cpp).
  // Cancels the planner's and every run's actor; failures joined.
  Status CancelOrchestrationActors(const ContextPtr& ctx, const sessionstore::Orchestration* orchestration);
  // Cancels the actor session's running turn and its pending approvals.
  Status CancelActor(const ContextPtr& ctx, const std::string& runtime_session_id);
  // Stops the actor session and archives it with its workdir; an empty or
  // unknown id is nothing to do.
  Status DeleteActor(const ContextPtr& ctx, const std::string& runtime_session_id);

 private:

  const Options options_;
  mux::ServeMux mux_;
  std::unique_ptr<sessionstore::Store> store_;
  std::shared_ptr<agent::Registry> agents_;
  EventHub events_;
  TaskGate tasks_;
  ContextPtr shutdown_ctx_;
  CancelFunc shutdown_cancel_;
  mutable SharedMutex endpoint_mu_;
  std::string endpoint_ GUARDED_BY(endpoint_mu_);
  // Serialises the changing provider routes.
  Mutex provider_update_mu_;
  mutable SharedMutex gateway_mu_ ACQUIRED_AFTER(provider_update_mu_);
  std::shared_ptr<gateway::Engine> gateway_ GUARDED_BY(gateway_mu_);
  // Live states and started sessions; the turn engine writes them, views
  // read them.
  SessionStates states_;
  ViewCache view_cache_;
  std::once_flag closed_;

  std::unique_ptr<MCPHub> mcp_;
  // The Codex executor's way to the hub's tools; goes after the executors.
  std::unique_ptr<ExecutorRouter> codex_tools_;
  std::unique_ptr<executor::Registry> executors_;
  std::unique_ptr<ApprovalBroker> approvals_;
  std::shared_ptr<TurnOrchestrator> orchestrator_;  // none until the orchestrator exists
  TurnQueues turn_queues_;
  DeletionRetries deletion_retries_;
  Status close_result_;
};

// "orchestration is not accepting input"; tested by identity.
const Error& ErrOrchestrationNotAccepting();
// "orchestrator is not available"
const Error& ErrOrchestratorUnavailable();
// True when a stored event is on the "user" or "model" track.
bool HasConversationHistory(const std::vector<acp::SessionEvent>& events);


// Fails with "TULM_LOCAL_API_TOKEN is required" for a blank token (before
// touching any file), otherwise with the error of the first part that cannot
// be built.
Result<std::unique_ptr<Handler>> NewHandler(Options options);

// The route operation of /version.
Status Version(mux::Context& c);

}  // namespace tulm::handler

#endif  // TULM_HANDLER_HANDLER_H_
