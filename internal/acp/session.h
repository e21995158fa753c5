// The requests that open and drive a session: "session/new" with the MCP
// servers an agent is to use, and "session/prompt".
#ifndef TULM_INTERNAL_ACP_SESSION_H_
#define TULM_INTERNAL_ACP_SESSION_H_

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/acp/codec.h"
#include "internal/acp/content.h"

namespace tulm::acp {

inline constexpr std::string_view kMethodSessionPrompt = "session/prompt";

struct HTTPHeader {
  Json meta;
  std::string name;
  std::string value;
  NullFields null_fields;
};
using EnvVariable = HTTPHeader;

// The lists of the MCP server records and of NewSessionRequest are never
// null-tracked: an explicit null reads as absent and is never written.
struct MCPServerHTTP {
  Json meta;
  std::optional<std::vector<HTTPHeader>> headers;
  std::string name;
  std::string url;
  NullFields null_fields;
};

struct MCPServerStdio {
  Json meta;
  std::optional<std::vector<std::string>> args;
  std::string command;
  std::optional<std::vector<EnvVariable>> env;
  std::string name;
  NullFields null_fields;
};

using MCPServerVariantHTTP = Variant<TypeTag, "http", MCPServerHTTP>;
using MCPServerVariantStdio = Variant<TypeTag, "stdio", MCPServerStdio>;

struct MCPServer {
  std::optional<MCPServerVariantHTTP> http;
  std::optional<MCPServerVariantStdio> stdio;
  Json other;
};

struct NewSessionRequest {
  Json meta;
  std::optional<std::vector<std::string>> additional_directories;
  std::string cwd;
  std::optional<std::vector<MCPServer>> mcp_servers;
  NullFields null_fields;
};

struct PromptRequest {
  Json meta;
  std::optional<std::vector<ContentBlock>> prompt;  // required: null when absent
  std::string session_id;
  NullFields null_fields;
};

// The answer to "session/prompt"; the stop reason is not part of it.
struct PromptResponse {
  Json meta;
  NullFields null_fields;
};

TULM_ACP_DECLARE_CODEC(HTTPHeader);
TULM_ACP_DECLARE_NULLS(HTTPHeader);
TULM_ACP_DECLARE_CODEC(MCPServerHTTP);
TULM_ACP_DECLARE_NULLS(MCPServerHTTP);
TULM_ACP_DECLARE_CODEC(MCPServerStdio);
TULM_ACP_DECLARE_NULLS(MCPServerStdio);
TULM_ACP_DECLARE_CODEC(MCPServer);
TULM_ACP_DECLARE_CODEC(NewSessionRequest);
TULM_ACP_DECLARE_NULLS(NewSessionRequest);
TULM_ACP_DECLARE_CODEC(PromptRequest);
TULM_ACP_DECLARE_NULLS(PromptRequest);
TULM_ACP_DECLARE_CODEC(PromptResponse);
TULM_ACP_DECLARE_NULLS(PromptResponse);

// ("session/prompt", the prompt of blocks in session_id), `_meta` unset.
std::pair<std::string, PromptRequest> Prompt(std::string session_id,
                                             std::vector<ContentBlock> blocks);

}  // namespace tulm::acp

#endif  // TULM_INTERNAL_ACP_SESSION_H_
