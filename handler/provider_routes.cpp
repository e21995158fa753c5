/*
 * Reads and edits the gateway's provider set over HTTP. A change builds a complete
 * gateway::Config, passes it to SetGatewayConfig and replies with the view of that same config; a
 * refusal on the way returns 400. PutProviders replaces the whole set from the body, while the two
 * by-name handlers edit one entry in a copy of the current engine's config. For them
 * provider_update_mu_ has to span both the snapshot and the set, or two edits could start from the
 * same config and the later would undo the earlier.
 */
#include "base/strings.h"
#include "handler/gateway_endpoints.h"
#include "handler/handler.h"
#include "internal/gateway/provider_input.h"

namespace tulm::handler {

using mux::BadRequest;

namespace {

// A refusal of the request: 400 {"message": the error's text}.

Status ReplyView(mux::Context& c, const gateway::Config& config) { return c.JSON(config.View().ToJson(), 200); }

}  // namespace

Status Handler::GetProviders(mux::Context& c) {
  auto engine = GatewaySnapshot();
  return ReplyView(c, gateway::ConfigOf(engine.get()));
}

Status Handler::PutProviders(mux::Context& c) {
  // The new set depends on the body alone: reading and checking it before
  // the lock keeps a large body from holding up the other changes.
  auto body = ReadGatewayBodyOrdered(c.Request());
  if (!body) return BadRequest(body.error());
  auto input = gateway::DecodeProviderSetInput(*body);
  if (!input) return BadRequest(input.error());
  auto config = gateway::BuildProviderSet(*input);
  if (!config) return BadRequest(config.error());
  MutexLock lock(&provider_update_mu_);
  if (auto st = SetGatewayConfig(c.Request().ctx, *config); !st) {
    return BadRequest(st.error());
  }
  return ReplyView(c, *config);
}

Status Handler::PutProviderByName(mux::Context& c) {
  std::string name(TrimSpace(c.Request().PathValue("name")));
  if (name.empty()) return BadRequest(Error("provider name is required"));
  // The HTTP layer reads bodies whole; this one is bounded like the others.
  if (c.Request().body.size() > kMaxGatewayBodyBytes) {
    return BadRequest(Error("request body is too large"));
  }
  json::OrderedJson value;
  if (auto st = c.Bind(value); !st) return BadRequest(st.error());
  auto item = gateway::DecodeProviderInputItem(value);
  if (!item) return BadRequest(item.error());
  auto provider = gateway::ValidateAndNormalizeProvider(name, item->provider);
  if (!provider) return BadRequest(provider.error());

  MutexLock lock(&provider_update_mu_);
  auto engine = GatewaySnapshot();
  gateway::Config config = gateway::ConfigOf(engine.get());
  config.providers[name] = std::move(*provider);
  // A false flag never clears the default. With default "p2", putting "p1" with false keeps "p2"
  // and with true moves it to "p1".
  if (item->is_default || config.default_provider.empty()) config.default_provider = name;
  if (auto st = SetGatewayConfig(c.Request().ctx, config); !st) {
    return BadRequest(st.error());
  }
  return ReplyView(c, config);
}

Status Handler::DeleteProviderByName(mux::Context& c) {
  std::string name(TrimSpace(c.Request().PathValue("name")));
  if (name.empty()) return BadRequest(Error("provider name is required"));

  MutexLock lock(&provider_update_mu_);
  auto engine = GatewaySnapshot();
  gateway::Config config = gateway::ConfigOf(engine.get());
  // Erasing an unknown name does nothing, and the unchanged config is still set again below.
  config.providers.erase(name);
  if (config.default_provider == name) {
    // With none left the default becomes empty, so the next PutProviderByName takes it.
    config.default_provider = config.providers.empty() ? "" : config.providers.begin()->first;
  }
  if (auto st = SetGatewayConfig(c.Request().ctx, config); !st) {
    return BadRequest(st.error());
  }
  return ReplyView(c, config);
}

}  // namespace tulm::handler
