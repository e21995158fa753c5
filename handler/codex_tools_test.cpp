/*
 * Checks the conversion of tool results on its own, then the router against a real handler. The
 * fixture builds a handler over a temporary directory, registers one extra tool that echoes the
 * metadata of its request, and connects a router to the handler's protocol server. The echo lets
 * the test see which caller data the router attached to a call. The router keeps references to the
 * handler's server and store, so the handler has to outlive it.
 */
#include "handler/codex_tools.h"

#include <gtest/gtest.h>

#include "base/testutil/files.h"
#include "handler/handler.h"
#include "handler/mcp.h"
#include "internal/executor/base64.h"

namespace tulm::handler {
namespace {

Json Text(std::string text) { return Json{{"type", "inputText"}, {"text", std::move(text)}}; }

// Each row gives a result and the exact items expected, in order; the row's text is printed when
// it fails.
TEST(CodexToolContentItems, ConvertsEachKindOfContent) {
  auto result = [](std::vector<mcp::Content> content, std::optional<Json> structured = std::nullopt) {
    mcp::CallToolResult r;
    r.content = std::move(content);
    r.structured_content = std::move(structured);
    return r;
  };
  // The hex escape ends at P, which is no hex digit, so this is four bytes, the first of them not
  // ASCII.
  const std::string png = executor::EncodeBase64("\x89PNG");
  struct Case {
    const char* what;
    mcp::CallToolResult result;
    std::vector<Json> want;
  } cases[] = {
      {"text", result({mcp::Content::Text("a"), mcp::Content::Text("b")}), {Text("a"), Text("b")}},
      {"structured content replaces the text and comes last",
       result({mcp::Content::Text("{\"n\":1}"), mcp::Content::Image(png, "image/png")}, Json{{"n", 1}}),
       {Json{{"type", "inputImage"}, {"imageUrl", "data:image/png;base64," + png}}, Text("{\"n\":1}")}},
      {"an image without a type",
       result({mcp::Content::Image(png, "")}),
       {Json{{"type", "inputImage"}, {"imageUrl", "data:application/octet-stream;base64," + png}}}},
      {"audio", result({mcp::Content::Audio(executor::EncodeBase64("RIFF"), "audio/wav")}),
       {Json{{"type", "inputAudio"}, {"audioUrl", "data:audio/wav;base64,UklGRg=="}}}},
      {"a link as its JSON", result({mcp::Content::ResourceLink("file:///a", "a")}),
       {Text(R"({"name":"a","type":"resource_link","uri":"file:///a"})")}},
      {"image data that is no base64 is shown as it came", result({mcp::Content::Image("%%", "image/png")}),
       {Text(R"({"data":"%%","mimeType":"image/png","type":"image"})")}},
      {"nothing", result({}), {Text("")}},
      {"a null structured content is none", result({mcp::Content::Text("t")}, Json()), {Text("t")}},
  };
  for (const Case& c : cases) EXPECT_EQ(CodexToolContentItems(&c.result), c.want) << c.what;
  EXPECT_EQ(CodexToolContentItems(nullptr), std::vector<Json>{Text("")});
  // A MIME type of only spaces counts as blank. The two bytes of "hi" encode to three characters
  // and one pad.
  EXPECT_EQ(DataURL(" ", "hi"), "data:application/octet-stream;base64,aGk=");
}

class ExecutorRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The flush interval of an hour is far longer than the test runs.
    auto built = NewHandler(Options{.config_dir = dir.path("config"), .work_root = dir.path("work"),
                                    .local_api_token = "t", .store = {.flush_interval = std::chrono::hours(1)}});
    ASSERT_TRUE(built) << built.error().Message();
    h = std::move(*built);
    // A tool that shows the caller it was given, with a picture.
    mcp::Tool tool;
    tool.name = "whoami";
    tool.description = "shows its caller";
    tool.input_schema = Json{{"type", "object"}};
    ASSERT_TRUE(h->MCP().Server().Register(MCPToolRegistration{
        tool, [](const ContextPtr&, const mcp::CallToolRequest& r) -> Result<mcp::CallToolResult> {
          mcp::CallToolResult out;
          // The metadata goes out as JSON text, so the test can parse the first item and compare
          // it; a call without metadata would show null.
          out.content = {mcp::Content::Text(json::Encode(r.meta.value_or(Json()))),
                         mcp::Content::Image(executor::EncodeBase64("px"), "image/png")};
          // The caller picks the outcome through the "fail" argument; absent arguments
          // short-circuit to success.
          out.is_error = r.arguments && r.arguments->value("fail", false);
          return out;
        }}));
    router = std::make_unique<ExecutorRouter>(h->MCP().Server().SDKServer(), h->SessionStore());
    ASSERT_TRUE(router->Connect());
  }
  // The router is still null when an assertion in SetUp stopped it early.
  void TearDown() override {
    if (router) router->Close();
  }

  // Members are destroyed in reverse order: the router first, then the handler it refers to, then
  // the directory under both.
  testutil::TempDir dir{"codex_tools_test"};
  std::unique_ptr<Handler> h;
  std::unique_ptr<ExecutorRouter> router;
};

TEST_F(ExecutorRouterTest, ListsAndCallsTheHubsTools) {
  // No session is called "any": the listing does not depend on the session.
  auto tools = router->ListDynamicTools(Context::Background(), "any");
  ASSERT_TRUE(tools) << tools.error().Message();
  std::vector<std::string> names;
  for (const auto& t : *tools) names.push_back(t.name);
  // The extra tool sorts last, which is why the checks below use index 3.
  EXPECT_EQ(names, (std::vector<std::string>{"call_group_tool", "handoff", "list_group_tools", "whoami"}));
  EXPECT_EQ((*tools)[3].description, "shows its caller");
  EXPECT_EQ((*tools)[3].input_schema, (Json{{"type", "object"}}));

  sessionstore::CreateSession req;
  auto session = h->SessionStore().CreateSessionContext(Context::Background(), req);
  ASSERT_TRUE(session) << session.error().Message();
  // The thread, turn and call ids are made up; they only have to come back unchanged in the echoed
  // metadata.
  executor::DynamicToolCall call{session->ID, "thr", "turn", "call-1", "whoami", Json::object()};
  auto got = router->CallDynamicTool(Context::Background(), call);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->success);
  ASSERT_EQ(got->content_items.size(), 2u);
  // The whole object is compared, so a missing or an extra key fails. The call itself carries no
  // working directory, so the one expected here has to be found through the session id.
  EXPECT_EQ(json::Parse(got->content_items[0]["text"].get<std::string>()).value(),
            (Json{{"tulm",
                   {{"sessionId", session->ID},
                    {"workingDirectory", session->Workdir},
                    {"threadId", "thr"},
                    {"turnId", "turn"},
                    {"callId", "call-1"}}}}));
  EXPECT_EQ(got->content_items[1]["imageUrl"], "data:image/png;base64,cHg=");

  call.arguments = Json{{"fail", true}};
  // Two levels of failure are kept apart: the call itself yields a value, and only the flag inside
  // says that the tool failed.
  got = router->CallDynamicTool(Context::Background(), call);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->success);

  // The hub's own tool errors come back as its results.
  call.name = "call_group_tool";
  call.arguments = Json{{"groupName", "nope"}, {"toolName", "x"}, {"params", Json::object()}};
  got = router->CallDynamicTool(Context::Background(), call);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->success);

  // An unknown session is an error of the call, not a result with a cleared flag.
  call.session_id = "gone";
  auto missing = router->CallDynamicTool(Context::Background(), call);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "dynamic tool session not found");

  // After this a request reports the router as unavailable. TearDown closes it a second time,
  // which relies on Close being idempotent.
  router->Close();
  auto closed = router->ListDynamicTools(Context::Background(), "any");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "internal MCP router is unavailable");
}

}  // namespace
}  // namespace tulm::handler
