/*
 * Exercises the gateway endpoints from the request body to the bytes sent to the client. Serve
 * calls a route operation directly on a recorded response, with real engines whose providers point
 * at a local FakeUpstream, so the parsing, conversion and streaming code all run. The cases cover
 * body limits, refusals, the model list, whole and streamed replies, streams cut off midway and
 * bodies nested up to the depth limit. Several expectations compare exact bytes, because member
 * order and frame layout are part of what clients see.
 */
#include "handler/gateway_endpoints.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "base/testutil/small_stack.h"
#include "internal/gateway/testing.h"
#include "internal/httpserver/testing.h"
#include "internal/llm/testing.h"

namespace tulm::handler {
namespace {

using gateway::Config;
using gateway::Engine;
using gateway::Provider;
using gateway::testing::TwoProviders;
using llm::testing::FakeUpstream;

TEST(GatewayBodyTest, SizeAndValidity) {
  // Exactly the limit is read; one byte more is refused.
  std::string at_limit = "\"" + std::string(kMaxGatewayBodyBytes - 2, 'x') + "\"";
  // Two quotes and 33,554,430 letters make exactly 33,554,432 bytes, so the next line tests the
  // limit itself and not a value near it.
  ASSERT_EQ(at_limit.size(), kMaxGatewayBodyBytes);
  EXPECT_TRUE(ReadGatewayBody(at_limit));
  // The added space would be legal JSON whitespace, so only the size check can refuse this body.
  auto over = ReadGatewayBody(at_limit + " ");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "request body is too large");
  // An empty body, an unclosed object, a second value after the first and a cut-off literal; all
  // four must give the same message.
  for (const char* bad : {"", "{", "{} {}", "nul"}) {
    auto r = ReadGatewayBody(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "request body must be valid JSON");
  }

