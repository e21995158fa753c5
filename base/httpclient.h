// The one HTTP client of the system, over libcurl: whole-body and streamed
// requests, cancellation by Context, a connect timeout, a time limit on the
// wait for the response headers that does not bound the body, an optional
// stall limit, no redirects unless asked, and proxies from the usual
// environment variables (never for loopback targets).
//
// A transfer runs on the thread of its caller: Open drives it until the
// status and headers are known, and each Stream::Next drives it until the
// next piece of the body is in. Nothing reads ahead of the consumer, so a
// slow consumer slows the upstream read, and a consumer that leaves simply
// closes the stream; no producer thread can be left blocked.
#ifndef TULM_BASE_HTTPCLIENT_H_
#define TULM_BASE_HTTPCLIENT_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tulm::httpclient {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of a header (names compare without regard to letter
// case), "" when absent.
std::string HeaderValue(const Headers& headers, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url{};
  // Sent as given. libcurl's own defaults (Accept, Expect, a form
  // Content-Type for bodies) are suppressed unless given here.
  Headers headers{};
  std::string body{};
  std::chrono::milliseconds connect_timeout{10'000};
  // Limit on the wait for the response headers; 0 = none. It does not bound
  // the body.
  std::chrono::milliseconds header_timeout{0};
  // A body piece that is awaited for this long aborts the transfer; 0 = none.
  std::chrono::milliseconds stall_timeout{0};
  bool follow_redirects = false;
};

struct Response {
  int status = 0;
  Headers headers;  // of the final response, in arrival order
  std::string body;

  std::string Header(std::string_view name) const { return HeaderValue(headers, name); }
};

// Why a transfer failed, for callers with a retry policy. Attached to every
// transport error; absent on errors of the request itself (a bad URL).
struct TransportFailure : ErrorPayload {
  enum class Kind {
    kConnect,        // no connection could be made; nothing was sent
    kHeaderTimeout,  // no response headers within header_timeout
    kStall,          // no body byte within stall_timeout
    kCanceled,       // the context ended (its error is wrapped)
    kOther,          // the connection failed after it was made
  };
  explicit TransportFailure(Kind k) : kind(k) {}
  Kind kind;
};
const TransportFailure* AsTransportFailure(const Error& err);

class Client;

namespace plain {
class Transfer;
struct TransferDeleter {
  void operator()(Transfer* t) const;
};
}  // namespace plain

// A response whose status and headers are known and whose body is read
// piece by piece. Not thread-safe: one consumer; cancel through the context.
class Stream {
 public:
  struct Transfer;
  explicit Stream(std::unique_ptr<Transfer> t);
  explicit Stream(std::unique_ptr<plain::Transfer, plain::TransferDeleter> t);
  ~Stream();  // Close()s
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  int status() const;
  const Headers& headers() const;
  std::string Header(std::string_view name) const { return HeaderValue(headers(), name); }

  // The next piece of the body (never empty, at most libcurl's 16 KiB
  // receive buffer), nullopt at its end. An error ends the stream; later
  // calls return it again.
  Result<std::optional<std::string>> Next();
  // Everything that is left of the body.
  Result<std::string> ReadAll();
  // True when Next would return without waiting: a piece is in, or the
  // transfer has ended.
  bool Ready() const;
  // Ends the transfer; an unfinished one is aborted and its connection
  // dropped. Idempotent.
  void Close();

 private:
  // One of the two is set.
  std::unique_ptr<Transfer> t_;
  std::unique_ptr<plain::Transfer, plain::TransferDeleter> p_;
};

struct ClientOptions {
  // Idle connections kept for reuse, across all hosts.
  size_t max_idle = 64;
  // An idle connection older than this is closed instead of reused.
  std::chrono::seconds idle_timeout{90};
  // Plain-HTTP requests to a loopback address go over kept-alive sockets with
  // a small blocking HTTP/1.1 client instead of libcurl: no proxy, TLS or
  // redirect applies there, and a hop costs a fraction of a libcurl
  // transfer. A request that follows redirects still goes through libcurl.
  bool plain_loopback = false;
};

// A pool of reusable connections. Thread-safe; streams may outlive it.
class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<Response> Do(const ContextPtr& ctx, const Request& req);
  // Returns once the final status and headers are known. A body moved in is
  // never copied; a plain loopback request never copies it either way.
  Result<std::unique_ptr<Stream>> Open(const ContextPtr& ctx, const Request& req);
  Result<std::unique_ptr<Stream>> Open(const ContextPtr& ctx, Request&& req);
  // Closes every idle connection.
  void CloseIdle();

  struct Pool;

 private:
  Result<std::unique_ptr<Stream>> OpenRequest(const ContextPtr& ctx, const Request& req, std::string* movable_body);
  std::shared_ptr<Pool> pool_;
};

// The process-wide client.
Client& DefaultClient();
Result<Response> Do(const ContextPtr& ctx, const Request& req);
Result<std::unique_ptr<Stream>> Open(const ContextPtr& ctx, const Request& req);

}  // namespace tulm::httpclient

#endif  // TULM_BASE_HTTPCLIENT_H_
