// The host's MCP tools for the Codex executor: one MCP client inside the
// host, "tulm-executor-router", joined by an in-memory pipe to the hub's
// protocol server. Codex never reaches /mcp; it gets the hub's top-level
// tools as dynamic tools and calls them through this router, each call
// carrying its caller in _meta.tulm as the hub expects.
#ifndef TULM_HANDLER_CODEX_TOOLS_H_
#define TULM_HANDLER_CODEX_TOOLS_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "internal/executor/executor.h"
#include "internal/mcp/mcp.h"
#include "internal/sessionstore/store.h"

namespace tulm::handler {

// "data:", the MIME type (blank: "application/octet-stream"), ";base64,"
// and the bytes in standard padded base64.
std::string DataURL(std::string_view mime_type, std::string_view bytes);

// A tool result as the content items Codex takes: text, images and audio
// as data URLs, other content as its JSON text; structured content
// replaces the text items and comes last. Never empty: no result, or
// nothing to show, is one empty "inputText".
std::vector<Json> CodexToolContentItems(const mcp::CallToolResult* result);

class ExecutorRouter {
 public:
  ExecutorRouter(mcp::Server& server, sessionstore::Store& store) : server_(server), store_(store) {}
  ~ExecutorRouter() { Close(); }
  ExecutorRouter(const ExecutorRouter&) = delete;
  ExecutorRouter& operator=(const ExecutorRouter&) = delete;

  // Joins a new client to the protocol server over an in-memory pipe.
  Status Connect() EXCLUDES(mu_);
  // The client first, then the server's side. Idempotent.
  void Close() EXCLUDES(mu_);

  // The server's top-level tools with a name, sorted by name; the same for
  // every session.
  Result<std::vector<executor::DynamicTool>> ListDynamicTools(const ContextPtr& ctx, const std::string& session_id)
      EXCLUDES(mu_);
  // Calls a tool for a session that still exists; success is the result's
  // error flag negated.
  Result<executor::DynamicToolResult> CallDynamicTool(const ContextPtr& ctx, const executor::DynamicToolCall& call)
      EXCLUDES(mu_);

 private:
  std::shared_ptr<mcp::Client> Client() const EXCLUDES(mu_);

  mcp::Server& server_;
  sessionstore::Store& store_;
  mutable Mutex mu_;
  std::shared_ptr<mcp::ServerSession> server_session_ GUARDED_BY(mu_);
  std::shared_ptr<mcp::Client> client_ GUARDED_BY(mu_);
};

}  // namespace tulm::handler

#endif  // TULM_HANDLER_CODEX_TOOLS_H_
