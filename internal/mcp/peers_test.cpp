// Our client and server against real MCP peers: from npm the reference
// server @modelcontextprotocol/server-everything over each transport, a
// server and a client built with the official SDK (the packages of
// tests/e2e, which scripts/setup installs); and the agent kernel's own MCP
// client, which must work against our server as it is.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/process.h"
#include "base/testutil/eventually.h"
#include "base/testutil/files.h"
#include "internal/httpserver/server.h"
#include "internal/mcp/mcp.h"
#include "internal/mcp/test_util.h"

namespace tulm::mcp {
namespace {

namespace fs = std::filesystem;
using testing::ParseJson;
using testing::TestClient;

// kEverything is built from this constant, so it must stay defined first: constants of one source
// file are initialized in order.
const std::string kE2E = std::string(TULM_SOURCE_DIR) + "/tests/e2e";
const std::string kEverything = kE2E + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

// Why the peers cannot run here, or "" when they can.
std::string MissingPeers() {
  // getenv gives null for an unset variable, which must not reach LookPath as a string; an empty
  // path stands in for it.
  const char* path = std::getenv("PATH");
  if (!process::LookPath("node", path ? path : "")) return "node is not installed (scripts/setup installs it)";
  if (!fs::exists(kEverything) || !fs::exists(kE2E + "/node_modules/@modelcontextprotocol/sdk/package.json")) {
    return "the npm packages of tests/e2e are not installed (scripts/setup installs them)";
  }
  return "";
}

// GTEST_SKIP returns from the function it is expanded in, so this has to be a macro used directly
// in a test body; in a helper it would end just the helper. The do-while makes it a single
// statement.
#define SKIP_WITHOUT_PEERS()                             \
  do {                                                   \
    if (std::string why = MissingPeers(); !why.empty()) { \
      GTEST_SKIP() << why;                               \
    }                                                    \
  } while (0)


// The environment of a peer process: ours, with a home of its own.
std::vector<std::string> PeerEnv(const std::string& home, std::vector<std::string> extra = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // Both names are dropped before the new values are appended, so the peer never sees two
    // entries for one of them. PORT stays unset unless the caller passes it in extra.
    if (entry.starts_with("HOME=") || entry.starts_with("PORT=")) continue;
    env.push_back(std::move(entry));
  }
  env.push_back("HOME=" + home);
  for (auto& e : extra) env.push_back(std::move(e));
  return env;
}

// The TCP ports `pid` listens on, from /proc.
std::set<int> ListeningPorts(pid_t pid) {
  // The kernel's tables list sockets of all processes by inode, without a pid. So the inodes
  // behind the process's descriptors are collected first and then looked up in the tables.
  std::set<std::string> inodes;
  std::error_code ec;
  // With ec, a process that is already gone gives an empty loop instead of an exception.
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string target = fs::read_symlink(fd.path(), ec).string();
    // For "socket:[12345]", 14 characters long, this takes 14 - 9 = 5 characters from position 8:
    // "12345".
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<int> ports;
  // IPv6 sockets are listed in a table of their own, and a server bound to the IPv6 wildcard
  // address shows up just there.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // The first line holds the column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      // State 0A is LISTEN. The local address is hexadecimal, so "0100007F:1F90" gives "1F90"
      // after the colon, which is port 8080.
      if (state == "0A" && inodes.contains(inode)) ports.insert(std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

// A node server run for one test; killed with its group at the end.
class NodeServer {
 public:
  NodeServer(std::vector<std::string> args, std::vector<std::string> env) {
    process::SpawnOptions o;
    o.argv = {"node"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = std::move(env);
    o.dir = kE2E;
    o.stdin_mode = process::Stdio::kNull;
    o.stdout_mode = process::Stdio::kPipe;
    o.stderr_mode = process::Stdio::kNull;
    // A group of its own lets the destructor kill whatever node started as well, without hitting
    // the test process.
    o.new_process_group = true;
    auto c = process::Spawn(o);
    // An ASSERT cannot be used in a constructor, as it returns a value-less result from the
    // function. A failed spawn is recorded here and leaves child_ null, which the other methods
    // check.
    EXPECT_TRUE(c) << c.error().Message();
    if (c) child_ = std::make_unique<process::Child>(std::move(*c));
  }
  ~NodeServer() {
    // Nothing was started, so there is nothing to kill. Otherwise the group is killed first and
    // the child then waited for, which also keeps it from staying behind as a zombie.
    if (!child_) return;
    (void)child_->SignalGroup(SIGKILL);
    (void)child_->Wait();
  }

  // The port it listens on, once it does.
  int Port() {
    int port = 0;
    // Polls until the process owns a listening socket, for at most 30 seconds. Without a child it
    // fails at once, and the result stays 0, which callers test for before building a URL.
    bool found = child_ && testutil::Eventually(
                               [&] {
                                 auto ports = ListeningPorts(child_->pid());
                                 if (ports.empty()) return false;
                                 // The set is ordered, so with several listening ports the lowest
                                 // one is taken.
                                 port = *ports.begin();
                                 return true;
                               },
                               std::chrono::seconds(30));
    EXPECT_TRUE(found) << "the server never listened";
    return port;
  }

  // The first line of its standard output.
  std::string FirstLine() {
    std::string line;
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (child_ && line.find('\n') == std::string::npos && Clock::now() < deadline) {
      // The short poll of 100 ms brings the loop back to its deadline check while the server is
      // silent; a plain read could block for good.
      pollfd p{child_->stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(child_->stdout_fd(), buf, sizeof buf);
      // End of output or a read error: no more can come, so the check below reports what was
      // received.
      if (n <= 0) break;
      line.append(buf, size_t(n));
    }
    EXPECT_NE(line.find('\n'), std::string::npos) << "no line from the server: " << line;
    // Anything read past the newline is dropped, so this works for one line per server. Without a
    // newline, find gives npos and the whole partial text is returned.
    return line.substr(0, line.find('\n'));
  }

 private:
  // Null when the process could not be started.
  std::unique_ptr<process::Child> child_;
};

// A limit for one step against a peer.
ContextPtr Deadline() { return WithTimeout(Context::Background(), std::chrono::seconds(60)).ctx; }

// Connects, lists every tool and calls echo.
void ExerciseEverything(std::unique_ptr<Transport> transport) {
  // Takes over the transport. An ASSERT that fails below leaves just this function, and the
  // client's destructor then closes the connection.
  auto c = Client::Connect(Deadline(), std::move(transport), TestClient());
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE(IsSupportedProtocolVersion((*c)->initialize_result().protocol_version));
  EXPECT_FALSE((*c)->initialize_result().server_info.name.empty());
  auto tools = (*c)->ListTools(Deadline());
  ASSERT_TRUE(tools) << tools.error().Message();
  // A set counts a repeated name once, so the minimum below is about distinct tools. It is a lower
  // bound, which lets the package add tools without breaking the test.
  std::set<std::string> names;
  for (const Tool& t : *tools) names.insert(t.name);
  EXPECT_TRUE(names.contains("echo"));
  EXPECT_TRUE(names.contains("get-sum"));
  EXPECT_GE(names.size(), 10u);
  auto echo = (*c)->CallTool(Deadline(), "echo", ParseJson(R"({"message":"hi from tulm"})"));
  ASSERT_TRUE(echo) << echo.error().Message();
  ASSERT_FALSE(echo->content.empty());
  EXPECT_EQ(echo->content[0].type, "text");
  // The "Echo: " prefix is added by the server, so this text shows that the argument got there and
  // the answer came back.
  EXPECT_EQ(echo->content[0].text, "Echo: hi from tulm");
  EXPECT_FALSE(echo->is_error);
  // A result with an image comes through as such.
  auto image = (*c)->CallTool(Deadline(), "get-tiny-image", Json::object());
  ASSERT_TRUE(image) << image.error().Message();
  bool has_image = false;
  for (const Content& item : image->content) has_image = has_image || (item.type == "image" && !item.data.empty());
  EXPECT_TRUE(has_image);
  // A wrong argument is the server's error, not a broken connection.
  auto bad = (*c)->CallTool(Deadline(), "get-sum", ParseJson(R"({"a":"x"})"));
  // A server may refuse as a JSON-RPC error or as a result marked is_error, and both pass. A
  // transport error fails the check, because the connection has to survive a bad argument.
  EXPECT_TRUE(!bad ? bad.error().Is(ErrRpc()) : bad->is_error);
  EXPECT_TRUE((*c)->Close());
}

// SIGPIPE is ignored here because writing to a server that died raises it, which by default would
// end the whole test program.
TEST(McpEverythingServer, OverStdio) {
  SKIP_WITHOUT_PEERS();
  ::signal(SIGPIPE, SIG_IGN);
  testutil::TempDir home("mcp_peer");
  StdioOptions o;
  o.argv = {"node", kEverything, "stdio"};
  o.env = PeerEnv(home.path());
  o.stderr_mode = process::Stdio::kNull;
  auto t = StartStdio(std::move(o));
  ASSERT_TRUE(t) << t.error().Message();
  ExerciseEverything(std::move(*t));
}

TEST(McpEverythingServer, OverStreamableHTTP) {
  SKIP_WITHOUT_PEERS();
  testutil::TempDir home("mcp_peer");
  // Port 0 makes the system pick a free port, so parallel runs do not collide. The number is then
  // found through Port().
  NodeServer server({kEverything, "streamableHttp"}, PeerEnv(home.path(), {"PORT=0"}));
  int port = server.Port();
  ASSERT_NE(port, 0);
  HTTPTransportOptions o;
  o.url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  auto t = NewStreamableHTTP(o);
  ASSERT_TRUE(t);
  ExerciseEverything(std::move(*t));
}

TEST(McpEverythingServer, OverSSE) {
  SKIP_WITHOUT_PEERS();
  testutil::TempDir home("mcp_peer");
  // The server is declared before the transport and outlives it, so the client closes its stream
  // before the process is killed.
  NodeServer server({kEverything, "sse"}, PeerEnv(home.path(), {"PORT=0"}));
  int port = server.Port();
  ASSERT_NE(port, 0);
  HTTPTransportOptions o;
  o.url = "http://127.0.0.1:" + std::to_string(port) + "/sse";
  // The deadline covers just the wait for the endpoint; the stream goes on after it, and the calls
  // that follow bring deadlines of their own.
  auto t = ConnectSSE(Deadline(), o);
  ASSERT_TRUE(t) << t.error().Message();
  ExerciseEverything(std::move(*t));
}

// The SDK server's "ask" tool reports how our client answered its requests.
void ExpectAnswersToServerRequests(std::unique_ptr<Transport> transport) {
  // While "ask" runs, the server sends requests back to us, so the client has to answer them with
  // its own call still pending. The tool's first text item is JSON with one entry per request.
  auto c = Client::Connect(Deadline(), std::move(transport), TestClient());
  ASSERT_TRUE(c) << c.error().Message();
  auto r = (*c)->CallTool(Deadline(), "ask", Json::object());
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_FALSE(r->content.empty());
  Json asked = ParseJson(r->content[0].text);
  EXPECT_EQ(asked["ping"], ParseJson(R"({"result":{}})"));
  // The client offers no capabilities, so a request for roots must get "method not found"
  // (-32601), not silence that would leave the server waiting.
  EXPECT_EQ(asked["roots"]["error"]["code"], kMethodNotFound) << asked.dump();
  EXPECT_TRUE((*c)->Close());
}

TEST(McpSDKServer, ServerRequestsDuringACallAreAnsweredOnEveryTransport) {
  SKIP_WITHOUT_PEERS();
  ::signal(SIGPIPE, SIG_IGN);
  testutil::TempDir home("mcp_peer");
  const std::string script = kE2E + "/js/mcp_sdk_server.mjs";
  {
    // The three blocks share one helper, so the trace names the transport in its failure messages.
    SCOPED_TRACE("stdio");
    StdioOptions o;
    o.argv = {"node", script, "stdio"};
    o.env = PeerEnv(home.path());
    o.dir = kE2E;
    o.stderr_mode = process::Stdio::kNull;
    auto t = StartStdio(std::move(o));
    ASSERT_TRUE(t) << t.error().Message();
    ExpectAnswersToServerRequests(std::move(*t));
  }
  {
    SCOPED_TRACE("streamable HTTP");
    NodeServer server({script, "http"}, PeerEnv(home.path()));
    // This script prints a JSON line with its port once started, so the port is read from there
    // instead of from /proc.
    int port = ParseJson(server.FirstLine())["port"];
    HTTPTransportOptions o;
    o.url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
    // value() throws when the transport could not be made, and the test framework reports that as
    // a failure.
    ExpectAnswersToServerRequests(NewStreamableHTTP(o).value());
  }
  {
    SCOPED_TRACE("SSE");
    NodeServer server({script, "sse"}, PeerEnv(home.path()));
    int port = ParseJson(server.FirstLine())["port"];
    HTTPTransportOptions o;
    o.url = "http://127.0.0.1:" + std::to_string(port) + "/sse";
    auto t = ConnectSSE(Deadline(), o);
    ASSERT_TRUE(t) << t.error().Message();
    ExpectAnswersToServerRequests(std::move(*t));
  }
}

TEST(McpSDKClient, ConnectsListsCallsAndEndsItsSessionOnOurHandler) {
  SKIP_WITHOUT_PEERS();
  // Order matters here: tools must outlive the server, and locals are destroyed in reverse order.
  testing::FakeTools tools;
  Server server(tools, testing::HubOptions());
  StreamableHTTPHandler handler(server);
  http::Server http(handler.AsHandler());
  std::string address = http.Listen("127.0.0.1", "0").value();
  // Serve blocks until Close, so it runs on a thread of its own while this one waits for the
  // client process.
  std::thread serve([&] { (void)http.Serve(); });

  testutil::TempDir home("mcp_peer");
  process::SpawnOptions o;
  o.argv = {"node", kE2E + "/js/mcp_sdk_client.mjs", "http://" + address + "/mcp"};
  o.env = PeerEnv(home.path());
  o.dir = kE2E;
  auto run = process::RunCapture(Deadline(), o);
  // The server is stopped and the thread joined before the first ASSERT. An early return with the
  // thread still joinable would end the program.
  http.Close();
  serve.join();
  ASSERT_TRUE(run) << run.error().Message();
  ASSERT_TRUE(run->status.Success()) << run->stderr_text;
  Json out = ParseJson(run->stdout_text);
  // The streamed text is evaluated just when the assertion fails, so the key is not read from a
  // good report.
  ASSERT_FALSE(out.contains("error")) << out["error"].get<std::string>();

  EXPECT_EQ(out["server"], ParseJson(R"({"name":"tulm","title":"Tulm Task Runtime","version":"1"})"));
  EXPECT_EQ(out["capabilities"], ParseJson(R"({"tools":{"listChanged":true}})"));
  EXPECT_EQ(out["sessionId"].get<std::string>().size(), 32u);
  EXPECT_EQ(out["tools"], ParseJson(R"(["echo","block","fail","rpcfail","throw","toolerror","typed"])"));
  EXPECT_EQ(out["echo"]["content"], ParseJson(R"([{"type":"text","text":"hi"}])"));
  EXPECT_EQ(out["echo"]["structuredContent"]["header"], "from-sdk");
  EXPECT_EQ(out["typed"]["structuredContent"], ParseJson(R"({"n":1})"));
  EXPECT_EQ(out["unknown"]["code"], kInvalidParams);
  EXPECT_EQ(out["terminated"], true);
  // The handler outlives the HTTP server's Close, so a count of 0 shows that the client's own
  // ending of the session reached it.
  EXPECT_EQ(handler.SessionCount(), 0u);
}

// The kernel's client: list, call, and after the server forgot the session
// one new handshake and the call again.
constexpr char kKernelClient[] = R"PY(
import asyncio, json, sys, urllib.request
from tulm_kernel.tools.mcp.client import MCPClient
from tulm_kernel.tools.mcp.transport import StreamableHTTPTransport

async def main(url):
    transport = StreamableHTTPTransport(url, {"X-Test": "kernel"})
    client = MCPClient("tulm", transport)
    tools = await client.list_tools()
    first = await client.call_tool("echo", {"text": "hi"})
    forgotten = transport.session_id
    urllib.request.urlopen(urllib.request.Request(url, method="DELETE", headers={"Mcp-Session-Id": forgotten}))
    again = await client.call_tool("echo", {"text": "again"})
    failed = await client.call_tool("fail", {})
    renewed = transport.session_id != forgotten
    await client.aclose()
    print(json.dumps({"tools": [t["name"] for t in tools], "first": first[:2], "again": again[:2],
                      "failed": failed[:2], "renewed": renewed}))

asyncio.run(main(sys.argv[1]))
)PY";

// Runs without the node packages and is therefore not skipped when they are absent; it needs
// python3 at the fixed path below.
TEST(McpKernelClient, WorksAgainstOurHandler) {
  testing::FakeTools tools;
  Server server(tools, testing::HubOptions());
  StreamableHTTPHandler handler(server);
  http::Server http(handler.AsHandler());
  std::string address = http.Listen("127.0.0.1", "0").value();
  std::thread serve([&] { (void)http.Serve(); });

  testutil::TempDir home("mcp_kernel");
  process::SpawnOptions o;
  // After -c, Python puts "-c" in sys.argv[0], so the URL arrives as sys.argv[1], where the script
  // reads it.
  o.argv = {"/usr/bin/python3", "-c", kKernelClient, "http://" + address + "/mcp"};
  // The first entry makes tulm_kernel importable from the source tree, and the second keeps Python
  // from writing cache files into that tree.
  o.env = PeerEnv(home.path(), {"PYTHONPATH=" + std::string(TULM_SOURCE_DIR) + "/tulmkernel",
                                "PYTHONDONTWRITEBYTECODE=1"});
  auto run = process::RunCapture(Deadline(), o);
  http.Close();
  serve.join();
  ASSERT_TRUE(run) << run.error().Message();
  ASSERT_TRUE(run->status.Success()) << run->stderr_text;
  Json out = ParseJson(run->stdout_text);
  EXPECT_EQ(out["tools"], ParseJson(R"(["echo","block","fail","rpcfail","throw","toolerror","typed"])"));
  EXPECT_EQ(out["first"], ParseJson(R"(["hi",false])"));
  // This call was made after the script deleted the session, so it passes just when the client
  // recovered by itself.
  EXPECT_EQ(out["again"], ParseJson(R"(["again",false])"));
  EXPECT_EQ(out["failed"], ParseJson(R"(["MCP 调用错误 (-32603): the tool broke",true])"));
  EXPECT_EQ(out["renewed"], true);
  // The last call was "fail", made on the renewed session, so the custom header is shown to
  // survive the new handshake.
  EXPECT_EQ(tools.LastRequest().headers->Get("X-Test"), "kernel");
  // aclose ended the renewed session; the forgotten one was ended above.
  EXPECT_EQ(handler.SessionCount(), 0u);
}

}  // namespace
}  // namespace tulm::mcp
