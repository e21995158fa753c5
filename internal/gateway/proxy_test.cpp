/*
 * Runs a real Proxy on loopback between an HTTP client and a FakeUpstream whose handler each
 * server test supplies. Requests mostly go through Post, which adds the secret, and the checks
 * look at both ends: the reply the client gets and what the upstream saw. The tests of Cancel and
 * Close read a first piece before they act, so the request is surely in flight by then. The path
 * table needs no server.
 */
#include "internal/gateway/proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/testutil/eventually.h"
#include "internal/llm/testing.h"

namespace tulm::gateway {
namespace {

using namespace std::chrono_literals;
using llm::testing::FakeUpstream;
using testutil::Eventually;


// A repeated version segment is dropped only when whole segments match: /openai/v1 and
// v1/responses share v1, while /v1beta with v1 and /v1 with v10 keep both. A base of "" or "/"
// gives a result without a leading slash. Dot segments are resolved across the join, so ../../etc
// may leave the base but stops at the root.
TEST(JoinUpstreamPathTest, Examples) {
  struct Case {
    const char* base;
    const char* upstream;
    const char* want;
  };
  const Case cases[] = {
      {"/v1", "v1/chat/completions", "/v1/chat/completions"},
      {"/openai/v1", "v1/responses", "/openai/v1/responses"},
      {"/api/v1", "chat/completions", "/api/v1/chat/completions"},
      {"/v1beta", "v1/models", "/v1beta/v1/models"},
      {"", "v1/models", "v1/models"},
      {"/", "/v1/models", "v1/models"},
      {"/v1/", "/v1", "/v1"},
      {"/a/./b/../v1", "x//y/./z/..", "/a/v1/x/y"},
      {"/v1", "v10/x", "/v1/v10/x"},
      {"/v1", "../../etc", "/etc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JoinUpstreamPath(c.base, c.upstream), c.want) << c.base << " + " << c.upstream;
  }
}

class ProxyTest : public ::testing::Test {
 protected:
  static constexpr const char* kSecret = "s3cret";

  // Takes provider names with their base URLs. The Config dies on return; the proxy keeps its own
  // map of parsed upstream URLs.
  std::shared_ptr<Proxy> Start(const std::map<std::string, std::string>& base_urls) {
    Config config;
    for (const auto& [name, base] : base_urls) {
      Provider p;
      p.base_url = base;
      config.providers[name] = p;
    }
    auto proxy = Proxy::New(config, kSecret);
    EXPECT_TRUE(proxy) << proxy.error().Message();
    return *proxy;
  }

  // The headers come by value so that the secret can be appended to the caller's list. A test that
  // needs a missing or wrong secret builds its Request by hand.
  static httpclient::Request Post(const std::string& url, httpclient::Headers headers = {}) {
    headers.emplace_back(std::string(kProxySecretHeader), kSecret);
    return httpclient::Request{.method = "POST", .url = url, .headers = std::move(headers), .body = R"({"a":1})"};
  }
};

TEST_F(ProxyTest, ForwardsToTheNamedUpstream) {
  FakeUpstream up([](http::ResponseWriter& w, http::Request& r) {
    w.Headers().Set("X-Seen-Path", r.raw_path);
    // Naming X-Hop in Connection makes it a header for this one connection, so the proxy must drop
    // it along with Keep-Alive. WWW-Authenticate is meant for the client and must survive.
    w.Headers().Set("Connection", "keep-alive, X-Hop");
    w.Headers().Set("X-Hop", "dropped");
    w.Headers().Set("Keep-Alive", "timeout=5");
    w.Headers().Set("WWW-Authenticate", "Bearer");
    llm::testing::WriteJSON(w, r.path.starts_with("/deny") ? 401 : 200, "{\"ok\":true}");
  });
  // The slash and the space in the name check the escaping: unescaped, the slash would split the
  // name into two path segments. The base path ends in v1 so that the library's own /v1 has
  // something to merge with.
  auto proxy = Start({{"a/b c", up.BaseURL() + "/openai/v1?base=1"}, {"deny", up.BaseURL() + "/deny"}});
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->BaseURL("a/b c"), "http://" + proxy->Address() + "/a%2Fb%20c");

  // Authorization and X-Extra must get through. The others must stop at the proxy: X-Private
  // because Connection names it, Proxy-Authorization as a hop header, the request id and the
  // secret as the proxy's own.
  auto resp = httpclient::Do(Context::Background(), Post(proxy->BaseURL("a/b c") + "/v1/responses?q=2",
                                                         {{"Authorization", "Bearer key"},
                                                          {"X-Extra", "1"},
                                                          {std::string(kRequestIDHeader), "id-1"},
                                                          {"Connection", "X-Private"},
                                                          {"X-Private", "hop"},
                                                          {"Proxy-Authorization", "x"}}));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "{\"ok\":true}");
  EXPECT_EQ(resp->Header("X-Seen-Path"), "/openai/v1/responses");
  EXPECT_EQ(resp->Header("WWW-Authenticate"), "Bearer");
  EXPECT_EQ(resp->Header("X-Hop"), "");
  EXPECT_EQ(resp->Header("Keep-Alive"), "");

