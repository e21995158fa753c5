/*
 * Drives the provider routes through a whole Handler. Requests go straight to ServeHTTP with a
 * recorder, while a real server on a loopback port carries the event stream, so one test can
 * compare each reply with what was broadcast. The second test follows an engine that is replaced
 * while a call still holds it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "base/testutil/files.h"
#include "handler/handler.h"
#include "internal/httpserver/server.h"
#include "internal/httpserver/testing.h"

namespace tulm::handler {
namespace {

namespace fs = std::filesystem;
using http::testing::ResponseRecorder;

// The recorder calls and the listening server share the one handler in h_, so a change made
// through Call reaches a client connected to address_.
class ProviderRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = NewHandler(Options{.config_dir = dir_ + "/config", .work_root = dir_ + "/work", .local_api_token = "t"});
    ASSERT_TRUE(h) << h.error().Message();
    h_ = std::move(*h);
    server_ =
        std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) { h_->ServeHTTP(w, r); });
    // Port "0" lets the system pick a free port. Listen comes before the thread starts, so
    // address_ is set by the time a test dials.
    address_ = server_->Listen("127.0.0.1", "0").value();
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    // The thread stays in Serve until the server is closed, so closing has to come before the
    // join.
    server_->Close();
    thread_.join();
    (void)h_->Close();
  }

  // Status and body of one request.
  std::pair<int, json::Json> Call(std::string method, std::string target, std::string body = "") {
    http::Request r = http::testing::NewRequest(std::move(method), std::move(target), std::move(body));
    r.header.Set("X-Tulm-Token", "t");
    ResponseRecorder w;
    h_->ServeHTTP(w, r);
    // A body that does not parse becomes a null value, so the caller's comparison fails instead of
    // this helper.
    return {w.code, json::Parse(w.body).value_or(json::Json())};
  }

  // `extra` lands right before the closing brace and so has to start with a comma. The loopback
  // address is accepted without an apiKey, which a remote one needs.
  static std::string Item(std::string_view extra = "") {
    return fmt::format(R"({{"baseUrl":"http://127.0.0.1:9"{}}})", extra);
  }

  testutil::TempDir tmp_{"provider_routes_test"};
  // Members are initialised in declaration order, so tmp_ has to stay above this line.
  const std::string dir_ = tmp_.path();
  std::unique_ptr<Handler> h_;
  std::unique_ptr<http::Server> server_;
  std::string address_;
  std::thread thread_;
};

TEST_F(ProviderRoutesTest, ChangesDefaultsAndBroadcasts) {
  auto events = http::testing::Client::Dial(address_);
  ASSERT_TRUE(events);
  ASSERT_TRUE(events->SendRequest("GET", "/events", {{"X-Tulm-Token", "t"}}));
  // Handler::Events subscribes before it creates its SSE writer, so once the head has arrived none
  // of the changes below can be missed.
  ASSERT_TRUE(events->ReadHead());

  EXPECT_EQ(h_->GatewayURL(), "");  // no base URL yet
  h_->SetEndpoint("http://127.0.0.1:1//");
  // Trailing slashes are cut before "/v1" is added.
  EXPECT_EQ(h_->GatewayURL(), "http://127.0.0.1:1/v1");

  // The path names the provider; the body's name plays no part. With no
  // default yet, it becomes the default.
  auto [status, view] = Call("PUT", "/providers/p2", Item(R"(,"name":"p3")"));
  ASSERT_EQ(status, 200) << view;
  EXPECT_EQ(view["default"], "p2");
  EXPECT_EQ(view["providers"][0]["name"], "p2");

  std::tie(status, view) = Call("PUT", "/providers/p1", Item(R"(,"default":false)"));
  EXPECT_EQ(view["default"], "p2");
  std::tie(status, view) = Call("PUT", "/providers/p1", Item(R"(,"default":true)"));
  EXPECT_EQ(view["default"], "p1");
  EXPECT_EQ(view["providers"].size(), 2u);

  // Failures change nothing and broadcast nothing.
  std::tie(status, view) = Call("PUT", "/providers/p9", R"({"baseUrl":"https://api.example.com"})");
  EXPECT_EQ(status, 400);
  // The message carries the name from the path, as the body has none.
  EXPECT_EQ(view, json::Parse(R"({"message":"provider \"p9\": remote provider requires apiKey"})").value());
  // "%20" decodes to a single space, which trimming leaves empty.
  std::tie(status, view) = Call("PUT", "/providers/%20", Item());
  EXPECT_EQ(status, 400);
  EXPECT_EQ(view["message"], "provider name is required");
  std::tie(status, view) = Call("PUT", "/providers/p1", "");
  EXPECT_EQ(status, 400);
  std::tie(status, view) = Call("PUT", "/providers", "{");
  EXPECT_EQ(view["message"], "request body must be valid JSON");
  // Bodies nested beyond the limit are refused before any value is built.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  std::tie(status, view) = Call("PUT", "/providers", R"({"providers":)" + deep + "}");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(view["message"], "request body is nested deeper than 1000 levels");
  // This route checks the body's size before it parses, so the text of about 200 KB has to stay
  // under that limit to reach the nesting check. It parses through Bind, hence a message other
  // than the one above.
  std::tie(status, view) = Call("PUT", "/providers/p1", R"({"models":)" + deep + "}");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(view["message"], "json: nesting exceeds 1000 levels");

  // On the wire, byte for byte.
  http::Request r = http::testing::NewRequest("PUT", "/providers/%20", Item());
  r.header.Set("X-Tulm-Token", "t");
  ResponseRecorder w;
  h_->ServeHTTP(w, r);
  EXPECT_EQ(w.code, 400);
  EXPECT_EQ(w.sent_header.Get("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(w.body, "{\"message\":\"provider name is required\"}\n");

  // Deleting a name not in the set still rebuilds and broadcasts.
  std::tie(status, view) = Call("DELETE", "/providers/nothing");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(view["providers"].size(), 2u);
  // Deleting the default moves it to the bytewise-first remaining name.
  std::tie(status, view) = Call("DELETE", "/providers/p1");
  EXPECT_EQ(view["default"], "p2");
  std::tie(status, view) = Call("DELETE", "/providers/p2");
  EXPECT_EQ(json::Encode(view), R"({"default":"","providers":[]})");
  EXPECT_EQ(Call("GET", "/providers").second, view);

  // Six successful changes, six events, each with the view it produced.
  std::string frames;
  // One read may end before the sixth event, so the text is gathered until its cursor shows up.
  while (frames.find("\"cursor\":6}") == std::string::npos) {
    auto more = events->ReadBodyUntil("\"cursor\":6}");
    ASSERT_TRUE(more) << frames;
    frames += *more;
  }
  std::vector<std::string> defaults;
  for (const std::string& line : Split(frames, "\n")) {
    if (!line.starts_with("data: ")) continue;
    auto event = json::Parse(line.substr(6)).value();
    EXPECT_EQ(event["type"], "providers:update");
    defaults.push_back(event["data"]["default"]);
  }
  // In order: p2 added, p1 added without the default, p1 made the default, an unknown name
  // deleted, p1 deleted, p2 deleted. An event from a refused request would shift this list.
  EXPECT_EQ(defaults, (std::vector<std::string>{"p2", "p2", "p1", "p1", "p2", ""})) << frames;
}

// Replacing the set retires the old engine but leaves it open until its last holder releases it.
TEST_F(ProviderRoutesTest, RunningCallsKeepTheirEngine) {
  ASSERT_EQ(Call("PUT", "/providers", R"({"providers":[{"name":"a","baseUrl":"http://127.0.0.1:9"}]})").first, 200);
  auto first = h_->GatewaySnapshot();
  ASSERT_TRUE(first->Acquire());
  // `providers` may also be an object keyed by name, not just an array as above.
  ASSERT_EQ(Call("PUT", "/providers", R"({"providers":{"b":{"baseUrl":"http://127.0.0.1:9"}}})").first, 200);
  auto second = h_->GatewaySnapshot();
  EXPECT_NE(first, second);
  EXPECT_EQ(second->config().providers.count("b"), 1u);
  EXPECT_FALSE(first->Closed());  // retired, still held
  // A retired engine takes no new holders, though the first hold is still out.
  EXPECT_FALSE(first->Acquire());
  first->Release();
  EXPECT_TRUE(first->Closed());
  (void)h_->Close();
  // Nobody holds the second engine, so closing the handler closes it at once. TearDown calls Close
  // again, so the test also needs a repeated Close to be harmless.
  EXPECT_TRUE(second->Closed());
}

}  // namespace
}  // namespace tulm::handler
