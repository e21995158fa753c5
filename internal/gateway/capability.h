// Adapts a request to what its model can do before it goes upstream: refuses
// input kinds the model does not take, strips reasoning settings from a model
// without reasoning, and steps structured output down to what the model
// honours. Only a model listed in the provider configuration is examined.
// The raw body is edited in step with the parsed request, text-preserving.
#ifndef TULM_INTERNAL_GATEWAY_CAPABILITY_H_
#define TULM_INTERNAL_GATEWAY_CAPABILITY_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/gateway/config.h"
#include "internal/gateway/request.h"

namespace tulm::gateway {

inline constexpr std::string_view kJSONInstruction = "Return valid JSON.";

// Carried by the error that refuses a request for a missing input modality;
// the endpoints answer it with 400 "unsupported_capability".
struct UnsupportedCapabilityError : ErrorPayload {
  std::string provider;
  std::string model;
  std::string modality;
};
// "provider \"p\" model \"m\" does not support image input".
Error NewUnsupportedCapabilityError(std::string provider, std::string model, std::string modality);

// The request to send: the same record when nothing changes, otherwise a new
// one; the record passed in is never modified.
Result<ChatRequestPtr> NormalizeChatForCapabilities(const Config& config, const ChatRequestPtr& request);
Result<ResponsesRequestPtr> NormalizeResponsesForCapabilities(const Config& config,
                                                              const ResponsesRequestPtr& request);

// "pdf" or "video" for a MIME type, file name, URL or data URI, or nothing.
std::optional<std::string> ClassifyMIMEModality(std::string_view mime);
std::optional<std::string> ClassifyFilenameModality(std::string_view name);
std::optional<std::string> ClassifyURLModality(std::string_view url);
std::optional<std::string> ClassifyDataURIModality(std::string_view uri);

// The input modalities a request needs, each once, in order of appearance.
std::vector<std::string> RequiredChatModalities(const Json& messages);
std::vector<std::string> RequiredResponsesModalities(const Json& input);

}  // namespace tulm::gateway

#endif  // TULM_INTERNAL_GATEWAY_CAPABILITY_H_
