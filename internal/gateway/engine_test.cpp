/*
 * Runs real engines, each with its own loopback proxy, against a scripted local upstream. The
 * first tests drive only the reference count and the closing of an engine without providers. The
 * later ones send calls and judge them by what the upstream saw: path, headers, body and number of
 * requests. The last counts the upstream requests that ended because their context did. The
 * helpers build a set with the single provider p1 and requests aimed at it, and each test varies
 * what it checks.
 */
#include "internal/gateway/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json.h"
#include "base/testutil/eventually.h"
#include "internal/gateway/capability.h"
#include "internal/llm/testing.h"

namespace tulm::gateway {
namespace {

using namespace std::chrono_literals;
using llm::testing::FakeUpstream;
using testutil::Eventually;


std::shared_ptr<Engine> NewEngine(Config config, const ContextPtr& ctx = Context::Background()) {
  auto engine = Engine::New(ctx, std::move(config));
  // The error is read only when the check fails, as gtest does not evaluate the streamed part
  // otherwise.
  EXPECT_TRUE(engine) << engine.error().Message();
  return engine ? *engine : nullptr;
}

// Whether the engine's proxy still accepts connections.
bool ProxyListening(const Engine& engine) {
  httpclient::Request req{.method = "GET",
                          .url = "http://" + engine.proxy()->Address() + "/",
                          .headers = {},
                          .body = "",
                          .connect_timeout = 1s};
  // The status is not looked at, so a refusal by the proxy counts as listening too; the request
  // carries no proxy secret.
  return httpclient::Do(Context::Background(), req).has_value();
}

// Takes fresh engines through being open, retired and closed, looking at the flag and, in the
// first cases, at whether the proxy still listens.
TEST(EngineTest, StateTable) {
  // Retire with nothing in flight closes at once.
  auto e = NewEngine({});
  EXPECT_TRUE(ProxyListening(*e));
  e->Retire();
  EXPECT_TRUE(e->Closed());
  EXPECT_FALSE(e->Acquire());
  EXPECT_FALSE(ProxyListening(*e));

  // Two calls in flight: closed after the second Release, not before.
  e = NewEngine({});
  ASSERT_TRUE(e->Acquire());
  ASSERT_TRUE(e->Acquire());
  e->Retire();
  e->Retire();  // no change
  EXPECT_FALSE(e->Acquire());
  e->Release();
  EXPECT_FALSE(e->Closed());
  EXPECT_TRUE(ProxyListening(*e));
  e->Release();
  EXPECT_TRUE(e->Closed());
  e->Release();  // never below zero, nothing else
  e->Close();
  EXPECT_TRUE(e->Closed());

  // A Release without Acquire changes nothing: the count stays 0.
  e = NewEngine({});
  // Had this taken the count to -1, the Acquire and Release below would end at -1 again, and
  // Retire would not find the zero it needs to close.
  e->Release();
  ASSERT_TRUE(e->Acquire());
  e->Release();
  e->Retire();
  EXPECT_TRUE(e->Closed());

  // Close does not wait for references.
  e = NewEngine({});
  ASSERT_TRUE(e->Acquire());
  e->Close();
  EXPECT_TRUE(e->Closed());
  EXPECT_FALSE(e->Acquire());
  // The reference taken before Close may still be given back; the engine is closed already and
  // nothing more happens.
  e->Release();
  e->Close();

  EXPECT_TRUE(ConfigOf(nullptr).providers.empty());
}

TEST(EngineTest, ManyReleasesCloseExactlyOnce) {
  auto e = NewEngine({});
  constexpr int kCalls = 32;
  // All 32 references are taken before Retire, since none can be had afterwards. The threads then
  // race, and the one that brings the count to 0 does the closing.
  for (int i = 0; i < kCalls; ++i) ASSERT_TRUE(e->Acquire());
  e->Retire();
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) threads.emplace_back([&] { e->Release(); });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(e->Closed());
}

// By default the key is empty, which makes the provider key-less, and Responses are not native, so
// such calls go through chat completions.
Config OneProvider(const std::string& base_url, const std::string& kind = "openai-compatible",
                   bool native_responses = false, std::string api_key = "") {
  Config c;
  Provider p;
  p.kind = kind;
  p.base_url = base_url;
  p.api_key = std::move(api_key);
  p.native_responses = native_responses;
  // A header of the provider's own, to be looked for at the upstream.
  p.extra_headers = {{"X-Extra", "1"}};
  p.capabilities = {.chat = true, .responses = true};
  c.providers["p1"] = p;
  c.default_provider = "p1";
  return c;
}

ChatRequestPtr Chat(std::string model = "m2") {
  auto r = std::make_shared<ChatRequest>();
  r->provider = "p1";
  r->model = std::move(model);
  r->messages = std::make_shared<const Json>(json::Parse(R"([{"role":"user","content":"hi"}])").value());
  // No further parameters: an empty object, not a null pointer.
  r->params = std::make_shared<const Json>(Json::object());
  return r;
}

ResponsesRequestPtr Resp() {
  auto r = std::make_shared<ResponsesRequest>();
  r->provider = "p1";
  r->model = "m1";
  r->input = std::make_shared<const Json>(json::Parse(R"([{"role":"user","content":"hi"}])").value());
  r->params = std::make_shared<const Json>(Json::object());
  return r;
}

TEST(EngineTest, CallsReachTheUpstreamThroughTheProxy) {
  FakeUpstream up([](http::ResponseWriter& w, http::Request& r) {
    // Answers by path, so that each route gets a reply of the shape it expects.
    if (r.path.ends_with("/responses")) return llm::testing::WriteJSON(w, 200, R"({"object":"response","output":[]})");
    llm::testing::WriteJSON(w, 200, llm::testing::ChatCompletionJSON("m2", "hello"));
  });
  // The context given to New may end at once; the engine keeps serving.
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto e = NewEngine(OneProvider(up.BaseURL() + "/v1", "openai-compatible", false, "sk-1"), ctx);
  // Cancelled before the first call, so a success below shows that the engine does not depend on
  // this context.
  cancel();
  auto reply = e->Chat(Context::Background(), Chat());
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ((*reply)["choices"][0]["message"]["content"], "hello");

  auto seen = up.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].header.Get("Authorization"), "Bearer sk-1");
  EXPECT_EQ(seen[0].header.Get("X-Extra"), "1");
  // The request id and the secret pass only between the engine and its proxy and must not travel
  // on to the provider.
  EXPECT_FALSE(seen[0].header.Has(kRequestIDHeader));
  EXPECT_FALSE(seen[0].header.Has(kProxySecretHeader));
  EXPECT_EQ(json::Parse(seen[0].body)->at("model"), "m2");

  // Without native Responses the call goes as a chat completion; with it, as
  // a Responses call.
  ASSERT_TRUE(e->Responses(Context::Background(), Resp()));
  // The same Responses call as for the next engine, but native support is off here, so it arrives
  // as a chat completion.
  EXPECT_EQ(up.Requests().back().path, "/v1/chat/completions");
  auto native = NewEngine(OneProvider(up.BaseURL() + "/v1", "openai-compatible", true));
  ASSERT_TRUE(native->Responses(Context::Background(), Resp()));
  EXPECT_EQ(up.Requests().back().path, "/v1/responses");
  // The base URL has no "/v1" this time, yet the path seen below has it: for the kind "openai" it
  // is added on the way, while the compatible provider above had it in its base URL.
  auto other = NewEngine(OneProvider(up.BaseURL(), "openai"));
  ASSERT_TRUE(other->Responses(Context::Background(), Resp()));
  EXPECT_EQ(up.Requests().back().path, "/v1/responses");
  EXPECT_FALSE(up.Requests().back().header.Has("Authorization"));  // key-less
}

