// GET, PUT and DELETE /agents: the desktop application's view of the agent
// profiles.
#include "base/strings.h"
#include "handler/handler.h"
#include "handler/mcp.h"
#include "handler/orchestration.h"

namespace tulm::handler {

using mux::BadRequest;

void Handler::BuildAgentRoutes() {
  mux_.HandleFunc("GET /agents", [this](mux::Context& c) { return AgentList(c); });
  mux_.HandleFunc("PUT /agents/{id}", [this](mux::Context& c) { return AgentPut(c); });
  mux_.HandleFunc("DELETE /agents/{id}", [this](mux::Context& c) { return AgentDelete(c); });
}

Status Handler::AgentList(mux::Context& c) {
  json::OrderedJson agents = json::OrderedJson::array();
  for (const agent::Profile& p : agents_->List(false)) agents.push_back(agent::ToJson(p));
  return c.JSON(json::OrderedJson{{"agents", std::move(agents)}, {"schemaVersion", agent::kSchemaVersion}}, 200);
}

Status Handler::AgentPut(mux::Context& c) {
  json::Json body;
  if (auto st = c.Bind(body); !st) return BadRequest(st.error());
  agent::Profile profile;
  if (auto st = agent::FromJson(body, &profile); !st) return BadRequest(st.error());
  std::string id = agent::NormalizeID(c.Request().PathValue("id"));
  if (!profile.ID.empty() && agent::NormalizeID(profile.ID) != id) return BadRequest(Error("agent id mismatch"));
  profile.ID = id;
  auto stored = agents_->Put(c.Request().ctx, std::move(profile));
  if (!stored) return BadRequest(stored.error());
  RefreshSessionMCPToolsAfterAgentChange();
  return c.JSON(agent::ToJson(*stored), 200);
}

Status Handler::AgentDelete(mux::Context& c) {
  if (auto st = agents_->Delete(c.Request().ctx, c.Request().PathValue("id")); !st) return BadRequest(st.error());
  RefreshSessionMCPToolsAfterAgentChange();
  c.NoContent(204);
  return {};
}

// The session tools and the "handoff" tool list the enabled agents.
void Handler::RefreshSessionMCPToolsAfterAgentChange() {
  if (auto st = RefreshSessionMCPTools(); !st) {
    log::Warn("refresh session MCP tools after agent change failed", {{"error", st.error()}});
  }
}

Status Handler::RefreshSessionMCPTools() {
  if (!mcp_) return {};
  if (auto st = mcp_->RefreshSessionMCPTools(); !st) return st;
  return HostOrchestration() ? RefreshHandoffMCPTool(*this) : Status{};
}

}  // namespace tulm::handler