  // A body with a repeated member name goes on as parsed (the last value
  // wins at every depth); any other body keeps its bytes.
  const std::string plain = R"({ "model" : "p1/a", "messages":[{"role":"user","content":"<x>"}] })";
  // The odd spacing would vanish in any re-encoding, so equality proves that the original bytes
  // were kept.
  EXPECT_EQ(ReadGatewayBody(plain)->text, plain);
  auto repeated = ReadGatewayBody(R"({"model":"p1/a","messages":[{"content":"x","content":"y"}],"model":"p1/b"})");
  ASSERT_TRUE(repeated);
  // "model" is repeated at the top and "content" inside a message. The last values, "p1/b" and
  // "y", remain, and the members come out sorted because the text is now encoded from the parsed
  // value.
  EXPECT_EQ(repeated->text, R"({"messages":[{"content":"y"}],"model":"p1/b"})");
  EXPECT_EQ(json::Encode(repeated->value), repeated->text);
}

// Runs one route operation on a recorded response.
struct Served {
  http::testing::ResponseRecorder w;
  // Stays null unless the reply is JSON; streams are checked through w.body instead.
  Json body;
};

template <typename Op>
Served Serve(Op op, const std::shared_ptr<Engine>& engine, std::string body,
             std::string path = "/v1/chat/completions") {
  Served out;
  http::Request r = http::testing::NewRequest("POST", path, std::move(body));
  mux::ResponseWriter mw(out.w);
  mux::Context c(mw, r);
  // Operations return a refusal rather than write it, so this helper writes it as the router
  // would. Without this step a refused call would leave no response to inspect.
  if (Status st = op(c, engine); !st) mux::ReplyError(c, st.error());
  if (out.w.header.Get("Content-Type").starts_with("application/json")) out.body = json::Parse(out.w.body).value();
  return out;
}

TEST(GatewayEndpointsTest, UnavailableAndModelList) {
  auto empty = Engine::New(Context::Background(), Config{}).value();
  // A missing engine and one without providers must look the same to a client making a call.
  for (const auto& engine : {std::shared_ptr<Engine>(), empty}) {
    auto s = Serve(ServeGatewayChat, engine, "{}");
    EXPECT_EQ(s.w.code, 503);
    // On the wire, byte for byte.
    EXPECT_EQ(s.w.sent_header.Get("Content-Type"), "application/json; charset=UTF-8");
    EXPECT_EQ(s.w.body,
              R"({"error":{"type":"gateway_unavailable","message":"no enabled provider is configured"}})"
              "\n");
    EXPECT_EQ(Serve(ServeGatewayResponses, engine, "{}").w.code, 503);
  }
  EXPECT_EQ(Serve(ServeGatewayModels, nullptr, "").w.code, 503);
  // The body is parsed and encoded again, which sorts its members; "data" therefore comes before
  // "object" here, while the wire has them the other way round.
  EXPECT_EQ(json::Encode(Serve(ServeGatewayModels, empty, "").body), R"({"data":[],"object":"list"})");

  Config config = TwoProviders("http://127.0.0.1:1");
  Provider only_default;
  only_default.base_url = "http://127.0.0.1:1";
  // A default model and no model list: the endpoint must make up the entry from the name alone.
  only_default.model = "solo";
  config.providers["z"] = only_default;
  auto engine = Engine::New(Context::Background(), config).value();
  auto models = Serve(ServeGatewayModels, engine, "").body;
  ASSERT_EQ(models["data"].size(), 5u);  // p1: 2, mo: 2, z: 1
  const Json& first = models["data"][0];
  // Providers are listed by name (mo, p1, z), so with two models each for the first two, the
  // entries at 0, 2 and 4 are the first of each provider.
  EXPECT_EQ(first["id"], "mo/m1");
  EXPECT_EQ(first["owned_by"], "mo");
  EXPECT_EQ(first["created"], 0);
  EXPECT_EQ(first["object"], "model");
  EXPECT_EQ(models["data"][2]["id"], "p1/m1");
  const Json& solo = models["data"][4];
  EXPECT_EQ(solo["id"], "z/solo");
  EXPECT_EQ(solo["name"], "solo");
  // The made-up entry has no known details, which show as null modalities and zero limits rather
  // than as missing members.
  EXPECT_TRUE(solo["modalities"]["input"].is_null());
  EXPECT_EQ(solo["limit"]["output"], 0);
  // On the wire, byte for byte: members in their published order.
  Config solo_only;
  solo_only.providers["z"] = only_default;
  auto solo_engine = Engine::New(Context::Background(), solo_only).value();
  EXPECT_EQ(Serve(ServeGatewayModels, solo_engine, "").w.body,
            R"({"object":"list","data":[{"id":"z/solo","object":"model","created":0,"owned_by":"z","name":"solo",)"
            R"("attachment":false,"reasoning":false,"tool_call":false,"structured_output":false,)"
            R"("json_object_output":false,"temperature":false,"modalities":{"input":null,"output":null},)"
            R"("limit":{"context":0,"output":0}}]})"
            "\n");

  // The Codex catalog lists only listed models.
  auto catalog = gateway::GatewayCatalogModels(config);
  // Five entries in the model list but four here: "z" has only a default model and is left out.
  ASSERT_EQ(catalog.size(), 4u);
  EXPECT_EQ(catalog[2].slug, "p1/m1");
  EXPECT_EQ(catalog[2].id, "m1");
  EXPECT_EQ(catalog[2].modalities, std::vector<std::string>{"text"});

  // A retired engine refuses new calls.
  engine->Retire();
  EXPECT_EQ(Serve(ServeGatewayChat, engine, "{}").w.code, 503);
}

TEST(GatewayEndpointsTest, RepliesAndStreams) {
  // Plays three upstreams: native Responses events, a whole chat reply, and a chat stream that
  // ends in "[DONE]" or, for model "m2", in an error frame.
  FakeUpstream up([](http::ResponseWriter& w, http::Request& r) {
    auto body = json::Parse(r.body).value();
    std::string model = body.value("model", "");
    if (r.path.ends_with("/responses")) {
      llm::testing::StartSSE(w);
      llm::testing::WriteFrame(w, llm::testing::EventFrame("response.created", R"({"type":"response.created"})"));
      llm::testing::WriteFrame(w, llm::testing::EventFrame("response.completed", R"({"type":"response.completed"})"));
      return;
    }
    if (!body.value("stream", false)) {
      return llm::testing::WriteJSON(w, 200, R"({"id":"c","extra_fields":{"x":1},"choices":[]})");
    }
    llm::testing::StartSSE(w);
    llm::testing::WriteFrame(w, llm::testing::DataFrame(R"({"id":"c","extra_fields":1,"choices":[]})"));
    if (model == "m2") {
      llm::testing::WriteFrame(w, llm::testing::DataFrame(R"({"error":{"message":"midstream"}})"));
      return;
    }
    llm::testing::WriteFrame(w, "data: [DONE]\n\n");
  });
  Config config = TwoProviders(up.BaseURL());
  // Sends Responses calls to the upstream's own /responses path, which the first branch of the
  // fake answers.
  config.providers["p1"].native_responses = true;
  auto engine = Engine::New(Context::Background(), config).value();

  auto whole = Serve(ServeGatewayChat, engine, R"({"model":"p1/m1","messages":[]})");
  EXPECT_EQ(whole.w.code, 200);
  // "extra_fields" is gone: the upstream sends it as an object here and as a number in the stream,
  // and it must reach the client in neither.
  EXPECT_EQ(json::Encode(whole.body), R"({"choices":[],"id":"c"})");

  auto stream = Serve(ServeGatewayChat, engine, R"({"model":"p1/m1","messages":[],"stream":true})");
  EXPECT_EQ(stream.w.code, 200);
  EXPECT_EQ(stream.w.sent_header.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(stream.w.body, "data: {\"choices\":[],\"id\":\"c\"}\n\ndata: [DONE]\n\n");

  auto cut = Serve(ServeGatewayChat, engine, R"({"model":"p1/m2","messages":[],"stream":true})");
  // The error itself is passed on as a data frame. The status was already sent with the stream, so
  // the missing "[DONE]" is what tells a client that the answer is incomplete.
  EXPECT_EQ(cut.w.body,
            "data: {\"choices\":[],\"id\":\"c\"}\n\n"
            "data: {\"error\":{\"message\":\"midstream\"}}\n\n");  // no [DONE]

  auto events = Serve(ServeGatewayResponses, engine, R"({"model":"p1/m1","input":"hi","stream":true})", "/v1/responses");
  // Frames are named after the "type" inside their data, and the stream closes without a "[DONE]"
  // line.
  EXPECT_EQ(events.w.body,
            "event: response.created\ndata: {\"type\":\"response.created\"}\n\n"
            "event: response.completed\ndata: {\"type\":\"response.completed\"}\n\n");

  // The unknown provider is caught while parsing the request, so this is a 400 and not an upstream
  // failure.
  auto bad = Serve(ServeGatewayChat, engine, R"({"model":"nope/x","messages":[]})");
  EXPECT_EQ(bad.w.code, 400);
  EXPECT_EQ(bad.w.body,
            R"({"error":{"type":"invalid_request_error","message":"provider \"nope\" is not configured"}})"
            "\n");
}

