// The servers of mcp.json as lazy tool groups "mcp_<name>" of the MCP hub,
// and the watcher that keeps the groups in step with the file.
#ifndef TULM_HANDLER_MCP_EXTERNAL_H_
#define TULM_HANDLER_MCP_EXTERNAL_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "handler/mcp_registry.h"
#include "internal/mcp/mcp.h"
#include "internal/mcpclient/mcpclient.h"
#include "internal/mcpjson/mcpjson.h"

namespace tulm::handler {

// What the external groups need of the host.
struct ExternalMCPHost {
  MCPServer* registry = nullptr;
  // Rebuilds the discovery text of "list_group_tools".
  std::function<Status()> refresh_discovery;
  // The caller metadata of a call, forwarded as _meta.tulm.
  std::function<Json(const mcp::CallToolRequest&)> caller_meta;
  // Runs a counted background task; dropped once shutdown has begun.
  std::function<void(std::function<void()>)> start_async;
  // Ends when shutdown begins; background refreshes run with it.
  ContextPtr shutdown;
  mcpclient::Options pool_options = {};
  std::chrono::milliseconds idle_timeout{0};
  // Test seam: the clock of the cache's age.
  std::function<mcpjson::SystemTime()> now = nullptr;
};

// Changes of one entry are told apart by two hashes: one over what decides
// how the server is reached (a change reconnects and unloads the group),
// one over what only describes it (a change updates the group in place).
struct ServerFingerprint {
  std::string ConfigHash;
  std::string MetaHash;
};
ServerFingerprint FingerprintOf(const mcpjson::Server& server);

// A tool result from an outside server as the agent gets it: content items
// of a kind this protocol version does not know become a text item naming
// the kind, since clients reject a whole result for one of them.
mcp::CallToolResult PassOnResult(mcp::CallToolResult result);
// The call's raw arguments, or {} when they are missing or null.
Json NormalizeToolArguments(const std::optional<Json>& arguments);

class ExternalMCP : public std::enable_shared_from_this<ExternalMCP> {
 public:
  static std::shared_ptr<ExternalMCP> New(const std::string& config_dir, ExternalMCPHost host);
  ~ExternalMCP();
  ExternalMCP(const ExternalMCP&) = delete;
  ExternalMCP& operator=(const ExternalMCP&) = delete;

  const std::string& ConfigPath() const { return store_->Path(); }
  // Brings the groups in line with the file. Runs at start and then only
  // on the watcher's thread, so two never overlap.
  void Sync() EXCLUDES(mu_);
  // Closes every connection; later calls get error results.
  void Close();

 private:
  ExternalMCP(const std::string& config_dir, ExternalMCPHost host);

  MCPToolGroup GroupOf(const std::string& name, const mcpjson::Server& server, uint64_t generation);
  Result<std::vector<MCPToolRegistration>> LoadGroup(const ContextPtr& ctx, const std::string& name,
                                                     const mcpjson::Server& server, uint64_t generation);
  Result<std::vector<mcp::Tool>> FetchTools(const ContextPtr& ctx, const std::string& name,
                                            const mcpjson::Server& server);
  void RefreshGroup(const std::string& name, const mcpjson::Server& server, uint64_t generation) EXCLUDES(mu_);
  std::vector<MCPToolRegistration> Registrations(const std::string& name, const mcpjson::Server& server,
                                                 const std::vector<mcp::Tool>& tools);
  Result<mcp::CallToolResult> CallTool(const ContextPtr& ctx, const std::string& name,
                                       const mcpjson::Server& server, const std::string& tool,
                                       const mcp::CallToolRequest& request);
  // Drops the server's session only when the connection itself failed: a
  // JSON-RPC error or the caller's own cancellation leaves it for others,
  // and so does a session of newer settings.
  void EvictOnTransportFailure(const std::string& name, const mcpjson::Server& server, const Error& err);

  ExternalMCPHost host_;
  std::shared_ptr<mcpjson::Store> store_;
  mcpjson::Refresher refresher_;
  mcpclient::Pool pool_;

  // Taken before the registry's own lock: a group change and the check that
  // a refresh still belongs to the group it installs into are one step.
  Mutex mu_;
  std::map<std::string, ServerFingerprint> fingerprints_ GUARDED_BY(mu_);
  // Raised for a server whenever its group is replaced or removed.
  std::map<std::string, uint64_t> generations_ GUARDED_BY(mu_);
  uint64_t next_generation_ GUARDED_BY(mu_) = 0;
};

// One thing the watcher follows: a cheap signature of it, and what runs
// when the signature moved.
struct MCPWatch {
  std::function<std::string()> signature;
  std::function<void()> changed;
};

// Polls signatures (of mcp.json: [modification time in ns, size]) and runs
// a watch's callback on its own thread when its signature changes.
class MCPWatcher {
 public:
  static constexpr std::chrono::milliseconds kPollInterval{3000};
  // Signatures are computed on the watcher's thread and callbacks run
  // there too, in the order of the watches, one call at a time.
  MCPWatcher(std::vector<MCPWatch> watches, ContextPtr shutdown, std::chrono::milliseconds interval = kPollInterval);
  ~MCPWatcher();  // Stop()s
  MCPWatcher(const MCPWatcher&) = delete;
  MCPWatcher& operator=(const MCPWatcher&) = delete;
  // Ends the thread; no callback runs afterwards. Idempotent.
  void Stop() EXCLUDES(mu_);

 private:
  void Run(std::vector<std::string> last) EXCLUDES(mu_);

  std::vector<MCPWatch> watches_;
  ContextPtr shutdown_;
  std::chrono::milliseconds interval_;
  Mutex mu_;
  CondVar wake_{&mu_};
  bool stop_ GUARDED_BY(mu_) = false;
  AfterFuncHandle on_shutdown_;
  std::thread thread_;
};

// The JSON text [mtime ns, size] of the file; empty when it cannot be
// examined.
std::string StatSignature(const std::string& path);

}  // namespace tulm::handler

#endif  // TULM_HANDLER_MCP_EXTERNAL_H_
