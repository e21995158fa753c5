// Our Model Context Protocol layer: the JSON-RPC 2.0 messages and the MCP
// records the host uses (tools and tool results), a server that serves a
// tool set through sessions over any message transport or over streamable
// HTTP, and a client with stdio, SSE, streamable-HTTP and in-memory
// transports. Only tools are served; every other method is unknown.
#ifndef TULM_INTERNAL_MCP_MCP_H_
#define TULM_INTERNAL_MCP_MCP_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/httpclient.h"
#include "base/json.h"
#include "base/process.h"
#include "internal/httpserver/http.h"

namespace tulm::mcp {

// ---- protocol versions ----------------------------------------------------

// What the client offers, and what the server answers to a version it does
// not support.
inline constexpr std::string_view kDefaultProtocolVersion = "2025-06-18";
// Newest first.
std::span<const std::string_view> SupportedProtocolVersions();
bool IsSupportedProtocolVersion(std::string_view version);
// The client's version when supported, else kDefaultProtocolVersion.
std::string NegotiateProtocolVersion(std::string_view requested);

// ---- JSON-RPC 2.0 ---------------------------------------------------------

inline constexpr int64_t kParseError = -32700;
inline constexpr int64_t kInvalidRequest = -32600;
inline constexpr int64_t kMethodNotFound = -32601;
inline constexpr int64_t kInvalidParams = -32602;
inline constexpr int64_t kInternalError = -32603;

struct RpcError {
  int64_t code = kInternalError;
  std::string message;
  std::optional<Json> data;

  Json ToJson() const;
};

enum class MessageKind { kRequest, kNotification, kResponse };

// One JSON-RPC message. The kind follows from which keys are present, never
// from their values: an id of 0, "", false or null is still an id.
struct Message {
  MessageKind kind = MessageKind::kRequest;
  Json id;                        // requests and responses: any JSON value, echoed exactly
  std::string method;             // requests and notifications
  std::optional<Json> params;     // absent when the message had none (or null)
  std::optional<Json> result;     // a response: its result...
  std::optional<RpcError> error;  // ...or its error

  static Message Request(Json id, std::string method, std::optional<Json> params = std::nullopt);
  static Message Notification(std::string method, std::optional<Json> params = std::nullopt);
  static Message Response(Json id, Json result);
  static Message ErrorResponse(Json id, RpcError error);

  Json ToJson() const&;
  // Moves the members out instead of copying them: answers can be large.
  Json ToJson() &&;
};

// Reads one message (not a batch). The refusal is the -32600 error to
// answer with; the id to answer it under is IdForError.
std::expected<Message, RpcError> DecodeMessage(Json value);
// The value's "id" when it is an object holding one, else null.
Json IdForError(const Json& value);

// ---- errors ---------------------------------------------------------------

// A JSON-RPC error answer: the error Is ErrRpc and AsRpcError gives the code,
// message and data. Servers' tool providers return one to pick the code.
const Error& ErrRpc();
Error NewRpcError(RpcError error);
Error NewRpcError(int64_t code, std::string message);
const RpcError* AsRpcError(const Error& err);

// The connection failed: a process, HTTP or stream failure, a peer that
// broke the protocol, a stream cut short, a connection already closed.
const Error& ErrTransport();
// A streamable-HTTP server no longer knows the session (404): a kind of
// transport failure; the caller connects anew.
const Error& ErrSessionExpired();
// A transport failure with this text.
Error TransportError(std::string text);

// ---- records --------------------------------------------------------------

struct Implementation {
  std::string name;
  std::string title;  // omitted when empty
  std::string version;

  Json ToJson() const;
  // Lenient: members of the wrong type read as empty.
  static Implementation FromJson(const Json& value);
};

// A tool definition. Members this record does not name (annotations, _meta,
// icons, ...) are kept in `extra` and written back unchanged.
struct Tool {
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<Json> input_schema;
  std::optional<Json> output_schema;
  Json extra = Json::object();

  Json ToJson() const;
  static Result<Tool> FromJson(const Json& value);
};

// What a server may publish: a name, an object input schema and, when
// given, an object output schema.
Status CheckServableTool(const Tool& tool);

// One content item of a tool result. Known kinds keep their own members in
// the named fields; every other member, and everything of an unknown kind,
// stays in `extra` unchanged.
struct Content {
  std::string type;
  std::string text;       // "text"
  std::string data;       // "image", "audio": base64
  std::string mime_type;  // "image", "audio"
  std::string uri;        // "resource_link"
  std::string name;       // "resource_link"
  Json resource;          // "resource": the embedded resource object
  Json extra = Json::object();