TEST(EngineTest, ErrorsOfTheCall) {
  FakeUpstream up([](http::ResponseWriter& w, http::Request& r) {
    // The model name picks the failure: "fail401" gets a 401, any other name a 400.
    auto model = json::Parse(r.body)->value("model", "");
    if (model == "fail401") return llm::testing::WriteJSON(w, 401, R"({"error":{"message":"bad key"}})");
    llm::testing::WriteJSON(w, 400, R"({"error":{"message":"nope"}})");
  });
  Config config = OneProvider(up.BaseURL());
  Model m;
  m.id = "text-only";
  // Takes text input only, so that the image request further down has something to be refused for.
  m.modalities.input = {"text"};
  config.providers["p1"].models = {m};
  auto e = NewEngine(config);

  auto creds = e->Chat(Context::Background(), Chat("fail401"));
  ASSERT_FALSE(creds);
  ASSERT_NE(creds.error().As<UpstreamCredentialsExhaustedError>(), nullptr);
  EXPECT_EQ(
      creds.error().Message(),
      R"(provider "p1" model "fail401" has no usable upstream credentials; check key validity, balance, or access)");
  EXPECT_EQ(up.RequestCount(), 1u);  // permanent: never retried

  auto plain = e->Chat(Context::Background(), Chat("other"));
  ASSERT_FALSE(plain);
  // A 400 is no credentials failure: the error keeps the upstream's own message behind the status.
  EXPECT_EQ(plain.error().Message(), "upstream returned status 400: nope");

  // The capability step refuses before anything is sent.
  auto image = std::make_shared<ChatRequest>(*Chat("text-only"));
  image->messages = std::make_shared<const Json>(
      json::Parse(R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:x"}}]}])").value());
  auto refused = e->Chat(Context::Background(), image);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().As<UnsupportedCapabilityError>(), nullptr);
  // Still two, one for the 401 and one for the 400; the refused image request added none.
  EXPECT_EQ(up.RequestCount(), 2u);

  // An error with the text alone, without the library's type, must be classified the same way.
  EXPECT_EQ(ClassifyUpstreamError("p", "m", Error("x: all configured keys returned permanent per-key errors"))
                .As<UpstreamCredentialsExhaustedError>()
                ->provider,
            "p");
}

