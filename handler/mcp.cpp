// The /mcp endpoint, the caller metadata of tool calls and the discovery
// text of "list_group_tools".
#include "handler/mcp.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "handler/handler.h"

namespace tulm::handler {

// http_ is built from server_, so server_ must stay declared before it.
MCPHub::MCPHub(Handler& handler) : h_(handler), http_(server_.SDKServer()) {}

MCPHub::~MCPHub() { Close(); }

void MCPHub::Close() { server_.Close(); }

Json MCPHub::RequestSessionMeta(const std::optional<Json>& meta, const http::Header* headers) const {
  Json out = Json::object();
  if (meta && meta->is_object()) {
    // A "tulm" entry that is no object is ignored; the headers then fill an empty object.
    if (auto tulm = meta->find("tulm"); tulm != meta->end() && tulm->is_object()) out = *tulm;
  }
  if (headers == nullptr) return out;
  if (std::string id(TrimSpace(headers->Get("X-Tulm-Session-ID"))); !id.empty()) {
    // An unknown session still sets sessionId below, but leaves a workingDirectory from the
    // metadata as it was.
    if (auto session = h_.SessionStore().GetSession(id)) out["workingDirectory"] = session->Workdir;
    out["sessionId"] = std::move(id);
  }
  if (std::string scope(TrimSpace(headers->Get("X-Tulm-Browser-Scope"))); !scope.empty()) {
    out["browserScope"] = std::move(scope);
  }
  return out;
}

std::string TruncateRunes(std::string_view text, size_t n) {
  size_t at = 0;
  for (size_t count = 0; at < text.size(); ++count) {
    // Tested only while bytes remain, so a text of exactly n code points gets no mark: with n = 2,
    // "ab" stays and "abc" becomes "ab…".
    if (count == n) return std::string(text.substr(0, at)) + "…";
    at += static_cast<size_t>(DecodeRune(text.substr(at)).size);
  }
  return std::string(text);
}

std::string SanitizeGroupDescription(std::string_view text) {
  std::string out;
  bool space = false;
  for (size_t at = 0; at < text.size();) {
    Rune r = DecodeRune(text.substr(at));
    if (IsSpaceRune(r.value)) {
      space = true;
    } else {
      // The space waits for the next visible character, so runs at either end vanish: "  a  b "
      // gives "a b".
      if (space && !out.empty()) out += ' ';
      space = false;
      out.append(text.substr(at, static_cast<size_t>(r.size)));
    }
    at += static_cast<size_t>(r.size);
  }
  return TruncateRunes(out, kGroupDescriptionMaxRunes);
}

std::string GroupSourceLabel(std::string_view source) {
  return TrimSpace(source).empty() ? std::string("builtin") : std::string(source);
}

std::string BuildGroupDiscoveryDescription(const std::vector<MCPToolGroup>& groups) {
  std::string text(kListGroupToolsBase);
  if (groups.empty()) return text;
  text += "\nAvailable groups (pass one of these names as groupName):";
  for (size_t i = 0; i < groups.size(); ++i) {
    const MCPToolGroup& g = groups[i];
    std::string line = "\n- " + g.Name + " [" + GroupSourceLabel(g.Source) + "]";
    if (std::string description = SanitizeGroupDescription(g.Description); !description.empty()) {
      line += ": " + description;
    }
    // The first group that doesn't fit ends the list, even if a later one is shorter: stopping at
    // i = 7 of 10 reports 3 more. That closing line is not counted against the limit.
    if (text.size() + line.size() > kDiscoveryMaxBytes) {
      text += fmt::format("\n... and {} more groups", groups.size() - i);
      break;
    }
    text += line;
  }
  return text;
}

Status MCPHub::RefreshGroupDiscovery() {
  // Held from reading the groups to publishing the text, or a slower rebuild could put an older
  // list over a newer one.
  std::lock_guard lock(group_discovery_mu_);
  return server_.UpsertTool(ListGroupToolsRegistration(BuildGroupDiscoveryDescription(server_.Groups())));
}

}  // namespace tulm::handler
