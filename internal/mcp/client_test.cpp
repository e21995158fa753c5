/*
 * Drives the client over an in-process pipe, streamable HTTP, the older HTTP+SSE transport and a
 * child process's stdio. The other end is either the project's own server or a peer played by the
 * test, which can hold back, reorder, break or cut off its messages. Peers inside the test process
 * run on their own threads and record what they receive under a mutex, so tests poll or wait for a
 * signal before they look. Much of the checking is about error kinds: an RPC error, a transport
 * failure and an ended context must stay distinguishable to the caller.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <deque>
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
using testing::TestClient;


// Options for one URL; tests that probe the size limit pass a smaller max.
HTTPTransportOptions At(std::string url, httpclient::Headers headers = {}, size_t max = kMaxMessageBytes) {
  HTTPTransportOptions o;
  o.url = std::move(url);
  o.headers = std::move(headers);
  o.max_message_bytes = max;
  return o;
}

// A client over the pipe against our own server.
class McpPipeClientTest : public ::testing::Test {
 protected:
  // The server takes its end of the pipe first, because Client::Connect blocks until its
  // initialize request has been answered.
  void SetUp() override {
    auto [a, b] = NewPipe();
    session_ = server_.Connect(std::move(b)).value();
    auto c = Client::Connect(Context::Background(), std::move(a), TestClient());
    ASSERT_TRUE(c) << c.error().Message();
    client_ = std::move(*c);
  }

  // The order matters: the server refers to the tools, and members are destroyed in reverse, so
  // the client goes first, then the session, the server and the tools.
  FakeTools tools_;
  Server server_{tools_, HubOptions()};
  std::unique_ptr<ServerSession> session_;
  std::unique_ptr<Client> client_;
};

// Goes once through the normal path: handshake, tool list, a call with metadata, and a tool that
// fails.
TEST_F(McpPipeClientTest, HandshakeListAndCall) {
  const InitializeResult& init = client_->initialize_result();
  EXPECT_EQ(init.protocol_version, "2025-06-18");
  EXPECT_EQ(init.server_info.name, "tulm");
  EXPECT_EQ(init.server_info.title, "Tulm Task Runtime");
  EXPECT_EQ(init.capabilities, ParseJson(R"({"tools":{"listChanged":true}})"));

  auto tools = client_->ListTools(Context::Background());
  ASSERT_TRUE(tools);
  ASSERT_EQ(tools->size(), 7u);
  EXPECT_EQ((*tools)[0].extra["annotations"], ParseJson(R"({"readOnlyHint":true})"));

  auto r = client_->CallTool(Context::Background(), "echo", ParseJson(R"({"text":"hello"})"),
                             ParseJson(R"({"tulm":{"sessionId":"s1","callId":"c"}})"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->content[0].text, "hello");
  // The echo tool hands the call's metadata back in its structured content, which shows that it
  // crossed the connection unchanged.
  EXPECT_EQ((*r->structured_content)["meta"], ParseJson(R"({"tulm":{"sessionId":"s1","callId":"c"}})"));
  // A pipe has no HTTP request behind it, so the tool sees no headers.
  EXPECT_FALSE(tools_.LastRequest().headers);

  // The tool's own failure arrives as a successful call whose result has is_error set.
  auto failed = client_->CallTool(Context::Background(), "toolerror", Json::object());
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->is_error);
}

// Sixteen threads share one client. Each sends a different text, so an answer handed to the wrong
// call shows up as a mismatch and keeps the count below 16.
TEST_F(McpPipeClientTest, ConcurrentCallsAreMatchedById) {
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      std::string text = "call " + std::to_string(i);
      auto r = client_->CallTool(Context::Background(), "echo", Json{{"text", text}});
      if (r && r->content[0].text == text) ++right;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(right.load(), 16);
}

// Brings about an RPC error, an ended context and a broken connection in turn on one client, and
// checks each time that the other kinds do not match. The broken connection comes last because
// nothing works after it.
TEST_F(McpPipeClientTest, ErrorKindsStayApart) {
  // An error answer.
  auto rpc = client_->CallTool(Context::Background(), "nosuch", Json::object());
  ASSERT_FALSE(rpc);
  EXPECT_TRUE(rpc.error().Is(ErrRpc()));
  EXPECT_FALSE(rpc.error().Is(ErrTransport()));
  ASSERT_NE(AsRpcError(rpc.error()), nullptr);
  EXPECT_EQ(AsRpcError(rpc.error())->code, kInvalidParams);
  // "tools/call: " is the prefix added by Client::Impl::Call; the rest is the text of the RPC
  // error.
  EXPECT_EQ(rpc.error().Message(), "tools/call: MCP error -32602: unknown tool \"nosuch\"");

  // The caller's context ends: the server is told and stops the call.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Waits until the tool runs before it cancels. A context that ended earlier would make the call
  // return before anything was sent, and the server would have nothing to stop.
  std::thread canceller([&, cancel = cancel] {
    tools_.WaitStarted(1);
    cancel();
  });
  auto cancelled = client_->CallTool(ctx, "block", Json::object());
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(ErrCanceled()));
  EXPECT_FALSE(cancelled.error().Is(ErrTransport()));
  EXPECT_FALSE(cancelled.error().Is(ErrRpc()));
  // The server hears of it through the notifications/cancelled message that the client sends when
  // a wait ends without an answer.
  EXPECT_TRUE(tools_.WaitCancelled(1));

  // The connection breaks under a waiting call.
  std::thread breaker([&] {
    // The count runs on through the test: the cancelled call was the first to start, so this one
    // is the second.
    tools_.WaitStarted(2);
    session_->Close();
  });
  // The background context never ends, so only the broken connection can end this wait.
  auto broken = client_->CallTool(Context::Background(), "block", Json::object());
  breaker.join();
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Is(ErrTransport()));
  EXPECT_FALSE(broken.error().Is(ErrCanceled()));
  EXPECT_FALSE(broken.error().Is(ErrRpc()));
  // And stays broken.
  auto after = client_->ListTools(Context::Background());
  // This call fails when it tries to register, with the reason stored when the connection ended;
  // no request is sent.
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(ErrTransport()));

  // Closing after the connection broke still succeeds, and calls made afterwards remain transport
  // failures.
  ASSERT_TRUE(client_->Close());
  auto closed = client_->ListTools(Context::Background());
  EXPECT_TRUE(closed.error().Is(ErrTransport()));
}

// The other end of a pipe, played by the test: `answer` gets every message
// the client sends and may send anything back.
class ScriptedPeer {
 public:
  using Script = std::function<void(const Json& message, Transport& out)>;
  // The script runs on the peer's thread. Whatever it captures by reference must be declared
  // before the peer, so that it outlives the join in the destructor.
  ScriptedPeer(std::unique_ptr<Transport> end, Script script)
      : end_(std::move(end)), script_(std::move(script)), thread_([this] { Run(); }) {}
  // Closing the pipe's end makes the blocked Receive return, which ends Run; without it the join
  // would hang.
  ~ScriptedPeer() {
    (void)end_->Close();
    thread_.join();
  }
  // Returns a copy, so a test can index into it while the peer goes on recording.
  std::vector<Json> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void Run() {
    for (;;) {
      auto m = end_->Receive();
      if (!m || !*m) return;
      {
        // Recorded before the script runs, so a test that holds the answer to a request also finds
        // that request in Received(). The lock is released before the script, which may block.
        std::lock_guard lock(mu_);
        received_.push_back(**m);
      }
      script_(**m, *end_);
    }
  }
  std::unique_ptr<Transport> end_;
  Script script_;
  std::mutex mu_;
  std::vector<Json> received_;
  // Declared last: the thread starts in the initializer list and uses the other members at once,
  // so they must be constructed by then.
  std::thread thread_;
};

// Answers under the request's own id, which is how the client finds the waiting call. ASSERT_TRUE
// leaves by a plain return, so this function must return void.
void Reply(Transport& out, const Json& request, Json result) {
  ASSERT_TRUE(out.Send(Context::Background(), Message::Response(request["id"], std::move(result)).ToJson()));
}

// A minimal answer to initialize in which only the protocol version varies.
Json InitAnswer(std::string_view version) {
  return Json{{"protocolVersion", version}, {"capabilities", Json::object()}, {"serverInfo", {{"name", "peer"}, {"version", "0"}}}};
}

// A peer that answers with an unknown version must make Connect fail, with an error that names the
// version.
TEST(McpClientHandshake, RefusesAnUnsupportedVersionAndSaysWhat) {
  auto [a, b] = NewPipe();
  ScriptedPeer peer(std::move(b), [](const Json& m, Transport& out) {
    if (m.value("method", "") == "initialize") Reply(out, m, InitAnswer("1999-01-01"));
  });
  auto c = Client::Connect(Context::Background(), std::move(a), TestClient());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "initialize: the MCP server answered protocol version \"1999-01-01\", which is not supported");
  ASSERT_TRUE(testutil::Eventually([&] { return !peer.Received().empty(); }));
  // The params are compared as a whole, so a member added to the initialize request would fail
  // this too.
  Json init = peer.Received()[0];
  EXPECT_EQ(init["params"], ParseJson(R"({"protocolVersion":"2025-06-18","capabilities":{},
                                          "clientInfo":{"name":"tulm-test","version":"1"}})"));
}

// Runs a full handshake for each version the client claims to support, each with a fresh pipe and
// peer.
TEST(McpClientHandshake, AcceptsEverySupportedVersionThenSaysInitialized) {
  for (std::string_view v : SupportedProtocolVersions()) {
    auto [a, b] = NewPipe();
    ScriptedPeer peer(std::move(b), [v](const Json& m, Transport& out) {
      if (m.value("method", "") == "initialize") Reply(out, m, InitAnswer(v));
    });
    auto c = Client::Connect(Context::Background(), std::move(a), TestClient());
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ((*c)->initialize_result().protocol_version, v);
    // The notification gets no answer, so Connect can return before the peer has recorded it;
    // hence the polling. The two messages are initialize and notifications/initialized.
    ASSERT_TRUE(testutil::Eventually([&] { return peer.Received().size() == 2; }));
    EXPECT_EQ(peer.Received()[1], ParseJson(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  }
}

// Serves one tool per page, first with an end and then without one.
TEST(McpClientPaging, FollowsCursorsAndStopsAtTheLimit) {
  auto [a, b] = NewPipe();
  // Atomic because the test sets it while the peer's thread may read it.
  std::atomic<bool> endless{false};
  ScriptedPeer peer(std::move(b), [&](const Json& m, Transport& out) {
    std::string method = m.value("method", "");
    if (method == "initialize") Reply(out, m, InitAnswer("2025-06-18"));
    if (method != "tools/list") return;
    // The first request carries no params, which stands for page 0; later ones send back the
    // cursor, which is the page number as text.
    std::string cursor = m.contains("params") ? m["params"].value("cursor", "") : "";
    int page = cursor.empty() ? 0 : std::stoi(cursor);
    Json result = {{"tools", {{{"name", "t" + std::to_string(page)}, {"inputSchema", {{"type", "object"}}}}}}};
    // Pages 0 and 1 name a successor and page 2 does not, which gives t0, t1 and t2. With endless
    // set each page names one, and the client gives up after a hundred.
    if (endless || page < 2) result["nextCursor"] = std::to_string(page + 1);
    Reply(out, m, result);
  });
  auto c = Client::Connect(Context::Background(), std::move(a), TestClient()).value();
  auto tools = c->ListTools(Context::Background());
  ASSERT_TRUE(tools) << tools.error().Message();
  ASSERT_EQ(tools->size(), 3u);
  EXPECT_EQ((*tools)[2].name, "t2");
  endless = true;
  auto many = c->ListTools(Context::Background());
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().Message(), "tools/list: more than 100 pages of tools");
  EXPECT_TRUE(many.error().Is(ErrTransport()));
}

// While a call waits, the server sends a notification, requests of its own and stray answers. The
// client must reply to the requests, ignore the rest and still complete the call.
TEST(McpClientServerRequests, AreAnsweredWhileACallWaits) {
  auto [a, b] = NewPipe();
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Json> answers;
  // Touched only by the script, on the peer's thread, so it needs no lock; the answers map is also
  // read by the test and does.
  Json call;
  ScriptedPeer peer(std::move(b), [&](const Json& m, Transport& out) {
    std::string method = m.value("method", "");
    if (method == "initialize") Reply(out, m, InitAnswer("2025-06-18"));
    if (method == "tools/call") {
      call = m;
      auto send = [&](std::string_view text) { ASSERT_TRUE(out.Send(Context::Background(), ParseJson(text))); };
      send(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})");
      // This and the next two messages each need a reply: a ping with a string id, an unknown
      // method, and a method that is not a string. The last cannot be decoded, yet is answered
      // under its id 8.
      send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
      send(R"({"jsonrpc":"2.0","id":7,"method":"roots/list"})");
      send(R"({"jsonrpc":"2.0","id":8,"method":9})");
      // Answers to nobody, and one of a wrong shape for nobody, are dropped.
      send(R"({"jsonrpc":"2.0","id":999,"result":{}})");
      send(R"({"jsonrpc":"2.0","id":"x","error":{}})");
    }
    // An id without a method marks a reply from the client. The key is the id's JSON text, so the
    // string "p" is stored with its quotes and cannot be mistaken for a number.
    if (!m.contains("method") && m.contains("id")) {
      std::lock_guard lock(mu);
      answers[json::Encode(m["id"])] = m;
      cv.notify_all();
      // The call is answered only when all three replies are in, so it could not complete if the
      // client answered nothing while it waits. The strays for 999 and "x" draw no reply and do
      // not disturb the count.
      if (answers.size() == 3) Reply(out, call, ParseJson(R"({"content":[{"type":"text","text":"done"}]})"));
    }
  });
  auto c = Client::Connect(Context::Background(), std::move(a), TestClient()).value();
  auto r = c->CallTool(Context::Background(), "t", Json::object());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->content[0].text, "done");
  std::lock_guard lock(mu);
  EXPECT_EQ(answers["\"p\""], ParseJson(R"({"jsonrpc":"2.0","id":"p","result":{}})"));
  EXPECT_EQ(answers["7"], ParseJson(R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"method not found: roots/list"}})"));
  EXPECT_EQ(answers["8"]["error"]["code"], kInvalidRequest);
}

// Three calls wait together and are answered in reverse, one of them with an answer that does not
// decode. That one must fail alone.
TEST(McpClientAnswers, OutOfOrderAndMalformedAnswers) {
  auto [a, b] = NewPipe();
  std::vector<Json> held;
  ScriptedPeer peer(std::move(b), [&](const Json& m, Transport& out) {
    std::string method = m.value("method", "");
    if (method == "initialize") Reply(out, m, InitAnswer("2025-06-18"));
    if (method != "tools/call") return;
    // Arrival order depends on the threads, so held[1] can be any of the three calls. The test
    // therefore counts two answered and one broken and does not fix which.
    held.push_back(m);
    if (held.size() < 3) return;
    // Answer the three calls backwards; the second gets a broken answer.
    for (int i = 2; i >= 0; --i) {
      const Json& h = held[i];
      if (i == 1) {
        // An error code must be a number, so decoding fails; the id is intact, so the client can
        // tell which call to fail.
        ASSERT_TRUE(out.Send(Context::Background(), Json{{"jsonrpc", "2.0"}, {"id", h["id"]}, {"error", {{"code", "x"}}}}));
      } else {
        // The answer repeats the tool name, which lets each caller check that it got its own.
        Reply(out, h, Json{{"content", {{{"type", "text"}, {"text", h["params"]["name"]}}}}});
      }
    }
  });
  auto c = Client::Connect(Context::Background(), std::move(a), TestClient()).value();
  // Filled with a placeholder error so that each thread can assign its own element; they are read
  // only after the joins, so no lock is needed.
  std::vector<Result<CallToolResult>> results(3, std::unexpected(Error("not run")));
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] { results[i] = c->CallTool(Context::Background(), "n" + std::to_string(i), Json::object()); });
    // The peer answers once all three are in, whatever their order.
  }
  for (auto& t : threads) t.join();
  int answered = 0, broken = 0;
  for (int i = 0; i < 3; ++i) {
    if (results[i]) {
      EXPECT_EQ(results[i]->content[0].text, "n" + std::to_string(i));
      ++answered;
    } else {
      EXPECT_TRUE(results[i].error().Is(ErrTransport())) << results[i].error().Message();
      EXPECT_NE(results[i].error().Message().find("invalid answer to request"), std::string::npos);
      ++broken;
    }
  }
  EXPECT_EQ(answered, 2);
  EXPECT_EQ(broken, 1);
}

// ---- streamable HTTP ------------------------------------------------------------

class McpStreamableClientTest : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free one, and Listen returns the resulting address. It runs
  // before the serving thread starts, so the address is known when a test connects.
  void SetUp() override {
    http_ = std::make_unique<http::Server>(handler_.AsHandler());
    address_ = http_->Listen("127.0.0.1", "0").value();
    thread_ = std::thread([this] { (void)http_->Serve(); });
  }
  // Closing the server makes Serve return, which the join waits for.
  void TearDown() override {
    http_->Close();
    thread_.join();
  }
  // Returns a failure to build the transport and a failed handshake alike, so a test can check
  // either.
  Result<std::unique_ptr<Client>> Connect() {
    auto t = NewStreamableHTTP(At("http://" + address_ + "/mcp"));
    if (!t) return std::unexpected(t.error());
    return Client::Connect(Context::Background(), std::move(*t), TestClient());
  }

  FakeTools tools_;
  Server server_{tools_, HubOptions()};
  StreamableHTTPHandler handler_{server_};
  std::unique_ptr<http::Server> http_;
  std::string address_;
  std::thread thread_;
};

// Runs the client against the real streamable HTTP handler, from the opening of a session to its
// end.
TEST_F(McpStreamableClientTest, AgainstOurOwnHandler) {
  auto c = Connect();
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(handler_.SessionCount(), 1u);
  auto tools = (*c)->ListTools(Context::Background());
  ASSERT_TRUE(tools);
  EXPECT_EQ(tools->size(), 7u);
  auto r = (*c)->CallTool(Context::Background(), "echo", ParseJson(R"({"text":"over http"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->content[0].text, "over http");
  auto rpc = (*c)->CallTool(Context::Background(), "rpcfail", Json::object());
  ASSERT_FALSE(rpc);
  EXPECT_EQ(AsRpcError(rpc.error())->code, kInvalidParams);
  // Close ends the server's session.
  EXPECT_TRUE((*c)->Close());
  // Read without polling: the session must be gone by the time Close returns.
  EXPECT_EQ(handler_.SessionCount(), 0u);
}

// The pipe test's cancellation again, over HTTP: the caller gets its context's error and the tool
// is stopped on the server.
TEST_F(McpStreamableClientTest, ACancelledCallIsStoppedOnTheServer) {
  auto c = Connect().value();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    tools_.WaitStarted(1);
    cancel();
  });
  auto r = c->CallTool(ctx, "block", Json::object());
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled()));
  EXPECT_FALSE(r.error().Is(ErrTransport()));
  EXPECT_TRUE(tools_.WaitCancelled(1));
}

// Close comes from another thread while a call waits. The call must return with a transport error,
// since its own context never ended.
TEST_F(McpStreamableClientTest, CloseEndsACallStillWaitingForItsAnswer) {
  auto c = Connect().value();
  std::thread closer([&] {
    // Closing only once the tool runs makes sure that a call is really in flight.
    tools_.WaitStarted(1);
    (void)c->Close();
  });
  auto r = c->CallTool(Context::Background(), "block", Json::object());
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTransport()));
  EXPECT_FALSE(r.error().Is(ErrCanceled()));
  EXPECT_TRUE(tools_.WaitCancelled(1));
  EXPECT_EQ(handler_.SessionCount(), 0u);
}

// Ends the sessions while the HTTP server keeps listening, so the next request does reach a server
// that no longer knows its session.
TEST_F(McpStreamableClientTest, AnEndedSessionIsReportedAsExpired) {
  auto c = Connect().value();
  server_.Close();
  auto r = c->ListTools(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrSessionExpired()));
  // An expired session is also a transport failure, so callers that test only for the broader kind
  // still catch it.
  EXPECT_TRUE(r.error().Is(ErrTransport()));
}

// A wrong scheme, a missing scheme and a missing host are refused when the transport is built,
// before any connection.
TEST(McpStreamableTransport, RefusesURLsThatAreNotHTTP) {
  for (std::string url : {"ftp://x/mcp", "mcp", "http://"}) {
    auto t = NewStreamableHTTP(At(url));
    EXPECT_FALSE(t) << url;
  }
}

// A streamable-HTTP server played by the test: it answers some calls as
// event streams that carry requests of its own, records every request, and
// refuses the GET stream.
class FakeStreamableServer {
 public:
  // The thread starts in the constructor's body, when all members exist, so their order does not
  // matter here as it does in ScriptedPeer.
  FakeStreamableServer() {
    http_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); });
    address_ = http_->Listen("127.0.0.1", "0").value();
    thread_ = std::thread([this] { (void)http_->Serve(); });
  }
  ~FakeStreamableServer() {
    http_->Close();
    thread_.join();
  }
  std::string url() const { return "http://" + address_ + "/mcp"; }

  // One recorded request. The body is null when there was none or it was not JSON, as for GET and
  // DELETE.
  struct Seen {
    std::string method;
    http::Header header;
    Json body;
  };
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // The blank line ends the event. The flush sends it right away; without it the client might not
  // see a request whose reply the handler is about to wait for.
  void Event(http::ResponseWriter& w, const Json& m) {
    (void)w.Write("event: message\ndata: " + json::Encode(m) + "\n\n");
    w.Flush();
  }
  // Waits for the client's answer to our request `id`.
  std::optional<Json> AnswerTo(const Json& id) {
    // The reply comes as a separate POST, handled by another run of Serve while this one waits.
    // After ten seconds it gives up and returns nothing, so a missing reply fails the test and
    // does not hang it.
    std::unique_lock lock(mu_);
    std::optional<Json> found;
    cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const Seen& s : seen_) {
        // A reply has an id and no method; a body without an id yields null, which matches neither
        // of the ids asked for.
        if (s.body.is_object() && !s.body.contains("method") && s.body.value("id", Json()) == id) found = s.body;
      }
      return found.has_value();
    });
    return found;
  }

  // Records the request before it writes any response, then picks the response from the method and
  // the tool name.
  void Serve(http::ResponseWriter& w, http::Request& r) {
    Json body = json::Parse(r.body).value_or(Json());
    {
      std::lock_guard lock(mu_);
      seen_.push_back({r.method, r.header, body});
    }
    cv_.notify_all();
    if (r.method != "POST") {
      // 405 tells the client that there is no GET stream; DELETE, which ends the session,
      // succeeds.
      w.WriteHeader(r.method == "DELETE" ? 200 : 405);
      return;
    }
    // Notifications and the client's replies to our requests need no answer, just the acceptance.
    if (!body.contains("id") || !body.contains("method")) {
      w.WriteHeader(202);
      return;
    }
    std::string method = body["method"];
    std::string tool = body.contains("params") ? body["params"].value("name", "") : "";
    // The handshake and "huge" are answered with one JSON body; the other answers go out as event
    // streams.
    w.Headers().Set("Content-Type", method == "initialize" || tool == "huge" ? "application/json" : "text/event-stream");
    if (method == "initialize") {
      // The client must repeat this id on its later requests, which the test checks from the
      // recorded headers.
      w.Headers().Set("Mcp-Session-Id", "fake-session");
      (void)w.Write(json::Encode(Message::Response(body["id"], InitAnswer("2025-03-26")).ToJson()));
      return;
    }
    // The padding alone is 100,000 characters, above the 65,536 bytes that the test allows.
    if (tool == "huge") {
      (void)w.Write(json::Encode(Message::Response(body["id"], {{"content", Json::array()}, {"pad", std::string(100'000, 'x')}})
                                     .ToJson()));
      return;
    }
    Event(w, ParseJson(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})"));
    if (tool == "cut") return;  // the stream ends without the answer
    if (tool == "torn") {
      // The answer's event without its closing blank line.
      (void)w.Write("data: " + json::Encode(Message::Response(body["id"], {{"content", Json::array()}}).ToJson()) + "\n");
      return;
    }
    // Two requests to the client are put on the stream ahead of the answer, each awaited before
    // the next step. The client's replies are then packed as text into the answer, where the test
    // can read them.
    Event(w, ParseJson(R"({"jsonrpc":"2.0","id":"srv-1","method":"ping"})"));
    auto pong = AnswerTo("srv-1");
    Event(w, ParseJson(R"({"jsonrpc":"2.0","id":"srv-2","method":"roots/list"})"));
    auto roots = AnswerTo("srv-2");
    Json text = Json{{"ping", pong.value_or(Json())}, {"roots", roots.value_or(Json())}};
    Event(w, Message::Response(body["id"], {{"content", {{{"type", "text"}, {"text", json::Encode(text)}}}}}).ToJson());
  }

  std::unique_ptr<http::Server> http_;
  std::string address_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
};

// Takes one connection through a call with server requests, three failing answers and Close, then
// checks the headers of every recorded request.
TEST(McpStreamableTransport, EventStreamAnswersServerRequestsAndFixedHeaders) {
  FakeStreamableServer fake;
  auto t = NewStreamableHTTP(
      At(fake.url(), {{"X-Api-Key", "k1"}, {"accept", "application/json, text/event-stream"}}, 64 * 1024));
  ASSERT_TRUE(t);
  auto c = Client::Connect(Context::Background(), std::move(*t), TestClient());
  ASSERT_TRUE(c) << c.error().Message();

  // "ask" is none of the names the fake treats specially, so it takes the full path with both
  // server requests.
  auto r = (*c)->CallTool(Context::Background(), "ask", Json::object());
  ASSERT_TRUE(r) << r.error().Message();
  Json seen = ParseJson(r->content[0].text);
  EXPECT_EQ(seen["ping"], ParseJson(R"({"jsonrpc":"2.0","id":"srv-1","result":{}})"));
  EXPECT_EQ(seen["roots"]["error"], ParseJson(R"({"code":-32601,"message":"method not found: roots/list"})"));

  // A stream cut short (also inside the answer's event), and an answer
  // beyond the limit, are transport failures.
  auto cut = (*c)->CallTool(Context::Background(), "cut", Json::object());
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(ErrTransport()));
  EXPECT_NE(cut.error().Message().find("the event stream ended before the answer"), std::string::npos) << cut.error().Message();
  auto torn = (*c)->CallTool(Context::Background(), "torn", Json::object());
  ASSERT_FALSE(torn);
  EXPECT_TRUE(torn.error().Is(ErrTransport()));
  auto huge = (*c)->CallTool(Context::Background(), "huge", Json::object());
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().Is(ErrTransport()));
  // 64 * 1024 from the options above, written out in bytes.
  EXPECT_NE(huge.error().Message().find("the reply exceeds 65536 bytes"), std::string::npos) << huge.error().Message();

  // The event stream is asked for on a task of its own.
  ASSERT_TRUE(testutil::Eventually([&] {
    // Connect does not wait for the GET, so its arrival has to be polled for.
    for (const auto& s : fake.Requests()) {
      if (s.method == "GET") return true;
    }
    return false;
  }));
  ASSERT_TRUE((*c)->Close());
  // Taken after Close, so that the DELETE that ends the session is among them.
  auto requests = fake.Requests();
  ASSERT_GE(requests.size(), 4u);
  bool saw_delete = false;
  for (size_t i = 0; i < requests.size(); ++i) {
    const auto& s = requests[i];
    EXPECT_EQ(s.header.Get("X-Api-Key"), "k1") << s.method;
    // The options also name an accept header, in lower case; it must not be sent beside one of the
    // transport's own.
    EXPECT_EQ(s.header.Values("Accept").size(), 1u) << s.method;
    // The first request is the initialize call. Neither the session id nor the agreed version is
    // known yet, so neither header may be there.
    if (i == 0) {
      EXPECT_EQ(s.body["method"], "initialize");
      EXPECT_FALSE(s.header.Has("Mcp-Session-Id"));
      EXPECT_FALSE(s.header.Has("MCP-Protocol-Version"));
      continue;
    }
    EXPECT_EQ(s.header.Get("Mcp-Session-Id"), "fake-session") << s.method << " " << i;
    // The version is the one the fake answered with, not the one the client proposed. It is
    // checked on POST only.
    if (s.method == "POST") {
      EXPECT_EQ(s.header.Get("MCP-Protocol-Version"), "2025-03-26");
    }
    saw_delete = saw_delete || s.method == "DELETE";
  }
  EXPECT_TRUE(saw_delete);
}

// ---- SSE ----------------------------------------------------------------------------

// A server of the older HTTP+SSE transport: GET /sse names the endpoint, then
// carries every answer; POST /messages takes the messages.
class FakeSSEServer {
 public:
  // The default endpoint is a path with a query, to be resolved against the stream's URL; a test
  // can name another.
  explicit FakeSSEServer(std::string endpoint = "/messages?sessionId=abc") : endpoint_(std::move(endpoint)) {
    http_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); });
    address_ = http_->Listen("127.0.0.1", "0").value();
    thread_ = std::thread([this] { (void)http_->Serve(); });
  }
  ~FakeSSEServer() {
    // The GET handler stays in its loop for as long as the stream lives, so it is told to leave
    // before the server is closed and joined.
    EndStream();
    http_->Close();
    thread_.join();
  }
  std::string url() const { return "http://" + address_ + "/sse"; }
  void EndStream() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  std::vector<Json> Posted() {
    std::lock_guard lock(mu_);
    return posted_;
  }

 private:
  // POST handlers queue their messages here, and the GET handler alone writes them to the stream.
  void Push(Json m) {
    std::lock_guard lock(mu_);
    outbox_.push_back(std::move(m));
    cv_.notify_all();
  }

  // Each run serves one request: a GET stays and carries the stream, while a POST records its
  // message, may queue an answer and returns.
  void Serve(http::ResponseWriter& w, http::Request& r) {
    if (r.method == "GET" && r.path == "/sse") {
      w.Headers().Set("Content-Type", "text/event-stream");
      (void)w.Write("event: endpoint\ndata: " + endpoint_ + "\n\n");
      w.Flush();
      for (;;) {
        std::unique_lock lock(mu_);
        // The end of the request's context does not signal the condition variable, so the wait
        // ends every 100 ms to look at it.
        cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return ended_ || !outbox_.empty(); });
        // Checked before the outbox, so messages still queued when the stream ends are not sent.
        if (ended_ || r.ctx->IsDone()) return;
        while (!outbox_.empty()) {
          Json m = std::move(outbox_.front());
          outbox_.pop_front();
          // Released during the write so that POST handlers can go on queueing; the message has
          // already left the queue.
          lock.unlock();
          (void)w.Write("event: message\ndata: " + json::Encode(m) + "\n\n");
          w.Flush();
          lock.lock();
        }
      }
    }
    // The query must match too, so a client that drops it from the endpoint gets a 404 and its
    // handshake fails.
    if (r.method != "POST" || r.path != "/messages" || r.raw_query != "sessionId=abc") {
      w.WriteHeader(404);
      return;
    }
    Json m = json::Parse(r.body).value_or(Json());
    {
      std::lock_guard lock(mu_);
      posted_.push_back(m);
    }
    // The POST itself is only accepted; the real answer travels on the stream.
    w.WriteHeader(202);
    std::string method = m.value("method", "");
    if (method == "initialize") Push(Message::Response(m["id"], InitAnswer("2024-11-05")).ToJson());
    if (method == "tools/list") {
      Push(Message::Response(m["id"], ParseJson(R"({"tools":[{"name":"echo","inputSchema":{"type":"object"}}]})")).ToJson());
    }
    if (method == "tools/call") {
      // A request of ours first; the answer follows once the client posted
      // its reply (see below).
      {
        std::lock_guard lock(mu_);
        // Kept across requests: the client's reply to the ping arrives in a later POST, and the
        // call's id is needed then to answer it.
        pending_call_ = m;
      }
      Push(ParseJson(R"({"jsonrpc":"2.0","id":"s1","method":"ping"})"));
    }
    // The reply to the ping sent above. The waiting call is now answered with that reply as its
    // text, so the test can compare it.
    if (!m.contains("method") && m.value("id", Json()) == "s1") {
      Json call_id;
      {
        std::lock_guard lock(mu_);
        call_id = pending_call_["id"];
      }
      Push(Message::Response(call_id, {{"content", {{{"type", "text"}, {"text", json::Encode(m)}}}}}).ToJson());
    }
  }

  std::string endpoint_;
  std::unique_ptr<http::Server> http_;
  std::string address_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Json> outbox_;
  std::vector<Json> posted_;
  Json pending_call_;
  bool ended_ = false;
};

// The whole path over the older transport, including a server request that must be answered before
// the call completes.
TEST(McpSSETransport, ConnectListCallAndAnswerTheServer) {
  FakeSSEServer fake;
  auto t = ConnectSSE(Context::Background(), At(fake.url()));
  ASSERT_TRUE(t) << t.error().Message();
  auto c = Client::Connect(Context::Background(), std::move(*t), TestClient());
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->initialize_result().protocol_version, "2024-11-05");
  auto tools = (*c)->ListTools(Context::Background());
  ASSERT_TRUE(tools);
  EXPECT_EQ((*tools)[0].name, "echo");
  auto r = (*c)->CallTool(Context::Background(), "echo", Json::object());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ParseJson(r->content[0].text), ParseJson(R"({"jsonrpc":"2.0","id":"s1","result":{}})"));

  // The stream ending fails the next call as a transport failure.
  fake.EndStream();
  // The client may or may not have noticed the end when this call starts; either way it must be a
  // transport failure.
  auto after = (*c)->ListTools(Context::Background());
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(ErrTransport()));
}

// The endpoint lies on another host than the stream, so ConnectSSE must refuse it.
TEST(McpSSETransport, EndpointsOffTheStreamsOriginAreRefused) {
  FakeSSEServer fake("http://example.test/messages");
  auto t = ConnectSSE(Context::Background(), At(fake.url()));
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Is(ErrTransport()));
  EXPECT_NE(t.error().Message().find("the server named an endpoint off its own origin"), std::string::npos)
      << t.error().Message();
}

// The server opens the stream but sends no endpoint event, so only the caller's deadline can end
// ConnectSSE.
TEST(McpSSETransport, ConnectEndsWithItsContext) {
  http::Server silent([](http::ResponseWriter& w, http::Request& r) {
    w.Headers().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    w.Flush();
    // Holds the stream open until the request's context ends; returning would close the stream and
    // give a different error.
    r.ctx->Wait();  // never names the endpoint
  });
  std::string address = silent.Listen("127.0.0.1", "0").value();
  std::thread serve([&] { (void)silent.Serve(); });
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto t = ConnectSSE(ctx, At("http://" + address + "/sse"));
  ASSERT_FALSE(t);
  // The caller's own deadline must not be reported as a failure of the connection.
  EXPECT_TRUE(t.error().Is(ErrDeadlineExceeded()));
  EXPECT_FALSE(t.error().Is(ErrTransport()));
  silent.Close();
  serve.join();
}

// ---- stdio --------------------------------------------------------------------------

// A stdio server in Python: initialize, tools/list, and tools/call of
// "echo" (after a line that is not JSON), "ask" (asks the client for ping
// first), "huge" (a line beyond the client's limit), "exit" and "torn"
// (exits in the middle of its answer).
constexpr char kStdioServer[] = R"PY(
import json, sys
def send(m):
    sys.stdout.write(json.dumps(m) + "\n"); sys.stdout.flush()
for line in sys.stdin:
    m = json.loads(line)
    if "id" not in m or "method" not in m:
        continue
    method, out = m["method"], None
    if method == "initialize":
        out = {"protocolVersion": "2025-03-26", "capabilities": {}, "serverInfo": {"name": "py", "version": "0"}}
    elif method == "tools/list":
        out = {"tools": [{"name": "echo", "inputSchema": {"type": "object"}}]}
    elif method == "tools/call":
        name = m["params"]["name"]
        if name == "exit":
            sys.exit(3)
        if name == "torn":
            sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": m["id"], "result": {"content": []}}))
            sys.exit(0)
        if name == "huge":
            sys.stdout.write("x" * 200000 + "\n"); sys.stdout.flush()
            continue
        if name == "ask":
            send({"jsonrpc": "2.0", "id": 41, "method": "ping"})
            reply = json.loads(sys.stdin.readline())
            out = {"content": [{"type": "text", "text": json.dumps(reply)}]}
        else:
            print("a diagnostic line", flush=True)
            out = {"content": [{"type": "text", "text": json.dumps(m["params"]["arguments"])}]}
    send({"jsonrpc": "2.0", "id": m["id"], "result": out})
)PY";

// The limit of 100,000 bytes lies below the 200,000 characters that the script writes for "huge".
Result<std::unique_ptr<Client>> StartPython(const char* script = kStdioServer) {
  StdioOptions o;
  o.argv = {"python3", "-c", script};
  o.max_message_bytes = 100'000;
  auto t = StartStdio(std::move(o));
  if (!t) return std::unexpected(t.error());
  return Client::Connect(Context::Background(), std::move(*t), TestClient());
}

// Lists tools and makes calls against a real child process, one of them with a request coming back
// from the child.
TEST(McpStdioTransport, TalksToAChildProcess) {
  ::signal(SIGPIPE, SIG_IGN);
  auto c = StartPython();
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->initialize_result().server_info.name, "py");
  auto tools = (*c)->ListTools(Context::Background());
  ASSERT_TRUE(tools);
  EXPECT_EQ((*tools)[0].name, "echo");
  // The script prints a line that is not JSON before this answer, so the client has to skip it and
  // keep reading.
  auto r = (*c)->CallTool(Context::Background(), "echo", ParseJson(R"({"a":[1,2]})"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ParseJson(r->content[0].text), ParseJson(R"({"a":[1,2]})"));
  // The script takes the next line on its input as the reply to its ping, which holds because no
  // other call is under way.
  auto asked = (*c)->CallTool(Context::Background(), "ask", Json::object());
  ASSERT_TRUE(asked) << asked.error().Message();
  EXPECT_EQ(ParseJson(asked->content[0].text), ParseJson(R"({"jsonrpc":"2.0","id":41,"result":{}})"));
  EXPECT_TRUE((*c)->Close());
}

// Each failure ends its connection, so each part starts a child of its own.
TEST(McpStdioTransport, AServerThatDiesOrOverflowsIsATransportFailure) {
  ::signal(SIGPIPE, SIG_IGN);
  // With SIGPIPE ignored, writing to a child that has exited gives an error instead of killing the
  // test process.
  auto c = StartPython().value();
  auto died = c->CallTool(Context::Background(), "exit", Json::object());
  ASSERT_FALSE(died);
  EXPECT_TRUE(died.error().Is(ErrTransport()));
  // The error carries the child's exit status, here from sys.exit(3).
  EXPECT_NE(died.error().Message().find("exit status 3"), std::string::npos) << died.error().Message();

  auto c1 = StartPython().value();
  // The script writes a complete JSON answer but exits without the newline. The newline ends a
  // message, so this must not be taken for an answer.
  auto torn = c1->CallTool(Context::Background(), "torn", Json::object());
  ASSERT_FALSE(torn);
  EXPECT_TRUE(torn.error().Is(ErrTransport()));
  EXPECT_NE(torn.error().Message().find("ended in the middle of a message"), std::string::npos) << torn.error().Message();

  auto c2 = StartPython().value();
  auto huge = c2->CallTool(Context::Background(), "huge", Json::object());
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().Is(ErrTransport()));
  EXPECT_NE(huge.error().Message().find("exceeds 100000 bytes"), std::string::npos) << huge.error().Message();

  // A program that cannot be started is reported by StartStdio itself, before there is a client.
  StdioOptions o;
  o.argv = {"/nonexistent/mcp-server"};
  auto missing = StartStdio(std::move(o));
  EXPECT_FALSE(missing);
}

// The child answers initialize and then sleeps for good without reading, so the closing of its
// input does not make it exit.
TEST(McpStdioTransport, CloseEndsAServerThatIgnoresItsInput) {
  ::signal(SIGPIPE, SIG_IGN);
  constexpr char kStubborn[] = R"PY(
import json, sys, time
m = json.loads(sys.stdin.readline())
sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": m["id"], "result": {"protocolVersion": "2025-06-18",
    "capabilities": {}, "serverInfo": {"name": "s", "version": "0"}}}) + "\n")
sys.stdout.flush()
while True:
    time.sleep(1)
)PY";
  auto c = StartPython(kStubborn);
  ASSERT_TRUE(c) << c.error().Message();
  // Only Close is timed, not the start of the interpreter. It must succeed within eight seconds
  // although the child never leaves by itself.
  auto start = Clock::now();
  EXPECT_TRUE((*c)->Close());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
}

}  // namespace
}  // namespace tulm::mcp