  auto seen = up.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].raw_query, "q=2");  // the base URL's own query is replaced
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  EXPECT_EQ(seen[0].header.Get("Authorization"), "Bearer key");
  EXPECT_EQ(seen[0].header.Get("X-Extra"), "1");
  EXPECT_EQ(seen[0].header.Get("Host"), up.BaseURL().substr(7));
  for (std::string_view gone :
       {kRequestIDHeader, kProxySecretHeader, std::string_view("X-Private"), std::string_view("Proxy-Authorization")}) {
    EXPECT_FALSE(seen[0].header.Has(gone)) << gone;
  }

  // An upstream refusal comes back as it is.
  resp = httpclient::Do(Context::Background(), Post(proxy->BaseURL("deny") + "/v1/chat/completions"));
  ASSERT_TRUE(resp);
  // The joined path /deny/v1/chat/completions starts with /deny, which makes the handler answer
  // 401.
  EXPECT_EQ(resp->status, 401);
  EXPECT_EQ(resp->body, "{\"ok\":true}");
}

TEST_F(ProxyTest, RefusesWhatItMustNotForward) {
  // Answers 200 to everything, so a request forwarded by mistake would show in the status as well
  // as in the count.
  FakeUpstream up([](http::ResponseWriter& w, http::Request&) { llm::testing::WriteJSON(w, 200, "{}"); });
  auto proxy = Start({{"p", up.BaseURL()}});
  const std::string base = proxy->BaseURL("p");

  httpclient::Request no_secret{.method = "POST", .url = base + "/v1/x", .headers = {}, .body = "{}"};
  auto resp = httpclient::Do(Context::Background(), no_secret);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 403);
  // Differs from the secret only in the case of the last letter, so a comparison that ignores case
  // would let it pass.
  no_secret.headers = {{std::string(kProxySecretHeader), "s3creT"}};
  resp = httpclient::Do(Context::Background(), no_secret);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 403);

  // Post sends the right secret, so the refusal here is due to the unknown name alone.
  resp = httpclient::Do(Context::Background(), Post("http://" + proxy->Address() + "/other/v1/x"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 404);
  EXPECT_EQ(resp->body, "unknown provider\n");
  EXPECT_EQ(resp->Header("Content-Type"), "text/plain; charset=utf-8");

  // Announced, so that the refusal comes before the upload.
  httpclient::Request big = Post(base + "/v1/x", {{"Expect", "100-continue"}});
  // One byte over the limit: 32 << 20 is 33554432, so the body has 33554433 bytes.
  big.body.assign(kMaxProxyBodyBytes + 1, 'x');
  resp = httpclient::Do(Context::Background(), big);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 413);

  // Covers all four refusals above: no secret, wrong secret, unknown provider, oversized body.
  EXPECT_EQ(up.RequestCount(), 0u);

  // An upstream that cannot be reached is a 502.
  int closed_port;
  {
    FakeUpstream gone([](http::ResponseWriter&, http::Request&) {});
    closed_port = std::stoi(gone.BaseURL().substr(gone.BaseURL().rfind(':') + 1));
  }
  auto dead = Start({{"dead", fmt::format("http://127.0.0.1:{}", closed_port)}});
  resp = httpclient::Do(Context::Background(), Post(dead->BaseURL("dead") + "/v1/x"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 502);
}

