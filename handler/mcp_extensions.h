// The conversation-tool extension packages as lazy tool groups of the MCP
// hub, named like the packages: registered without tools, loaded by
// starting the package's process through the extension pool, and kept in
// step with the installed packages.
#ifndef TULM_HANDLER_MCP_EXTENSIONS_H_
#define TULM_HANDLER_MCP_EXTENSIONS_H_

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "handler/mcp_registry.h"
#include "internal/extpkg/extpkg.h"
#include "internal/extpkg/pool.h"

namespace tulm::handler {

// What the extension groups need of the host.
struct ExtensionMCPHost {
  MCPServer* registry = nullptr;
  // Rebuilds the discovery text of "list_group_tools".
  std::function<Status()> refresh_discovery;
  // The caller metadata of a call, forwarded as _meta.tulm.
  std::function<Json(const mcp::CallToolRequest&)> caller_meta;
};

// A package's changes are told apart by two hashes: one over what decides
// how its process starts (a change restarts it and unloads the group), one
// over what only describes it (a change updates the group in place).
struct ExtensionFingerprint {
  std::string StartHash;
  std::string MetaHash;
};
ExtensionFingerprint ExtensionFingerprintOf(const extpkg::Manifest& manifest);

// The names of the host's own groups, which no package may take:
// "session", "orchestrator" and every "mcp_" name.
bool IsHostGroupName(std::string_view name);

class ExtensionMCP : public std::enable_shared_from_this<ExtensionMCP> {
 public:
  static std::shared_ptr<ExtensionMCP> New(std::vector<extpkg::Root> roots, extpkg::PoolOptions pool,
                                           ExtensionMCPHost host);
  ~ExtensionMCP();
  ExtensionMCP(const ExtensionMCP&) = delete;
  ExtensionMCP& operator=(const ExtensionMCP&) = delete;

  const std::vector<extpkg::Root>& Roots() const { return roots_; }
  // Brings the groups in line with the packages. Runs at start and then
  // only on the watcher's thread, so two never overlap.
  void Sync() EXCLUDES(mu_);
  // Stops every package process and closes the parameter store.
  Status Close();

 private:
  ExtensionMCP(std::vector<extpkg::Root> roots, extpkg::PoolOptions pool, ExtensionMCPHost host);

  MCPToolGroup GroupOf(const extpkg::Manifest& manifest);
  Result<std::vector<MCPToolRegistration>> LoadGroup(const ContextPtr& ctx, const extpkg::Manifest& manifest);
  Result<mcp::CallToolResult> CallTool(const ContextPtr& ctx, const extpkg::Manifest& manifest,
                                       const std::string& tool, const mcp::CallToolRequest& request);

  ExtensionMCPHost host_;
  const std::vector<extpkg::Root> roots_;
  extpkg::Pool pool_;

  Mutex mu_;
  std::map<std::string, ExtensionFingerprint> fingerprints_ GUARDED_BY(mu_);
  // Packages skipped for a host group's name, warned about once.
  std::set<std::string> refused_ GUARDED_BY(mu_);
};

}  // namespace tulm::handler

#endif  // TULM_HANDLER_MCP_EXTENSIONS_H_
