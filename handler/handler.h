// The local API of `tulmpro serve` and the composition root of the server:
// NewHandler builds the server's parts in a fixed order and wires them to
// the route table; Close takes them down in another fixed order.
#ifndef TULM_HANDLER_HANDLER_H_
#define TULM_HANDLER_HANDLER_H_

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "handler/events.h"
#include "handler/tasks.h"
#include "internal/agent/registry.h"
#include "internal/gateway/config.h"
#include "internal/gateway/engine.h"
#include "internal/httpserver/http.h"
#include "internal/mux/mux.h"
#include "internal/sessionstore/store.h"

namespace tulm::handler {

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
  // Test seams of the session store (flush interval, clock).
  sessionstore::StoreOptions store = {};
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
  // is enabled; otherwise `agent "<id>" is not enabled`. Every call logs
  // one "agent selection completed" record.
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
  struct CachedView;
  std::string SessionListText(int64_t limit, int64_t offset);
  std::vector<std::shared_ptr<const CachedView>> CachedViews(
      const std::vector<sessionstore::Store::SessionVersion>& listing);
  static std::shared_ptr<const CachedView> MakeCachedView(const sessionstore::Session& session, uint64_t version);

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

  const Options options_;
  mux::ServeMux mux_;
  std::unique_ptr<sessionstore::Store> store_;
  std::shared_ptr<agent::Registry> agents_;
  EventHub events_;
  TaskGate tasks_;
  ContextPtr shutdown_ctx_;
  CancelFunc shutdown_cancel_;
  mutable std::shared_mutex endpoint_mu_;
  std::string endpoint_;
  // gateway_mu_ guards gateway_ alone; provider_update_mu_ serialises the
  // changing provider routes and is always taken before gateway_mu_.
  mutable std::shared_mutex gateway_mu_;
  std::shared_ptr<gateway::Engine> gateway_;
  std::mutex provider_update_mu_;
  mutable std::shared_mutex started_mu_;
  std::unordered_set<std::string> started_;
  // Live session states; the turn engine writes them, views read them.
  mutable std::shared_mutex state_mu_;
  std::unordered_map<std::string, std::string> session_states_;
  std::mutex view_cache_mu_;
  std::unordered_map<std::string, std::shared_ptr<const CachedView>> view_cache_;
  std::once_flag closed_;
  Status close_result_;
};

// Fails with "TULM_LOCAL_API_TOKEN is required" for a blank token (before
// touching any file), otherwise with the error of the first part that cannot
// be built.
Result<std::unique_ptr<Handler>> NewHandler(Options options);

// The route operation of /version.
Status Version(mux::Context& c);

}  // namespace tulm::handler

#endif  // TULM_HANDLER_HANDLER_H_
