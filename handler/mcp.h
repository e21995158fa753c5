// The MCP hub of the local API: the tool registry served at /mcp over
// streamable HTTP, the caller metadata of each tool call, the entry tools
// "list_group_tools" and "call_group_tool" with the discovery text of the
// registered groups, and the built-in group "session".
#ifndef TULM_HANDLER_MCP_H_
#define TULM_HANDLER_MCP_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "handler/mcp_external.h"
#include "handler/mcp_registry.h"
#include "internal/httpserver/http.h"
#include "internal/mcp/mcp.h"

namespace tulm::extpkg {
struct PoolOptions;
struct Root;
}  // namespace tulm::extpkg

namespace tulm::handler {

class ExtensionMCP;
class Handler;

// ---- the tools' records -----------------------------------------------------

struct McpGroupListInput {
  std::string GroupName;
};
constexpr auto McpFieldsOf(const McpGroupListInput*) {
  return std::make_tuple(McpFieldDef("groupName", &McpGroupListInput::GroupName, "registered MCP group name"));
}

struct McpGroupCallInput {
  std::string GroupName;
  std::string ToolName;
  McpObject Params;
};
constexpr auto McpFieldsOf(const McpGroupCallInput*) {
  return std::make_tuple(McpFieldDef("groupName", &McpGroupCallInput::GroupName, "registered MCP group name"),
                         McpFieldDef("toolName", &McpGroupCallInput::ToolName, "tool name within the group"),
                         McpFieldDef("params", &McpGroupCallInput::Params, "tool arguments, must be a JSON object", true));
}

struct McpGroupListOutput {
  MCPToolGroup Group;
  std::vector<mcp::Tool> Tools;
};
constexpr auto McpFieldsOf(const McpGroupListOutput*) {
  return std::make_tuple(McpFieldDef("group", &McpGroupListOutput::Group), McpFieldDef("tools", &McpGroupListOutput::Tools));
}

struct McpNoInput {};
constexpr auto McpFieldsOf(const McpNoInput*) { return std::tuple<>(); }

struct McpSessionID {
  std::string SessionID;
};
constexpr auto McpFieldsOf(const McpSessionID*) {
  return std::make_tuple(McpFieldDef("session_id", &McpSessionID::SessionID, "session identifier"));
}

struct McpSessionInput {
  std::string SessionID;
  std::string Input;
};
constexpr auto McpFieldsOf(const McpSessionInput*) {
  return std::make_tuple(McpFieldDef("session_id", &McpSessionInput::SessionID, "session identifier"),
                         McpFieldDef("input", &McpSessionInput::Input, "follow-up instruction"));
}

struct McpSessionCreate {
  std::string Title;
  std::string Instruction;
  std::string Workdir;
  std::string Agent;
  std::string Model;
};
constexpr auto McpFieldsOf(const McpSessionCreate*) {
  return std::make_tuple(McpFieldDef("title", &McpSessionCreate::Title, "session title", true),
                         McpFieldDef("instruction", &McpSessionCreate::Instruction, "session instruction"),
                         McpFieldDef("workdir", &McpSessionCreate::Workdir, "session workspace", true),
                         McpFieldDef("agent", &McpSessionCreate::Agent, "registered executor agent name", true),
                         McpFieldDef("model", &McpSessionCreate::Model, "model override for this session", true));
}

// ---- the discovery text -----------------------------------------------------

inline constexpr std::string_view kListGroupToolsBase =
    "List tools in a registered MCP group. Lazy groups are started on first access.";
inline constexpr size_t kDiscoveryMaxBytes = 8000;
inline constexpr size_t kGroupDescriptionMaxRunes = 200;

// The first n code points, and "…" when there were more.
std::string TruncateRunes(std::string_view text, size_t n);
// One line: runs of white space become single spaces, ends trimmed, cut
// to 200 code points.
std::string SanitizeGroupDescription(std::string_view text);
// The source, or "builtin" for the host's own groups.
std::string GroupSourceLabel(std::string_view source);
// The base text, then one line per group (sorted as given) while the text
// stays within 8000 bytes, then how many groups did not fit.
std::string BuildGroupDiscoveryDescription(const std::vector<MCPToolGroup>& groups);

// ---- the hub ----------------------------------------------------------------

class MCPHub {
 public:
  explicit MCPHub(Handler& handler);
  ~MCPHub();
  MCPHub(const MCPHub&) = delete;
  MCPHub& operator=(const MCPHub&) = delete;

  MCPServer& Server() { return server_; }

  // The entry tools, the "session" group, then the discovery text.
  Status RegisterSessionMCPTools();
  // After an agent profile changed: the "session" group afresh, and the
  // discovery text.
  Status RefreshSessionMCPTools();
  // Publishes "list_group_tools" with the discovery text of the groups
  // registered now.
  Status RefreshGroupDiscovery();

  // Serves /mcp, every method: 403 for a caller not on loopback, else
  // streamable HTTP.
  http::Handler MCPHandler() { return http_.AsHandler(); }

  // The call's caller: its _meta.tulm object, with sessionId (and the
  // session's workingDirectory) from X-Tulm-Session-ID and browserScope
  // from X-Tulm-Browser-Scope put over it.
  Json RequestSessionMeta(const std::optional<Json>& meta, const http::Header* headers) const;

  // The servers of mcp.json in config_dir as lazy groups (none for an
  // empty directory), synchronised once now.
  void InitExternalMCP(const std::string& config_dir);
  // Brings the external groups in line with mcp.json.
  void SyncExternalMCPGroups();
  // The conversation-tool packages of the extension roots as lazy groups
  // whose processes run in work_root (nothing without roots), synchronised
  // once now.
  void InitExtensionMCP(const std::string& work_root);
  void SetupExtensionMCP(std::vector<extpkg::Root> roots, extpkg::PoolOptions options);
  // Brings the extension groups in line with the installed packages.
  void SyncExtensionGroups();
  // Follows mcp.json and the extension manifests from now on; nothing
  // without external and extension support.
  void StartMCPWatcher(std::chrono::milliseconds interval = MCPWatcher::kPollInterval);
  void StopMCPWatcher();
  // Stops every extension process; after the watcher has stopped.
  void CloseExtensionPool();
  void CloseExternalMCPPool();

  // Ends the protocol sessions; calls in flight are cancelled.
  void Close();

 private:
  MCPToolRegistration ListGroupToolsRegistration(std::string description);
  MCPToolRegistration CallGroupToolRegistration();
  std::vector<MCPToolRegistration> BuildSessionMCPTools();

  Handler& h_;
  MCPServer server_;
  mcp::StreamableHTTPHandler http_;
  // Rebuilds of the discovery text never overlap.
  std::mutex group_discovery_mu_;
  // Set once while the handler is built, before any request.
  std::shared_ptr<ExternalMCP> external_;
  std::shared_ptr<ExtensionMCP> extensions_;
  std::unique_ptr<MCPWatcher> watcher_;
};

// The "session" group's metadata: built in, no loader.
MCPToolGroup SessionMCPGroup();

}  // namespace tulm::handler

#endif  // TULM_HANDLER_MCP_H_
