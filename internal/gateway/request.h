// The gateway's parsed chat completion and Responses requests are the provider
// library's records. Steps before the upstream call share them immutably: a
// step that changes nothing hands on the same record, and a changed record
// shares every part it did not change.
#ifndef TULM_INTERNAL_GATEWAY_REQUEST_H_
#define TULM_INTERNAL_GATEWAY_REQUEST_H_

#include <memory>

#include "internal/llm/llm.h"

namespace tulm::gateway {

using ChatRequest = llm::ChatRequest;
using ResponsesRequest = llm::ResponsesRequest;
using ChatRequestPtr = std::shared_ptr<const ChatRequest>;
using ResponsesRequestPtr = std::shared_ptr<const ResponsesRequest>;

}  // namespace tulm::gateway

#endif  // TULM_INTERNAL_GATEWAY_REQUEST_H_
