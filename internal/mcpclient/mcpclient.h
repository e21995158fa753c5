// Client sessions to the servers of mcp.json: the transport an entry asks
// for (a child process over its standard streams, SSE or streamable HTTP
// with fixed headers) and a pool that keeps one session per server,
// opened on first use, shared by concurrent callers, replaced when the
// server's connection settings change and closed after ten idle minutes.
#ifndef TULM_INTERNAL_MCPCLIENT_MCPCLIENT_H_
#define TULM_INTERNAL_MCPCLIENT_MCPCLIENT_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/httpclient.h"
#include "base/mutex.h"
#include "base/process.h"
#include "base/thread_set.h"
#include "internal/mcp/mcp.h"
#include "internal/mcpjson/mcpjson.h"

namespace tulm::mcpclient {

struct Options {
  std::string ClientName = {};  // blank: "tulm-external-mcp"
  std::string Version = {};     // blank: "1"
  // Where stdio servers' standard error goes.
  process::Stdio Stderr = process::Stdio::kInherit;
  // NAME=value entries; none: the host's child environment.
  std::optional<std::vector<std::string>> BaseEnv = std::nullopt;
  httpclient::Client* HTTPClient = nullptr;  // none: the process-wide client
};

using ClientSession = std::shared_ptr<mcp::Client>;

// "external MCP connection pool is closed"
const Error& ErrPoolClosed();

// The header name as HTTP canonicalises it ("x-api-key" → "X-Api-Key");
// a name with characters outside a token stays as it is.
std::string CanonicalHeaderKey(std::string_view name);
// The entry's headers under canonical names, less those the transport
// owns (Accept, Content-Type, Mcp-Session-Id, MCP-Protocol-Version):
// replacing them would break every request, so each is skipped with a
// warning.
httpclient::Headers EntryHeaders(std::string_view name, const mcpjson::Server& server);
// The environment of a stdio server: the base with the entry's env
// applied, each replacing any entry of the same name in any case.
std::vector<std::string> ServerEnviron(const mcpjson::Server& server, const Options& options);

// SSE connects while it is built, so the build takes the caller's context.
Result<std::unique_ptr<mcp::Transport>> BuildTransport(const ContextPtr& ctx, std::string_view name,
                                                       const mcpjson::Server& server, const Options& options);
// Builds the transport and performs the handshake as
// "<client name>-<server name>".
Result<ClientSession> Connect(const ContextPtr& ctx, std::string_view name, const mcpjson::Server& server,
                        const Options& options);

using ConnectFunc = std::function<Result<ClientSession>(const ContextPtr&, const std::string&, const mcpjson::Server&)>;

// Test seams: the clock of the idle check and the connect itself.
struct PoolHooks {
  std::function<Clock::time_point()> now = nullptr;
  ConnectFunc connect = nullptr;
};

class Pool {
 public:
  // An idle time-out of 0 means 10 minutes, a negative one never closes
  // idle sessions; the janitor checks every min(time-out, 60 s).
  Pool(Options options, std::chrono::milliseconds idle_timeout, PoolHooks hooks = {});
  ~Pool();  // Close()s
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The server's session, connecting when there is none for its current
  // settings. Concurrent callers share one connect; a failed connect is
  // not remembered. A caller whose ctx ends stops waiting (with the
  // context's error) while the connect goes on for the others.
  Result<ClientSession> Session(const ContextPtr& ctx, const std::string& name, const mcpjson::Server& server)
      EXCLUDES(mu_);
  // Drops the server's session and closes it, after a connect in progress
  // has ended. With a configuration hash, only a session made for those
  // settings goes: one that a newer configuration already replaced stays.
  void Evict(const std::string& name, std::string_view config_hash = {}) EXCLUDES(mu_);
  // Closes every session handed out last at least the idle time-out ago
  // (the janitor runs it).
  void ReapIdle() EXCLUDES(mu_);
  // Closes the pool and every session; later calls fail with
  // ErrPoolClosed. Idempotent.
  Status Close() EXCLUDES(mu_);

 private:
  struct Entry;
  static void CloseEntry(const std::string& name, const std::shared_ptr<Entry>& entry);
  void RunJanitor(std::chrono::milliseconds period) EXCLUDES(mu_);

  const Options options_;
  const std::chrono::milliseconds idle_timeout_;
  std::function<Clock::time_point()> now_;
  ConnectFunc connect_;
  // Ends at Close, so that connects still running give up.
  ContextWithCancel closing_;

  Mutex mu_;
  CondVar janitor_wake_{&mu_};
  std::map<std::string, std::shared_ptr<Entry>> entries_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::thread janitor_;
  // Closes sessions replaced by a changed configuration, off the caller's
  // path.
  ThreadSet closers_;
};

}  // namespace tulm::mcpclient

#endif  // TULM_INTERNAL_MCPCLIENT_MCPCLIENT_H_
