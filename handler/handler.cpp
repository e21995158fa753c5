#include "handler/handler.h"

#include "base/strings.h"
#include "handler/middleware.h"

namespace tulm::handler {

Handler::Handler(Options options) : options_(std::move(options)) {}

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
  h->gateway_ = std::move(*engine);
  auto [ctx, cancel] = WithCancel(Context::Background());
  h->shutdown_ctx_ = ctx;
  h->shutdown_cancel_ = cancel;
  h->mux_ = mux::New();
  // The MCP server, the orchestrator, the MCP tool groups and connections
  // and the executor registry are built here, in this order, once they
  // exist.
  h->mux_.Use({CorsMiddleware, LocalAuthMiddleware(h->options_.local_api_token)});
  h->BuildRoutes();
  // Unfinished deletions and active orchestrations resume here.
  return h;
}

void Handler::SetEndpoint(std::string base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  std::unique_lock lock(endpoint_mu_);
  endpoint_ = std::move(base_url);
}

std::string Handler::Endpoint() const {
  std::shared_lock lock(endpoint_mu_);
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
    // Pending approvals, the orchestrator and the executor registry close
    // here once they exist.
    tasks_.Wait();
    // The MCP watcher and connections close here once they exist.
    if (auto engine = GatewaySnapshot()) engine->Close();
    if (store_) close_result_ = store_->Close();
  });
  return close_result_;
}

}  // namespace tulm::handler
