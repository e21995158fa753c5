// One upstream call of the library: key choice, the request's headers, the
// HTTP exchange with its retries, and upstream failures as library errors.
#ifndef TULM_INTERNAL_LLM_UPSTREAM_H_
#define TULM_INTERNAL_LLM_UPSTREAM_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/httpclient.h"
#include "internal/llm/llm.h"

namespace tulm::llm {

Error MakeLlmError(std::string_view type, int status, std::string message, std::vector<Error> causes = {});
// The error of a call whose context ended, with the failure that ended it.
Error CanceledError(const ContextPtr& ctx, std::optional<Error> cause = std::nullopt);
// A failed upstream read: the call's cancellation once its context ended (the
// read failed because of it), else a transport error.
Error ReadError(const ContextPtr& ctx, const Error& cause);
bool IsCanceled(const Error& err);
// The extra headers that `ctx` carries (none when it carries none).
const Headers* ExtraHeaders(const ContextPtr& ctx);

struct UpstreamTarget {
  std::string provider;
  std::string model;
  const ProviderConfig* config = nullptr;  // its base URL has no trailing '/'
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
                                                         const UpstreamTarget& target, UpstreamRequest req);

}  // namespace tulm::llm

#endif  // TULM_INTERNAL_LLM_UPSTREAM_H_
