/*
 * Offers the tools of an in-process MCP server to an executor as dynamic tools. Connect joins a
 * server session and a client over an in-memory pipe; listing and calling then go through that
 * client, and Close takes both down. Tool results are turned into the content items the executor
 * expects. The mutex guards only the two connection pointers, so no lock is held during a
 * handshake, a call or a close.
 */
#include "handler/codex_tools.h"

#include <algorithm>
#include <utility>

#include "base/strings.h"
#include "internal/executor/base64.h"

namespace tulm::handler {

namespace {

// The in-memory handshake never waits on anything outside the process.
constexpr auto kConnectTimeout = std::chrono::seconds(30);

// Returned while there is no client, that is before Connect has succeeded or after Close.
Error ErrRouterUnavailable() { return Error("internal MCP router is unavailable"); }

Json TextItem(std::string text) { return Json{{"type", "inputText"}, {"text", std::move(text)}}; }

}  // namespace

// A blank type falls back to the generic one. For example, "image/png" with the bytes "abc" gives
// "data:image/png;base64,YWJj".
std::string DataURL(std::string_view mime_type, std::string_view bytes) {
  std::string out = "data:";
  out += TrimSpace(mime_type).empty() ? std::string_view("application/octet-stream") : mime_type;
  out += ";base64,";
  out += executor::EncodeBase64(bytes);
  return out;
}

// Structured content takes the place of the text items and comes last: a text, an image and the
// structured value {"n":1} give the image followed by one text item {"n":1}. The list is never
// empty; a null or empty result gives one empty text item.
std::vector<Json> CodexToolContentItems(const mcp::CallToolResult* result) {
  std::vector<Json> items;
  if (result == nullptr) return {TextItem("")};
  std::string structured;
  if (result->structured_content && !result->structured_content->is_null()) {
    structured = json::Encode(*result->structured_content);
  }
  for (const mcp::Content& c : result->content) {
    if (c.type == "image" || c.type == "audio") {
      // The wire carries base64; bytes that are none are shown as they came.
      if (auto bytes = executor::DecodeBase64(c.data)) {
        bool image = c.type == "image";
        items.push_back(Json{{"type", image ? "inputImage" : "inputAudio"},
                             {image ? "imageUrl" : "audioUrl", DataURL(c.mime_type, *bytes)}});
        continue;
      }
    } else if (c.type == "text") {
      if (structured.empty()) items.push_back(TextItem(c.text));
      continue;
    }
    // Reached by other content types and by media that did not decode; the whole item is shown as
    // JSON rather than lost.
    items.push_back(TextItem(json::Encode(c.ToJson())));
  }
  if (!structured.empty()) items.push_back(TextItem(std::move(structured)));
  if (items.empty()) items.push_back(TextItem(""));
  return items;
}

Status ExecutorRouter::Connect() {
  auto [server_end, client_end] = mcp::NewPipe();
  auto session = server_.Connect(std::move(server_end));
  if (!session) return std::unexpected(Wrapf(session.error(), "connect internal MCP server"));
  std::shared_ptr<mcp::ServerSession> server_session = std::move(*session);
  auto [ctx, cancel] = WithTimeout(Context::Background(), kConnectTimeout);
  auto client = mcp::Client::Connect(ctx, std::move(client_end),
                                     mcp::ClientOptions{.implementation = {"tulm-executor-router", "", "1"}});
  cancel();
  if (!client) {
    // The server side is already running at this point, so it is closed here; the members stay
    // untouched.
    server_session->Close();
    return std::unexpected(Wrapf(client.error(), "connect internal MCP client"));
  }
  MutexLock lock(&mu_);
  server_session_ = std::move(server_session);
  client_ = std::move(*client);
  return {};
}

// The pointers are taken out under the lock and closed outside it. A second Close finds them null
// and does nothing.
void ExecutorRouter::Close() {
  std::shared_ptr<mcp::Client> client;
  std::shared_ptr<mcp::ServerSession> server_session;
  {
    MutexLock lock(&mu_);
    client = std::move(client_);
    server_session = std::move(server_session_);
    client_.reset();
    server_session_.reset();
  }
  if (client) (void)client->Close();
  if (server_session) server_session->Close();
}

// Returns a shared copy, so the client object stays alive for a call in progress even if Close
// runs meanwhile.
std::shared_ptr<mcp::Client> ExecutorRouter::Client() const {
  MutexLock lock(&mu_);
  return client_;
}

// The session id is ignored: the list is the same for all sessions. Tools with a blank name are
// dropped, and sorting by name keeps the order stable.
Result<std::vector<executor::DynamicTool>> ExecutorRouter::ListDynamicTools(const ContextPtr& ctx,
                                                                             const std::string&) {
  auto client = Client();
  if (!client) return std::unexpected(ErrRouterUnavailable());
  auto tools = client->ListTools(ctx);
  if (!tools) return std::unexpected(tools.error());
  std::vector<executor::DynamicTool> out;
  for (mcp::Tool& t : *tools) {
    if (TrimSpace(t.name).empty()) continue;
    out.push_back(executor::DynamicTool{std::move(t.name), t.description.value_or(""),
                                        t.input_schema.value_or(Json())});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

Result<executor::DynamicToolResult> ExecutorRouter::CallDynamicTool(const ContextPtr& ctx,
                                                                    const executor::DynamicToolCall& call) {
  auto client = Client();
  if (!client) return std::unexpected(ErrRouterUnavailable());
  auto session = store_.GetSession(call.session_id);
  if (!session) return std::unexpected(Error("dynamic tool session not found"));
  // Tells the tool who is calling. It travels beside the arguments, not inside them, and the
  // working directory comes from the stored session rather than from the call.
  Json caller = {{"sessionId", call.session_id},
                 {"workingDirectory", session->Workdir},
                 {"threadId", call.thread_id},
                 {"turnId", call.turn_id},
                 {"callId", call.call_id}};
  auto result = client->CallTool(ctx, call.name, call.arguments, Json{{"tulm", std::move(caller)}});
  if (!result) return std::unexpected(result.error());
  // A failure reported by the tool itself is still a result, with its content and success set to
  // false; only a failed call returns an error.
  return executor::DynamicToolResult{CodexToolContentItems(&*result), !result->is_error};
}

}  // namespace tulm::handler
