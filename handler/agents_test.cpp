#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/json.h"
#include "base/testutil/files.h"
#include "base/testutil/log_capture.h"
#include "handler/agent_choice.h"
#include "handler/handler.h"
#include "internal/httpserver/testing.h"
#include "internal/llm/testing.h"

namespace tulm::handler {
namespace {

using namespace std::chrono_literals;
using http::testing::ResponseRecorder;
using ::testing::HasSubstr;

gateway::Model Model(std::string id) {
  gateway::Model m;
  m.id = std::move(id);
  return m;
}

class AgentsTest : public ::testing::Test {
 protected:
  void Open(gateway::Config config = {}, std::chrono::milliseconds router_timeout = 10s) {
    auto h = NewHandler(Options{.config_dir = tmp_.path("config"),
                                .work_root = tmp_.path("work"),
                                .local_api_token = "t",
                                .gateway = std::move(config),
                                .router_timeout = router_timeout});
    ASSERT_TRUE(h) << h.error().Message();
    h_ = std::move(*h);
  }
  void TearDown() override {
    if (h_) (void)h_->Close();
  }
  std::pair<int, std::string> Call(std::string method, std::string target, std::string body = "") {
    http::Request r = http::testing::NewRequest(std::move(method), std::move(target), std::move(body));
    r.header.Set("X-Tulm-Token", "t");
    ResponseRecorder w;
    h_->ServeHTTP(w, r);
    return {w.code, w.body};
  }
  static gateway::Config Upstream(const std::string& base_url) {
    gateway::Config c;
    gateway::Provider p;
    p.kind = "openai-compatible";
    p.base_url = base_url + "/v1";
    p.model = "m1";
    p.models = {Model("m1")};
    p.capabilities = {.chat = true, .responses = true};
    c.providers["up"] = p;
    c.default_provider = "up";
    return c;
  }
  void AddRouter() {
    auto [status, body] =
        Call("PUT", "/agents/dazazuz", R"({"name":"Router","executor":"tulm","provider":"up","model":"m1","enabled":true})");
    ASSERT_EQ(status, 200) << body;
  }

  testutil::TempDir tmp_{"agents_test"};
  std::unique_ptr<Handler> h_;
};

TEST_F(AgentsTest, Routes) {
  Open();
  auto [status, body] = Call("GET", "/agents");
  EXPECT_EQ(status, 200);
  json::Json list = json::Parse(body).value();
  EXPECT_EQ(list["schemaVersion"], 2);
  EXPECT_EQ(list["agents"].size(), 2u);
  EXPECT_EQ(list["agents"][0]["id"], "codex");

  struct Case {
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string reply;  // the message, or a piece of the body
  };
  std::vector<Case> cases = {
      {"PUT", "/agents/Coder", R"({"id":"Coder","name":"C","executor":"tulm","enabled":true})", 200, R"("id":"coder")"},
      {"PUT", "/agents/coder", R"({"id":"writer","executor":"tulm"})", 400, "agent id mismatch"},
      {"PUT", "/agents/coder", "", 400, "EOF"},
      {"PUT", "/agents/plain", R"({"executor":"codex"})", 200, R"("id":"plain")"},
      {"DELETE", "/agents/codex", "", 400, "built-in agent \"codex\" cannot be deleted"},
      {"DELETE", "/agents/nobody", "", 400, "agent not found"},
      {"DELETE", "/agents/plain", "", 204, ""},
  };
  for (const Case& c : cases) {
    auto [got_status, got_body] = Call(c.method, c.target, c.body);
    EXPECT_EQ(got_status, c.status) << c.method << " " << c.target << ": " << got_body;
    if (c.status == 400) {
      EXPECT_EQ(got_body, json::Encode(json::Json{{"message", c.reply}}) + "\n") << c.target;
    } else {
      EXPECT_THAT(got_body, HasSubstr(c.reply));
    }
  }
  EXPECT_EQ(h_->Agents()->Get("coder")->Name, "C");

  // The only enabled default cannot go.
  ASSERT_EQ(Call("PUT", "/agents/solo", R"({"executor":"tulm","enabled":true,"default":true})").first, 200);
  ASSERT_EQ(Call("PUT", "/agents/codex", R"({"executor":"codex","enabled":true,"default":false,"builtIn":true})").first,
            200);
  auto [refused, message] = Call("DELETE", "/agents/solo");
  EXPECT_EQ(refused, 400);
  EXPECT_EQ(message, R"({"message":"exactly one enabled default agent is required, got 0"})" "\n");
  EXPECT_TRUE(h_->Agents()->Get("solo"));
}

TEST_F(AgentsTest, ExplicitChoice) {
  Open();
  testutil::LogCapture logs;
  auto chosen = h_->SelectSessionAgent(Context::Background(), {.Agent = " CODEX "});
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, "codex");
  ASSERT_EQ(Call("PUT", "/agents/off", R"({"executor":"tulm","enabled":false})").first, 200);
  auto refused = h_->SelectSessionAgent(Context::Background(), {.Agent = "off"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "agent \"off\" is not enabled");
  auto records = logs.With("agent selection completed");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_THAT(records[0], HasSubstr("level=INFO"));
  EXPECT_THAT(records[0], HasSubstr("stage=select_agent selected=codex reason=explicit_request elapsedMs="));
  EXPECT_THAT(records[1], HasSubstr("level=WARN"));
  EXPECT_THAT(records[1], HasSubstr("reason=requested_agent_unavailable"));
}

TEST_F(AgentsTest, RouterChoice) {
  std::mutex mu;
  std::condition_variable released_cv;
  std::string answer;
  bool hang = false;
  llm::testing::FakeUpstream up([&](http::ResponseWriter& w, http::Request&) {
    std::string a;
    {
      std::unique_lock lock(mu);
      a = answer;
      // A router that never answers: held until the test has seen the
      // time-out, not for a fixed while that a slow machine could outlast.
      released_cv.wait(lock, [&] { return !hang; });
    }
    llm::testing::WriteJSON(w, 200, llm::testing::ChatCompletionJSON("m1", a));
  });
  // Long enough for a loaded machine under the sanitizers to answer in time.
  Open(Upstream(up.BaseURL()), 3s);
  testutil::LogCapture logs;
  auto choose = [&](std::string a) {
    {
      std::lock_guard lock(mu);
      answer = std::move(a);
    }
    auto chosen = h_->SelectSessionAgent(Context::Background(), {.Instruction = "fix <it>"});
    EXPECT_TRUE(chosen);
    return chosen.value_or("");
  };

  // Without the router profile nobody is asked.
  EXPECT_EQ(choose("tulm"), "codex");
  EXPECT_EQ(up.RequestCount(), 0u);
  AddRouter();

  EXPECT_EQ(choose(" tulm\n"), "tulm");
  ASSERT_EQ(up.RequestCount(), 1u);
  json::Json sent = json::Parse(up.Requests()[0].body).value();
  EXPECT_EQ(sent["model"], "m1");
  std::string candidates;
  for (const agent::Profile& p : h_->Agents()->List(true)) {
    candidates += candidates.empty() ? "[" : ",";
    candidates += R"({"description":")" + p.Description + R"(","id":")" + p.ID + R"(","name":")" + p.Name + "\"}";
  }
  EXPECT_EQ(sent["messages"][0]["role"], "user");
  EXPECT_EQ(sent["messages"][0]["content"],
            "Choose the best agent for the session. Return exactly one candidate id and no other text. Candidates: " +
                candidates + "]\nTask: fix <it>");
  for (const char* key : {"temperature", "max_tokens", "tools"}) EXPECT_FALSE(sent.contains(key)) << sent.dump();

