/*
 * Runs the gateway's public calls over real HTTP against an in-process fake upstream, then checks
 * both what the caller gets back and what the upstream received. A test writes a handler, points
 * account entries at the fake's base URL, builds a gateway on that account and makes its calls.
 * The fake keeps the requests it has received in order, so indexes and counts run across all calls
 * made so far in one test. The upstream comes first because the account needs its URL, and the
 * account comes before the gateway, which keeps a pointer to it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>

#include "base/json.h"
#include "base/testutil/eventually.h"
#include "internal/llm/llm.h"
#include "internal/llm/testing.h"

namespace tulm::llm {
namespace {

using namespace std::chrono_literals;
using testing::FakeUpstream;

// An account held in two plain maps. They are public so that a test can change settings or keys
// while a gateway is already using the account; such changes must not overlap with a running call,
// as nothing locks the maps.
class TestAccount : public Account {
 public:
  std::vector<std::string> ConfiguredProviders() override {
    std::vector<std::string> names;
    for (const auto& [name, c] : configs) names.push_back(name);
    return names;
  }
  Result<std::vector<Key>> KeysForProvider(const ContextPtr&, const std::string& provider) override {
    // An unknown provider gives an empty key list, not an error, because operator[] inserts an
    // empty entry. The error for an unknown provider comes from ConfigForProvider.
    return keys[provider];
  }
  Result<ProviderConfig> ConfigForProvider(const std::string& provider) override {
    auto it = configs.find(provider);
    if (it == configs.end()) return std::unexpected(Errorf("provider {} is not configured", provider));
    return it->second;
  }

  // A provider with one key "k1" for every model.
  void Add(const std::string& name, const std::string& base_url, std::string_view base_type = kBaseOpenAI,
           std::optional<std::set<RequestType>> allowed = std::nullopt, int retries = 0) {
    ProviderConfig c;
    c.network.base_url = base_url;
    c.network.max_retries = retries;
    // The waits between attempts start at 10ms and are capped at 20ms, so tests that retry stay
    // quick. With the default of no retries, one call means one upstream request.
    c.network.retry_backoff_initial = 10ms;
    c.network.retry_backoff_max = 20ms;
    c.custom = CustomProviderConfig{.key = name,
                                    .base_provider_type = std::string(base_type),
                                    .is_key_less = false,
                                    .allowed_requests = std::move(allowed)};
    // Adding a name again replaces both its settings and its keys, so the two maps stay in step.
    configs[name] = c;
    keys[name] = {Key{.id = "k1", .name = name, .value = "k1", .models = {"*"}}};
  }

  std::map<std::string, ProviderConfig> configs;
  std::map<std::string, std::vector<Key>> keys;
};

// The account is passed on by address and must outlive the returned gateway; the tests get this by
// declaring it first, since locals are destroyed in reverse order. The default limits of 64 are
// far above what the sequential tests use, so full queues matter just where a test passes smaller
// numbers.
std::unique_ptr<Gateway> NewGateway(TestAccount& account, int concurrent = 64, int queued = 64) {
  auto g = Gateway::Init(Context::Background(), Options{.account = &account,
                                                        .logger = nullptr,
                                                        .max_concurrent_per_provider = concurrent,
                                                        .max_queued_per_provider = queued,
                                                        .drop_excess_requests = true});
  EXPECT_TRUE(g) << g.error().Message();
  return std::move(*g);
}

std::shared_ptr<const Json> SharedJson(std::string_view text) { return std::make_shared<const Json>(json::Parse(text).value()); }

// Builds a request whose parsed fields and raw body can disagree on purpose. An OpenAI-style
// upstream receives the raw body when there is one, so a test can tell from the sent "foo" or a
// marker member which of the two went out.
ChatRequest Chat(std::string provider, std::string raw_body = "") {
  ChatRequest r;
  r.provider = std::move(provider);
  r.model = "m2";
  r.messages = SharedJson(R"([{"role":"user","content":"hi"}])");
  r.params = SharedJson(R"({"temperature":0.2,"foo":{"b":[1,2]}})");
  r.raw_body = std::move(raw_body);
  return r;
}

ResponsesRequest Resp(std::string provider) {
  ResponsesRequest r;
  r.provider = std::move(provider);
  r.model = "m1";
  r.input = SharedJson(R"([{"type":"message","role":"user","content":"hi"}])");
  r.params = SharedJson(R"({"instructions":"be nice"})");
  return r;
}

// Pulls until the stream ends, blocking while the upstream is silent. Next has three outcomes: an
// error result is recorded as a test failure and ends the loop with the chunks so far, an empty
// optional is the normal end, and a value is kept. An error chunk counts as a value, so callers
// must check is_error themselves.
std::vector<StreamChunk> Drain(ChunkStream& s) {
  std::vector<StreamChunk> out;
  while (true) {
    auto c = s.Next();
    EXPECT_TRUE(c) << c.error().Message();
    if (!c || !*c) return out;
    out.push_back(std::move(**c));
  }
}

TEST(ProviderLibraryTest, ChatPassesTheRequestThrough) {
  FakeUpstream up([](http::ResponseWriter& w, http::Request&) {
    testing::WriteJSON(w, 200, testing::ChatCompletionJSON("m2", "hello"));
  });
  TestAccount account;
  account.Add("p1", up.BaseURL() + "/p1");
  auto g = NewGateway(account);
  // The extra headers travel with the context, not the gateway. The second call below uses a plain
  // context, which is why its request must not carry X-Extra.
  auto ctx = WithExtraHeaders(Context::Background(), {{"X-Extra", "1"}, {"X-Tulm-Request-ID", "id-1"}});

  // The client's own body: only model changes and the route members go.
  const std::string raw = R"({"provider":"P1", "model" : "p1/m2","messages":[{"role":"user","content":"hi"}],)"
                          R"("temperature":0.20,"foo":1,"stream":false})";
  auto reply = g->ChatCompletion(ctx, Chat("p1", raw));
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ((*reply)["choices"][0]["message"]["content"], "hello");

  // Without a raw body the parsed fields are encoded.
  reply = g->ChatCompletion(Context::Background(), Chat("p1"));
  ASSERT_TRUE(reply) << reply.error().Message();

  auto reqs = up.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/p1/v1/chat/completions");
  // Compared as text to show that the body is edited in place and not encoded again: the space
  // before the colon and the 0.20 survive, where a new encoding would be free to write 0.2. The
  // model "p1/m2" has become "m2", and "provider" and "stream" are gone. "foo" is 1, from the raw
  // body, not the object in the parsed parameters.
  EXPECT_EQ(reqs[0].body, R"({"model" : "m2","messages":[{"role":"user","content":"hi"}],"temperature":0.20,"foo":1})");
  EXPECT_EQ(reqs[0].header.Get("Authorization"), "Bearer k1");
  EXPECT_EQ(reqs[0].header.Get("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header.Get("X-Extra"), "1");
  EXPECT_EQ(reqs[0].header.Get("X-Tulm-Request-ID"), "id-1");
  // This body was encoded from the parsed fields, so member order and spacing carry no meaning and
  // it is compared as parsed JSON. The parameters end up beside "model" and "messages", not
  // nested.
  auto body = json::Parse(reqs[1].body);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, json::Parse(R"({"model":"m2","messages":[{"role":"user","content":"hi"}],"temperature":0.2,)"
                               R"("foo":{"b":[1,2]}})")
                       .value());
  EXPECT_FALSE(reqs[1].header.Has("X-Extra"));
}

TEST(ProviderLibraryTest, ChatStreamYieldsChunksAndStopsAfterAnErrorFrame) {
  FakeUpstream up([](http::ResponseWriter& w, http::Request& r) {
    testing::StartSSE(w);
    testing::WriteFrame(w, testing::DataFrame(testing::ChatChunkJSON("m", "a")));
    if (r.path.ends_with("/broken")) return;  // cut off: no [DONE]
    if (r.path.starts_with("/err")) {
      testing::WriteFrame(w, testing::DataFrame(R"({"error":{"message":"boom"}})"));
      // Sent after the error frame to show that reading stops there: the "err" stream must give
      // two chunks, "a" and the error, and not a third.
      testing::WriteFrame(w, testing::DataFrame(testing::ChatChunkJSON("m", "never")));
      return;
    }
    // The keep-alive comment and a data frame arrive in one write, so the reader has to split them
    // and skip the comment. Neither it nor [DONE] may come out as a chunk, which leaves exactly
    // "a" and "b".
    testing::WriteFrame(w, ": keep-alive\n\n" + testing::DataFrame(testing::ChatChunkJSON("m", "b")));
    testing::WriteFrame(w, "data: [DONE]\n\n");
  });
  TestAccount account;
  account.Add("ok", up.BaseURL());
  account.Add("err", up.BaseURL() + "/err");
  auto g = NewGateway(account);

  auto stream = g->ChatCompletionStream(Context::Background(), Chat("ok"));
  ASSERT_TRUE(stream) << stream.error().Message();
  auto chunks = Drain(**stream);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].value["choices"][0]["delta"]["content"], "b");
  EXPECT_FALSE(chunks[0].is_error || chunks[1].is_error);
  EXPECT_EQ(json::Parse(up.Requests()[0].body)->value("stream", false), true);
  EXPECT_EQ(up.Requests()[0].header.Get("Accept"), "text/event-stream");

  stream = g->ChatCompletionStream(Context::Background(), Chat("err"));
  ASSERT_TRUE(stream);
  chunks = Drain(**stream);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_TRUE(chunks[1].is_error);
  EXPECT_EQ(chunks[1].value["error"]["message"], "boom");
}

TEST(ProviderLibraryTest, NativeResponsesStreamKeepsEvents) {
  FakeUpstream up([](http::ResponseWriter& w, http::Request&) {
    testing::StartSSE(w);
    testing::WriteFrame(w,
                        testing::EventFrame("response.created", R"({"type":"response.created","sequence_number":0})"));
    // The events end here without a [DONE]. The count of two below shows that response.completed
    // is accepted as a proper end, since a stream judged to be cut off would add an error chunk.
    testing::WriteFrame(
        w, testing::EventFrame("response.completed", R"({"type":"response.completed","sequence_number":1})"));
  });
  TestAccount account;
  account.Add("p", up.BaseURL() + "/v1");
  auto g = NewGateway(account);
  auto stream = g->ResponsesStream(Context::Background(), Resp("p"));
  ASSERT_TRUE(stream) << stream.error().Message();
  auto events = Drain(**stream);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].value["type"], "response.completed");
  auto reqs = up.Requests();
  EXPECT_EQ(reqs[0].path, "/v1/v1/responses");  // the proxy, not the library, avoids the doubled segment
  auto body = json::Parse(reqs[0].body).value();
  EXPECT_EQ(body["instructions"], "be nice");
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["input"][0]["content"], "hi");
}

TEST(ProviderLibraryTest, ResponsesWithoutNativeSupportGoThroughChat) {
  FakeUpstream up([](http::ResponseWriter& w, http::Request& r) {
    auto body = json::Parse(r.body).value();
    if (!body.value("stream", false)) {
      testing::WriteJSON(w, 200, testing::ChatCompletionJSON("m1", "fine"));
      return;
    }
    testing::StartSSE(w);
    testing::WriteFrame(w, testing::DataFrame(testing::ChatChunkJSON("m1", "fi")));
    testing::WriteFrame(w, testing::DataFrame(testing::ChatChunkJSON("m1", "ne")));
    testing::WriteFrame(w, "data: [DONE]\n\n");
  });
  TestAccount account;
  // Leaving the two Responses types out of the allowed set is what forces the detour through chat
  // completions. The handler therefore speaks just the chat format, whole or streamed according to
  // the "stream" member.
  account.Add("p", up.BaseURL(), kBaseOpenAI,
              std::set<RequestType>{RequestType::kChatCompletion, RequestType::kChatCompletionStream});
  auto g = NewGateway(account);

  auto reply = g->Responses(Context::Background(), Resp("p"));
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ((*reply)["object"], "response");
  EXPECT_EQ((*reply)["output"][0]["content"][0]["text"], "fine");
  auto reqs = up.Requests();
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  auto chat = json::Parse(reqs[0].body).value();
  // The instructions become a system message in front of the input: "be nice" is message 0 and the
  // user's "hi" moves to message 1.
  EXPECT_EQ(chat["messages"][0]["role"], "system");
  EXPECT_EQ(chat["messages"][0]["content"], "be nice");
  EXPECT_EQ(chat["messages"][1]["role"], "user");

  auto stream = g->ResponsesStream(Context::Background(), Resp("p"));
  ASSERT_TRUE(stream) << stream.error().Message();
  auto events = Drain(**stream);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().value["type"], "response.created");
  EXPECT_EQ(events.back().value["type"], "response.completed");
  // The closing event carries the whole text, so the conversion has to gather the deltas as they
  // pass: "fi" and "ne" give "fine".
  EXPECT_EQ(events.back().value["response"]["output"][0]["content"][0]["text"], "fine");

  // A provider that allows neither gets nothing sent.
  account.Add("none", up.BaseURL(), kBaseOpenAI, std::set<RequestType>{});
  // This provider was added after the gateway was built, so the gateway has to find it through the
  // account at call time. Its empty set allows nothing, unlike nullopt, which allows everything.
  // The request count stays at the two made earlier.
  auto refused = g->Responses(Context::Background(), Resp("none"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(AsLlmError(refused.error())->type, kErrUnsupportedOperation);
  EXPECT_EQ(up.RequestCount(), 2u);
}

TEST(ProviderLibraryTest, AnthropicUpstreamSpeaksMessages) {
  FakeUpstream up([](http::ResponseWriter& w, http::Request& r) {
    auto body = json::Parse(r.body).value();
    if (!body.value("stream", false)) {
      testing::WriteJSON(w, 200,
                         R"({"id":"msg_1","type":"message","role":"assistant","model":"m2",)"
                         R"("content":[{"type":"text","text":"hey"}],"stop_reason":"end_turn",)"
                         R"("usage":{"input_tokens":3,"output_tokens":1}})");
      return;
    }
    testing::StartSSE(w);
    testing::WriteFrame(w, testing::EventFrame("message_start", R"({"type":"message_start","message":{"id":"msg_1",)"
                                                                R"("model":"m2","usage":{"input_tokens":3}}})"));
    testing::WriteFrame(w, testing::EventFrame("content_block_start", R"({"type":"content_block_start","index":0,)"
                                                                      R"("content_block":{"type":"text","text":""}})"));
    testing::WriteFrame(w,
                        testing::EventFrame("content_block_delta", R"({"type":"content_block_delta","index":0,)"
                                                                   R"("delta":{"type":"text_delta","text":"hey"}})"));
    // Ends the body after some text but before message_delta and message_stop. The prefix matches
    // because the provider's base URL ends in "/cut" and the API path is appended to it.
    if (r.path.starts_with("/cut")) return;
    testing::WriteFrame(
        w, testing::EventFrame("message_delta", R"({"type":"message_delta",)"
                                                R"("delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":1}})"));
    testing::WriteFrame(w, testing::EventFrame("message_stop", R"({"type":"message_stop"})"));
  });
  TestAccount account;
  account.Add("a", up.BaseURL(), kBaseAnthropic);
  account.Add("cut", up.BaseURL() + "/cut", kBaseAnthropic);
  auto g = NewGateway(account);

  ChatRequest req = Chat("a", R"({"model":"a/m2","messages":[]})");  // the raw body is not what goes out
  req.messages = SharedJson(R"([{"role":"system","content":"sys"},{"role":"user","content":"hi"}])");
  req.params = SharedJson(R"({})");
  // The parameters state no limit, so this value has to supply the max_tokens of the Anthropic
  // request; it arrives there as 1000. The system message likewise leaves the list and becomes the
  // top-level "system" member.
  req.model_output_limit = 1000;
  auto reply = g->ChatCompletion(Context::Background(), req);
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ((*reply)["choices"][0]["message"]["content"], "hey");
  auto sent = up.Requests()[0];
  EXPECT_EQ(sent.path, "/v1/messages");
  EXPECT_EQ(sent.header.Get("x-api-key"), "k1");
  EXPECT_EQ(sent.header.Get("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(sent.header.Has("Authorization"));
  auto body = json::Parse(sent.body).value();
  EXPECT_EQ(body["system"], "sys");
  EXPECT_EQ(body["max_tokens"], 1000);

  req.params = SharedJson(R"({"stream_options":{"include_usage":true}})");
  auto stream = g->ChatCompletionStream(Context::Background(), req);
  ASSERT_TRUE(stream) << stream.error().Message();
  auto chunks = Drain(**stream);
  ASSERT_FALSE(chunks.empty());
  EXPECT_FALSE(chunks.back().is_error);
  // The usage was asked for through stream_options and comes with the last chunk, after the text.
  EXPECT_TRUE(chunks.back().value.contains("usage"));

  // A stream that ends before message_stop was cut off.
  req.provider = "cut";
  stream = g->ChatCompletionStream(Context::Background(), req);
  ASSERT_TRUE(stream);
  chunks = Drain(**stream);
  ASSERT_FALSE(chunks.empty());
  // Text had already been delivered, so the cut appears as an error chunk. An error result from
  // Next would have failed the check inside Drain.
  EXPECT_TRUE(chunks.back().is_error);
}

TEST(ProviderLibraryTest, RetriesOnlyWhatMayBeRetried) {
  std::atomic<int> calls{0};
  FakeUpstream up([&](http::ResponseWriter& w, http::Request& r) {
    // One counter serves all paths, so it must be back at zero before a new call is measured; the
    // exchange(0) calls below read and reset it in one step. For "flaky" the answers run 429 at n
    // = 1, 503 at n = 2 and 200 at n = 3, which is the first attempt plus its two allowed retries.
    int n = ++calls;
    if (r.path == "/flaky/v1/chat/completions" && n <= 2) {
      w.Headers().Set("Retry-After", "0");
      return testing::WriteJSON(w, n == 1 ? 429 : 503, R"({"error":{"message":"busy"}})");
    }
    if (r.path == "/down/v1/chat/completions") return testing::WriteJSON(w, 500, R"({"error":{"message":"boom"}})");
    if (r.path == "/bad/v1/chat/completions") return testing::WriteJSON(w, 400, R"({"error":{"message":"no"}})");
    testing::WriteJSON(w, 200, testing::ChatCompletionJSON("m", "ok"));
  });
  TestAccount account;
  account.Add("flaky", up.BaseURL() + "/flaky", kBaseOpenAI, std::nullopt, 2);
  account.Add("down", up.BaseURL() + "/down", kBaseOpenAI, std::nullopt, 2);
  account.Add("bad", up.BaseURL() + "/bad", kBaseOpenAI, std::nullopt, 2);
  auto g = NewGateway(account);

  EXPECT_TRUE(g->ChatCompletion(Context::Background(), Chat("flaky")));
  EXPECT_EQ(calls.exchange(0), 3);

  auto down = g->ChatCompletion(Context::Background(), Chat("down"));
  ASSERT_FALSE(down);
  EXPECT_EQ(calls.exchange(0), 3);  // two retries, then the failure
  EXPECT_EQ(down.error().Message(), "upstream returned status 500: boom");
  EXPECT_EQ(AsLlmError(down.error())->status_code, 500);

  // A failing stream is an error before any chunk, after the same retries.
  auto stream = g->ChatCompletionStream(Context::Background(), Chat("down"));
  ASSERT_FALSE(stream);
  EXPECT_EQ(calls.exchange(0), 3);

  auto bad = g->ChatCompletion(Context::Background(), Chat("bad"));
  ASSERT_FALSE(bad);
  // Two retries were allowed here as well, but a 400 is final after one request.
  EXPECT_EQ(calls.exchange(0), 1);

  // A connection that cannot be made is retried too; then it is a transport
  // failure.
  int closed_port;
  {
    // Started just to obtain a port number that nothing listens on once the block ends. The number
    // is the text after the last colon of its base URL.
    FakeUpstream gone([](http::ResponseWriter&, http::Request&) {});
    closed_port = std::stoi(gone.BaseURL().substr(gone.BaseURL().rfind(':') + 1));
  }
  account.Add("gone", fmt::format("http://127.0.0.1:{}", closed_port), kBaseOpenAI, std::nullopt, 2);
  auto refused = g->ChatCompletion(Context::Background(), Chat("gone"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(AsLlmError(refused.error())->type, kErrTransport);

  // Cancellation during the back-off ends the call without another attempt.
  account.configs["down"].network.retry_backoff_initial = 10s;
  // The cap has to rise together with the initial wait, or it would hold the back-off at 20ms and
  // leave no time to cancel in. The counter is zero at this point, so the canceller's wait for one
  // call can refer just to the attempt made below.
  account.configs["down"].network.retry_backoff_max = 10s;
  auto g2 = NewGateway(account);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled once the first attempt has failed, in the back-off: a loaded
  // machine may take longer than any fixed delay to make that attempt.
  std::thread canceller([c = cancel, &calls] {
    testutil::Eventually([&] { return calls.load() >= 1; }, 30s);
    c();
  });
  auto start = Clock::now();
  auto canceled = g2->ChatCompletion(ctx, Chat("down"));
  // Joined before the assertions, because a failed ASSERT returns from the test and destroying a
  // thread that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(canceled);
  EXPECT_LT(Clock::now() - start, 10s);  // well before the back-off's end
  EXPECT_TRUE(canceled.error().Is(ErrCanceled()));
  EXPECT_EQ(calls.exchange(0), 1);
}

TEST(ProviderLibraryTest, PermanentKeyErrorsUseTheNextKeyThenExhaust) {
  FakeUpstream up([](http::ResponseWriter& w, http::Request& r) {
    std::string auth = r.header.Get("Authorization");
    if (auth == "Bearer good") return testing::WriteJSON(w, 200, testing::ChatCompletionJSON("m", "ok"));
    int status = auth == "Bearer poor" ? 402 : 401;
    testing::WriteJSON(w, status, R"({"error":{"message":"invalid key","type":"auth"}})");
  });
  TestAccount account;
  account.Add("p", up.BaseURL(), kBaseOpenAI, std::nullopt, 2);
  // For model "m2" the first two keys are usable and the third is not, as it serves "other". The
  // upstream answers them with 401 and 402, both permanent for a key, so the call makes two
  // requests and fails although a good key exists and two retries are configured.
  account.keys["p"] = {Key{.id = "a", .value = "bad", .models = {"*"}},
                       Key{.id = "b", .value = "poor", .models = {"m2"}},
                       Key{.id = "c", .value = "good", .models = {"other"}}};
  auto g = NewGateway(account);
  auto r = g->ChatCompletion(Context::Background(), Chat("p"));
  ASSERT_FALSE(r);
  const LlmError* e = AsLlmError(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->type, kErrCredentialsExhausted);
  EXPECT_NE(r.error().Message().find("all configured keys returned permanent per-key errors"), std::string::npos);
  EXPECT_EQ(up.RequestCount(), 2u);  // once per usable key, never retried

  // Widening the third key makes the same gateway succeed, so the keys are read from the account
  // again for a later call.
  account.keys["p"][2].models = {"*"};
  EXPECT_TRUE(g->ChatCompletion(Context::Background(), Chat("p")));

  // A key-less provider sends no credentials.
  account.configs["p"].custom->is_key_less = true;
  account.keys["p"] = {};
  auto g2 = NewGateway(account);
  auto keyless = g2->ChatCompletion(Context::Background(), Chat("p"));
  // Without an Authorization header the handler answers 401, so the call still fails. The last
  // recorded request proves that it was sent: had nothing gone out, that request would be the
  // earlier one with a key.
  ASSERT_FALSE(keyless);
  EXPECT_EQ(AsLlmError(keyless.error())->type, kErrCredentialsExhausted);
  EXPECT_FALSE(up.Requests().back().header.Has("Authorization"));
}

TEST(ProviderLibraryTest, CallsQueueForAPlaceAndOnlyAFullQueueDrops) {
  // The handler uses these variables by reference from the upstream's side, so they are declared
  // before it and outlive it.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> arrived{0};
  FakeUpstream up([&](http::ResponseWriter& w, http::Request& r) {
    arrived++;
    // The raw bodies carry a marker in "x" that reaches the upstream unchanged. A call marked
    // "hold" keeps the single place until release is set, with five seconds as a limit so that a
    // failing test cannot hang here.
    if (r.body.find("hold") != std::string::npos) {
      std::unique_lock lock(mu);
      cv.wait_for(lock, 5s, [&] { return release; });
    }
    testing::WriteJSON(w, 200, testing::ChatCompletionJSON("m", "ok"));
  });
  TestAccount account;
  account.Add("p", up.BaseURL());
  auto g = NewGateway(account, /*concurrent=*/1, /*queued=*/2);
  // The condition is evaluated once more after the loop, so it has to stay true once it has become
  // true. That also holds for the probe below, which makes a real call each time: the queue stays
  // full while the first call is held.
  auto wait_for = [](auto pred) {
    auto deadline = Clock::now() + 5s;
    while (!pred() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return pred();
  };

  std::thread first([&] { EXPECT_TRUE(g->ChatCompletion(Context::Background(), Chat("p", R"({"x":"hold"})"))); });
  // The held call must own the single place before the others start, or one of them could take it
  // and never wait.
  ASSERT_TRUE(wait_for([&] { return arrived == 1; }));
  // Two calls wait: one whose caller leaves and one that stays.
  auto [gone_ctx, leave] = WithCancel(Context::Background());
  // The flag lets the main thread wait with a time limit. The reply itself is not atomic and is
  // read after the join, which orders the write before the read.
  std::atomic<bool> gone_returned{false};
  Result<Json> gone_reply = Json();
  std::thread gone([&, c = gone_ctx] {
    gone_reply = g->ChatCompletion(c, Chat("p", R"({"x":"gone"})"));
    gone_returned = true;
  });
  std::thread waiting([&] { EXPECT_TRUE(g->ChatCompletion(Context::Background(), Chat("p", R"({"x":"waits"})"))); });
  // A probe whose context has ended leaves a queue with room at once as
  // cancelled; once both wait it is dropped instead.
  auto [ended, end] = WithCancel(Context::Background());
  end();
  // ProviderQueue::Acquire tests for a full queue before it looks at the context, and the probe
  // depends on that order. With one call waiting, 1 is below the limit of 2 and the probe comes
  // back as cancelled; with two waiting it is dropped. A probe with a live context would join the
  // queue itself and block.
  ASSERT_TRUE(wait_for([&, c = ended] {
    auto probe = g->ChatCompletion(c, Chat("p", R"({"x":"dropped"})"));
    return !probe && AsLlmError(probe.error())->type == kErrRequestDropped;
  }));
  auto dropped = g->ChatCompletion(Context::Background(), Chat("p", R"({"x":"dropped"})"));
  ASSERT_FALSE(dropped);
  EXPECT_EQ(AsLlmError(dropped.error())->type, kErrRequestDropped);

  // Done while the first call still holds the place, so the caller leaves from inside the queue.
  // After the release, the place could have been granted to it instead.
  leave();
  ASSERT_TRUE(wait_for([&] { return gone_returned.load(); }));
  gone.join();
  ASSERT_FALSE(gone_reply);
  EXPECT_EQ(AsLlmError(gone_reply.error())->type, kErrCanceled);
  {
    std::lock_guard lock(mu);
    // Set under the mutex so that the handler cannot check the flag, miss the notification and
    // then sleep on.
    release = true;
  }
  cv.notify_all();
  first.join();
  waiting.join();
  auto reqs = up.Requests();
  // Two requests reached the upstream, the held call and then the one that stayed; the cancelled
  // and dropped calls left no trace there.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[1].body.find("waits"), std::string::npos);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.body.find("gone"), std::string::npos);
    EXPECT_EQ(r.body.find("dropped"), std::string::npos);
  }
  // The place is free again.
  EXPECT_TRUE(g->ChatCompletion(Context::Background(), Chat("p")));

  g->Shutdown();
  EXPECT_FALSE(g->ChatCompletion(Context::Background(), Chat("p")));
}

