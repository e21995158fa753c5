/*
 * Tests the MCP HTTP handler, mostly over real connections to a server on a loopback port. The
 * fixture runs that server on a thread of its own, and its helpers send requests, open sessions
 * and parse replies. The tests go through the handshake, status codes, refused bodies, the session
 * limit, idle expiry and the ways a running call ends. Expiry is driven by a clock that moves when
 * the test sets an hour count. The address check is tested apart, by direct calls that can claim a
 * remote address of their choice.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json.h"
#include "base/testutil/eventually.h"
#include "internal/httpserver/server.h"
#include "internal/httpserver/testing.h"
#include "internal/mcp/mcp.h"
#include "internal/mcp/test_util.h"

namespace tulm::mcp {
namespace {

using testing::FakeTools;
using testing::HubOptions;
using testing::ParseJson;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr char kInit[] = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",
  "capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

// Each test gets a fresh server with default options. A test that wants other options calls Stop
// and then Start; tools_ and server_ stay, while the new handler begins with an empty session
// table.
class McpHTTPHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }
  void TearDown() override { Stop(); }

  // Port "0" lets the system pick a free one, and Listen reports the address before the thread
  // starts, so requests can be sent as soon as this returns. A running server must be stopped
  // first: assigning to a thread that is still joinable terminates the program.
  void Start(HTTPHandlerOptions options) {
    handler_ = std::make_unique<StreamableHTTPHandler>(server_, std::move(options));
    http_ = std::make_unique<http::Server>(handler_->AsHandler());
    address_ = http_->Listen("127.0.0.1", "0").value();
    thread_ = std::thread([this] { (void)http_->Serve(); });
  }
  void Stop() {
    // Makes a repeated call harmless, as when TearDown follows a Stop inside a test.
    if (!thread_.joinable()) return;
    // Close lets Serve return, so it has to come before join. The handler goes last, when the
    // serving thread has finished.
    http_->Close();
    thread_.join();
    handler_.reset();
  }

  http::testing::Response Do(std::string_view method, const Headers& headers = {}, std::string_view body = "") {
    auto r = http::testing::Do(address_, method, "/mcp", headers, body);
    EXPECT_TRUE(r) << r.error().Message();
    // A failed exchange is reported above and yields an empty Response, so the caller's own checks
    // still run.
    return r.value_or(http::testing::Response{});
  }
  http::testing::Response Post(std::string_view body, const Headers& headers = {}) { return Do("POST", headers, body); }
  // A new session's id.
  std::string Open() {
    // Does both steps of the handshake: initialize, then the initialized notification under the
    // new id.
    auto r = Post(kInit);
    EXPECT_EQ(r.status, 200) << r.body;
    std::string id = r.header.Get("Mcp-Session-Id");
    Post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {{"Mcp-Session-Id", id}});
    return id;
  }
  // A body that does not parse becomes a JSON string holding the text, so a failed comparison
  // shows what was sent.
  static Json Body(const http::testing::Response& r) { return json::Parse(r.body).value_or(Json("not JSON: " + r.body)); }

  // Declared before server_, which is built from it and so must be destroyed first.
  FakeTools tools_;
  Server server_{tools_, HubOptions()};
  // Atomic because the server's threads read it through the clock while the test changes it.
  std::atomic<int64_t> hours_{0};
  std::unique_ptr<StreamableHTTPHandler> handler_;
  std::unique_ptr<http::Server> http_;
  std::string address_;
  std::thread thread_;
};

TEST_F(McpHTTPHandlerTest, InitializeCreatesASessionNamedInTheHeader) {
  auto r = Post(kInit);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
  std::string id = r.header.Get("Mcp-Session-Id");
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(Body(r), ParseJson(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18",
      "capabilities":{"tools":{"listChanged":true}},"serverInfo":{"name":"tulm","title":"Tulm Task Runtime","version":"1"}}})"));
  EXPECT_NE(Post(kInit).header.Get("Mcp-Session-Id"), id);

  // A version the server knows is echoed; for "1999-01-01" it offers 2025-06-18 instead of
  // refusing. This concerns the version in the params, unlike the version header, where an unknown
  // value gives 400.
  for (auto [asked, answered] : {std::pair{"2025-11-25", "2025-11-25"}, {"1999-01-01", "2025-06-18"}}) {
    auto v = Post(std::string(R"({"jsonrpc":"2.0","id":"v","method":"initialize","params":{"protocolVersion":")") + asked +
                  R"("}})");
    EXPECT_EQ(Body(v)["result"]["protocolVersion"], answered);
  }
  // A refused handshake leaves no session behind.
  size_t before = handler_->SessionCount();
  // The params are an array where an object is needed. The error comes back in the body, so the
  // HTTP status remains 200.
  auto refused = Post(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":[]})");
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(Body(refused)["error"]["code"], kInvalidParams);
  EXPECT_EQ(refused.header.Get("Mcp-Session-Id"), "");
  EXPECT_EQ(handler_->SessionCount(), before);
}

TEST_F(McpHTTPHandlerTest, RequestsAnswerAsJsonAndTheRestWith202) {
  std::string id = Open();
  Headers h = {{"Mcp-Session-Id", id}};
  // The first three bodies expect no answer: two notifications, one of them cancelling a request
  // that does not exist, and a response. The others carry an id that must come back with its type
  // and value, including 0, which must not pass for a missing id.
  struct Case {
    std::string body;
    int status;
    std::string answer;  // "" for an empty body
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":12345}})", 202, ""},
      {R"({"jsonrpc":"2.0","id":7,"result":{}})", 202, ""},
      {R"({"jsonrpc":"2.0","id":0,"method":"ping"})", 200, R"({"jsonrpc":"2.0","id":0,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":"a","method":"ping"})", 200, R"({"jsonrpc":"2.0","id":"a","result":{}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"prompts/list"})", 200,
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"method not found: prompts/list"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})", 200,
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method not found: resources/list"}})"},
  };
  for (const Case& c : cases) {
    auto r = Post(c.body, h);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.answer.empty()) {
      EXPECT_EQ(r.body, "") << c.body;
    } else {
      EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
      EXPECT_EQ(Body(r), ParseJson(c.answer)) << c.body;
    }
  }
  auto list = Post(R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})", h);
  EXPECT_EQ(Body(list)["result"]["tools"].size(), tools_.ListTools().size());
  // The call sees the HTTP headers.
  auto echo = Post(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo","arguments":{"text":"x"}}})",
                   {{"Mcp-Session-Id", id}, {"X-Test", "seen"}});
  EXPECT_EQ(Body(echo)["result"]["structuredContent"]["header"], "seen");
}

TEST_F(McpHTTPHandlerTest, SessionHeaderAndVersionHeaderRules) {
  std::string id = Open();
  // Opened and then deleted, so this id has the right form but no longer names a session.
  std::string gone = Open();
  EXPECT_EQ(Do("DELETE", {{"Mcp-Session-Id", gone}}).status, 200);
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // A missing id gives 400 and an unknown or deleted one 404. The version header is matched
  // without regard to case and applies to initialize as well, and GET is refused with 405 even
  // when the session is live.
  struct Case {
    std::string method;
    Headers headers;
    std::string body;
    int status;
  } cases[] = {
      {"POST", {}, ping, 400},
      {"POST", {{"Mcp-Session-Id", "0123456789abcdef0123456789abcdef"}}, ping, 404},
      {"POST", {{"Mcp-Session-Id", gone}}, ping, 404},
      {"DELETE", {{"Mcp-Session-Id", gone}}, "", 404},
      {"DELETE", {{"Mcp-Session-Id", "nosuch"}}, "", 404},
      {"DELETE", {}, "", 400},
      {"POST", {{"Mcp-Session-Id", id}, {"MCP-Protocol-Version", "2099-01-01"}}, ping, 400},
      {"POST", {{"Mcp-Session-Id", id}, {"mcp-protocol-version", "2024-11-05"}}, ping, 200},
      {"POST", {{"Mcp-Session-Id", id}}, ping, 200},
      {"POST", {{"MCP-Protocol-Version", "1.0"}}, kInit, 400},
      {"GET", {{"Mcp-Session-Id", id}}, "", 405},
      {"PUT", {}, ping, 405},
  };
  for (const Case& c : cases) {
    auto r = Do(c.method, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << (c.headers.empty() ? "" : c.headers.back().second);
    // The HTTP status varies, but these refusals share one JSON-RPC code.
    if (c.status != 200) {
      EXPECT_EQ(Body(r)["error"]["code"], kInvalidRequest) << r.body;
    }
  }
  EXPECT_EQ(Do("GET").header.Get("Allow"), "POST, DELETE");
  EXPECT_EQ(Body(Do("POST", {{"MCP-Protocol-Version", "2099-01-01"}}, kInit))["error"]["message"],
            "unsupported MCP protocol version \"2099-01-01\"");
  EXPECT_EQ(Body(Post(ping))["error"]["message"], "the Mcp-Session-Id header is required");
}

TEST_F(McpHTTPHandlerTest, HostileBodiesGetClearRefusals) {
  std::string id = Open();
  Headers h = {{"Mcp-Session-Id", id}};
  // Both nested texts are well-formed JSON, so the parser refuses them for their depth and not for
  // their syntax. At 200,000 and 600,001 bytes they are far below the body limit and do reach the
  // parser.
  std::string deep(100'000, '[');
  deep += std::string(100'000, ']');
  std::string deep_object;
  for (int i = 0; i < 100'000; ++i) deep_object += R"({"a":)";
  deep_object += "1" + std::string(100'000, '}');
  // The "too big" body is one byte over the limit and consists of spaces. It would also fail to
  // parse, so its 413 shows that the size is checked first.
  struct Case {
    std::string name;
    std::string body;
    int status;
    int64_t code;
    std::string message_start;
  } cases[] = {
      {"malformed", R"({"jsonrpc":"2.0","id":1,"method":)", 400, kParseError, "parse error: "},
      {"empty", "", 400, kParseError, "parse error: "},
      {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", 400, kInvalidRequest, "batch requests are not supported"},
      {"deep array", deep, 400, kParseError, "parse error: json: nesting exceeds"},
      {"deep object", deep_object, 400, kParseError, "parse error: json: nesting exceeds"},
      {"not a message", R"({"jsonrpc":"2.0","id":"x"})", 400, kInvalidRequest, "a response needs"},
      {"number", "42", 400, kInvalidRequest, "a message must be a JSON object"},
      {"too big", std::string(kMaxMessageBytes + 1, ' '), 413, kInvalidRequest, "the request body exceeds 16777216 bytes"},
  };
  for (const Case& c : cases) {
    auto r = Post(c.body, h);
    EXPECT_EQ(r.status, c.status) << c.name;
    Json body = Body(r);
    EXPECT_EQ(body["error"]["code"], c.code) << c.name << ": " << r.body;
    EXPECT_TRUE(body["error"]["message"].get<std::string>().starts_with(c.message_start)) << c.name << ": " << r.body;
  }
  // The method has the wrong type, yet the id can still be read and is returned with the error.
  EXPECT_EQ(Body(Post(R"({"jsonrpc":"2.0","id":"x","method":7})", h))["id"], "x");
  // The session still serves.
  EXPECT_EQ(Post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", h).status, 200);
}

TEST_F(McpHTTPHandlerTest, SessionsOpenedAndNeverClosedAreBounded) {
  // One connection carries the whole series, since the limit counts sessions and not connections.
  auto c = http::testing::Client::Dial(address_);
  ASSERT_TRUE(c);
  int opened = 0, refused = 0;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(c->SendRequest("POST", "/mcp", {}, kInit));
    auto r = c->ReadResponse();
    ASSERT_TRUE(r);
    if (r->status == 200) {
      ++opened;
    } else {
      ++refused;
      ASSERT_EQ(r->status, 503);
      ASSERT_EQ(Body(*r)["error"]["message"], "too many open MCP sessions (at most 512)");
    }
  }
  // No session is closed or left idle long enough to expire, so the default limit of 512 leaves
  // 1000 - 512 = 488 refusals.
  EXPECT_EQ(opened, 512);
  EXPECT_EQ(refused, 488);
  EXPECT_EQ(handler_->SessionCount(), 512u);
}

TEST_F(McpHTTPHandlerTest, IdleSessionsExpire) {
  // SetUp has already started a server with default options.
  Stop();
  HTTPHandlerOptions o;
  o.max_sessions = 2;
  // start is fixed when the lambda is made, so time stands still until hours_ changes. The idle
  // timeout keeps its default, which the hours below show to be 24.
  o.now = [this, start = Clock::now()] { return start + std::chrono::hours(hours_.load()); };
  Start(o);
  std::string idle = Open();
  std::string used = Open();
  Headers used_h = {{"Mcp-Session-Id", used}};
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // Full: a third session waits for one to expire.
  EXPECT_EQ(Post(kInit).status, 503);
  // This ping moves the last use of "used" to hour 23. At hour 24 that session has been idle for 1
  // hour and "idle" for 24, so the latter alone has expired.
  hours_ = 23;
  EXPECT_EQ(Post(ping, used_h).status, 200);
  hours_ = 24;
  // The failed lookup also drops the entry, which makes room under the limit of 2 for the
  // initialize below.
  EXPECT_EQ(Post(ping, {{"Mcp-Session-Id", idle}}).status, 404);
  EXPECT_EQ(Post(ping, used_h).status, 200);
  EXPECT_EQ(Post(kInit).status, 200);
  // The two remaining sessions were last used at hour 24, so both reach 48 - 24 = 24 idle hours
  // and are swept. The count of 1 below is the session just created.
  hours_ = 48;
  // Creating a session sweeps the expired ones.
  EXPECT_EQ(Post(kInit).status, 200);
  EXPECT_EQ(handler_->SessionCount(), 1u);
  EXPECT_EQ(Post(ping, used_h).status, 404);
}

// Sends a call on a connection of its own and returns the connection, so
// that the test can read the answer or hang up.
http::testing::Client StartCall(const std::string& address, const std::string& session, std::string_view id) {
  // The id is pasted in as raw JSON, so a string id must bring its own quotes: 1 is a number,
  // "\"first\"" a string. The answer is left unread because the "block" call stays open until it
  // is cancelled.
  auto c = http::testing::Client::Dial(address).value();
  EXPECT_TRUE(c.SendRequest("POST", "/mcp", {{"Mcp-Session-Id", session}},
                            std::string(R"({"jsonrpc":"2.0","id":)") + std::string(id) +
                                R"(,"method":"tools/call","params":{"name":"block"}})"));
  return c;
}

TEST_F(McpHTTPHandlerTest, CallsEndWithTheirClientTheirCancellationOrTheirSession) {
  std::string id = Open();
  // A client that goes away cancels its call.
  auto gone = StartCall(address_, id, "1");
  // Hanging up before the call has started would not test the cancelling of a running call.
  ASSERT_TRUE(tools_.WaitStarted(1));
  gone.Close();
  ASSERT_TRUE(tools_.WaitCancelled(1));

  // notifications/cancelled ends that call only; the other one runs on.
  auto first = StartCall(address_, id, "\"first\"");
  auto second = StartCall(address_, id, "\"second\"");
  // The counts add up over the test: the abandoned call and these two make 3.
  ASSERT_TRUE(tools_.WaitStarted(3));
  EXPECT_EQ(Post(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"first"}})",
                 {{"Mcp-Session-Id", id}})
                .status,
            202);
  auto answer = first.ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(Body(*answer), ParseJson(R"({"jsonrpc":"2.0","id":"first","error":{"code":-32603,"message":"context canceled"}})"));
  // The abandoned call and "first" make 2, so "second" is still running.
  EXPECT_EQ(tools_.Cancelled(), 2);

  // Ending the session ends its calls.
  EXPECT_EQ(Do("DELETE", {{"Mcp-Session-Id", id}}).status, 200);
  // The DELETE came over another connection; the call's own connection stays open and still
  // delivers its answer.
  auto last = second.ReadResponse();
  ASSERT_TRUE(last);
  EXPECT_EQ(Body(*last)["error"]["message"], "context canceled");
  EXPECT_EQ(tools_.Cancelled(), 3);
}

TEST(McpLoopbackRemote, OnlyLoopbackAddressesPass) {
  struct Case {
    std::string addr;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:5", true},   {"127.200.3.4:80", true},     {"[::1]:9", true},  {"::1", true},
      {"[::1]", true},         {"[::ffff:127.0.0.1]:1", true}, {"127.0.0.1", true}, {"10.0.0.1:5", false},
      {"[::2]:5", false},      {"[::ffff:10.0.0.1]:1", false}, {"localhost:80", false}, {"", false},
      {"example.test:1", false}, {"0.0.0.0:1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(LoopbackRemote(c.addr), c.loopback) << c.addr;
}

TEST(McpLoopbackRemote, OtherCallersGet403) {
  FakeTools tools;
  Server server(tools, HubOptions());
  StreamableHTTPHandler handler(server);
  // The last one is not an address at all and must be refused like the remote ones.
  for (std::string addr : {"192.168.1.2:4000", "[2001:db8::1]:4000", "not-an-address"}) {
    http::Request r = http::testing::NewRequest("POST", "/mcp", kInit);
    // Set by hand, because a real connection from this test would come from loopback.
    r.remote_addr = addr;
    http::testing::ResponseRecorder w;
    handler.ServeHTTP(w, r);
    EXPECT_EQ(w.code, 403) << addr;
    EXPECT_EQ(w.body, "MCP is only available on loopback\n");
    EXPECT_EQ(w.sent_header.Get("Content-Type"), "text/plain; charset=utf-8");
  }
  // The bodies were valid handshakes, so the refusal must have come before a session was made.
  EXPECT_EQ(handler.SessionCount(), 0u);
  http::Request r = http::testing::NewRequest("POST", "/mcp", kInit);
  // The same handshake now succeeds, which shows that the address alone decided the cases above.
  r.remote_addr = "[::ffff:127.0.0.1]:4000";
  http::testing::ResponseRecorder w;
  handler.ServeHTTP(w, r);
  EXPECT_EQ(w.code, 200);
}

}  // namespace
}  // namespace tulm::mcp
