/*
 * Connects the gateway's HTTP routes to the handler and swaps in a new engine when the provider
 * configuration changes. Each call takes its own snapshot of the engine pointer, so a swap never
 * changes the engine under a running call.
 */
#include "handler/handler.h"
#include "handler/gateway_endpoints.h"
#include "handler/orchestration.h"

namespace tulm::handler {

void Handler::BuildGatewayRoutes() {
  mux_.HandleFunc("GET /providers", [this](mux::Context& c) { return GetProviders(c); });
  mux_.HandleFunc("PUT /providers", [this](mux::Context& c) { return PutProviders(c); });
  mux_.HandleFunc("PUT /providers/{name}", [this](mux::Context& c) { return PutProviderByName(c); });
  mux_.HandleFunc("DELETE /providers/{name}", [this](mux::Context& c) { return DeleteProviderByName(c); });
  mux_.HandleFunc("POST /v1/chat/completions", [this](mux::Context& c) { return GatewayChat(c); });
  mux_.HandleFunc("POST /v1/responses", [this](mux::Context& c) { return GatewayResponses(c); });
  mux_.HandleFunc("GET /v1/models", [this](mux::Context& c) { return GatewayModels(c); });
}

std::shared_ptr<gateway::Engine> Handler::GatewaySnapshot() const {
  // Returning a copy of the shared pointer keeps the engine alive after the lock is released.
  ReaderLock lock(&gateway_mu_);
  return gateway_;
}

Status Handler::SetGatewayConfig(const ContextPtr& ctx, gateway::Config config) {
  // Built before the lock is taken: a failure leaves the current engine serving, and readers do
  // not wait for the construction.
  auto engine = gateway::Engine::New(ctx, std::move(config));
  if (!engine) return std::unexpected(engine.error());
  std::shared_ptr<gateway::Engine> old;
  {
    WriterLock lock(&gateway_mu_);
    old = std::exchange(gateway_, *engine);
  }
  // Calls in flight finish on the old engine; it closes after the last one.
  if (old) old->Retire();
  Broadcast("providers:update", (*engine)->config().View().ToJson());
  if (HostOrchestrator* o = HostOrchestration(); o != nullptr && !(*engine)->config().providers.empty()) {
    o->ProvidersChanged();
  }
  return {};
}

std::string Handler::GatewayURL() const {
  std::string base = Endpoint();
  // Empty until an endpoint is set and an engine exists.
  if (base.empty() || !GatewaySnapshot()) return "";
  return base + "/v1";
}

Status Handler::GatewayChat(mux::Context& c) { return ServeGatewayChat(c, GatewaySnapshot()); }
Status Handler::GatewayResponses(mux::Context& c) { return ServeGatewayResponses(c, GatewaySnapshot()); }
Status Handler::GatewayModels(mux::Context& c) { return ServeGatewayModels(c, GatewaySnapshot()); }

}  // namespace tulm::handler