  static Content Text(std::string text);
  static Content Image(std::string data, std::string mime_type);
  static Content Audio(std::string data, std::string mime_type);
  static Content ResourceLink(std::string uri, std::string name);
  static Content Resource(Json resource);

  Json ToJson() const;
  static Result<Content> FromJson(const Json& value);
};

struct CallToolResult {
  std::vector<Content> content;
  std::optional<Json> structured_content;
  bool is_error = false;
  Json extra = Json::object();  // _meta and members of later protocol versions

  Json ToJson() const&;
  Json ToJson() &&;
  static Result<CallToolResult> FromJson(const Json& value);
};

// ---- transports -----------------------------------------------------------

// A message larger than this is refused by every reader of outside bytes.
inline constexpr size_t kMaxMessageBytes = 16 << 20;

// One end of a connection carrying JSON-RPC messages as JSON values.
class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one message; safe from several threads at once. Streamable HTTP
  // posts it and hands the reply's messages to Receive before returning.
  virtual Status Send(const ContextPtr& ctx, const Json& message) = 0;
  // The next message of the peer (one reader at a time); nullopt once the
  // connection has ended (the peer closed it, or Close).
  virtual Result<std::optional<Json>> Receive() = 0;
  // The client tells the agreed version (streamable HTTP sends it along).
  virtual void SetProtocolVersion(std::string_view version) { (void)version; }
  // Ends the connection: Receive returns, later sends fail. Idempotent.
  virtual Status Close() = 0;
};

// Two connected ends: what one sends, the other receives.
std::pair<std::unique_ptr<Transport>, std::unique_ptr<Transport>> NewPipe();

struct StdioOptions {
  std::vector<std::string> argv{};
  std::optional<std::vector<std::string>> env = std::nullopt;  // nullopt inherits ours
  std::string dir{};                                           // empty: ours
  // kPipe counts as kNull: nothing would read the pipe.
  process::Stdio stderr_mode = process::Stdio::kInherit;
  size_t max_message_bytes = kMaxMessageBytes;
};
// Starts the server process (in a process group of its own): one message
// per line each way. Closing the transport closes its input and output,
// then ends the group with SIGTERM and SIGKILL if it lingers. Writing to a
// server that died raises SIGPIPE, which the process must ignore (tulmpro's
// main does).
Result<std::unique_ptr<Transport>> StartStdio(StdioOptions options);

struct HTTPTransportOptions {
  std::string url{};
  // Sent with every request, replacing a header of the same name that the
  // transport sets itself.
  httpclient::Headers headers{};
  httpclient::Client* client = nullptr;  // nullptr: the process-wide client
  size_t max_message_bytes = kMaxMessageBytes;
};
// The streamable-HTTP transport: one POST per message (answers as JSON or as
// an event stream), the server's session id sent back, an event stream
// opened with GET once the session is initialized (a refusal is fine), and
// DELETE of the session on Close. A 404 for a held session gives
// ErrSessionExpired.
Result<std::unique_ptr<Transport>> NewStreamableHTTP(HTTPTransportOptions options);
// The older HTTP+SSE transport: an event stream opened with GET that first
// names the endpoint to POST messages to. Returns once the endpoint is known
// (or ctx ends); the stream itself does not end with ctx.
Result<std::unique_ptr<Transport>> ConnectSSE(const ContextPtr& ctx, HTTPTransportOptions options);

// ---- client ---------------------------------------------------------------

struct InitializeResult {
  std::string protocol_version;
  Implementation server_info;
  Json capabilities = Json::object();
  std::string instructions;
};

struct ClientOptions {
  Implementation implementation;
};

// Requests may run concurrently; answers are matched by id. Requests of the
// server are answered at once: "ping" with {}, anything else with -32601.
// Failures are JSON-RPC error answers (ErrRpc), transport failures
// (ErrTransport) or the caller's context's error, never two of these.
class Client {
 public:
  // Performs the handshake: initialize offering kDefaultProtocolVersion with
  // empty capabilities, an answer in the supported list (another version is
  // refused with an error that names it), then notifications/initialized.
  // The transport is closed when this fails.
  static Result<std::unique_ptr<Client>> Connect(const ContextPtr& ctx, std::unique_ptr<Transport> transport,
                                                 ClientOptions options);
  ~Client();  // Close()s
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const InitializeResult& initialize_result() const { return init_; }

