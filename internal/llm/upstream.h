// One upstream call of the library: key choice, the request's headers, the
// HTTP exchange with its retries, and upstream failures as library errors.
#ifndef TULM_INTERNAL_LLM_UPSTREAM_H_
#define TULM_INTERNAL_LLM_UPSTREAM_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/httpclient.h"
#include "internal/llm/llm.h"

namespace tulm::llm {

Error MakeLlmError(std::string_view type, int status, std::string message, std::vector<Error> causes = {},
                   std::string code = "");
// The error for an upstream reply with a failure status and its body.
Error UpstreamStatusError(int status, std::string_view body);
// The extra headers that `ctx` carries (none when it carries none).
const Headers* ExtraHeaders(const ContextPtr& ctx);

struct UpstreamTarget {
  std::string provider;
  std::string model;
  const ProviderConfig* config = nullptr;
  const std::vector<Key>* keys = nullptr;
  Logger* logger = nullptr;
};

struct UpstreamRequest {
  std::string path;  // appended to the base URL, "/v1/chat/completions"
  std::string body;
  bool stream = false;
};

// Sends the request and returns the reply once a success status is known.
// Keys are tried in turn while they fail with 401, 402 or 403 (permanent
// per-key errors); each key's request is retried after a failed connection,
// a 429 or a 5xx, never once the context has ended.
Result<std::unique_ptr<httpclient::Stream>> SendUpstream(httpclient::Client& client, const ContextPtr& ctx,
                                                         const UpstreamTarget& target, const UpstreamRequest& req);

}  // namespace tulm::llm

#endif  // TULM_INTERNAL_LLM_UPSTREAM_H_