TEST_F(ProxyTest, CancelByRequestID) {
  // Atomic because the handler sets it on a server thread while the test polls it. Declared before
  // the upstream so that it outlives the handler that refers to it.
  std::atomic<bool> upstream_saw_end{false};
  FakeUpstream up([&](http::ResponseWriter& w, http::Request& r) {
    llm::testing::StartSSE(w);
    llm::testing::WriteFrame(w, "data: first\n\n");
    if (r.path.ends_with("/quick")) return;
    // Returns early when the request's context ends. If the 5 seconds just run out, IsDone stays
    // false, so the flag tells a cancel from a timeout.
    r.ctx->WaitFor(5s);
    upstream_saw_end = r.ctx->IsDone();
  });
  auto proxy = Start({{"p", up.BaseURL()}});
  const std::string base = proxy->BaseURL("p");

  // A cancel that comes first fails the request at once, without upstream
  // contact; after Forget the id passes again.
  proxy->Cancel("early");
  auto resp = httpclient::Do(Context::Background(), Post(base + "/quick", {{std::string(kRequestIDHeader), "early"}}));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 499);
  EXPECT_EQ(up.RequestCount(), 0u);
  proxy->Forget("early");
  resp = httpclient::Do(Context::Background(), Post(base + "/quick", {{std::string(kRequestIDHeader), "early"}}));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "data: first\n\n");

  // A cancel during a stream ends it; the first piece arrived at once.
  auto stream = httpclient::Open(Context::Background(), Post(base + "/slow", {{std::string(kRequestIDHeader), "mid"}}));
  ASSERT_TRUE(stream) << stream.error().Message();
  auto piece = (*stream)->Next();
  // Two checks in one: the read did not fail, and it gave a piece rather than the empty optional
  // that marks a clean end.
  ASSERT_TRUE(piece && *piece);
  EXPECT_EQ(**piece, "data: first\n\n");
  proxy->Cancel("mid");
  auto start = Clock::now();
  auto rest = (*stream)->ReadAll();
  // Well below the handler's 5 second wait, so the stream can only pass if the cancel ended it and
  // not the handler's return.
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_FALSE(rest) << "a cancelled stream must not end as if complete";
  // The upstream notices on its own thread, perhaps after the client already has its error, hence
  // the polling.
  EXPECT_TRUE(Eventually([&] { return upstream_saw_end.load(); }));
  proxy->Forget("mid");
}

TEST_F(ProxyTest, AReplyCutShortUpstreamIsCutShortHere) {
  const std::string sent = "data: 0\n\ndata: 1\n\ndata: 2\n\ndata: 3\n\ndata: 4\n\n";
  // Chunked, and framed by a length that the body never reaches (the proxy
  // passes that length on).
  for (bool declared : {false, true}) {
    SCOPED_TRACE(declared ? "declared length" : "chunked");
    FakeUpstream up([&](http::ResponseWriter& w, http::Request&) {
      // The five frames have 9 bytes each, 45 in all, so 145 are announced and the body falls 100
      // short. Set before the reply starts, since a head already sent cannot change.
      if (declared) w.Headers().Set("Content-Length", std::to_string(sent.size() + 100));
      llm::testing::StartSSE(w);
      for (int i = 0; i < 5; ++i) llm::testing::WriteFrame(w, "data: " + std::to_string(i) + "\n\n");
      throw http::AbandonReply{};  // the connection drops before the body ends
    });
    auto proxy = Start({{"p", up.BaseURL()}});
    auto stream = httpclient::Open(Context::Background(), Post(proxy->BaseURL("p") + "/s"));
    ASSERT_TRUE(stream) << stream.error().Message();
    EXPECT_EQ((*stream)->status(), 200);
    std::string got;
    // Declared outside the loop because its last value tells how the stream ended: an empty
    // optional is a clean end, an error is a cut. Pieces are joined before comparing, so it does
    // not matter how the frames were split on the way.
    Result<std::optional<std::string>> piece;
    while ((piece = (*stream)->Next()) && *piece) got += **piece;
    EXPECT_EQ(got, sent) << "what arrived is passed on";
    EXPECT_FALSE(piece) << "then the end is an error, not a clean end";
  }
}

TEST_F(ProxyTest, CloseCancelsInFlightAndStopsListening) {
  std::atomic<bool> upstream_saw_end{false};
  FakeUpstream up([&](http::ResponseWriter& w, http::Request& r) {
    llm::testing::StartSSE(w);
    llm::testing::WriteFrame(w, "data: first\n\n");
    r.ctx->WaitFor(5s);
    upstream_saw_end = r.ctx->IsDone();
  });
  auto proxy = Start({{"p", up.BaseURL()}});
  const std::string base = proxy->BaseURL("p");
  auto stream = httpclient::Open(Context::Background(), Post(base + "/s", {{std::string(kRequestIDHeader), "x"}}));
  ASSERT_TRUE(stream);
  ASSERT_TRUE((*stream)->Next());
  auto start = Clock::now();
  proxy->Close();
  // Half of the handler's 5 second wait, so Close cannot have sat waiting for the handler to run
  // out.
  EXPECT_LT(Clock::now() - start, 2500ms);
  EXPECT_FALSE((*stream)->ReadAll()) << "a stream cut by Close must not end as if complete";
  EXPECT_TRUE(Eventually([&] { return upstream_saw_end.load(); }));
  auto after = httpclient::Do(Context::Background(), Post(base + "/s"));
  // With nobody listening, the call itself fails; an error status would mean that something still
  // answered.
  EXPECT_FALSE(after);
  proxy->Close();  // once is enough
}

}  // namespace
}  // namespace tulm::gateway