TEST(ProviderLibraryTest, CancellationEndsAStreamPromptly) {
  std::atomic<bool> gone{false};
  FakeUpstream up([&](http::ResponseWriter& w, http::Request& r) {
    testing::StartSSE(w);
    testing::WriteFrame(w, testing::DataFrame(testing::ChatChunkJSON("m", "a")));
    // Keeps the stream open and silent after its first chunk. The flag then tells whether the
    // request's context had ended, as opposed to the five seconds simply running out.
    r.ctx->WaitFor(5s);
    gone = r.ctx->IsDone();
  });
  TestAccount account;
  account.Add("p", up.BaseURL());
  auto g = NewGateway(account);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto stream = g->ChatCompletionStream(ctx, Chat("p"));
  ASSERT_TRUE(stream);
  // Takes the single chunk the upstream sends, so the next call to Next has nothing to return and
  // must wait until the cancel.
  auto first = (*stream)->Next();
  ASSERT_TRUE(first && *first);
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto start = Clock::now();
  auto next = (*stream)->Next();
  canceller.join();
  // The caller's own cancellation is an error result, whereas an upstream failure at this stage
  // would be an error chunk.
  ASSERT_FALSE(next);
  EXPECT_LT(Clock::now() - start, 4s);  // the cancel, not the upstream's five seconds
  EXPECT_TRUE(next.error().Is(ErrCanceled()));
  // Destroys the stream before polling, so that the consumer is gone entirely when the handler is
  // expected to notice.
  stream->reset();
  auto deadline = Clock::now() + 5s;
  while (!gone && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace tulm::llm
