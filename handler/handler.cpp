#include "handler/handler.h"

#include "base/strings.h"
#include "handler/approvals.h"
#include "handler/codex_tools.h"
#include "handler/mcp.h"
#include "handler/middleware.h"
#include "handler/orchestration.h"
#include "internal/executor/registry.h"

namespace tulm::handler {

Handler::Handler(Options options) : options_(std::move(options)), orchestrator_(options_.orchestrator) {}

Handler::~Handler() { (void)Close(); }

Result<std::unique_ptr<Handler>> NewHandler(Options options) {
  if (TrimSpace(options.local_api_token).empty()) {
    return std::unexpected(Error("TULM_LOCAL_API_TOKEN is required"));
  }
  std::unique_ptr<Handler> h(new Handler(std::move(options)));
  auto store = sessionstore::Store::New(h->options_.config_dir, h->options_.work_root, h->options_.store);
  if (!store) return std::unexpected(store.error());
  // A later step's failure closes the store (its last flush) and reports
  // that step's error, not the flush's.
  auto fail = [&h](Error err) -> Result<std::unique_ptr<Handler>> {
    (void)h->store_->Close();
    h->store_.reset();
    return std::unexpected(std::move(err));
  };
  h->store_ = std::move(*store);
  auto agents = agent::New(h->options_.config_dir);
  if (!agents) return fail(agents.error());
  h->agents_ = std::move(*agents);
  // The engine outlives every request context: it gets one that never ends.
  auto engine = gateway::Engine::New(Context::Background(), h->options_.gateway);
  if (!engine) return fail(engine.error());
  {
    WriterLock lock(&h->gateway_mu_);
    h->gateway_ = std::move(*engine);
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  h->shutdown_ctx_ = ctx;
  h->shutdown_cancel_ = cancel;
  h->mux_ = mux::New();
  Handler* raw = h.get();
  h->approvals_ = std::make_unique<ApprovalBroker>(ApprovalHooks{
      .store = h->store_.get(),
      .record_state = [raw](const std::string& id, std::string_view state) { raw->RecordStateEvent(id, state); },
      .record_system = [raw](const std::string& id, const std::string& text) { raw->RecordSystemEvent(id, text); },
      .broadcast_event = [raw](const acp::SessionEvent& e) { raw->BroadcastSessionEvent(e); },
      .start_async = [raw](std::function<void()> task) { raw->StartAsync(std::move(task)); },
      .shutdown = h->shutdown_ctx_,
  });
  h->mcp_ = std::make_unique<MCPHub>(*h);
  // A turn orchestrator given in the options (a test's double) stands in
  // for the host's, whose tools then stay unregistered.
  if (!h->orchestrator_) h->orchestrator_ = std::make_shared<HostOrchestrator>(*h);
  if (auto st = h->mcp_->RegisterSessionMCPTools(); !st) {
    h->GatewaySnapshot()->Close();
    return fail(st.error());
  }
  if (h->HostOrchestration() != nullptr) {
    if (auto st = RegisterOrchestratorMCPTools(*h); !st) {
      h->GatewaySnapshot()->Close();
      return fail(st.error());
    }
  }
  h->mcp_->InitExternalMCP(h->options_.config_dir);
  h->mcp_->InitExtensionMCP(h->options_.work_root);
  h->mcp_->StartMCPWatcher();
  h->codex_tools_ = std::make_unique<ExecutorRouter>(h->mcp_->Server().SDKServer(), *h->store_);
  if (auto st = h->codex_tools_->Connect(); !st) {
    h->GatewaySnapshot()->Close();
    return fail(st.error());
  }

  // Without a kind table (serve, until an executor kind is registered)
  // there is no registry, and turns fail at their opening.
  if (h->options_.executor_kinds != nullptr) {
    executor::Options eo{
        .config_dir = h->options_.config_dir,
        .emit = [raw](executor::Event e) { raw->HandleExecutorEvent(std::move(e)); },
        .approve = [raw](const ContextPtr& approval_ctx, const executor::ApprovalRequest& r) {
          return raw->RequestExecutorApproval(approval_ctx, r);
        },
        .list_tools = [raw](const ContextPtr& list_ctx, const std::string& session_id) {
          return raw->codex_tools_->ListDynamicTools(list_ctx, session_id);
        },
        .call_dynamic_tool = [raw](const ContextPtr& call_ctx, const executor::DynamicToolCall& call) {
          return raw->codex_tools_->CallDynamicTool(call_ctx, call);
        },
        .codex_command = h->options_.codex_command,
        .codex_args = h->options_.codex_args,
        .skip_codex_check = h->options_.skip_codex_check,
        .tulm_kernel_command = h->options_.kernel_command,
        .tulm_kernel_args = h->options_.kernel_args,
    };
    auto registry = executor::NewRegistry(*h->options_.executor_kinds, std::move(eo));
    if (!registry) {
      h->GatewaySnapshot()->Close();
      return fail(registry.error());
    }
    h->executors_ = std::move(*registry);
  }
  h->mux_.Use({CorsMiddleware, LocalAuthMiddleware(h->options_.local_api_token)});
  h->BuildRoutes();
  h->ResumePendingDeletions();
  // Active orchestrations resume here once the orchestrator exists.
  return h;
}

void Handler::SetEndpoint(std::string base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  WriterLock lock(&endpoint_mu_);
  endpoint_ = std::move(base_url);
}

std::string Handler::Endpoint() const {
  ReaderLock lock(&endpoint_mu_);
  return endpoint_;
}

std::string Handler::MCPURL() const {
  std::string base = Endpoint();
  return base.empty() ? "" : base + "/mcp";
}

uint64_t Handler::BroadcastEvent(Event event) { return events_.Broadcast(std::move(event)); }

ContextPtr Handler::ShutdownDoneCh() const { return shutdown_ctx_ ? shutdown_ctx_ : Context::Background(); }

Status Handler::Close() {
  std::call_once(closed_, [this] {
    tasks_.Close();
    shutdown_cancel_();
    // Open event streams never end on their own; a graceful shutdown must
    // not wait for their clients.
    events_.Shutdown();
    if (approvals_) approvals_->CancelAll();  // absent when NewHandler failed early
    if (HostOrchestrator* o = HostOrchestration()) o->Close();
    Status executors_closed;
    if (executors_) executors_closed = executors_->Close();
    // Pending approvals, the orchestrator and the executor registry close
    // here once they exist.
    tasks_.Wait();
    if (mcp_) {
      mcp_->StopMCPWatcher();
      mcp_->CloseExtensionPool();
      mcp_->CloseExternalMCPPool();
    }
    // The hub's own sessions end with the in-process client, last.
    if (codex_tools_) codex_tools_->Close();
    if (mcp_) mcp_->Close();
    if (auto engine = GatewaySnapshot()) engine->Close();
    Status store_closed;
    if (store_) store_closed = store_->Close();
    close_result_ = JoinStatus(std::vector<Status>{executors_closed, store_closed});
  });
  return close_result_;
}

}  // namespace tulm::handler
