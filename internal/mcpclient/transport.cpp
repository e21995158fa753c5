// Which transport an entry of mcp.json gets, and with what.
#include <array>

#include "base/log.h"
#include "base/strings.h"
#include "internal/mcpclient/mcpclient.h"
#include "internal/processenv/processenv.h"

namespace tulm::mcpclient {

namespace {

constexpr std::string_view kDefaultClientName = "tulm-external-mcp";
constexpr std::string_view kDefaultVersion = "1";
constexpr std::array<std::string_view, 4> kTransportHeaders = {"Accept", "Content-Type", "Mcp-Session-Id",
                                                               "MCP-Protocol-Version"};

// The characters HTTP allows in a token, tested by ASCII range, so the current locale plays no
// part.
bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

// upper is set at the start and after each hyphen: in "x-api-key" it holds at x, a and k, which
// are raised, while in "AUTHORIZATION" it holds only at the first letter and the rest are lowered.
// An empty name comes back empty.
std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

httpclient::Headers EntryHeaders(std::string_view name, const mcpjson::Server& server) {
  httpclient::Headers out;
  for (const auto& [key, value] : server.Headers) {
    bool owned = false;
    // The key is trimmed for this comparison, so " accept " is recognised as owned too.
    for (std::string_view t : kTransportHeaders) owned = owned || AsciiEqualFold(TrimSpace(key), t);
    if (owned) {
      log::Warn("skip MCP server header owned by the transport", {{"server", name}, {"header", key}});
      continue;
    }
    out.emplace_back(CanonicalHeaderKey(key), value);
  }
  return out;
}

std::vector<std::string> ServerEnviron(const mcpjson::Server& server, const Options& options) {
  // A BaseEnv that is set but empty gives an empty base; only an unset one falls back to
  // ChildEnviron.
  std::vector<std::string> env = options.BaseEnv ? *options.BaseEnv : processenv::ChildEnviron();
  for (const auto& [key, value] : server.Env) env = processenv::Override(env, key, value);
  return env;
}

Result<std::unique_ptr<mcp::Transport>> BuildTransport(const ContextPtr& ctx, std::string_view name,
                                                       const mcpjson::Server& server, const Options& options) {
  if (server.IsStdio()) {
    mcp::StdioOptions so;
    // The command is the first element of argv, and each argument follows as an element of its
    // own, in the entry's order.
    so.argv.push_back(server.Command);
    so.argv.insert(so.argv.end(), server.Args.begin(), server.Args.end());
    so.env = ServerEnviron(server, options);
    so.stderr_mode = options.Stderr;
    return mcp::StartStdio(std::move(so));
  }
  if (!server.IsRemote()) {
    return std::unexpected(Errorf("external MCP server {}: configuration has neither command nor url", Quote(name)));
  }
  std::string type = server.TransportType();
  if (type != "sse" && type != "streamable_http") {
    return std::unexpected(
        Errorf("external MCP server {}: unsupported transport {} for a url endpoint", Quote(name), Quote(type)));
  }
  mcp::HTTPTransportOptions ho;
  ho.url = server.URL;
  ho.headers = EntryHeaders(name, server);
  ho.client = options.HTTPClient;
  // Only this branch uses ctx; the other transports are built without it, and the handshake in
  // Connect takes it later.
  if (type == "sse") return mcp::ConnectSSE(ctx, std::move(ho));
  return mcp::NewStreamableHTTP(std::move(ho));
}

Result<ClientSession> Connect(const ContextPtr& ctx, std::string_view name, const mcpjson::Server& server,
                              const Options& options) {
  auto transport = BuildTransport(ctx, name, server, options);
  auto unavailable = [&](const Error& cause) {
    return Error::Wrap(fmt::format("external MCP server {} is unavailable: {}", Quote(name), cause.Message()), cause);
  };
  // The inner condition repeats BuildTransport's checks: when it holds, the entry was valid and
  // starting or connecting failed, so the error is prefixed; otherwise it is a configuration error
  // that already names the server. A transport type added there must be added here too.
  if (!transport) {
    // Configuration faults are the caller's to read as they are.
    if (server.IsStdio() || (server.IsRemote() && (server.TransportType() == "sse" ||
                                                   server.TransportType() == "streamable_http"))) {
      return std::unexpected(unavailable(transport.error()));
    }
    return std::unexpected(transport.error());
  }
  // Blank is judged on the trimmed text, but a non-blank name is used untrimmed.
  std::string client_name(TrimSpace(options.ClientName).empty() ? kDefaultClientName : options.ClientName);
  std::string version(TrimSpace(options.Version).empty() ? kDefaultVersion : options.Version);
  mcp::ClientOptions co;
  // With the default name and a server "s" the client announces itself as "tulm-external-mcp-s".
  co.implementation = mcp::Implementation{client_name + "-" + std::string(name), "", version};
  auto client = mcp::Client::Connect(ctx, std::move(*transport), std::move(co));
  if (!client) return std::unexpected(unavailable(client.error()));
  return ClientSession(std::move(*client));
}

}  // namespace tulm::mcpclient