TEST(EngineTest, CallerCancellationCancelsTheUpstreamRequest) {
  // Atomic because the upstream's handlers raise it while the test reads it. It is not reset
  // between the parts, so they expect 1, 2 and 3 in turn.
  std::atomic<int> upstream_ends{0};
  FakeUpstream up([&](http::ResponseWriter& w, http::Request& r) {
    // A streamed request gets one chunk at once, so the test can take it and know that the stream
    // is running before it cancels.
    if (json::Parse(r.body)->value("stream", false)) {
      llm::testing::StartSSE(w);
      llm::testing::WriteFrame(w, llm::testing::DataFrame(llm::testing::ChatChunkJSON("m", "a")));
    }
    // Holds the request open until its context ends, for five seconds at most, so that a cancel
    // that never arrives fails the test instead of hanging it. Only a request whose context ended
    // is counted.
    r.ctx->WaitFor(5s);
    if (r.ctx->IsDone()) upstream_ends++;
  });
  auto e = NewEngine(OneProvider(up.BaseURL()));

  // A whole call.
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Cancelled once the request is upstream (a fixed pause is too short
    // on a loaded machine).
    std::thread canceller([c = cancel, &up] {
      EXPECT_TRUE(Eventually([&] { return up.RequestCount() == 1; }));
      c();
    });
    auto start = Clock::now();
    auto reply = e->Chat(ctx, Chat());
    // Joined before any ASSERT can return from the test: destroying a thread that is still
    // joinable would terminate the program.
    canceller.join();
    ASSERT_FALSE(reply);
    // Well below the handler's five seconds, so the call must have ended by the cancel and not by
    // the handler giving up.
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_TRUE(Eventually([&] { return upstream_ends == 1; }));
  }

  // A stream whose caller stops taking chunks and leaves.
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto stream = e->ChatStream(ctx, Chat());
    ASSERT_TRUE(stream) << stream.error().Message();
    auto first = (*stream)->Next();
    ASSERT_TRUE(first && *first);
    cancel();
    // After the caller's cancel Next reports a failure, not the plain end of the stream.
    EXPECT_FALSE((*stream)->Next());
    EXPECT_TRUE(Eventually([&] { return upstream_ends == 2; }));
  }

  // Closing the engine ends the calls in flight.
  {
    // The background context never ends, so only closing the engine can end this request.
    auto stream = e->ChatStream(Context::Background(), Chat());
    ASSERT_TRUE(stream);
    ASSERT_TRUE((*stream)->Next());
    e->Close();
    EXPECT_TRUE(Eventually([&] { return upstream_ends == 3; }));
    auto rest = (*stream)->Next();  // an error chunk, then the end
    // The caller's context is still live, so Next must not fail; the broken stream shows as an
    // error chunk or simply as the end.
    ASSERT_TRUE(rest);
    if (*rest) {
      EXPECT_TRUE((*rest)->is_error);
    }
  }
}

}  // namespace
}  // namespace tulm::gateway
