// The HTTP types every server part shares: headers, requests, the response
// writer and the handler signature. The wire work lives in server.cpp; no
// Boost header is reachable from here, so including this stays cheap.
#ifndef TULM_INTERNAL_HTTPSERVER_HTTP_H_
#define TULM_INTERNAL_HTTPSERVER_HTTP_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/url.h"

namespace tulm::http {

// Header fields; names compare without regard to letter case and keep the
// spelling of their first use. Values keep their order. Add and Has take
// constant time however many fields there are (a request may bring
// thousands); Get, Values, Set and Del walk the fields.
class Header {
 public:
  // The first value, "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Every (name, value) pair in insertion order.
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  // The spelling in use for a name, or nullptr.
  const std::string* Spelling(std::string_view name) const;

  std::vector<std::pair<std::string, std::string>> fields_;
  // Lower-cased name -> spelling, kept once there are enough fields for a
  // walk to cost more than the index; empty before.
  std::unordered_map<std::string, std::string> index_;
};

struct Request {
  std::string method;       // "GET", ...
  std::string request_uri;  // the request target as received: "/a%20b?x=1"
  std::string path;         // the target's path, percent-decoded
  std::string raw_path;     // the target's path as received
  std::string raw_query;    // after '?', not decoded
  std::string proto;        // "HTTP/1.1"
  std::string host;         // the Host header (or the target's authority)
  std::string remote_addr;  // "127.0.0.1:54321" or "[::1]:54321"
  std::string local_addr;   // the address the connection was accepted on
  Header header;
  std::string body;         // the whole body (bounded by the server's limit)
  int64_t content_length = -1;  // -1 when not given
  // Ends when the client goes away, when the reply is done or the server is
  // closed. Handlers pass it down to their work.
  ContextPtr ctx = Context::Background();
  // Path parameters filled in by the route table ("{name}" segments), decoded.
  std::map<std::string, std::string> path_values;

  std::string PathValue(const std::string& name) const {
    auto it = path_values.find(name);
    return it == path_values.end() ? std::string() : it->second;
  }
  // The decoded query: name -> values in order.
  std::multimap<std::string, std::string> Query() const;
};

// Writes one reply. Before the first Write or WriteHeader, Header() may be
// changed; WriteHeader fixes the status and headers (once; later calls are
// ignored); Write adds body bytes (fixing 200 first when no status was set);
// Flush pushes the status, headers and buffered bytes to the client at once.
// A reply that ends before any flush and within a small buffer goes out with a
// Content-Length; every other reply without one is sent chunked, so streams
// work frame by frame.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& Headers() = 0;
  virtual void WriteHeader(int status) = 0;
  // The number of bytes taken; an error once the client is gone.
  virtual Result<size_t> Write(std::string_view data) = 0;
  virtual void Flush() = 0;

  // For a stream fed from another thread while its handler waits: sends
  // `data` as body bytes at once, on the caller's thread, without ever
  // waiting for the client. kNotNow, with nothing sent, when the socket has
  // no room or the reply is not yet streaming with nothing buffered; the
  // caller then writes as usual (which also reports a broken connection).
  // kLeftover: the socket took only part; the rest goes out first on the
  // next Write or Flush, which the caller must bring about. Never called at
  // the same time as the other methods.
  // kFailed: the connection failed; nothing was sent, and the caller's own
  // next write reports the error.
  enum class SendNow { kSent, kLeftover, kNotNow, kFailed };
  virtual SendNow TrySendNow(std::string_view data) {
    (void)data;
    return SendNow::kNotNow;
  }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Thrown by a handler to make the server drop the reply and the connection
// without writing anything more (the crash recovery lets it pass).
struct AbandonReply {};

}  // namespace tulm::http

#endif  // TULM_INTERNAL_HTTPSERVER_HTTP_H_
