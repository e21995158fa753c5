// The gateway's OpenAI-compatible endpoints: chat completions, Responses and
// the model list, whole or streamed, served by one engine. The local API
// registers them and hands each request the current engine.
#ifndef TULM_INTERNAL_GATEWAY_ENDPOINTS_H_
#define TULM_INTERNAL_GATEWAY_ENDPOINTS_H_

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "internal/gateway/config.h"
#include "internal/gateway/engine.h"
#include "internal/gateway/request.h"
#include "internal/httpserver/http.h"
#include "internal/mux/mux.h"

namespace tulm::gateway {

// Bodies up to this size are read; a longer one is refused.
inline constexpr size_t kMaxGatewayBodyBytes = 32 << 20;

struct GatewayBody {
  std::string text;
  Json value;
};
// The body, at most kMaxGatewayBodyBytes of valid JSON nested at most
// json::kMaxDepth levels. A body with a repeated member name (at any depth)
// is re-encoded from its parsed value, so that what goes upstream is what
// routing and the checks saw; any other body keeps its bytes.
Result<GatewayBody> ReadGatewayBody(std::string body);
// The same, with object members in document order.
Result<json::OrderedJson> ReadGatewayBodyOrdered(const http::Request& request);

struct ParsedChat {
  ChatRequestPtr request;
  bool stream = false;
};
struct ParsedResponses {
  ResponsesRequestPtr request;
  bool stream = false;
};
// The route members are read, the target routed and checked against the
// provider's capabilities; every other member becomes a parameter. The
// output limit is the listed model's. The body is taken apart rather than
// copied, as it may be large.
Result<ParsedChat> ParseChatRequest(const Config& config, GatewayBody body);
Result<ParsedResponses> ParseResponsesRequest(const Config& config, GatewayBody body);

// Drops the upstream library's own bookkeeping member.
void CleanGatewayJSON(Json& value);

// One listed model of the set, as the Codex executor's catalog names it.
struct CatalogModel {
  std::string id;
  std::string slug;  // provider name, "/", model id
  std::string name;  // the model's name, else its id
  int64_t context = 0;
  std::vector<std::string> modalities;  // input modalities
};
// Every listed model, providers in bytewise order of their names; a default
// model alone gives no entry.
std::vector<CatalogModel> GatewayCatalogModels(const Config& config);

// The route operations; `engine` is the current engine or null. A refusal
// is returned as an API error with the OpenAI-style body; any other error
// means writing failed.
Status GatewayChat(mux::Context& c, const std::shared_ptr<Engine>& engine);
Status GatewayResponses(mux::Context& c, const std::shared_ptr<Engine>& engine);
Status GatewayModels(mux::Context& c, const std::shared_ptr<Engine>& engine);

}  // namespace tulm::gateway

#endif  // TULM_INTERNAL_GATEWAY_ENDPOINTS_H_
