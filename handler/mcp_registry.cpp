/*
 * Holds top-level tools and named tool groups behind one mutex and answers listings and calls from
 * them. Registrations are checked, then stored as shared pointers to const, so a reader copies the
 * pointer under the lock and runs the handler or copies the tool after letting go. Access to a
 * group first goes through EnsureGroupLoaded, which runs a lazy group's loader under that group's
 * own load lock. The loaded tools are installed only if the entry and its generation are still the
 * same, so registry changes need not wait for a loader.
 */
#include "handler/mcp_registry.h"

#include <algorithm>
#include <condition_variable>
#include <exception>

#include "base/log.h"
#include "base/strings.h"

namespace tulm::handler {

namespace {

// A round is used up whenever the group turns out to have changed. The bound keeps a group that is
// replaced again and again from holding a caller forever.
constexpr int kMaxLoadAttempts = 3;

// The listChanged capability tells clients to expect the announcements that PutTool sends.
mcp::ServerOptions HubServerOptions() {
  return mcp::ServerOptions{mcp::Implementation{"tulm", "Tulm Task Runtime", "1"},
                            Json{{"tools", {{"listChanged", true}}}}};
}

// A copy that shares nothing with the registry's definition.
mcp::Tool CopyTool(const mcp::Tool& tool) {
  // If the round trip through JSON fails, the caller gets an ordinary copy of the tool instead.
  auto copy = mcp::Tool::FromJson(json::Copy(tool.ToJson()));
  return copy ? std::move(*copy) : tool;
}

MCPToolGroup WithoutLoader(const MCPToolGroup& g) { return MCPToolGroup{g.Name, g.Description, g.Source, nullptr}; }

// An empty field means "keep": an old description "A" merged with an empty one stays "A". So a
// merge can replace a description, source or loader but not clear it, and it leaves the name
// alone.
void MergeGroupMetadata(MCPToolGroup& into, MCPToolGroup from) {
  if (!from.Description.empty()) into.Description = std::move(from.Description);
  if (!from.Source.empty()) into.Source = std::move(from.Source);
  if (from.Loader) into.Loader = std::move(from.Loader);
}

// A handler's exception is its failure, never the connection's.
Result<mcp::CallToolResult> RunToolHandler(const MCPToolRegistration& reg, const ContextPtr& ctx,
                                           const mcp::CallToolRequest& request) {
  try {
    // Runs without mu_; the caller's shared pointer keeps the registration alive even if the tool
    // is replaced or its group removed meanwhile.
    return reg.Handler(ctx, request);
  } catch (const std::exception& e) {
    log::Error("MCP tool handler failed", {{"tool", reg.name()}, {"error", e.what()}});
    return std::unexpected(Errorf("MCP tool {} failed: {}", Quote(reg.name()), e.what()));
  }
}

}  // namespace

// One group's state under two locks: the registry's mu_ guards metadata, tools, loaded and
// generation, while load_mu guards only loading. Entries are shared, so one that was removed from
// the map lives on until the last load or call using it is done.
struct MCPServer::GroupEntry {
  MCPToolGroup metadata;
  ToolMap tools;
  bool loaded = false;
  // Raised by every replacement, so that a load begun before it installs
  // nothing.
  uint64_t generation = 0;

  // The group's load lock (taken before mu_, held across a loader run);
  // a waiter leaves when its context ends.
  std::mutex load_mu;
  std::condition_variable load_cv;
  // The claim is a flag rather than a held mutex, so load_mu is taken only briefly and waiters can
  // also watch their context.
  bool loading = false;

  // The caller holds mu_. A lazy group counts as loaded only if it came with tools: a loader and
  // an empty list give false, so the next access runs the loader.
  void SetLoadedLocked() { loaded = !metadata.Loader || !tools.empty(); }

