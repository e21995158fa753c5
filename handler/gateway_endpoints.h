// The OpenAI-compatible endpoints of the local API: chat completions,
// Responses and the model list, whole or streamed, served by the current
// gateway engine. Each request gets the engine that is current when it
// arrives.
#ifndef TULM_HANDLER_GATEWAY_ENDPOINTS_H_
#define TULM_HANDLER_GATEWAY_ENDPOINTS_H_

#include <memory>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "internal/gateway/engine.h"
#include "internal/gateway/parse.h"
#include "internal/httpserver/http.h"
#include "internal/mux/mux.h"

namespace tulm::handler {

// Bodies up to this size are read; a longer one is refused.
inline constexpr size_t kMaxGatewayBodyBytes = 32 << 20;

// The body, at most kMaxGatewayBodyBytes of valid JSON nested at most
// json::kMaxDepth levels. A body with a repeated member name (at any depth)
// is re-encoded from its parsed value, so that what goes upstream is what
// routing and the checks saw; any other body keeps its bytes.
Result<gateway::GatewayBody> ReadGatewayBody(std::string body);
// The same, with object members in document order.
Result<json::OrderedJson> ReadGatewayBodyOrdered(const http::Request& request);

// The route operations; `engine` is the current engine or null. A refusal
// is returned as an API error with the OpenAI-style body; any other error
// means writing failed.
Status ServeGatewayChat(mux::Context& c, const std::shared_ptr<gateway::Engine>& engine);
Status ServeGatewayResponses(mux::Context& c, const std::shared_ptr<gateway::Engine>& engine);
Status ServeGatewayModels(mux::Context& c, const std::shared_ptr<gateway::Engine>& engine);

}  // namespace tulm::handler

#endif  // TULM_HANDLER_GATEWAY_ENDPOINTS_H_
