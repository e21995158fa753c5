/*
 * Ties the session requests, the prompt answer and the MCP server records to their JSON keys, and
 * builds the prompt message. Each Schema pairs keys with members, or lists the alternatives of a
 * union, and the macros below the schemas define the codecs that session.h declares. The schemas
 * come first because a specialization must be declared before a use that would instantiate it.
 */
#include "internal/acp/session.h"

#include "internal/acp/codec_impl.h"

namespace tulm::acp {

namespace codec {

// EnvVariable is an alias of HTTPHeader, so the `env` entries of a stdio server use this schema
// too; a change here alters both.
template <>
struct Schema<HTTPHeader> {
  static constexpr std::string_view kName = "HTTPHeader";
  static constexpr auto kFields =
      std::make_tuple(MetaField(&HTTPHeader::meta), Required("name", &HTTPHeader::name),
                      Required("value", &HTTPHeader::value));
};

template <>
struct Schema<MCPServerHTTP> {
  static constexpr std::string_view kName = "MCPServerHTTP";
  static constexpr auto kFields = std::make_tuple(
      MetaField(&MCPServerHTTP::meta), Untracked("headers", &MCPServerHTTP::headers),
      Required("name", &MCPServerHTTP::name), Required("url", &MCPServerHTTP::url));
};

template <>
struct Schema<MCPServerStdio> {
  static constexpr std::string_view kName = "MCPServerStdio";
  static constexpr auto kFields = std::make_tuple(
      MetaField(&MCPServerStdio::meta), Untracked("args", &MCPServerStdio::args),
      Required("command", &MCPServerStdio::command), Untracked("env", &MCPServerStdio::env),
      Required("name", &MCPServerStdio::name));
};

// Lists alternatives instead of keys. `other` is not among them, and a new transport needs both a
// member in MCPServer and an entry here.
template <>
struct Schema<MCPServer> {
  static constexpr std::string_view kName = "MCPServer";
  static constexpr auto kMembers = std::make_tuple(&MCPServer::http, &MCPServer::stdio);
};

template <>
struct Schema<NewSessionRequest> {
  static constexpr std::string_view kName = "NewSessionRequest";
  static constexpr auto kFields = std::make_tuple(
      MetaField(&NewSessionRequest::meta),
      Untracked("additionalDirectories", &NewSessionRequest::additional_directories),
      Required("cwd", &NewSessionRequest::cwd),
      Untracked("mcpServers", &NewSessionRequest::mcp_servers));
};

// The key is required although the member is an optional, so an unset prompt stays distinct from
// an empty list.
template <>
struct Schema<PromptRequest> {
  static constexpr std::string_view kName = "PromptRequest";
  static constexpr auto kFields =
      std::make_tuple(MetaField(&PromptRequest::meta), Required("prompt", &PromptRequest::prompt),
                      Required("sessionId", &PromptRequest::session_id));
};

template <>
struct Schema<PromptResponse> {
  static constexpr std::string_view kName = "PromptResponse";
  static constexpr auto kFields = std::make_tuple(MetaField(&PromptResponse::meta));
};

}  // namespace codec

TULM_ACP_DEFINE_RECORD(HTTPHeader)
TULM_ACP_DEFINE_RECORD(MCPServerHTTP)
TULM_ACP_DEFINE_RECORD(MCPServerStdio)
TULM_ACP_DEFINE_UNION(MCPServer)
TULM_ACP_DEFINE_RECORD(NewSessionRequest)
TULM_ACP_DEFINE_RECORD(PromptRequest)
TULM_ACP_DEFINE_RECORD(PromptResponse)

std::pair<std::string, PromptRequest> Prompt(std::string session_id,
                                             std::vector<ContentBlock> blocks) {
  // Both arguments are moved, not copied. Assigning the blocks always sets the optional, so an
  // empty vector gives an empty list and not a missing prompt.
  PromptRequest request;
  request.prompt = std::move(blocks);
  request.session_id = std::move(session_id);
  return {std::string(kMethodSessionPrompt), std::move(request)};
}

}  // namespace tulm::acp