  static Status AcquireLoad(const std::shared_ptr<GroupEntry>& e, const ContextPtr& ctx) {
    {
      std::lock_guard lock(e->load_mu);
      if (!e->loading) {
        e->loading = true;
        return {};
      }
    }
    // The callback holds its own reference to the entry, so the entry exists even if the callback
    // runs late.
    AfterFuncHandle wake = ctx->AfterFunc([e] {
      // Without the lock, the notification could fall between a waiter's test of the condition and
      // its sleep, and be lost.
      std::lock_guard lock(e->load_mu);
      e->load_cv.notify_all();
    });
    bool acquired = false;
    {
      std::unique_lock lock(e->load_mu);
      e->load_cv.wait(lock, [&] { return !e->loading || ctx->IsDone(); });
      // An ended context wins over a freed lock: this waiter leaves without claiming it, and the
      // others were woken as well.
      if (!ctx->IsDone()) {
        e->loading = true;
        acquired = true;
      }
    }
    // load_mu is already released here, so a callback still waiting for it can finish.
    wake.Stop();
    if (!acquired) return std::unexpected(ctx->Err().value_or(ErrCanceled()));
    return {};
  }

  void ReleaseLoad() {
    {
      std::lock_guard lock(load_mu);
      loading = false;
    }
    // Wakes every waiter: a single wake-up could go to one whose context has ended, which leaves
    // without claiming, and the rest would sleep on.
    load_cv.notify_all();
  }
};

// The server receives this registry as its tool provider. It is the last member, so the mutex and
// the maps exist before it does.
MCPServer::MCPServer() : server_(std::make_unique<mcp::Server>(*this, HubServerOptions())) {}

MCPServer::~MCPServer() { Close(); }

void MCPServer::Close() { server_->Close(); }

Result<MCPServer::ToolMap> MCPServer::CheckRegistrations(std::vector<MCPToolRegistration> tools) {
  ToolMap out;
  for (MCPToolRegistration& reg : tools) {
    if (!reg.Tool || reg.Tool->name.empty() || !reg.Handler) {
      return std::unexpected(Error("MCP tool registration is incomplete"));
    }
    // Copied first, because the registration is moved away in the same call that stores the name.
    std::string name = reg.Tool->name;
    if (out.contains(name)) return std::unexpected(Errorf("MCP tool {} is registered twice", Quote(name)));
    out.emplace(std::move(name), std::make_shared<const MCPToolRegistration>(std::move(reg)));
  }
  return out;
}

Status MCPServer::PutTool(MCPToolRegistration registration, bool replace) {
  std::vector<MCPToolRegistration> one;
  one.push_back(std::move(registration));
  auto checked = CheckRegistrations(std::move(one));
  if (!checked) return std::unexpected(checked.error());
  auto& [name, reg] = *checked->begin();
  // Clients could not use a top-level tool without an object input schema.
  if (auto st = mcp::CheckServableTool(*reg->Tool); !st) return st;
  {
    std::lock_guard lock(mu_);
    if (!replace && tools_.contains(name)) return std::unexpected(Errorf("MCP tool {} is already registered", Quote(name)));
    // Stored before the announcement below, so a client that lists the tools on hearing it finds
    // the new one.
    tools_[name] = reg;
  }
  // Only queued here; the announcement goes out on the sessions' own threads.
  server_->NotifyToolListChanged();
  return {};
}

Status MCPServer::Register(MCPToolRegistration registration) { return PutTool(std::move(registration), false); }

Status MCPServer::UpsertTool(MCPToolRegistration registration) { return PutTool(std::move(registration), true); }

// Sends no announcement: group tools are kept out of tools_, so the list the protocol serves does
// not change.
Status MCPServer::RegisterGroup(MCPToolGroup group, std::vector<MCPToolRegistration> tools) {
  if (group.Name.empty()) return std::unexpected(Error("MCP group name is required"));
  auto checked = CheckRegistrations(std::move(tools));
  if (!checked) return std::unexpected(checked.error());
  std::lock_guard lock(mu_);
  if (groups_.contains(group.Name)) return std::unexpected(Errorf("MCP group {} is already registered", Quote(group.Name)));
  auto entry = std::make_shared<GroupEntry>();
  std::string name = group.Name;
  entry->metadata = std::move(group);
  entry->tools = std::move(*checked);
  entry->SetLoadedLocked();
  groups_.emplace(std::move(name), std::move(entry));
  return {};
}

Status MCPServer::ReplaceGroup(MCPToolGroup group, std::vector<MCPToolRegistration> tools) {
  if (group.Name.empty()) return std::unexpected(Error("MCP group name is required"));
  auto checked = CheckRegistrations(std::move(tools));
  if (!checked) return std::unexpected(checked.error());
  std::lock_guard lock(mu_);
  auto it = groups_.find(group.Name);
  if (it == groups_.end()) {
    auto entry = std::make_shared<GroupEntry>();
    std::string name = group.Name;
    entry->metadata = std::move(group);
    entry->tools = std::move(*checked);
    entry->SetLoadedLocked();
    groups_.emplace(std::move(name), std::move(entry));
    return {};
  }
  // The entry stays the same object, so a load under way keeps its lock.
  GroupEntry& e = *it->second;
  MergeGroupMetadata(e.metadata, std::move(group));
  e.tools = std::move(*checked);
  // An empty list for a group that still has a loader makes it unloaded again, so the next access
  // reloads it.
  e.SetLoadedLocked();
  // A load that began at generation 4 finds 5 when it wants to install, and its tools are dropped.
  ++e.generation;
  return {};
}

// Leaves tools, loaded and generation alone: a load under way may still install, and a new loader
// given to a loaded group does not run yet.
Status MCPServer::UpdateGroupMetadata(MCPToolGroup group) {
  if (group.Name.empty()) return std::unexpected(Error("MCP group name is required"));
  std::lock_guard lock(mu_);
  auto it = groups_.find(group.Name);
  if (it == groups_.end()) return std::unexpected(Errorf("MCP group {} is not registered", Quote(group.Name)));
  MergeGroupMetadata(it->second->metadata, std::move(group));
  return {};
}

// An unknown name is ignored. A load under way keeps the entry but finds it gone from the map and
// installs nothing.
void MCPServer::RemoveGroup(std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto it = groups_.find(name); it != groups_.end()) groups_.erase(it);
}

