/*
 * Drives a real Server through an in-memory pipe with raw JSON text, so that decoding, session
 * rules and answers are tested together. PipeSession holds the client end, the server session and
 * an Inbox that collects what the server sends; tests send a message and wait for the answer by
 * id. FakeTools supplies tools that echo, fail or block, and counts started and cancelled calls,
 * which lets tests wait for a state instead of sleeping. GatedTransport holds back announcements
 * to show how they merge.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json.h"
#include "base/testutil/eventually.h"
#include "internal/mcp/mcp.h"
#include "internal/mcp/test_util.h"

namespace tulm::mcp {
namespace {

using testing::FakeTools;
using testing::HubOptions;
using testing::Inbox;
using testing::ParseJson;

// A server session over the pipe, driven with raw messages from the other end.
struct PipeSession {
  // Connect comes before the Inbox, so value() throws here if the server is already closed.
  explicit PipeSession(Server& server) {
    auto [a, b] = NewPipe();
    client = std::move(a);
    session = server.Connect(std::move(b)).value();
    inbox = std::make_unique<Inbox>(*client);
  }
  // Closing the client end is what ends the Inbox's reading, so it must come before Join.
  ~PipeSession() {
    (void)client->Close();
    inbox->Join();
  }
  // A failed ASSERT returns only from this helper; the test itself goes on.
  void Send(std::string_view text) { ASSERT_TRUE(client->Send(Context::Background(), ParseJson(text))); }
  // Sends a request and waits for its answer.
  Json Ask(std::string_view text) {
    Json m = ParseJson(text);
    EXPECT_TRUE(client->Send(Context::Background(), m));
    auto answer = inbox->WaitForId(m["id"]);
    EXPECT_TRUE(answer) << "no answer to " << text;
    // A missing answer becomes a null Json, so the caller's comparison fails in the normal way
    // instead of reading an empty optional.
    return answer.value_or(Json());
  }
  // Waits for the initialize answer before sending the notification. The notification has no
  // answer, but the server reads in order, so it is handled before whatever the test sends next.
  void Initialize() {
    Ask(R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":"2025-06-18",
            "capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }

  // Members are destroyed in reverse order: the Inbox before the client it was given, and the
  // session, whose destructor joins the server threads, in between.
  std::unique_ptr<Transport> client;
  std::unique_ptr<ServerSession> session;
  std::unique_ptr<Inbox> inbox;
};

class McpServerTest : public ::testing::Test {
 protected:
  FakeTools tools;
  // Declared after tools, which it is given by reference, so the server is destroyed first.
  Server server{tools, HubOptions()};
};

// The three versions known to the server come back as asked. An unknown one such as 1999-01-01, a
// number and a missing member all fall back to 2025-06-18 rather than failing.
TEST_F(McpServerTest, InitializeNegotiatesTheVersionAndAnswersAsConfigured) {
  struct Case {
    std::string params;
    std::string version;
  } cases[] = {
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2025-11-25"})", "2025-11-25"},
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"1999-01-01"})", "2025-06-18"},
      {R"({"protocolVersion":7})", "2025-06-18"},
      {R"({})", "2025-06-18"},
  };
  for (const Case& c : cases) {
    // A new session for each case, since a session accepts initialize only once.
    PipeSession s(server);
    Json answer = s.Ask(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":)" + c.params + "}");
    EXPECT_EQ(answer, ParseJson(R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":")" + c.version +
                                R"(","capabilities":{"tools":{"listChanged":true}},
                                "serverInfo":{"name":"tulm","title":"Tulm Task Runtime","version":"1"}}})"))
        << c.params;
  }
}

// The steps share one session and depend on their order: the malformed initialize with id 3 must
// leave room for the good one with id 4, and id 5 must then be refused.
TEST_F(McpServerTest, SessionRules) {
  PipeSession s(server);
  struct Step {
    std::string request;
    std::string answer;  // the expected result or error member
  } steps[] = {
      // Before initialize only ping is served.
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
       R"({"error":{"code":-32600,"message":"the MCP session is not initialized"}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"ping"})", R"({"result":{}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":[]})",
       R"({"error":{"code":-32602,"message":"initialize params must be an object"}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
       R"({"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{"listChanged":true}},
           "serverInfo":{"name":"tulm","title":"Tulm Task Runtime","version":"1"}}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
       R"({"error":{"code":-32600,"message":"the MCP session is already initialized"}})"},
      // Only tools are served.
      {R"({"jsonrpc":"2.0","id":0,"method":"prompts/list"})",
       R"({"error":{"code":-32601,"message":"method not found: prompts/list"}})"},
      {R"({"jsonrpc":"2.0","id":"a","method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"method not found: resources/list"}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"logging/setLevel","params":{"level":"info"}})",
       R"({"error":{"code":-32601,"message":"method not found: logging/setLevel"}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/list","params":{"cursor":"next"}})",
       R"({"error":{"code":-32602,"message":"invalid cursor"}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":[1]})",
       R"({"error":{"code":-32602,"message":"tools/list params must be an object"}})"},
  };
  for (const Step& step : steps) {
    Json request = ParseJson(step.request);
    Json answer = s.Ask(step.request);
    Json want = ParseJson(step.answer);
    want["jsonrpc"] = "2.0";
    // Takes the id from the request, so the test also checks that 0, "a" and null come back with
    // their type unchanged.
    want["id"] = request["id"];
    EXPECT_EQ(answer, want) << step.request;
  }
}

TEST_F(McpServerTest, ToolsAreListedAsTheProviderGivesThem) {
  PipeSession s(server);
  s.Initialize();
  // A null cursor counts as no cursor; SessionRules covers the refusal of a real one.
  Json answer = s.Ask(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":null}})");
  Json want = Json::array();
  for (const Tool& t : tools.ListTools()) want.push_back(t.ToJson());
  EXPECT_EQ(answer["result"], Json({{"tools", want}}));
  EXPECT_EQ(answer["result"]["tools"][0]["annotations"], ParseJson(R"({"readOnlyHint":true})"));
}

// Separates the ways a call can fail. A tool that reports failure gives a normal result with
// isError, a plain error gives -32603 with its text, an RPC error keeps its own code, and an
// exception gives only "internal error". The last cases are refused before a tool is reached.
TEST_F(McpServerTest, ToolCallsAndTheirFailures) {
  PipeSession s(server);
  s.Initialize();
  struct Case {
    std::string params;
    std::string answer;
  } cases[] = {
      {R"({"name":"echo","arguments":{"text":"hi"},"_meta":{"tulm":{"sessionId":"s1"}}})",
       R"({"result":{"content":[{"type":"text","text":"hi"}],"structuredContent":{"arguments":{"text":"hi"},
           "meta":{"tulm":{"sessionId":"s1"}},"header":null}}})"},
      {R"({"name":"echo"})",
       R"({"result":{"content":[{"type":"text","text":""}],"structuredContent":{"arguments":{},"meta":null,"header":null}}})"},
      {R"({"name":"toolerror","arguments":{}})",
       R"({"result":{"content":[{"type":"text","text":"it did not work"}],"isError":true}})"},
      {R"({"name":"fail"})", R"({"error":{"code":-32603,"message":"the tool broke"}})"},
      {R"({"name":"rpcfail"})", R"({"error":{"code":-32602,"message":"bad arguments for rpcfail"}})"},
      {R"({"name":"throw"})", R"({"error":{"code":-32603,"message":"internal error"}})"},
      {R"({"name":"nosuch"})", R"({"error":{"code":-32602,"message":"unknown tool \"nosuch\""}})"},
      {R"({"arguments":{}})", R"({"error":{"code":-32602,"message":"tools/call needs a tool name"}})"},
      {R"({"name":""})", R"({"error":{"code":-32602,"message":"tools/call needs a tool name"}})"},
      {R"({"name":"echo","arguments":[1]})", R"({"error":{"code":-32602,"message":"tools/call arguments must be an object"}})"},
      {R"({"name":"echo","_meta":"x"})", R"({"error":{"code":-32602,"message":"tools/call _meta must be an object"}})"},
  };
  int id = 100;
  for (const Case& c : cases) {
    // The ids run from 101, a new one for each case, so that Ask cannot pick up the answer to an
    // earlier case.
    ++id;
    Json answer = s.Ask(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":)" +
                        c.params + "}");
    Json want = ParseJson(c.answer);
    want["jsonrpc"] = "2.0";
    want["id"] = id;
    EXPECT_EQ(answer, want) << c.params;
  }
  // With no params at all the request fails on the missing name, just as an empty object would.
  Json no_params = s.Ask(R"({"jsonrpc":"2.0","id":"np","method":"tools/call"})");
  EXPECT_EQ(no_params["error"]["code"], kInvalidParams);
}

TEST_F(McpServerTest, BrokenMessagesGetClearRefusalsAndBrokenAnswersNone) {
  PipeSession s(server);
  s.Send(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])");
  // The refusal of a batch has a null id, so it is found by its error member.
  auto batch = s.inbox->WaitFor([](const Json& m) { return m.contains("error"); });
  ASSERT_TRUE(batch);
  EXPECT_EQ(*batch, ParseJson(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,
                                  "message":"batch requests are not supported"}})"));
  // Broken, but it has a method and so is treated as a request: the refusal carries its id, 5.
  Json bad_method = s.Ask(R"({"jsonrpc":"2.0","id":5,"method":1})");
  EXPECT_EQ(bad_method["error"], ParseJson(R"({"code":-32600,"message":"method must be a string"})"));
  // An answer the server never asked for, broken or not, gets no reply.
  s.Send(R"({"jsonrpc":"2.0","id":9,"error":"x"})");
  s.Send(R"({"jsonrpc":"2.0","id":10,"result":{}})");
  // The reader handles messages in order, so a reply to either stray answer would have arrived
  // before this one.
  s.Ask(R"({"jsonrpc":"2.0","id":"last","method":"ping"})");
  // The batch refusal, the bad method refusal and the ping answer make three.
  EXPECT_EQ(s.inbox->Messages().size(), 3u);
}

TEST_F(McpServerTest, CancelledNotificationCancelsOnlyThatCall) {
  PipeSession s(server);
  s.Initialize();
  s.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"block"}})");
  s.Send(R"({"jsonrpc":"2.0","id":"b","method":"tools/call","params":{"name":"block"}})");
  // Both calls must be running first, because a notice for a call not yet registered is ignored.
  ASSERT_TRUE(tools.WaitStarted(2));
  // Unknown ids and broken notices are ignored.
  s.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"nosuch"}})");
  // The running call has the number 1 as its id, and the string "1" does not match it.
  s.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"1"}})");
  s.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":"b"})");
  s.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"b","reason":"enough"}})");
  ASSERT_TRUE(tools.WaitCancelled(1));
  // The session keeps serving; the other call is still running; the
  // cancelled call gets no answer.
  EXPECT_EQ(s.Ask(R"({"jsonrpc":"2.0","id":2,"method":"ping"})")["result"], Json::object());
  // Still one, so neither the string "1" nor the broken notice reached the first call.
  EXPECT_EQ(tools.Cancelled(), 1);
  // Silence can only be watched for a while, here 300 ms.
  EXPECT_FALSE(s.inbox->WaitForId("b", std::chrono::milliseconds(300)));
  // The peer going away cancels the rest.
  (void)s.client->Close();
  // The count includes the call cancelled above, so two means that the first one has now ended as
  // well. The server's reader sees the closed pipe and ends the session.
  ASSERT_TRUE(tools.WaitCancelled(2));
}

TEST_F(McpServerTest, ARequestIdInUseIsRefused) {
  PipeSession s(server);
  s.Initialize();
  s.Send(R"({"jsonrpc":"2.0","id":0,"method":"tools/call","params":{"name":"block"}})");
  ASSERT_TRUE(tools.WaitStarted(1));
  // Names echo, which would answer at once if the id were wrongly accepted, so the test would fail
  // rather than hang.
  Json again = s.Ask(R"({"jsonrpc":"2.0","id":0,"method":"tools/call","params":{"name":"echo"}})");
  EXPECT_EQ(again["error"], ParseJson(R"({"code":-32600,"message":"request id 0 is already in use"})"));
  s.session->Close();
  // Needs no waiting, as Close returns only after joining the call threads.
  EXPECT_EQ(tools.Cancelled(), 1);
}

// A transport that reports the thread each list_changed is sent on and can
// hold such a send until released.
class GatedTransport : public Transport {
 public:
  explicit GatedTransport(std::unique_ptr<Transport> inner) : inner_(std::move(inner)) {}
  // Other messages pass straight through. An announcement records its thread and waits for the
  // gate; once opened the gate stays open, so later ones are not held.
  Status Send(const ContextPtr& ctx, const Json& m) override {
    if (m.value("method", "") == "notifications/tools/list_changed") {
      std::unique_lock lock(mu);
      threads.push_back(std::this_thread::get_id());
      ++entered;
      // One condition variable serves both sides: the test waits for entered, the held send for
      // open.
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
    }
    return inner_->Send(ctx, m);
  }
  Result<std::optional<Json>> Receive() override { return inner_->Receive(); }
  // Opens the gate first, otherwise a held send would keep the notifier thread from ending and the
  // session's Close would wait for it forever.
  Status Close() override {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
    return inner_->Close();
  }

  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;
  std::vector<std::thread::id> threads;

 private:
  std::unique_ptr<Transport> inner_;
};

TEST_F(McpServerTest, ListChangedIsQueuedMergedAndSentOffTheCallersThread) {
  auto [client_end, server_end] = NewPipe();
  auto gated = std::make_unique<GatedTransport>(std::move(server_end));
  // The session keeps the transport alive, so this pointer is good as long as session exists.
  GatedTransport* gate = gated.get();
  auto session = server.Connect(std::move(gated)).value();
  Inbox inbox(*client_end);
  auto send = [&](std::string_view text) { ASSERT_TRUE(client_end->Send(Context::Background(), ParseJson(text))); };
  auto count = [&] {
    int n = 0;
    // The comparison adds one for each announcement and zero for other messages.
    for (const Json& m : inbox.Messages()) n += m.value("method", "") == "notifications/tools/list_changed";
    return n;
  };

  // Nothing goes out before the client said it is initialized.
  server.NotifyToolListChanged();
  send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
  ASSERT_TRUE(inbox.WaitForId(1));
  // The ping makes a full round trip after initialize, giving a premature announcement time to
  // show up before the count is checked.
  send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  ASSERT_TRUE(inbox.WaitForId(2));
  EXPECT_EQ(count(), 0);
  send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  // The queued announcement goes out now, while its send is held the
  // announcer is not: announcements made meanwhile merge into one.
  {
    // Entered is 1 once the notifier has taken the queued change and is held in its send. Changes
    // from here on set the flag anew.
    std::unique_lock lock(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate->entered == 1; }));
  }
  // These calls return although the send is held, which shows that the caller does not wait for
  // the connection.
  for (int i = 0; i < 10; ++i) server.NotifyToolListChanged();
  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  // One held announcement plus one for the ten merged changes makes two.
  ASSERT_TRUE(testutil::Eventually([&] { return count() == 2; }));
  // Another round trip, so that a surplus third announcement has a chance to be counted.
  send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  ASSERT_TRUE(inbox.WaitForId(3));
  EXPECT_EQ(count(), 2);
  for (std::thread::id t : gate->threads) EXPECT_NE(t, std::this_thread::get_id());
  (void)client_end->Close();
  session->Close();
}

// The session is left open on purpose: Server::Close alone must cancel the blocked call and close
// the connection, which the Inbox sees as its end.
TEST_F(McpServerTest, CloseEndsEverySessionAndRefusesNewOnes) {
  PipeSession s(server);
  s.Initialize();
  s.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"block"}})");
  ASSERT_TRUE(tools.WaitStarted(1));
  server.Close();
  ASSERT_TRUE(tools.WaitCancelled(1));
  EXPECT_TRUE(s.inbox->WaitEnded());
  auto [a, b] = NewPipe();
  // Connect takes ownership of the pipe end even when it refuses, and closes it.
  auto refused = server.Connect(std::move(b));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "MCP server is closed");
}

}  // namespace
}  // namespace tulm::mcp
