/*
 * Exercises the pool through an in-memory connector and a hand-moved clock, and the transport code
 * through configuration entries, one of them against an HTTP server on loopback. Several pool
 * tests hold a connect at a gate, start competing calls on other threads and then release it to
 * see what each call gets. Whether a session is closed is found by sending a request over it. Idle
 * closing is driven by advancing the clock and calling ReapIdle directly, so no test waits for the
 * janitor.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "base/testutil/eventually.h"
#include "base/testutil/log_capture.h"
#include "internal/httpserver/server.h"
#include "internal/mcpclient/mcpclient.h"

namespace tulm::mcpclient {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// Parses one mcp.json entry. Neither step's result is checked, so the text must be valid JSON and
// a valid entry.
mcpjson::Server Entry(std::string_view text) { return *mcpjson::Server::FromJson(*json::Parse(text)); }

// Despite its name it lists one tool; calling it returns an empty result. That is enough for a
// ListTools round trip to succeed.
class NoTools : public mcp::ToolProvider {
 public:
  std::vector<mcp::Tool> ListTools() override {
    mcp::Tool t;
    t.name = "headers";
    t.input_schema = Json{{"type", "object"}};
    return {t};
  }
  Result<mcp::CallToolResult> CallTool(const ContextPtr&, const mcp::CallToolRequest&) override {
    return mcp::CallToolResult{};
  }
};

// Connects over in-memory pipes to one server; each connect can be held
// until the test lets it go.
struct FakeConnector {
  NoTools tools;
  mcp::Server server{tools, mcp::ServerOptions{mcp::Implementation{"fake", "", "1"}, Json::object()}};
  std::atomic<int> connects{0};
  std::atomic<int> waiting{0};
  std::atomic<bool> fail{false};
  std::mutex mu;
  // The server ends, kept here so that they outlive the connect call; guarded by mu, as connects
  // may run on several threads.
  std::vector<std::unique_ptr<mcp::ServerSession>> sessions;
  std::promise<void> gate_promise;
  std::shared_future<void> gate;  // invalid: no hold

  // Call it before the connects it should hold start, since gate is read without a lock. After
  // Release the gate stays open, so later connects pass straight through.
  void Hold() {
    gate_promise = std::promise<void>();
    gate = gate_promise.get_future().share();
  }
  void Release() { gate_promise.set_value(); }

  ConnectFunc Func() {
    return [this](const ContextPtr& ctx, const std::string&, const mcpjson::Server&) -> Result<ClientSession> {
      ++connects;
      if (gate.valid()) {
        ++waiting;
        gate.wait();
      }
      if (fail) return std::unexpected(Error("refused"));
      auto [a, b] = mcp::NewPipe();
      auto s = server.Connect(std::move(b));
      if (!s) return std::unexpected(s.error());
      {
        std::lock_guard lock(mu);
        sessions.push_back(std::move(*s));
      }
      auto c = mcp::Client::Connect(ctx, std::move(a), mcp::ClientOptions{});
      if (!c) return std::unexpected(c.error());
      return ClientSession(std::move(*c));
    };
  }
};

// Asks the session for its tools: only a transport error counts as closed, another failure does
// not.
bool IsClosed(const ClientSession& s) {
  auto r = s->ListTools(Context::Background());
  return !r && r.error().Is(mcp::ErrTransport());
}

// pool is declared last so that it is built after, and destroyed before, the connector and clock
// its hooks use. The default time-out of -1 ms starts no janitor and makes ReapIdle do nothing.
struct PoolTest : ::testing::Test {
  FakeConnector fake;
  Clock::time_point now = Clock::now();
  std::mutex clock_mu;
  std::unique_ptr<Pool> pool = MakePool(-1ms);

  std::unique_ptr<Pool> MakePool(std::chrono::milliseconds idle) {
    return std::make_unique<Pool>(Options{}, idle,
                                  PoolHooks{[this] {
                                              std::lock_guard lock(clock_mu);
                                              return now;
                                            },
                                            fake.Func()});
  }
  void Advance(Clock::duration d) {
    std::lock_guard lock(clock_mu);
    now += d;
  }
};

TEST_F(PoolTest, ConcurrentCallersShareOneConnect) {
  mcpjson::Server s = Entry(R"({"command":"srv"})");
  fake.Hold();
  auto a = std::async(std::launch::async, [&] { return pool->Session(Context::Background(), "s", s); });
  ASSERT_TRUE(testutil::Eventually([&] { return fake.waiting == 1; }));
  // b may arrive before or after Release; either way it finds a's entry, so the outcome doesn't
  // hang on timing.
  auto b = std::async(std::launch::async, [&] { return pool->Session(Context::Background(), "s", s); });
  // A caller that gives up leaves the connect to the others.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto gone = pool->Session(ctx, "s", s);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrCanceled()));
  fake.Release();
  auto first = a.get();
  auto second = b.get();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(fake.connects, 1);
}

TEST_F(PoolTest, ConnectionSettingsDecideReplacement) {
  auto first = pool->Session(Context::Background(), "s", Entry(R"({"command":"srv","args":["1"]})"));
  ASSERT_TRUE(first);
  // The description differs but doesn't affect the hash, so the key is equal and the session is
  // reused; the changed args below make a new key.
  auto same = pool->Session(Context::Background(), "s", Entry(R"({"command":"srv","args":["1"],"description":"x"})"));
  ASSERT_TRUE(same);
  EXPECT_EQ(first->get(), same->get());
  auto replaced = pool->Session(Context::Background(), "s", Entry(R"({"command":"srv","args":["2"]})"));
  ASSERT_TRUE(replaced);
  EXPECT_NE(first->get(), replaced->get());
  EXPECT_EQ(fake.connects, 2);
  // The replaced session is closed on a closers_ thread, so the test polls instead of checking
  // once.
  EXPECT_TRUE(testutil::Eventually([&] { return IsClosed(*first); }));
  EXPECT_FALSE(IsClosed(*replaced));
}

TEST_F(PoolTest, FailuresAreNotRemembered) {
  mcpjson::Server s = Entry(R"({"command":"srv"})");
  fake.fail = true;
  auto failed = pool->Session(Context::Background(), "s", s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "refused");
  fake.fail = false;
  EXPECT_TRUE(pool->Session(Context::Background(), "s", s));
  EXPECT_EQ(fake.connects, 2);
}

TEST_F(PoolTest, IdleSessionsCloseAfterTheirLastHandOut) {
  pool = MakePool(10min);
  mcpjson::Server s = Entry(R"({"command":"srv"})");
  auto session = pool->Session(Context::Background(), "s", s);
  ASSERT_TRUE(session);
  Advance(9min);
  ASSERT_TRUE(pool->Session(Context::Background(), "s", s));  // a hand-out renews it
  Advance(9min);
  // Time 18 min: the cutoff is 8 min, and the last hand-out at 9 min is later, so the session
  // stays.
  pool->ReapIdle();
  EXPECT_FALSE(IsClosed(*session));  // in use does not count: only hand-outs do
  Advance(1min);
  // Time 19 min: the cutoff is 9 min, equal to the last hand-out, and the comparison includes
  // equality, so the session goes.
  pool->ReapIdle();
  EXPECT_TRUE(IsClosed(*session));
  auto fresh = pool->Session(Context::Background(), "s", s);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->get(), session->get());
}

TEST_F(PoolTest, EvictWaitsForTheConnect) {
  mcpjson::Server s = Entry(R"({"command":"srv"})");
  fake.Hold();
  auto connecting = std::async(std::launch::async, [&] { return pool->Session(Context::Background(), "s", s); });
  ASSERT_TRUE(testutil::Eventually([&] { return fake.waiting == 1; }));
  auto evicted = std::async(std::launch::async, [&] { pool->Evict("s"); });
  // Evict has no session to close until the connect finishes, so it must still be blocked after 50
  // ms.
  EXPECT_EQ(evicted.wait_for(50ms), std::future_status::timeout);
  fake.Release();
  evicted.get();
  auto session = connecting.get();
  // The caller that connected still gets a success, though Evict closes the session it receives.
  ASSERT_TRUE(session);
  EXPECT_TRUE(IsClosed(*session));
  pool->Evict("unknown");  // nothing to do
}

TEST_F(PoolTest, EvictWithAHashSparesNewerSettings) {
  mcpjson::Server v1 = Entry(R"({"command":"srv","args":["1"]})");
  mcpjson::Server v2 = Entry(R"({"command":"srv","args":["2"]})");
  auto session = pool->Session(Context::Background(), "s", v2);
  ASSERT_TRUE(session);
  pool->Evict("s", mcpjson::ConfigHash(v1));  // a failure seen on the old settings
  EXPECT_FALSE(IsClosed(*session));
  pool->Evict("s", mcpjson::ConfigHash(v2));
  EXPECT_TRUE(IsClosed(*session));
}

TEST_F(PoolTest, CloseEndsEverything) {
  mcpjson::Server s = Entry(R"({"command":"srv"})");
  auto open = pool->Session(Context::Background(), "a", s);
  ASSERT_TRUE(open);
  // Held only after "a" is open, so just the connect for "b" stops at the gate.
  fake.Hold();
  auto late = std::async(std::launch::async, [&] { return pool->Session(Context::Background(), "b", s); });
  ASSERT_TRUE(testutil::Eventually([&] { return fake.waiting == 1; }));
  // The connector doesn't look at its context while at the gate, so the cancellation sent by Close
  // can't end the connect early.
  auto closing = std::async(std::launch::async, [&] { return pool->Close(); });
  // Close waits for the connect; the connect that then succeeds is closed.
  EXPECT_EQ(closing.wait_for(50ms), std::future_status::timeout);
  fake.Release();
  EXPECT_TRUE(closing.get());
  auto late_result = late.get();
  ASSERT_FALSE(late_result);
  EXPECT_TRUE(late_result.error().Is(ErrPoolClosed())) << late_result.error().Message();
  EXPECT_TRUE(IsClosed(*open));
  std::lock_guard lock(fake.mu);
  // Counts server ends, which are recorded before the client handshake, so "b" is included though
  // its caller got no session.
  EXPECT_EQ(fake.sessions.size(), 2u);
  EXPECT_TRUE(pool->Close());
  // A closed pool refuses before calling the connector, which would otherwise try to lock fake.mu,
  // already held here.
  auto after = pool->Session(Context::Background(), "a", s);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "external MCP connection pool is closed");
}

// Only a hyphen starts a new word, so x_y becomes X_y; the space in "bad name" is no token
// character and leaves the name unchanged.
TEST(TransportTest, HeaderNames) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"x-api-key", "X-Api-Key"}, {"AUTHORIZATION", "Authorization"}, {"x_y", "X_y"}, {"bad name", "bad name"}};
  for (const Case& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.out);
  testutil::LogCapture logs;
  auto headers = EntryHeaders(
      "s", Entry(R"({"url":"u","headers":{"x-api-key":"k","Accept":"text/plain","content-type":"x","mcp-session-id":"1",)"
                 R"("MCP-Protocol-Version":"2","n":5}})"));
  EXPECT_THAT(headers, ElementsAre(Pair("N", "5"), Pair("X-Api-Key", "k")));
  EXPECT_EQ(logs.With("skip MCP server header owned by the transport").size(), 4u);
}

TEST(TransportTest, ChildEnvironment) {
  Options o;
  o.BaseEnv = std::vector<std::string>{"PATH=/bin", "HOME=/h"};
  // path displaces PATH=/bin and keeps its own spelling; the number 1 arrives as text.
  EXPECT_THAT(ServerEnviron(Entry(R"({"command":"x","env":{"path":"/opt","N":1}})"), o),
              ElementsAre("HOME=/h", "N=1", "path=/opt"));
}

// The type is matched exactly: neither "SSE" nor " sse" with its leading space passes. These
// faults surface before any connection is tried.
TEST(TransportTest, ConfigurationFaults) {
  struct Case {
    const char* entry;
    const char* error;
  } cases[] = {
      {R"({"description":"x"})", "external MCP server \"s\": configuration has neither command nor url"},
      {R"({"url":"http://127.0.0.1:1/mcp","transport":{"type":"SSE"}})",
       "external MCP server \"s\": unsupported transport \"SSE\" for a url endpoint"},
      {R"({"url":"http://127.0.0.1:1/mcp","transport":{"type":" sse"}})",
       "external MCP server \"s\": unsupported transport \" sse\" for a url endpoint"},
  };
  for (const Case& c : cases) {
    auto s = Connect(Context::Background(), "s", Entry(c.entry), Options{});
    ASSERT_FALSE(s) << c.entry;
    EXPECT_EQ(s.error().Message(), c.error);
  }
  // A command that can't be started isn't a configuration fault, so its error gets the "is
  // unavailable" prefix.
  auto missing = Connect(Context::Background(), "s", Entry(R"({"command":"/nonexistent/server"})"), Options{});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("external MCP server \"s\" is unavailable: "));
}

// Every request of the session carries the entry's headers, under their
// canonical names, and the transport's own headers stay its own.
TEST(TransportTest, HeadersReachEveryRequest) {
  NoTools tools;
  mcp::Server server(tools, mcp::ServerOptions{mcp::Implementation{"fake", "", "1"}, Json::object()});
  mcp::StreamableHTTPHandler handler(server);
  std::mutex mu;
  std::vector<std::tuple<std::string, std::string, std::string>> seen;  // method, X-Api-Key, Accept
  http::Server http([&](http::ResponseWriter& w, http::Request& r) {
    {
      std::lock_guard lock(mu);
      seen.emplace_back(r.method, r.header.Get("X-Api-Key"), r.header.Get("Accept"));
    }
    handler.ServeHTTP(w, r);
  });
  // Port 0 lets the system pick a free port; the returned address goes into the entry's url.
  std::string address = http.Listen("127.0.0.1", "0").value();
  std::thread serving([&] { (void)http.Serve(); });
  {
    auto entry = Entry(R"({"url":"http://)" + address + R"(/mcp","headers":{"x-api-key":"k","Accept":"text/plain"}})");
    auto session = Connect(Context::Background(), "s", entry, Options{});
    ASSERT_TRUE(session) << session.error().Message();
    ASSERT_TRUE((*session)->ListTools(Context::Background()));
    ASSERT_TRUE((*session)->Close());
  }
  http.Close();
  serving.join();
  std::lock_guard lock(mu);
  std::set<std::string> methods;
  for (const auto& [method, key, accept] : seen) {
    methods.insert(method);
    EXPECT_EQ(key, "k") << method;
    EXPECT_NE(accept, "text/plain") << method;
  }
  EXPECT_TRUE(methods.contains("POST"));
  // The DELETE comes from closing the client, which ends the streamable HTTP session on the
  // server.
  EXPECT_TRUE(methods.contains("DELETE"));
}

}  // namespace
}  // namespace tulm::mcpclient