  // Every tool, following nextCursor for at most kMaxToolPages pages.
  static constexpr int kMaxToolPages = 100;
  Result<std::vector<Tool>> ListTools(const ContextPtr& ctx);
  Result<CallToolResult> CallTool(const ContextPtr& ctx, std::string_view name, Json arguments,
                                  std::optional<Json> meta = std::nullopt);
  // Ends the connection; requests waiting fail with a transport error.
  Status Close();

 private:
  struct Impl;
  explicit Client(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
  InitializeResult init_;
};

// ---- server ---------------------------------------------------------------

struct CallToolRequest {
  std::string name;
  std::optional<Json> arguments;  // an object when given
  std::optional<Json> meta;       // the call's _meta object when given
  // The HTTP request's headers when the call came over HTTP.
  std::optional<http::Header> headers;
};

// The tool set a server serves, implemented by its owner. Called from many
// threads at once and never with a lock of the server held.
class ToolProvider {
 public:
  virtual ~ToolProvider() = default;
  virtual std::vector<Tool> ListTools() = 0;
  // A tool failure is a result with is_error; an Error is a protocol error:
  // its RpcError when it carries one (NewRpcError), else -32603 with its text.
  // ctx ends when the call is cancelled, its client goes away or its session
  // ends.
  virtual Result<CallToolResult> CallTool(const ContextPtr& ctx, const CallToolRequest& request) = 0;
};

struct ServerOptions {
  Implementation implementation;
  Json capabilities = Json::object();
};

namespace detail {
struct ServerCore;
}

// A session served over a Transport (the in-memory pipe).
class ServerSession {
 public:
  ~ServerSession();  // Close()s
  ServerSession(const ServerSession&) = delete;
  ServerSession& operator=(const ServerSession&) = delete;
  const std::string& id() const;
  // Ends the session: its calls are cancelled and awaited, the transport
  // closed. Idempotent.
  void Close();

  struct Impl;
  explicit ServerSession(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

class Server {
 public:
  // `tools` must outlive the server and every session it served.
  Server(ToolProvider& tools, ServerOptions options);
  ~Server();  // Close()s
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves one connection as one session until it ends or is closed.
  Result<std::unique_ptr<ServerSession>> Connect(std::unique_ptr<Transport> transport);
  // Announces "notifications/tools/list_changed" to every initialized
  // session that can receive it, later and on another thread: safe to call
  // while holding a lock that tool calls take. Repeated announcements to a
  // session that has not received the last one yet are merged.
  void NotifyToolListChanged();
  // Ends every session; new ones are refused.
  void Close();

 private:
  friend class StreamableHTTPHandler;
  std::shared_ptr<detail::ServerCore> core_;
};

// ---- streamable HTTP server -----------------------------------------------

// Whether a remote address ("127.0.0.1:5", "[::1]:5", a bare IP) is on the
// loopback interface; host names are never resolved.
bool LoopbackRemote(std::string_view remote_addr);

struct HTTPHandlerOptions {
  size_t max_body_bytes = kMaxMessageBytes;
  size_t max_sessions = 512;
  std::chrono::milliseconds session_idle_timeout = std::chrono::hours(24);
  // The clock of the idle time-out (tests move it).
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

// Serves a Server at one path over streamable HTTP: POST of one message
// (answered with one application/json answer, or 202), DELETE ending a
// session, 405 for GET (there are no server-initiated streams), 403 for a
// caller not on loopback. Sessions are created by initialize and named by
// the Mcp-Session-Id header.
class StreamableHTTPHandler {
 public:
  StreamableHTTPHandler(Server& server, HTTPHandlerOptions options = {});
  ~StreamableHTTPHandler();
  StreamableHTTPHandler(const StreamableHTTPHandler&) = delete;
  StreamableHTTPHandler& operator=(const StreamableHTTPHandler&) = delete;

  void ServeHTTP(http::ResponseWriter& w, http::Request& r);
  // A handler for the route table; it shares this handler's sessions.
  http::Handler AsHandler();
  // Sessions held now (expired ones are dropped when a session is made).
  size_t SessionCount() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tulm::mcp

#endif  // TULM_INTERNAL_MCP_MCP_H_
