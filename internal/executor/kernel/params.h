// The parameters the kernel executor sends with "session/new",
// "session/load", "session/resume" and "session/prompt": the provider entry
// that points the kernel at the host's gateway, the host's MCP endpoint, and
// the session's mode, system prompt and history seed.
#ifndef TULM_INTERNAL_EXECUTOR_KERNEL_PARAMS_H_
#define TULM_INTERNAL_EXECUTOR_KERNEL_PARAMS_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "internal/acp/content.h"

namespace tulm::executor::kernel {

// The values the session params are built from.
struct TulmKernelSessionParams {
  std::string session_id;
  std::string cwd;
  std::string mcp_url;
  std::string local_api_token;
  std::string provider;
  std::string model;
  std::string gateway_url;
  std::string system_prompt;
  std::string permission_mode;
};

Json TulmKernelProvider(std::string_view session_id, std::string_view provider,
                        std::string_view model, std::string_view gateway_url,
                        std::string_view token);
// [] without an MCP URL, else the host's one "http" server with its headers.
Json TulmKernelMCPServers(std::string_view mcp_url, std::string_view token,
                          std::string_view session_id);
Json TulmKernelNewSessionParams(const std::vector<Json>& history_seed,
                                const TulmKernelSessionParams& params);
// "session/load": the new-session params with the top-level "sessionId".
Json TulmKernelV1SessionParams(const std::vector<Json>& history_seed,
                               const TulmKernelSessionParams& params);
// "session/resume": those with "replayFrom": {"type": "start"}.
Json TulmKernelResumeSessionParams(const std::vector<Json>& history_seed,
                                   const TulmKernelSessionParams& params);

// The prompt as text blocks: a text block's text, an unknown block's "text"
// member when it is a text, "" for every other block.
Json TulmKernelPromptBlocks(const std::vector<acp::ContentBlock>& prompt);
// The params of "session/prompt".
Json TulmKernelPromptParams(const TulmKernelSessionParams& params, Json prompt_blocks);

}  // namespace tulm::executor::kernel

#endif  // TULM_INTERNAL_EXECUTOR_KERNEL_PARAMS_H_
