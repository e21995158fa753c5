// The client's second transport: plain HTTP/1.1 over kept-alive blocking
// sockets, for requests to a loopback address, where libcurl's proxies, TLS
// and redirects have nothing to do and its per-transfer set-up would be most
// of the cost. Only base/httpclient.cpp uses it.
#ifndef TULM_BASE_HTTPCLIENT_PLAIN_H_
#define TULM_BASE_HTTPCLIENT_PLAIN_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/httpclient.h"

namespace tulm::httpclient::plain {

struct Endpoint {
  std::string host;            // as in the URL, without brackets
  std::string port;            // digits
  std::string host_header;     // the Host field
  std::string request_target;  // path and query, "/" when the URL has none
  std::string safe_url;        // for error texts
};

class Pool;
std::shared_ptr<Pool> NewPool(size_t max_idle, std::chrono::seconds idle_timeout);
void CloseIdle(Pool& pool);

using TransferPtr = std::unique_ptr<Transfer, TransferDeleter>;

// Sends the request (its body straight from `req`, which need not outlive
// the call) and returns once the final status and headers are in.
Result<TransferPtr> Open(const std::shared_ptr<Pool>& pool, const ContextPtr& ctx, const Request& req,
                         const Endpoint& endpoint);

int StatusOf(const Transfer& t);
const Headers& HeadersOf(const Transfer& t);
Result<std::optional<std::string>> Next(Transfer& t);
bool Ready(const Transfer& t);
void Close(Transfer& t);

}  // namespace tulm::httpclient::plain

#endif  // TULM_BASE_HTTPCLIENT_PLAIN_H_
