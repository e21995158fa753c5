// The loopback upstream proxy of one engine: every upstream call of the
// engine's library passes through it, so that one call can be cancelled by
// its request id (also before it arrives), bodies are logged without
// credentials, and replies stream through piece by piece. Only the engine's
// own library may use it: each request must carry the proxy's secret.
#ifndef TULM_INTERNAL_GATEWAY_PROXY_H_
#define TULM_INTERNAL_GATEWAY_PROXY_H_

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/httpclient.h"
#include "base/url.h"
#include "internal/gateway/config.h"
#include "internal/httpserver/http.h"
#include "internal/httpserver/server.h"

namespace tulm::gateway {

inline constexpr std::string_view kRequestIDHeader = "X-Tulm-Request-ID";
inline constexpr std::string_view kProxySecretHeader = "X-Tulm-Proxy-Secret";
// Larger request bodies are refused with 413.
inline constexpr int64_t kMaxProxyBodyBytes = 32 << 20;

// The upstream path for a base URL's path and the path the library appended:
// a version segment that both end and begin with is not doubled; the result
// is cleaned.
std::string JoinUpstreamPath(std::string_view base_path, std::string_view upstream_path);

class Proxy {
 public:
  // Starts serving on 127.0.0.1 with a port of the system's choice.
  static Result<std::shared_ptr<Proxy>> New(const Config& config, std::string secret);
  ~Proxy();  // Close()s
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // "http://127.0.0.1:<port>/<name as one escaped path segment>"
  std::string BaseURL(std::string_view provider) const;
  const std::string& Address() const { return address_; }
  const std::string& Secret() const { return secret_; }

  // Cancels the upstream request with this id, now or when it arrives.
  void Cancel(const std::string& id);
  // Drops every trace of the id.
  void Forget(const std::string& id);
  // Cancels everything in flight and stops serving. Idempotent.
  void Close();

 private:
  Proxy(std::map<std::string, url::URL> upstreams, std::string secret);
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);
  void RemoveActive(const std::string& id, uint64_t token);

  const std::map<std::string, url::URL> upstreams_;
  const std::string secret_;
  httpclient::Client client_;
  std::unique_ptr<http::Server> server_;
  std::string address_;
  std::thread serve_thread_;
  std::once_flag closed_;

  // One id may be in flight twice for a moment: a retry can arrive before
  // the attempt it replaces has finished here.
  struct Active {
    uint64_t token;
    CancelFunc cancel;
  };
  std::mutex mu_;
  std::multimap<std::string, Active> active_;
  std::set<std::string> cancelled_;
  uint64_t next_token_ = 0;
};

}  // namespace tulm::gateway

#endif  // TULM_INTERNAL_GATEWAY_PROXY_H_