// An upstream connection that drops mid-stream is an error on every way to
// the client: no "[DONE]", no completed response.
TEST(GatewayEndpointsTest, ACutStreamNeverEndsAsComplete) {
  FakeUpstream up([](http::ResponseWriter& w, http::Request&) {
    llm::testing::StartSSE(w);
    for (int i = 0; i < 5; ++i) {
      llm::testing::WriteFrame(w, llm::testing::DataFrame(llm::testing::ChatChunkJSON("m", std::to_string(i))));
    }
    // Drops the connection after five good chunks, with no error frame and no "[DONE]" from the
    // upstream.
    throw http::AbandonReply{};
  });
  Config config = TwoProviders(up.BaseURL());
  // Responses calls now go through chat completions, so the same broken chat stream tests both
  // endpoints.
  config.providers["p1"].native_responses = false;
  auto engine = Engine::New(Context::Background(), config).value();

  auto chat = Serve(ServeGatewayChat, engine, R"({"model":"p1/m1","messages":[],"stream":true})");
  EXPECT_EQ(chat.w.code, 200);
  EXPECT_EQ(chat.w.body.find("[DONE]"), std::string::npos) << chat.w.body;
  auto frames = Split(chat.w.body, "\n\n");
  // Splitting on the blank line leaves an empty string after the last frame, giving 5 + 1 + 1 = 7.
  ASSERT_EQ(frames.size(), 7u) << chat.w.body;  // five chunks, the error, and the empty rest
  EXPECT_TRUE(frames[5].starts_with(R"(data: {"error":)")) << frames[5];

  auto events = Serve(ServeGatewayResponses, engine, R"({"model":"p1/m1","input":"hi","stream":true})", "/v1/responses");
  EXPECT_NE(events.w.body.find("event: response.failed\n"), std::string::npos) << events.w.body;
  EXPECT_EQ(events.w.body.find("response.completed"), std::string::npos) << events.w.body;
}