  EXPECT_EQ(choose("Tulm"), "codex");
  EXPECT_EQ(choose(""), "codex");
  {
    std::lock_guard lock(mu);
    hang = true;
  }
  EXPECT_EQ(choose("tulm"), "codex");
  {
    std::lock_guard lock(mu);
    hang = false;
  }
  released_cv.notify_all();

  std::vector<std::string> reasons;
  for (const auto& line : logs.With("agent selection completed")) {
    auto at = line.find("reason=");
    reasons.push_back(line.substr(at + 7, line.find(' ', at) - at - 7));
  }
  EXPECT_THAT(reasons, ::testing::ElementsAre("router_agent_unavailable", "router_selected", "router_response_invalid",
                                              "router_response_empty", "router_request_failed"));
  EXPECT_THAT(logs.With("agent selection completed")[2], HasSubstr("error=\"unknown agent \\\"Tulm\\\"\""));
}

TEST(ResolveProfileModelTest, Table) {
  gateway::Config config;
  gateway::Provider p;
  p.kind = "openai-compatible";
  p.base_url = "http://127.0.0.1:9/v1";
  p.model = "m0";
  p.models = {Model("m0"), Model("m1"), Model("m2"), Model("AUTO")};
  config.providers["up"] = p;
  config.default_provider = "up";
  agent::Profile profile;
  profile.ID = "k";
  profile.Provider = " up ";
  profile.Model = " m1 ";
  struct Case {
    std::string session_model;
    std::string requested;
    std::string want;
  };
  std::vector<Case> cases = {
      {"", "auto", "m1"}, {"", " m2 ", "m2"}, {"m2", "", "m2"}, {"auto", "auto", "m1"}, {"", "AUTO", "AUTO"},
  };
  for (const Case& c : cases) {
    auto route = ResolveProfileModel(config, c.session_model, c.requested, profile);
    ASSERT_TRUE(route) << route.error().Message();
    EXPECT_EQ(route->provider, "up");
    EXPECT_EQ(route->model, c.want) << c.session_model << "/" << c.requested;
  }
  profile.Model = "auto";
  EXPECT_EQ(ResolveProfileModel(config, "", "", profile)->model, "m0") << "the provider's default";
}

}  // namespace
}  // namespace tulm::handler
