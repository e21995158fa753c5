// The gateway's requests as its endpoints receive them: a chat completion or
// Responses body taken apart into the route, the message list and the
// parameters, and the model catalog of a provider set. No HTTP here: the
// local API reads the bodies and writes the replies.
#ifndef TULM_INTERNAL_GATEWAY_PARSE_H_
#define TULM_INTERNAL_GATEWAY_PARSE_H_

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "internal/gateway/config.h"
#include "internal/executor/catalog_model.h"
#include "internal/gateway/request.h"

namespace tulm::gateway {

// A request body as read: its bytes and its parsed value.
struct GatewayBody {
  std::string text;
  Json value;
};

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

// Every listed model as the Codex executor's catalog names it, providers in
// bytewise order of their names; a default model alone gives no entry.
std::vector<executor::CodexCatalogModel> GatewayCatalogModels(const Config& config);

}  // namespace tulm::gateway

#endif  // TULM_INTERNAL_GATEWAY_PARSE_H_
