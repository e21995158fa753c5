/*
 * Checks the two body parsers against a shared test configuration: what a good body yields, and
 * how the error text begins for a bad one. Bodies are written as JSON text and go through one
 * helper, which supplies the pair of text and parsed value that the parsers take.
 */
#include "internal/gateway/parse.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "internal/gateway/testing.h"

namespace tulm::gateway {
namespace {

using testing::TwoProviders;

// EXPECT is used because ASSERT cannot return from a function with a result; text that fails to
// parse goes on as a null value.
GatewayBody Body(std::string text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return GatewayBody{std::move(text), v.value_or(Json())};
}

TEST(GatewayParseTest, RouteMembersAndParameters) {
  const Config config = TwoProviders("http://127.0.0.1:1");
  const std::string chat_text = R"({"provider":"P1","model":"p1/m2","messages":[{"role":"user","content":"hi"}],)"
                                R"("temperature":0.2,"foo":1,"stream":true})";
  auto chat = ParseChatRequest(config, Body(chat_text));
  ASSERT_TRUE(chat) << chat.error().Message();
  EXPECT_TRUE(chat->stream);
  // The provider matches in another letter case and the prefix is taken off the model: P1 with
  // p1/m2 becomes p1 and m2.
  EXPECT_EQ(chat->request->provider, "p1");
  EXPECT_EQ(chat->request->model, "m2");
  // The route members and the list are gone; only members the gateway does not read itself are
  // left.
  EXPECT_EQ(*chat->request->params, json::Parse(R"({"temperature":0.2,"foo":1})").value());
  EXPECT_EQ((*chat->request->messages)[0]["content"], "hi");
  EXPECT_EQ(chat->request->raw_body, chat_text);
  EXPECT_EQ(chat->request->model_output_limit, 4096);

  auto resp = ParseResponsesRequest(config, Body(R"({"model":"m2","input":"hello","instructions":"x"})"));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_FALSE(resp->stream);
  EXPECT_EQ(resp->request->model_output_limit, 4096);
  // A model that is not listed states no limit.
  auto unlisted = ParseChatRequest(config, Body(R"({"model":"other","messages":[]})"));
  ASSERT_TRUE(unlisted) << unlisted.error().Message();
  EXPECT_EQ(unlisted->request->model_output_limit, 0);
  // The plain text hello must have become a list of one user message.
  const Json& input = *resp->request->input;
  ASSERT_TRUE(input.is_array());
  ASSERT_EQ(input.size(), 1u);
  EXPECT_EQ(input[0]["role"], "user");
  EXPECT_EQ(*resp->request->params, json::Parse(R"({"instructions":"x"})").value());

  struct Case {
    bool responses;
    const char* body;
    const char* want;  // the start of the error text
  };
  // The chat row for mo pins the order of checks: the capability refusal comes out although
  // messages is a string there, which the list check would refuse too.
  const Case cases[] = {
      {false, R"({"model":"nope/x","messages":[]})", R"(provider "nope" is not configured)"},
      {false, R"({"model":1,"messages":[]})", "json: cannot unmarshal number"},
      {false, R"({"model":"m1","stream":"yes","messages":[]})", "json: cannot unmarshal string"},
      {false, R"([1])", "json: cannot unmarshal array"},
      {false, R"({"model":"m1"})", "messages: "},
      {false, R"({"model":"m1","messages":"hi"})", "messages: "},
      {false, R"({"provider":"mo","model":"x","messages":"not even decoded"})",
       R"(provider "mo" does not support chat completions)"},
      {true, R"({"model":"m1","input":5})", "input: "},
      {true, R"({"model":"m1"})", "input: "},
      {true, R"({"provider":"mo","input":[]})", R"(provider "mo" does not support responses)"},
  };
  for (const Case& c : cases) {
    std::optional<Error> err;
    if (c.responses) {
      auto r = ParseResponsesRequest(config, Body(c.body));
      if (!r) err = r.error();
    } else {
      auto r = ParseChatRequest(config, Body(c.body));
      if (!r) err = r.error();
    }
    ASSERT_TRUE(err) << c.body;
    // Only the beginning is compared, so a row that wants "messages: " pins which member failed,
    // not the wording after it.
    EXPECT_TRUE(err->Message().starts_with(c.want)) << c.body << " gave " << err->Message();
  }
}

}  // namespace
}  // namespace tulm::gateway