// Tool parameters nested `levels` deep ({"a":{"a":...{"type":"object"}}}).
std::string DeepSchema(int levels) {
  std::string s;
  // The innermost object counts as a level, so there are levels - 1 wrappers: DeepSchema(3) is
  // {"a":{"a":{"type":"object"}}}.
  for (int i = 1; i < levels; ++i) s += R"({"a":)";
  s += R"({"type":"object"})";
  s += std::string(levels - 1, '}');
  return s;
}

// Deep tool schemas on the converting paths (an Anthropic upstream, and
// Responses through chat completions), on a thread with a small stack: the
// limit is refused before any value is built, and a schema just within it
// is parsed, converted, sent and echoed without running out of stack.
TEST(GatewayEndpointsTest, DeepBodiesOnASmallStack) {
  FakeUpstream up([](http::ResponseWriter& w, http::Request& r) {
    if (r.path.ends_with("/messages")) {
      return llm::testing::WriteJSON(w, 200,
                                     R"({"id":"m","type":"message","role":"assistant","model":"claude",)"
                                     R"("content":[{"type":"text","text":"ok"}],"stop_reason":"end_turn",)"
                                     R"("usage":{"input_tokens":1,"output_tokens":1}})");
    }
    llm::testing::WriteJSON(w, 200, llm::testing::ChatCompletionJSON("m", "ok"));
  });
  Config config;
  Provider anthropic;
  anthropic.kind = "anthropic";
  anthropic.base_url = up.BaseURL();
  anthropic.capabilities = {.chat = true, .responses = true};
  Provider fallback = anthropic;
  fallback.kind = "openai-compatible";
  fallback.native_responses = false;
  // The prefix of the model name picks the conversion: "a/claude" turns chat into Anthropic
  // messages, "f/m" turns Responses into chat completions.
  config.providers = {{"a", anthropic}, {"f", fallback}};
  auto engine = Engine::New(Context::Background(), config).value();

  const std::string chat_head = R"({"model":"a/claude","messages":[{"role":"user","content":"hi"}],)"
                                R"("tools":[{"type":"function","function":{"name":"t","parameters":)";
  const std::string responses_head = R"({"model":"f/m","input":"hi","tools":[{"type":"function","name":"t",)"
                                     R"("parameters":)";
  // The parameters begin at level 5 of the chat body, so this body is
  // exactly as deep as allowed.
  const int within = json::kMaxDepth - 4;
  // A request thread's stack is far larger; 128 KiB shows that no step
  // walks the value recursively, a copy of the reply included.
  testutil::RunWithStack(128 * 1024, [&] {
    // One depth is far over the limit and one just over it: a schema of 1000 levels makes a chat
    // body of 1004 and a Responses body of 1003.
    for (int levels : {100'000, json::kMaxDepth}) {
      auto refused = Serve(ServeGatewayChat, engine, chat_head + DeepSchema(levels) + "}}]}");
      EXPECT_EQ(refused.w.code, 400);
      EXPECT_EQ(json::Encode(refused.body), R"({"error":{"message":"request body is nested deeper than 1000 levels",)"
                                            R"("type":"invalid_request_error"}})");
      refused = Serve(ServeGatewayResponses, engine, responses_head + DeepSchema(levels) + "}]}", "/v1/responses");
      EXPECT_EQ(refused.w.code, 400);
    }
    auto chat = Serve(ServeGatewayChat, engine, chat_head + DeepSchema(within) + "}}]}");
    EXPECT_EQ(chat.w.code, 200) << chat.w.body.substr(0, 300);
    auto responses = Serve(ServeGatewayResponses, engine, responses_head + DeepSchema(within) + "}]}", "/v1/responses");
    EXPECT_EQ(responses.w.code, 200) << responses.w.body.substr(0, 300);
    EXPECT_NE(responses.w.body.find(DeepSchema(within)), std::string::npos) << "the reply echoes the tools";
  });
  auto sent = up.Requests();
  // Four refused calls and two accepted ones were made; two recorded requests show that the
  // refusals never reached the upstream.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].path.ends_with("/messages"));
  // The schema moves from "parameters" to "input_schema" and must arrive with its full depth.
  EXPECT_NE(sent[0].body.find(R"("input_schema":)" + DeepSchema(within)), std::string::npos);
  EXPECT_NE(sent[1].body.find(R"("parameters":)" + DeepSchema(within)), std::string::npos);
}

}  // namespace
}  // namespace tulm::handler
