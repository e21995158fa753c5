// The entry tools "list_group_tools" and "call_group_tool", and the
// built-in group "session", whose tools act through the session layer.
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "handler/approvals.h"
#include "handler/handler.h"
#include "handler/mcp.h"
#include "internal/acp/session_event.h"

namespace tulm::handler {

namespace {

using sessionstore::Session;

constexpr char kCallGroupToolDescription[] =
    "Call one tool in a registered MCP group. Use list_group_tools first to inspect its input schema.";

mcp::Tool McpToolNamed(std::string name, std::string description) {
  mcp::Tool t;
  t.name = std::move(name);
  t.description = std::move(description);
  return t;
}

// Lower ranks may do less without asking.
int PermissionRank(std::string_view mode) {
  std::string m = sessionstore::NormalizePermissionMode(mode);
  if (m == sessionstore::kPermissionAskForApproval) return 0;
  if (m == sessionstore::kPermissionApproveForMe) return 1;
  // Whatever normalises to neither mode above ranks highest, so a caller of rank 0 or 1 may not
  // send input to a session in such a mode.
  return 2;
}

json::OrderedJson SessionRecordJson(const Session& s) { return sessionstore::ToJson(s); }

json::OrderedJson OkFor(const std::string& id) {
  json::OrderedJson out = json::OrderedJson::object();
  out["ok"] = true;
  out["session_id"] = id;
  return out;
}

}  // namespace

// The null loader makes the group eager: SetLoadedLocked marks it loaded at once, and no access
// waits for a load.
MCPToolGroup SessionMCPGroup() { return MCPToolGroup{"session", "Create and control Tulm sessions", "", nullptr}; }

// The handler keeps this, so the hub must outlive the registration.
MCPToolRegistration MCPHub::ListGroupToolsRegistration(std::string description) {
  return NewMCPToolRegistration<McpGroupListInput, McpGroupListOutput>(
      McpToolNamed("list_group_tools", std::move(description)),
      [this](const ContextPtr& ctx, const mcp::CallToolRequest&,
             const McpGroupListInput& in) -> Result<McpGroupListOutput> {
        // Only the test trims: a name of blanks is refused, while a name with blanks around it
        // goes to the lookup unchanged and must match exactly.
        if (TrimSpace(in.GroupName).empty()) return std::unexpected(Error("groupName is required"));
        // A lazy group is loaded first, so this call may last as long as the loader, or end early
        // with ctx while it waits for another caller's load.
        auto listed = server_.ListGroupTools(ctx, in.GroupName);
        if (!listed) return std::unexpected(listed.error());
        return McpGroupListOutput{std::move(listed->group), std::move(listed->tools)};
      });
}

// With mcp::CallToolResult as the output type, the group tool's result leaves the typed wrapper
// unchanged, is_error and structured content included, and no output schema is published.
MCPToolRegistration MCPHub::CallGroupToolRegistration() {
  return NewMCPToolRegistration<McpGroupCallInput, mcp::CallToolResult>(
      McpToolNamed("call_group_tool", kCallGroupToolDescription),
      [this](const ContextPtr& ctx, const mcp::CallToolRequest& outer,
             const McpGroupCallInput& in) -> Result<mcp::CallToolResult> {
        if (TrimSpace(in.GroupName).empty() || TrimSpace(in.ToolName).empty()) {
          return std::unexpected(Error("groupName and toolName are required"));
        }
        // The group tool sees the caller as the outer call came: same _meta,
        // same headers.
        mcp::CallToolRequest inner;
        inner.name = in.ToolName;
        // Params that are absent or null reach the group tool as {}, since the McpObject decoder
        // leaves both unset.
        inner.arguments = in.Params ? *in.Params : Json::object();
        inner.meta = outer.meta;
        inner.headers = outer.headers;
        return server_.CallGroupTool(ctx, in.GroupName, in.ToolName, inner);
      });
}

// Meant to run once per registry: Register and RegisterGroup refuse a name that exists. The first
// failure ends the sequence, and what was registered before it stays.
Status MCPHub::RegisterSessionMCPTools() {
  if (auto st = server_.Register(ListGroupToolsRegistration(std::string(kListGroupToolsBase))); !st) return st;
  if (auto st = server_.Register(CallGroupToolRegistration()); !st) return st;
  if (auto st = server_.RegisterGroup(SessionMCPGroup(), BuildSessionMCPTools()); !st) return st;
  return RefreshGroupDiscovery();
}

// May be repeated, as ReplaceGroup swaps the tools of an existing group. Calls already under way
// finish with the registration they hold.
Status MCPHub::RefreshSessionMCPTools() {
  if (auto st = server_.ReplaceGroup(SessionMCPGroup(), BuildSessionMCPTools()); !st) return st;
  return RefreshGroupDiscovery();
}

std::vector<MCPToolRegistration> MCPHub::BuildSessionMCPTools() {
  // The session that makes the call: without one nobody vouches for what
  // the new work may do.
  auto calling_session = [this](const mcp::CallToolRequest& req) -> Result<Session> {
    Json meta = RequestSessionMeta(req.meta, req.headers ? &*req.headers : nullptr);
    auto id = meta.find("sessionId");
    // An id that is missing, not a string or unknown to the store ends in the same error below.
    if (id != meta.end() && id->is_string()) {
      // The record is looked up at each call, so the permission mode inherited or compared below
      // is the stored one, not one sent along with the request.
      if (auto s = h_.SessionStore().GetSession(TrimSpace(id->get_ref<const std::string&>()))) return std::move(*s);
    }
    return std::unexpected(Error("session tools require a calling session"));
  };

  std::vector<MCPToolRegistration> tools;
  tools.push_back(NewMCPToolRegistration<McpNoInput, McpOpenValue>(
      McpToolNamed("session_list", "List Tulm sessions"),
      [this](const ContextPtr&, const mcp::CallToolRequest&, const McpNoInput&) -> Result<McpOpenValue> {
        Handler::SessionPage page = h_.VisibleSessions(0, 0);
        json::OrderedJson sessions = json::OrderedJson::array();
        for (const Session& s : page.sessions) sessions.push_back(SessionRecordJson(s));
        json::OrderedJson out = json::OrderedJson::object();
        out["sessions"] = std::move(sessions);
        out["total"] = page.total;
        return out;
      }));

  tools.push_back(NewMCPToolRegistration<McpSessionID, McpOpenValue>(
      McpToolNamed("session_get", "Get one Tulm session and its events"),
      [this](const ContextPtr&, const mcp::CallToolRequest&, const McpSessionID& in) -> Result<McpOpenValue> {
        auto session = h_.PublicSession(in.SessionID);
        if (!session) return std::unexpected(Error("session not found"));
        // Null stands for a log that could not be read, an empty array for a session without
        // events, so a client can tell the two apart.
        json::OrderedJson events = nullptr;
        if (auto stored = h_.SessionStore().Events(in.SessionID)) {
          events = json::OrderedJson::array();
          for (const acp::SessionEvent& e : *stored) {
            auto text = acp::Marshal(e);
            // Each event goes through its own JSON text, so the result has the form acp::Marshal
            // gives it. One failure drops the whole list, so a partial log is not shown as a
            // complete one.
            auto value = text ? json::ParseOrdered(*text) : Result<json::OrderedJson>(std::unexpected(text.error()));
            if (!value) {
              events = nullptr;  // as an unreadable log
              break;
            }
            events.push_back(std::move(*value));
          }
        }
        json::OrderedJson out = json::OrderedJson::object();
        out["session"] = SessionRecordJson(*session);
        out["events"] = std::move(events);
        return out;
      }));

  tools.push_back(NewMCPToolRegistration<McpSessionCreate, McpOpenValue>(
      McpToolNamed("session_create", "Create and start an Tulm session"),
      [this, calling_session](const ContextPtr& ctx, const mcp::CallToolRequest& req,
                              const McpSessionCreate& in) -> Result<McpOpenValue> {
        if (TrimSpace(in.Instruction).empty()) return std::unexpected(Error("instruction is required"));
        // Checked before anything is prepared or stored, so a call without a calling session
        // creates nothing.
        auto caller = calling_session(req);
        if (!caller) return std::unexpected(caller.error());
        // A relative workdir would depend on where serve was started.
        if (std::string_view w = TrimSpace(in.Workdir); !w.empty() && w.front() != '/') {
          return std::unexpected(Error("workdir must be an existing absolute directory"));
        }
        sessionstore::CreateSession request;
        request.Title = in.Title;
        request.Instruction = in.Instruction;
        request.Workdir = in.Workdir;
        request.Agent = in.Agent;
        request.Model = in.Model;
        request.Source = "mcp";
        // Never more permissive than the session that asks for it.
        request.PermissionMode = sessionstore::NormalizePermissionMode(caller->PermissionMode);
        // Runs under the caller's context and before the store is asked to create anything, so a
        // refusal here returns without a new session.
        if (auto st = h_.PrepareCreateSession(ctx, request); !st) return std::unexpected(st.error());
        // The creation must not be left half done by a caller that goes away.
        auto created = h_.SessionStore().CreateSessionContext(Context::Background(), request);
        if (!created) return std::unexpected(created.error());
        h_.BroadcastSessionUpdate(&*created);
        if (auto st = h_.EnqueueInput(created->ID, in.Instruction, in.Model); !st) return std::unexpected(st.error());
        // Read again because queueing the input may have changed the record; if that read fails,
        // the record from the creation is returned.
        return SessionRecordJson(h_.SessionStore().GetSession(created->ID).value_or(*created));
      }));

  tools.push_back(NewMCPToolRegistration<McpSessionInput, McpOpenValue>(
      McpToolNamed("session_input", "Send follow-up input to an Tulm session"),
      [this, calling_session](const ContextPtr&, const mcp::CallToolRequest& req,
                              const McpSessionInput& in) -> Result<McpOpenValue> {
        if (TrimSpace(in.Input).empty()) return std::unexpected(Error("input is required"));
        auto caller = calling_session(req);
        if (!caller) return std::unexpected(caller.error());
        // Input to a session that may do more than the caller would let the
        // caller do it through that session.
        if (auto target = h_.PublicSession(in.SessionID);
            target && PermissionRank(target->PermissionMode) > PermissionRank(caller->PermissionMode)) {
          // Equal ranks pass: a caller of rank 1 may send to ranks 0 and 1 and is refused at rank
          // 2.
          return std::unexpected(Errorf("session {} is more permissive than the calling session", Quote(in.SessionID)));
        }
        if (auto st = h_.EnqueueInput(in.SessionID, in.Input, ""); !st) return std::unexpected(st.error());
        return OkFor(in.SessionID);
      }));

  tools.push_back(NewMCPToolRegistration<McpSessionID, McpOpenValue>(
      McpToolNamed("session_cancel", "Cancel a running Tulm session"),
      [this](const ContextPtr& ctx, const mcp::CallToolRequest&, const McpSessionID& in) -> Result<McpOpenValue> {
        auto session = h_.PublicSession(in.SessionID);
        if (!session) return std::unexpected(Error("session not found"));
        // Only a started session has its executor cancelled. If that fails, the call returns
        // before the approvals are cancelled and idle is recorded, so a session whose executor may
        // still run is not reported idle.
        if (h_.SessionStarted(in.SessionID)) {
          if (auto st = h_.CancelExecutor(ctx, *session); !st) return std::unexpected(st.error());
        }
        // This and the idle event also apply to a session that was not started.
        h_.Approvals().CancelSession(in.SessionID);
        h_.RecordStateEvent(in.SessionID, acp::kStateIdle);
        return OkFor(in.SessionID);
      }));
  return tools;
}

}  // namespace tulm::handler
