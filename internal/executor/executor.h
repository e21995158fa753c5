// The seam between the session layer and the executors that run agents: the
// Executor interface, the callbacks an executor reports through, and the
// records passed across.
#ifndef TULM_INTERNAL_EXECUTOR_EXECUTOR_H_
#define TULM_INTERNAL_EXECUTOR_EXECUTOR_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/acp/content.h"
#include "internal/acp/session.h"
#include "internal/acp/session_event.h"
#include "internal/acp/state.h"
#include "internal/executor/catalog_model.h"

namespace tulm::executor {

// The answers to an approval request.
inline constexpr std::string_view kDecisionAccept = "accept";
inline constexpr std::string_view kDecisionAcceptForSession = "acceptForSession";
inline constexpr std::string_view kDecisionDecline = "decline";
inline constexpr std::string_view kDecisionCancel = "cancel";

// Opens an executor session. The ACP part is all that reaches JSON: encoding
// this record (acp::Marshal) writes exactly the ACP record, and decoding
// fills only that part, so the token and the other fields never leave memory.
struct NewSessionRequest : acp::NewSessionRequest {
  std::string session_id;
  Json metadata;  // a copy of the session's `addition` map
  std::string provider;
  std::string model;
  std::string gateway_url;      // endpoint + "/v1"; empty without endpoint or gateway
  std::string local_api_token;  // for the child's calls back into the host
  std::string system_prompt;
  std::string mcp_url;  // endpoint + "/mcp"; empty without endpoint
};

// A session whose stored events hold a conversation.
struct ResumeSessionRequest : NewSessionRequest {
  std::vector<acp::SessionEvent> history;  // in the store's order
};

struct PromptRequest {
  std::string session_id;
  std::string permission_mode;
  std::string cwd;
  std::vector<acp::ContentBlock> prompt;
  std::string provider;
  std::string model;
  Json metadata;
  std::string gateway_url;
  std::string local_api_token;
  std::string system_prompt;
  std::string mcp_url;
  std::vector<CodexCatalogModel> gateway_models;
};

struct PromptResult {
  acp::StopReason stop_reason;
  std::string summary;  // empty when there is none
  Json metadata;        // merged into the session's `addition`
};

// What an executor hands to Emit. An event may carry metadata alone.
struct Event {
  std::string session_id;
  std::shared_ptr<acp::SessionEvent> session_event;  // may be null
  // Entries to merge into a session's `addition`: a null value removes its
  // key; an entry `sessionId` names the session to merge into instead.
  Json metadata;
};

struct ApprovalRequest {
  std::string session_id;
  std::string request_id;  // the peer's id as its raw JSON text
  std::string method;
  Json params;
};

struct DynamicTool {
  std::string name;
  std::string description;
  Json input_schema;
};

struct DynamicToolCall {
  std::string session_id;
  std::string thread_id;
  std::string turn_id;
  std::string call_id;
  std::string name;
  Json arguments;
};

struct DynamicToolResult {
  std::vector<Json> content_items;
  bool success = false;
};

using EmitFunc = std::function<void(Event)>;
// Returns one of the decisions; on failure (time-out, the context ended, the
// request could not be recorded) the error stands for "cancel".
using ApproveFunc = std::function<Result<std::string>(const ContextPtr&, const ApprovalRequest&)>;
using ListToolsFunc = std::function<Result<std::vector<DynamicTool>>(
    const ContextPtr&, const std::string& session_id)>;
using CallDynamicToolFunc =
    std::function<Result<DynamicToolResult>(const ContextPtr&, const DynamicToolCall&)>;

// Handed to every executor constructor of one registry. An executor without
// Approve declines every request itself; one without Emit drops its events.
struct Options {
  std::string config_dir;
  EmitFunc emit;
  ApproveFunc approve;
  ListToolsFunc list_tools;
  CallDynamicToolFunc call_dynamic_tool;
  std::string codex_command;  // empty: the executor's own choice
  std::vector<std::string> codex_args;
  bool skip_codex_check = false;
  std::string tulm_kernel_command;  // empty: the installed kernel
  std::vector<std::string> tulm_kernel_args;
};

// One executor instance, shared by every session of one agent. The session
// layer calls, per session: NewSession or ResumeSession once, Prompt per turn,
// Cancel to end a turn early, CloseSession when the session leaves. Only the
// registry calls Close.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual Status NewSession(const ContextPtr& ctx, const NewSessionRequest& request) = 0;
  virtual Status ResumeSession(const ContextPtr& ctx, const ResumeSessionRequest& request) = 0;
  // Runs one turn to its end, reporting through Emit meanwhile. The result is
  // filled on failure too: its stop reason ends the turn.
  virtual Status Prompt(const ContextPtr& ctx, const PromptRequest& request,
                        PromptResult* result) = 0;
  virtual Status Cancel(const ContextPtr& ctx, const std::string& session_id) = 0;
  virtual Status CloseSession(const ContextPtr& ctx, const std::string& session_id) = 0;
  virtual Status Close() = 0;
};

}  // namespace tulm::executor

#endif  // TULM_INTERNAL_EXECUTOR_EXECUTOR_H_
