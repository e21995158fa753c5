/*
 * Builds the JSON params for the kernel's session and prompt calls from one
 * TulmKernelSessionParams. The session builders are layered: load extends the new-session object
 * and resume extends load, so a change to the new-session params reaches all three. Prompt params
 * are assembled separately but share the provider entry and the mode normalisation. Nothing is
 * kept between calls; each builder returns a fresh value.
 */
#include "internal/executor/kernel/params.h"

#include "base/strings.h"
#include "internal/acp/permission_mode.h"

namespace tulm::executor::kernel {

namespace {

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

// The `_meta.tulm` of the session calls.
Json SessionMeta(const std::vector<Json>& history_seed, const TulmKernelSessionParams& p) {
  Json tulm = {
      {"sessionId", p.session_id},
      {"provider", TulmKernelProvider(p.session_id, p.provider, p.model, p.gateway_url,
                                      p.local_api_token)},
      {"permissionMode", acp::NormalizePermissionMode(p.permission_mode)},
      {"historySchema", 3},
  };
  // Blank is tested on a trimmed copy, but the prompt is stored as given, so its outer whitespace
  // survives. A blank prompt leaves the key out instead of sending "".
  if (!Blank(p.system_prompt)) tulm["systemPrompt"] = p.system_prompt;
  if (!history_seed.empty()) tulm["history"] = history_seed;
  return tulm;
}

}  // namespace

Json TulmKernelProvider(std::string_view session_id, std::string_view provider,
                        std::string_view model, std::string_view gateway_url,
                        std::string_view token) {
  std::string_view p = TrimSpace(provider);
  std::string_view m = TrimSpace(model);
  // The provider prefix needs both parts and a model other than "auto": "p1" and "m1" give
  // "p1/m1", while "p1" and "auto" stay "auto". A blank model gives "" even when a provider is
  // set.
  std::string routed = !p.empty() && !m.empty() && m != "auto"
                           ? std::string(p) + "/" + std::string(m)
                           : std::string(m);
  std::string_view base_url = gateway_url;
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return {
      {"name", "tulm-gateway:" + std::string(session_id)},
      {"type", "openai"},
      {"api_key", token},
      {"base_url", base_url},
      {"model", routed},
      {"enable", true},
  };
}

Json TulmKernelMCPServers(std::string_view mcp_url, std::string_view token,
                          std::string_view session_id) {
  Json servers = Json::array();
  // The result is still an array here, so "mcpServers" is present in the session params even
  // without a server.
  if (Blank(mcp_url)) return servers;
  servers.push_back({
      {"type", "http"},
      {"name", "tulm"},
      {"url", mcp_url},
      {"headers",
       Json::array({{{"name", "Authorization"}, {"value", "Bearer " + std::string(token)}},
                    {{"name", "X-Tulm-Session-ID"}, {"value", session_id}}})},
  });
  return servers;
}

Json TulmKernelNewSessionParams(const std::vector<Json>& history_seed,
                                const TulmKernelSessionParams& params) {
  return {
      {"cwd", params.cwd},
      {"mcpServers", TulmKernelMCPServers(params.mcp_url, params.local_api_token, params.session_id)},
      {"_meta", {{"tulm", SessionMeta(history_seed, params)}}},
  };
}

Json TulmKernelV1SessionParams(const std::vector<Json>& history_seed,
                               const TulmKernelSessionParams& params) {
  Json out = TulmKernelNewSessionParams(history_seed, params);
  // The same id also sits under "_meta.tulm"; this adds the top-level copy.
  out["sessionId"] = params.session_id;
  return out;
}

Json TulmKernelResumeSessionParams(const std::vector<Json>& history_seed,
                                   const TulmKernelSessionParams& params) {
  Json out = TulmKernelV1SessionParams(history_seed, params);
  out["replayFrom"] = {{"type", "start"}};
  return out;
}

Json TulmKernelPromptBlocks(const std::vector<acp::ContentBlock>& prompt) {
  Json blocks = Json::array();
  for (const acp::ContentBlock& block : prompt) {
    blocks.push_back({{"type", "text"}, {"text", block.TextValue()}});
  }
  return blocks;
}

// Takes the blocks by value so they can be moved into the result. Unlike the session calls,
// "_meta.tulm" carries no session id, history or history schema here.
Json TulmKernelPromptParams(const TulmKernelSessionParams& params, Json prompt_blocks) {
  Json tulm = {
      {"provider", TulmKernelProvider(params.session_id, params.provider, params.model,
                                      params.gateway_url, params.local_api_token)},
      {"permissionMode", acp::NormalizePermissionMode(params.permission_mode)},
  };
  // Same rule as in SessionMeta: blank is omitted, anything else is sent untrimmed.
  if (!Blank(params.system_prompt)) tulm["systemPrompt"] = params.system_prompt;
  return {
      {"sessionId", params.session_id},
      {"prompt", std::move(prompt_blocks)},
      {"_meta", {{"tulm", std::move(tulm)}}},
  };
}

}  // namespace tulm::executor::kernel
