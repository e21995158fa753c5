// A small HTTP/1.1 server for loopback clients: one thread per connection with
// blocking I/O, keep-alive, bounded request bodies, chunked replies flushed
// frame by frame, a request context that ends when the client goes away, and
// a graceful shutdown with a deadline. Whatever a client sends, and whatever
// a handler throws, ends at most that client's connection.
#ifndef TULM_INTERNAL_HTTPSERVER_SERVER_H_
#define TULM_INTERNAL_HTTPSERVER_SERVER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "internal/httpserver/http.h"

namespace tulm::http {

struct ServerOptions {
  // Requests with a larger body are answered 413 without calling the handler.
  int64_t max_body_bytes = 64 << 20;
  // Limit on the request line and headers, and on a chunked body's trailer
  // and chunk lines; beyond it a request is answered 431. One field's name
  // or value is limited to 65,533 bytes besides (431 as well).
  int64_t max_header_bytes = 1 << 20;
  // How long a keep-alive connection may sit idle between requests; zero
  // waits without limit.
  std::chrono::milliseconds idle_timeout{std::chrono::minutes(2)};
  // How long the request line and headers may take to arrive, counted from
  // the connection's start for its first request and from the first byte
  // for later ones; a connection that runs out of it is closed. Zero waits
  // without limit.
  std::chrono::milliseconds header_timeout{0};
};

class Server {
 public:
  Server(Handler handler, ServerOptions options = {});
  ~Server();  // Close()s
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host:port ("127.0.0.1", "0" for any free port). Returns the bound
  // address as "host:port" ("[::1]:port" for IPv6).
  Result<std::string> Listen(const std::string& host, const std::string& port);
  // Accepts and serves until Shutdown or Close; returns an error only when
  // accepting fails for another reason.
  Status Serve();
  // Graceful: stop accepting, run the shutdown callbacks, close idle
  // connections, and wait until every connection is idle or `ctx` ends, in
  // which case its error is returned and busy connections are left alone.
  Status Shutdown(const ContextPtr& ctx);
  // Stops accepting and closes the listener; open connections stay.
  void CloseListener();
  // Abrupt: closes the listener and every connection, ends all request
  // contexts and joins every thread.
  void Close();
  // As Close, but a connection thread that has not ended within `grace`
  // (a handler that computes and never looks at its context) is not waited
  // for: it is left running and counted in the result. Whatever its handler
  // uses must then outlive it; the server's own state does.
  size_t CloseWithin(std::chrono::milliseconds grace);
  // Runs `f` once when Shutdown begins (event streams end themselves there).
  void RegisterOnShutdown(std::function<void()> f);
  // Connections open now (for leak checks and tests).
  size_t OpenConnections() const;

 private:
  struct Impl;
  // Shared with the connection threads, which may outlive the server
  // (CloseWithin).
  std::shared_ptr<Impl> impl_;
};

}  // namespace tulm::http

#endif  // TULM_INTERNAL_HTTPSERVER_SERVER_H_
