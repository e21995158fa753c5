#include "handler/handler.h"

#include "base/strings.h"
#include "handler/approvals.h"
#include "handler/middleware.h"
#include "internal/executor/registry.h"

#ifndef TULM_VERSION
#define TULM_VERSION "0.0.0"
#endif

namespace tulm::handler {

std::string_view VersionText() { return TULM_VERSION; }

Handler::Handler(Options options) : options_(std::move(options)) {}

Handler::~Handler() { (void)Close(); }

Result<std::unique_ptr<Handler>> NewHandler(Options options) {
  if (TrimSpace(options.local_api_token).empty()) {
    return std::unexpected(Error("TULM_LOCAL_API_TOKEN is required"));
  }
  std::unique_ptr<Handler> h(new Handler(std::move(options)));
  auto agents = agent::New(h->options_.config_dir);
  if (!agents) return std::unexpected(agents.error());
  h->agents_ = std::move(*agents);
  // The engine outlives every request context: it gets one that never ends.
  auto engine = gateway::Engine::New(Context::Background(), h->options_.gateway);
  if (!engine) return std::unexpected(engine.error());
  h->gateway_ = std::move(*engine);
  auto [ctx, cancel] = WithCancel(Context::Background());
  h->shutdown_ctx_ = ctx;
  h->shutdown_cancel_ = cancel;
  h->mux_ = mux::New();
  h->mux_.Use({CorsMiddleware, LocalAuthMiddleware(h->options_.local_api_token)});
  h->BuildRoutes();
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

Status Handler::Close() {
  std::call_once(closed_, [this] {
    tasks_.Close();
    shutdown_cancel_();
    events_.Shutdown();
    tasks_.Wait();
    if (auto engine = GatewaySnapshot()) engine->Close();
  });
  return {};
}

}  // namespace tulm::handler