std::vector<MCPToolGroup> MCPServer::Groups() const {
  std::vector<MCPToolGroup> out;
  std::lock_guard lock(mu_);
  out.reserve(groups_.size());
  for (const auto& [name, entry] : groups_) out.push_back(WithoutLoader(entry->metadata));
  return out;  // the map keeps them sorted by name
}

Result<std::shared_ptr<MCPServer::GroupEntry>> MCPServer::EnsureGroupLoaded(const ContextPtr& ctx,
                                                                            std::string_view name) {
  auto not_registered = [&] { return std::unexpected(Errorf("MCP group {} is not registered", Quote(name))); };
  for (int attempt = 0; attempt < kMaxLoadAttempts; ++attempt) {
    std::shared_ptr<GroupEntry> entry;
    {
      std::lock_guard lock(mu_);
      auto it = groups_.find(name);
      if (it == groups_.end()) return not_registered();
      entry = it->second;
      if (entry->loaded || !entry->metadata.Loader) return entry;
    }
    if (auto st = GroupEntry::AcquireLoad(entry, ctx); !st) return std::unexpected(st.error());
    // Gives the load lock back however the round ends, by return, continue or exception.
    struct Release {
      GroupEntry& e;
      ~Release() { e.ReleaseLoad(); }
    } release{*entry};

    MCPGroupLoader loader;
    uint64_t generation;
    {
      std::lock_guard lock(mu_);
      auto it = groups_.find(name);
      if (it == groups_.end() || it->second != entry) continue;  // removed, or removed and made anew
      // Second look after the wait: of two callers that arrive together, the first runs the
      // loader, and the second finds the group loaded here and runs nothing.
      if (entry->loaded || !entry->metadata.Loader) return entry;
      // A copy, since the metadata may be changed while the loader runs without mu_.
      loader = entry->metadata.Loader;
      generation = entry->generation;
    }
    // No lock of the registry is held: the loader may take minutes, and
    // other groups' calls and registry changes go on meanwhile.
    Result<std::vector<MCPToolRegistration>> loaded = std::unexpected(Error("no tools"));
    try {
      loaded = loader(ctx);
    } catch (const std::exception& e) {
      loaded = std::unexpected(Errorf("load MCP group {}: {}", Quote(name), e.what()));
    }
    // A failure is not remembered: loaded stays false, and the next access runs the loader again.
    if (!loaded) return std::unexpected(loaded.error());
    auto checked = CheckRegistrations(std::move(*loaded));
    if (!checked) return std::unexpected(checked.error());
    {
      std::lock_guard lock(mu_);
      auto it = groups_.find(name);
      if (it != groups_.end() && it->second == entry && entry->generation == generation) {
        entry->tools = std::move(*checked);
        entry->loaded = true;
        return entry;
      }
    }
    // Replaced or removed while loading: what the loader found is out of
    // date; look at the group as it is now.
  }
  return std::unexpected(Errorf("MCP group {} kept changing while it was loaded", Quote(name)));
}

