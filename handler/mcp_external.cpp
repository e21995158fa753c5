// The servers of mcp.json as lazy tool groups: nothing starts with the
// host; the first list or call of a group's tools installs them from the
// cache in mcp.json when it is fresh, fetches them live when there is none,
// or installs a stale cache at once and refreshes it in the background.
#include "handler/mcp_external.h"

#include <set>
#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "handler/handler.h"
#include "handler/mcp.h"

namespace tulm::handler {

namespace {

constexpr std::string_view kSourceExternal = "external";
constexpr std::string_view kDefaultDescriptionPrefix = "外部 MCP 服务: ";

// An empty or unlisted kind counts as unknown, which makes PassOnResult replace the whole item.
bool KnownContentKind(std::string_view type) {
  return type == "text" || type == "image" || type == "audio" || type == "resource_link" || type == "resource";
}

// A plain tools/call cannot run a tool that requires the task protocol.
bool RequiresTask(const mcp::Tool& tool) {
  // The kind of each JSON value is checked before it is read, so a missing or malformed
  // "execution" means no task is required. Only {"execution":{"taskSupport":"required"}} gives
  // true; any other string there leaves the tool usable.
  auto execution = tool.extra.find("execution");
  if (execution == tool.extra.end() || !execution->is_object()) return false;
  auto support = execution->find("taskSupport");
  return support != execution->end() && support->is_string() && *support == "required";
}

}  // namespace

Json NormalizeToolArguments(const std::optional<Json>& arguments) {
  // Only absence and null are replaced. Any other value, even an array or a string, goes to the
  // server as it came.
  if (!arguments || arguments->is_null()) return Json::object();
  return *arguments;
}

ServerFingerprint FingerprintOf(const mcpjson::Server& server) {
  // Encoding the pair as an array keeps the border between the fields: "ab" with "" and "a" with
  // "b" would join to the same text, but give ["ab",""] and ["a","b"] here.
  std::string meta = json::Encode(Json::array({server.Description, server.DisplayName}));
  return ServerFingerprint{mcpjson::ConfigHash(server), mcpjson::Sha256Hex(meta)};
}

mcp::CallToolResult PassOnResult(mcp::CallToolResult result) {
  for (mcp::Content& c : result.content) {
    if (!KnownContentKind(c.type)) c = mcp::Content::Text(fmt::format("[unsupported content type {}]", Quote(c.type)));
  }
  return result;
}

// The object must be owned by a shared_ptr before use, since GroupOf and LoadGroup take weak and
// shared pointers to it. The constructor is private, which rules out make_shared.
std::shared_ptr<ExternalMCP> ExternalMCP::New(const std::string& config_dir, ExternalMCPHost host) {
  return std::shared_ptr<ExternalMCP>(new ExternalMCP(config_dir, std::move(host)));
}

// Registers nothing: weak_from_this() is still empty here, so Sync has to wait until New has
// returned. The pool's initialiser reads host_, which must therefore stay declared before it.
ExternalMCP::ExternalMCP(const std::string& config_dir, ExternalMCPHost host)
    : host_(std::move(host)),
      store_(mcpjson::NewStore(config_dir)),
      refresher_(store_, host_.now),
      pool_(host_.pool_options, host_.idle_timeout) {
  if (!host_.shutdown) host_.shutdown = Context::Background();
  if (!host_.now) host_.now = [] { return std::chrono::system_clock::now(); };
}

ExternalMCP::~ExternalMCP() { Close(); }

void ExternalMCP::Close() {
  if (auto st = pool_.Close(); !st) log::Debug("close external MCP pool failed", {{"error", st.error()}});
}

MCPToolGroup ExternalMCP::GroupOf(const std::string& name, const mcpjson::Server& server, uint64_t generation) {
  MCPToolGroup g;
  g.Name = mcpjson::GroupName(name);
  g.Description = server.Description.empty() ? std::string(kDefaultDescriptionPrefix) + name : server.Description;
  g.Source = std::string(kSourceExternal);
  // The registry keeps the loader, so a strong pointer would tie this object's life to the group.
  // Once the object is gone the loader yields an empty list, not an error.
  std::weak_ptr<ExternalMCP> weak = weak_from_this();
  g.Loader = [weak, name, server, generation](const ContextPtr& ctx) -> Result<std::vector<MCPToolRegistration>> {
    auto self = weak.lock();
    if (!self) return std::vector<MCPToolRegistration>{};
    return self->LoadGroup(ctx, name, server, generation);
  };
  return g;
}

void ExternalMCP::Sync() {
  if (host_.registry == nullptr) return;
  // A disabled entry is absent from this map, so switching a server off takes the removal path
  // below. A file that cannot be parsed gives an empty map and removes all groups.
  std::map<std::string, mcpjson::Server> servers = mcpjson::Load(*store_).EnabledServers();
  std::map<std::string, ServerFingerprint> next;
  for (const auto& [name, server] : servers) next.emplace(name, FingerprintOf(server));
  std::map<std::string, ServerFingerprint> old;
  {
    // The loops below compare against a copy, so mu_ is held only for each single group change and
    // not while sessions are evicted.
    MutexLock lock(&mu_);
    old = fingerprints_;
    fingerprints_ = next;
  }

  bool changed = false;
  // Installs the group under a new generation, so that a refresh begun
  // for the old one installs nothing.
  auto replace = [&](const std::string& name, const mcpjson::Server& server, std::string_view failure) {
    MutexLock lock(&mu_);
    // One counter serves all servers and never goes back, so a server that is removed and added
    // again cannot get a number that an old refresh still carries. With servers a and b, the first
    // sync gives 1 and 2, and a change of a then gives 3.
    uint64_t generation = ++next_generation_;
    generations_[name] = generation;
    // The tool list is empty because the loader supplies the tools at the first use.
    if (auto st = host_.registry->ReplaceGroup(GroupOf(name, server, generation), {}); !st) {
      log::Warn(failure, {{"server", name}, {"error", st.error()}});
      return;
    }
    changed = true;
  };
  for (const auto& [name, server] : servers) {
    const ServerFingerprint& fp = next.at(name);
    auto known = old.find(name);
    if (known == old.end()) {
      replace(name, server, "register external MCP group failed");
    } else if (known->second.ConfigHash != fp.ConfigHash) {
      // The group first: a call between the two steps must find the new
      // settings, never start the old ones again.
      replace(name, server, "refresh external MCP group failed");
      // The old hash names the session to drop, so one already opened with the new settings
      // survives.
      pool_.Evict(name, known->second.ConfigHash);
    } else if (known->second.MetaHash != fp.MetaHash) {
      // The generation is kept, so a refresh already under way may still install its tools.
      MutexLock lock(&mu_);
      // The loader is bound to the entry as read now; the tools stay.
      if (auto st = host_.registry->UpdateGroupMetadata(GroupOf(name, server, generations_[name])); !st) {
        log::Warn("update external MCP group metadata failed", {{"server", name}, {"error", st.error()}});
      } else {
        changed = true;
      }
    }
  }
  for (const auto& [name, fp] : old) {
    if (servers.contains(name)) continue;
    {
      // With the number erased, a refresh that finishes later finds no entry and installs nothing.
      // Both steps share the lock, so it cannot slip in between them.
      MutexLock lock(&mu_);
      generations_.erase(name);
      host_.registry->RemoveGroup(mcpjson::GroupName(name));
    }
    pool_.Evict(name, fp.ConfigHash);
    changed = true;
  }
  // However many groups changed, the discovery text is rebuilt once, after the last of them; a
  // sync without changes leaves it alone.
  if (changed && host_.refresh_discovery) {
    if (auto st = host_.refresh_discovery(); !st) log::Warn("refresh MCP group discovery failed", {{"error", st.error()}});
  }
}

Result<std::vector<MCPToolRegistration>> ExternalMCP::LoadGroup(const ContextPtr& ctx, const std::string& name,
                                                                const mcpjson::Server& server, uint64_t generation) {
  // The hash is that of the entry the loader was built with, not of the file as it is now.
  std::string hash = mcpjson::ConfigHash(server);
  std::optional<mcpjson::Cache> cache = mcpjson::ServerCache(server);
  mcpjson::SystemTime now = host_.now();
  if (mcpjson::IsCacheFresh(cache, hash, now)) return Registrations(name, server, cache->Tools);
  // Neither fresh nor expired means there is no usable cache, so the caller waits for a live
  // fetch. The use of cache-> further down relies on IsCacheExpired being true only when a cache
  // exists.
  if (!mcpjson::IsCacheExpired(cache, hash, now)) {
    auto self = shared_from_this();
    auto tools = refresher_.Refresh(
        ctx, name, [self, name, server](const ContextPtr& c) { return self->FetchTools(c, name, server); }, server);
    if (!tools) return std::unexpected(tools.error());
    return Registrations(name, server, *tools);
  }
  // Stale: serve what we have now and bring it up to date behind the caller.
  auto regs = Registrations(name, server, cache->Tools);
  if (host_.start_async) {
    // The task may run after this object is gone, and then does nothing. The generation travels
    // with it so that RefreshGroup can tell whether the group is still the same.
    std::weak_ptr<ExternalMCP> weak = weak_from_this();
    host_.start_async([weak, name, server, generation] {
      if (auto self = weak.lock()) self->RefreshGroup(name, server, generation);
    });
  }
  return regs;
}

Result<std::vector<mcp::Tool>> ExternalMCP::FetchTools(const ContextPtr& ctx, const std::string& name,
                                                       const mcpjson::Server& server) {
  // The session stays in the pool after the listing, so a following tool call reuses the
  // connection.
  auto session = pool_.Session(ctx, name, server);
  if (!session) return std::unexpected(session.error());
  auto tools = (*session)->ListTools(ctx);
  if (!tools) {
    EvictOnTransportFailure(name, server, tools.error());
    return std::unexpected(tools.error());
  }
  return std::move(*tools);
}

void ExternalMCP::RefreshGroup(const std::string& name, const mcpjson::Server& server, uint64_t generation) {
  auto self = shared_from_this();
  // The refresh also renews the cache in mcp.json. Neither fingerprint covers the cache, so the
  // next Sync sees no change in the entry and keeps the group.
  auto tools = refresher_.Refresh(
      host_.shutdown, name, [self, name, server](const ContextPtr& c) { return self->FetchTools(c, name, server); },
      server);
  // The group keeps serving the cached tools after a failure, so this is no more than a debug
  // message.
  if (!tools) {
    log::Debug("background refresh of external MCP tools failed", {{"server", name}, {"error", tools.error()}});
    return;
  }
  auto regs = Registrations(name, server, *tools);
  // Taken only after the fetch, so a slow server cannot hold up Sync, and kept until the tools are
  // installed.
  MutexLock lock(&mu_);
  // A sync that replaced or removed the group since then wins.
  if (auto it = generations_.find(name); it == generations_.end() || it->second != generation) return;
  // Only the name is set: the description may have been updated in place since this server entry
  // was captured, under the same generation.
  MCPToolGroup only_tools;
  only_tools.Name = mcpjson::GroupName(name);
  if (auto st = host_.registry->ReplaceGroup(std::move(only_tools), std::move(regs)); !st) {
    log::Warn("register refreshed external MCP tools failed", {{"server", name}, {"error", st.error()}});
  }
}

std::vector<MCPToolRegistration> ExternalMCP::Registrations(const std::string& name, const mcpjson::Server& server,
                                                            const std::vector<mcp::Tool>& tools) {
  std::vector<MCPToolRegistration> out;
  std::weak_ptr<ExternalMCP> weak = weak_from_this();
  for (const mcp::Tool& listed : tools) {
    if (listed.name.empty()) continue;
    if (RequiresTask(listed)) {
      log::Warn("skip external MCP tool that requires tasks", {{"server", name}, {"tool", listed.name}});
      continue;
    }
    auto copy = mcp::Tool::FromJson(json::Copy(listed.ToJson()));
    // A tool that does not survive the round trip through JSON is registered as it was listed.
    mcp::Tool tool = copy ? std::move(*copy) : listed;
    if (!tool.input_schema) tool.input_schema = Json{{"type", "object"}};
    MCPToolRegistration reg;
    reg.Tool = std::move(tool);
    // The handler is bound to the settings and the tool name of this listing; the name inside the
    // request is not used.
    reg.Handler = [weak, name, server, tool_name = listed.name](
                      const ContextPtr& ctx, const mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
      auto self = weak.lock();
      if (!self) return mcp_typed::ErrorResult("external MCP support is not initialised");
      return self->CallTool(ctx, name, server, tool_name, request);
    };
    out.push_back(std::move(reg));
  }
  return out;
}

Result<mcp::CallToolResult> ExternalMCP::CallTool(const ContextPtr& ctx, const std::string& name,
                                                  const mcpjson::Server& server, const std::string& tool,
                                                  const mcp::CallToolRequest& request) {
  // With tools from the cache, this can be the first moment the server is started. A failure
  // becomes an error result, so the agent gets the message as the tool's answer.
  auto session = pool_.Session(ctx, name, server);
  if (!session) return mcp_typed::ErrorResult(session.error().Message());
  // The "tulm" key is present even without a caller_meta function, then with an empty object.
  Json meta = {{"tulm", host_.caller_meta ? host_.caller_meta(request) : Json::object()}};
  auto result = (*session)->CallTool(ctx, tool, NormalizeToolArguments(request.arguments), std::move(meta));
  if (!result) {
    // Evicting before the return lets the next call open a new session instead of meeting the
    // broken one.
    EvictOnTransportFailure(name, server, result.error());
    return mcp_typed::ErrorResult(result.error().Message());
  }
  return PassOnResult(std::move(*result));
}

void ExternalMCP::EvictOnTransportFailure(const std::string& name, const mcpjson::Server& server, const Error& err) {
  if (err.Is(mcp::ErrTransport())) pool_.Evict(name, mcpjson::ConfigHash(server));
}

// ---- the hub's side ---------------------------------------------------------

void MCPHub::InitExternalMCP(const std::string& config_dir) {
  // external_ stays null then, and the two functions below do nothing.
  if (config_dir.empty()) return;
  ExternalMCPHost host;
  // The host points into the hub and its closures capture this, so the hub must outlive every use
  // of them.
  host.registry = &server_;
  host.refresh_discovery = [this] { return RefreshGroupDiscovery(); };
  host.caller_meta = [this](const mcp::CallToolRequest& r) {
    return RequestSessionMeta(r.meta, r.headers ? &*r.headers : nullptr);
  };
  host.start_async = [this](std::function<void()> task) { h_.StartAsync(std::move(task)); };
  host.shutdown = h_.ShutdownContext();
  external_ = ExternalMCP::New(config_dir, std::move(host));
  external_->Sync();
}

void MCPHub::SyncExternalMCPGroups() {
  if (external_) external_->Sync();
}

void MCPHub::CloseExternalMCPPool() {
  if (external_) external_->Close();
}

}  // namespace tulm::handler
