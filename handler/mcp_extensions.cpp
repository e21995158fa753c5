// Extension packages as lazy tool groups: nothing starts with the host; the
// first list or call of a group's tools starts the package's process and
// installs the tools it lists. There is no tool cache: every start lists
// them afresh.
#include "handler/mcp_extensions.h"

#include "base/log.h"
#include "base/strings.h"
#include "common/paths.h"
#include "handler/mcp.h"
#include "handler/mcp_external.h"
#include "internal/mcpjson/mcpjson.h"

namespace tulm::handler {

namespace {

constexpr std::string_view kSourceExtension = "extension";

}  // namespace

ExtensionFingerprint ExtensionFingerprintOf(const extpkg::Manifest& m) {
  // The name is in neither hash because Sync keys its maps by it: a renamed package shows up as
  // one removed and one added. A field added to the manifest must join one of these arrays, or
  // Sync won't notice when it changes.
  Json start = Json::array({m.Dir, m.Version, m.ServerJson(), m.UserConfigJson()});
  Json meta = Json::array({m.DisplayName, m.Description, m.Keywords});
  return ExtensionFingerprint{mcpjson::Sha256Hex(json::Encode(start)), mcpjson::Sha256Hex(json::Encode(meta))};
}

bool IsHostGroupName(std::string_view name) {
  // The comparison is case-sensitive, and the bare prefix "mcp_" counts as a host name too.
  return name == "session" || name == "orchestrator" || name.starts_with("mcp_");
}

std::shared_ptr<ExtensionMCP> ExtensionMCP::New(std::vector<extpkg::Root> roots, extpkg::PoolOptions pool,
                                                ExtensionMCPHost host) {
  // The constructor is private, so std::make_shared can't reach it. Ownership by a shared_ptr is
  // required: the loaders and tool handlers get their weak pointers from weak_from_this.
  return std::shared_ptr<ExtensionMCP>(new ExtensionMCP(std::move(roots), std::move(pool), std::move(host)));
}

ExtensionMCP::ExtensionMCP(std::vector<extpkg::Root> roots, extpkg::PoolOptions pool, ExtensionMCPHost host)
    : host_(std::move(host)), roots_(std::move(roots)), pool_(std::move(pool)) {}

ExtensionMCP::~ExtensionMCP() { (void)Close(); }

Status ExtensionMCP::Close() { return pool_.Close(); }

MCPToolGroup ExtensionMCP::GroupOf(const extpkg::Manifest& m) {
  MCPToolGroup g;
  g.Name = m.Name;
  g.Description = m.Description.empty() ? m.Label() : m.Description;
  g.Source = std::string(kSourceExtension);
  // The registry keeps the loader, so a strong pointer here would keep this object and its pool
  // alive for as long as the group is registered. The manifest is captured by value: a loader goes
  // on using the one it was made with until Sync hands the registry a new group.
  std::weak_ptr<ExtensionMCP> weak = weak_from_this();
  g.Loader = [weak, m](const ContextPtr& ctx) -> Result<std::vector<MCPToolRegistration>> {
    auto self = weak.lock();
    if (!self) return std::unexpected(Error("extension support is not initialised"));
    return self->LoadGroup(ctx, m);
  };
  return g;
}

// Scans the packages, drops those named like host groups, and compares the fingerprints of the
// rest with those of the previous pass. Each difference becomes one change in the registry, with a
// stop of the process where its start data changed or the package is gone.
void ExtensionMCP::Sync() {
  if (host_.registry == nullptr) return;
  std::map<std::string, extpkg::Manifest> packages = extpkg::ConversationTools(extpkg::Scan(roots_));
  std::set<std::string> refused;
  for (auto it = packages.begin(); it != packages.end();) {
    if (!IsHostGroupName(it->first)) {
      ++it;
      continue;
    }
    refused.insert(it->first);
    it = packages.erase(it);
  }
  std::map<std::string, ExtensionFingerprint> next;
  for (const auto& [name, m] : packages) next.emplace(name, ExtensionFingerprintOf(m));
  std::map<std::string, ExtensionFingerprint> old;
  {
    // Held only to swap the remembered state. The registry, the pool and the discovery callback
    // are called without it, from the local copies.
    MutexLock lock(&mu_);
    for (const std::string& name : refused) {
      // Compared with the previous pass only, so a package that goes away and comes back later is
      // warned about again.
      if (!refused_.contains(name)) {
        log::Warn("skip extension named like a group of the host", {{"extension", name}});
      }
    }
    refused_ = std::move(refused);
    old = fingerprints_;
    fingerprints_ = next;
  }

  bool changed = false;
  for (const auto& [name, m] : packages) {
    // When both hashes differ, only the StartHash branch runs, as the replaced group carries the
    // new description too: going from version 1 to 2 with a new text takes one ReplaceGroup and
    // one Stop.
    const ExtensionFingerprint& fp = next.at(name);
    auto known = old.find(name);
    if (known == old.end()) {
      // Registered with an empty tool list; the loader supplies the tools on first use.
      if (auto st = host_.registry->ReplaceGroup(GroupOf(m), {}); !st) {
        log::Warn("register extension group failed", {{"extension", name}, {"error", st.error()}});
      } else {
        changed = true;
      }
    } else if (known->second.StartHash != fp.StartHash) {
      // The group first: a load between the two steps must find the new
      // manifest; the old process it may still reach goes right after.
      auto st = host_.registry->ReplaceGroup(GroupOf(m), {});
      pool_.Stop(name);
      if (!st) {
        log::Warn("refresh extension group failed", {{"extension", name}, {"error", st.error()}});
      } else {
        changed = true;
      }
    } else if (known->second.MetaHash != fp.MetaHash) {
      // The loader is bound to the manifest as read now; tools and process stay.
      if (auto st = host_.registry->UpdateGroupMetadata(GroupOf(m)); !st) {
        log::Warn("update extension group metadata failed", {{"extension", name}, {"error", st.error()}});
      } else {
        changed = true;
      }
    }
  }
  for (const auto& [name, fp] : old) {
    if (packages.contains(name)) continue;
    // The group goes before the process: in the other order, a call arriving in between could
    // start the process again with nothing left to stop it.
    host_.registry->RemoveGroup(name);
    pool_.Stop(name);
    changed = true;
  }
  // One rebuild serves the whole pass, however many groups changed, and a pass without changes
  // causes none.
  if (changed && host_.refresh_discovery) {
    if (auto st = host_.refresh_discovery(); !st) log::Warn("refresh MCP group discovery failed", {{"error", st.error()}});
  }
}

Result<std::vector<MCPToolRegistration>> ExtensionMCP::LoadGroup(const ContextPtr& ctx, const extpkg::Manifest& m) {
  // The pool yields the package's session together with the tools it listed. A failed start is
  // returned as an error, so the group gets no tools from this load.
  auto started = pool_.Session(ctx, m);
  if (!started) return std::unexpected(started.error());
  std::vector<MCPToolRegistration> out;
  std::weak_ptr<ExtensionMCP> weak = weak_from_this();
  for (const mcp::Tool& listed : started->tools) {
    if (listed.name.empty()) continue;
    // The tool is copied by way of its JSON form; if that can't be read back, the listed tool is
    // used directly.
    auto copy = mcp::Tool::FromJson(json::Copy(listed.ToJson()));
    mcp::Tool tool = copy ? std::move(*copy) : listed;
    // A tool listed without a schema is given one that accepts any JSON object.
    if (!tool.input_schema) tool.input_schema = Json{{"type", "object"}};
    MCPToolRegistration reg;
    reg.Tool = std::move(tool);
    // The name is captured from the listed tool, since the copy has been moved into the
    // registration by now.
    reg.Handler = [weak, m, tool_name = listed.name](const ContextPtr& call_ctx,
                                                     const mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
      auto self = weak.lock();
      if (!self) return mcp_typed::ErrorResult("extension support is not initialised");
      return self->CallTool(call_ctx, m, tool_name, request);
    };
    out.push_back(std::move(reg));
  }
  return out;
}

Result<mcp::CallToolResult> ExtensionMCP::CallTool(const ContextPtr& ctx, const extpkg::Manifest& m,
                                                   const std::string& tool, const mcp::CallToolRequest& request) {
  // Starts the package again when its process ended since the group loaded.
  auto started = pool_.Session(ctx, m);
  // From here on failures come back as tool results marked as errors, unlike in LoadGroup, so the
  // caller sees the message as the outcome of its call.
  if (!started) return mcp_typed::ErrorResult(started.error().Message());
  // Built afresh with "tulm" as its one key: other metadata of the request is not forwarded.
  // Without a callback its value is an empty object.
  Json meta = {{"tulm", host_.caller_meta ? host_.caller_meta(request) : Json::object()}};
  auto result = started->session->CallTool(ctx, tool, NormalizeToolArguments(request.arguments), std::move(meta));
  if (!result) {
    // Only a broken process or connection is stopped: a JSON-RPC error
    // answer or the caller's own cancellation must not restart a process
    // that every session shares.
    if (result.error().Is(mcp::ErrTransport())) pool_.Stop(m.Name, started->session.get());
    return mcp_typed::ErrorResult(result.error().Message());
  }
  return PassOnResult(std::move(*result));
}

// ---- the hub's side ---------------------------------------------------------

void MCPHub::InitExtensionMCP(const std::string& work_root) {
  std::vector<extpkg::Root> roots = extpkg::DefaultRoots();
  // Without roots extensions_ stays null, which turns the later sync and close calls into no-ops.
  if (roots.empty()) return;
  extpkg::PoolOptions options;
  options.Params = extpkg::OpenParamStore(common::Paths().DesktopDBPath);
  options.WorkDir = work_root;
  SetupExtensionMCP(std::move(roots), std::move(options));
}

void MCPHub::SetupExtensionMCP(std::vector<extpkg::Root> roots, extpkg::PoolOptions options) {
  ExtensionMCPHost host;
  host.registry = &server_;
  // These callbacks hold a bare pointer to the hub, so the hub must outlive every call made
  // through them.
  host.refresh_discovery = [this] { return RefreshGroupDiscovery(); };
  host.caller_meta = [this](const mcp::CallToolRequest& r) {
    return RequestSessionMeta(r.meta, r.headers ? &*r.headers : nullptr);
  };
  extensions_ = ExtensionMCP::New(std::move(roots), std::move(options), std::move(host));
  // This first pass may already call RefreshGroupDiscovery, which takes group_discovery_mu_, so
  // the caller must not hold that mutex.
  extensions_->Sync();
}

void MCPHub::SyncExtensionGroups() {
  if (extensions_) extensions_->Sync();
}

void MCPHub::CloseExtensionPool() {
  if (!extensions_) return;
  if (auto st = extensions_->Close(); !st) log::Debug("close extension pool failed", {{"error", st.error()}});
}

}  // namespace tulm::handler