Result<MCPServer::GroupTools> MCPServer::ListGroupTools(const ContextPtr& ctx, std::string_view name) {
  auto entry = EnsureGroupLoaded(ctx, name);
  if (!entry) return std::unexpected(entry.error());
  GroupTools out;
  std::vector<std::shared_ptr<const MCPToolRegistration>> regs;
  {
    std::lock_guard lock(mu_);
    // Metadata and tools are read under one lock, so both belong to the same state of the group.
    out.group = WithoutLoader((*entry)->metadata);
    for (const auto& [tool_name, reg] : (*entry)->tools) regs.push_back(reg);
  }
  // Registrations never change once made, so the copies need no lock.
  out.tools.reserve(regs.size());
  for (const auto& reg : regs) out.tools.push_back(CopyTool(*reg->Tool));
  return out;
}

Result<mcp::CallToolResult> MCPServer::CallGroupTool(const ContextPtr& ctx, std::string_view group,
                                                     std::string_view tool, const mcp::CallToolRequest& request) {
  auto entry = EnsureGroupLoaded(ctx, group);
  if (!entry) return std::unexpected(entry.error());
  std::shared_ptr<const MCPToolRegistration> reg;
  {
    std::lock_guard lock(mu_);
    auto it = (*entry)->tools.find(tool);
    if (it != (*entry)->tools.end()) reg = it->second;
  }
  if (!reg) {
    return std::unexpected(Errorf("MCP tool {} is not registered in group {}", Quote(tool), Quote(group)));
  }
  // Structured content is not adjusted here; for calls that come through "call_group_tool",
  // CallTool does that on the outer result.
  return RunToolHandler(*reg, ctx, request);
}

std::vector<mcp::Tool> MCPServer::ListTools() {
  std::vector<std::shared_ptr<const MCPToolRegistration>> regs;
  {
    std::lock_guard lock(mu_);
    regs.reserve(tools_.size());
    for (const auto& [name, reg] : tools_) regs.push_back(reg);
  }
  std::vector<mcp::Tool> out;
  out.reserve(regs.size());
  for (const auto& reg : regs) out.push_back(*reg->Tool);
  return out;
}

Result<mcp::CallToolResult> MCPServer::CallTool(const ContextPtr& ctx, const mcp::CallToolRequest& request) {
  std::shared_ptr<const MCPToolRegistration> reg;
  {
    std::lock_guard lock(mu_);
    auto it = tools_.find(request.name);
    if (it != tools_.end()) reg = it->second;
  }
  // An unknown top-level name is a protocol error with a code of its own.
  if (!reg) return std::unexpected(mcp::NewRpcError(mcp::kInvalidParams, "unknown tool: " + request.name));
  auto result = RunToolHandler(*reg, ctx, request);
  // Structured content is an object or nothing: clients refuse any other
  // result outright. A group tool's value of another kind stays as text.
  if (result && result->structured_content && !result->structured_content->is_object()) {
    // For example, an array [1,2] without content becomes the text "[1,2]"; content the handler
    // supplied is kept as it is.
    if (result->content.empty()) result->content.push_back(mcp::Content::Text(json::Encode(*result->structured_content)));
    result->structured_content.reset();
  }
  return result;
}

namespace mcp_typed {

Json ToolSchema() {
  Json object = {{"type", "object"}};
  Json text = {{"type", "string"}};
  Json properties = {{"name", text},          {"title", text},        {"description", text},
                     {"inputSchema", object}, {"outputSchema", object}, {"annotations", object},
                     {"_meta", object}};
  return ObjectSchema(std::move(properties), Json::array({"name"}), false);
}

mcp::CallToolResult ErrorResult(std::string text) {
  mcp::CallToolResult r;
  r.is_error = true;
  r.content.push_back(mcp::Content::Text(std::move(text)));
  return r;
}

void SetResultValue(mcp::CallToolResult& result, Json value, std::string text) {
  // The text comes separately because the value is moved from here; callers encode it beforehand.
  // A value of 5 yields only the text "5".
  if (value.is_object()) result.structured_content = std::move(value);
  if (result.content.empty()) result.content.push_back(mcp::Content::Text(std::move(text)));
}

}  // namespace mcp_typed

}  // namespace tulm::handler
