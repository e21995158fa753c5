/*
 * Pins the JSON that the param builders produce, mostly by comparing the whole encoded text, so an
 * added, missing or renamed key fails a test. The cases cover model routing and URL trimming, the
 * MCP server list, the new, load and resume session params, and the prompt call. Expected strings
 * list object keys alphabetically, which is the order the encoder emits, not the order in which
 * the builders write them.
 */
#include "internal/executor/kernel/params.h"

#include <gtest/gtest.h>

#include "internal/acp/content.h"

namespace tulm::executor::kernel {
namespace {

TEST(TulmKernelParamsTest, ProviderEntryPointsAtTheGateway) {
  // Each row gives three inputs and the two output fields that depend on them; the name, type,
  // token and enable flag are the same for all rows.
  struct Case {
    const char* provider;
    const char* model;
    const char* gateway_url;
    const char* want_model;
    const char* want_base_url;
  } cases[] = {
      {"p1", "m1", "http://127.0.0.1:9/v1", "p1/m1", "http://127.0.0.1:9/v1"},
      {"p1", "auto", "http://h/v1/", "auto", "http://h/v1"},
      {" p1 ", " m1 ", "http://h/v1//", "p1/m1", "http://h/v1"},
      {"", "m1", "", "m1", ""},
      {"p1", "  ", "http://h", "", "http://h"},
  };
  for (const Case& c : cases) {
    Json entry = TulmKernelProvider("s1", c.provider, c.model, c.gateway_url, "tok");
    // The row's provider and model are streamed so that a failure shows which case broke.
    EXPECT_EQ(json::Encode(entry),
              std::string(R"({"api_key":"tok","base_url":")") + c.want_base_url +
                  R"(","enable":true,"model":")" + c.want_model +
                  R"(","name":"tulm-gateway:s1","type":"openai"})")
        << c.provider << "/" << c.model;
  }
}

TEST(TulmKernelParamsTest, McpServerListIsEmptyOrTheHostsOne) {
  // A URL of spaces counts as blank, so no server entry is built although a token and session id
  // are given.
  EXPECT_EQ(json::Encode(TulmKernelMCPServers("  ", "tok", "s1")), "[]");
  EXPECT_EQ(json::Encode(TulmKernelMCPServers("http://127.0.0.1:5/mcp", "tok", "s1")),
            R"([{"headers":[{"name":"Authorization","value":"Bearer tok"},)"
            R"({"name":"X-Tulm-Session-ID","value":"s1"}],"name":"tulm","type":"http",)"
            R"("url":"http://127.0.0.1:5/mcp"}])");
}

TEST(TulmKernelParamsTest, SessionParamsOfNewLoadAndResume) {
  // The MCP URL, system prompt and mode start empty to show the defaults first; later steps change
  // this same object, so their order matters.
  TulmKernelSessionParams p{.session_id = "s1",
                            .cwd = "/w",
                            .mcp_url = "",
                            .local_api_token = "tok",
                            .provider = "p1",
                            .model = "m1",
                            .gateway_url = "http://g/v1",
                            .system_prompt = "",
                            .permission_mode = ""};
  // Shared by the expectations below, which hold as long as the provider, model, gateway URL,
  // token and session id of p stay unchanged.
  const std::string provider =
      R"({"api_key":"tok","base_url":"http://g/v1","enable":true,"model":"p1/m1","name":"tulm-gateway:s1","type":"openai"})";
  // The empty mode comes out as "full-access", the empty MCP URL as [], and neither "history" nor
  // "systemPrompt" appears.
  EXPECT_EQ(json::Encode(TulmKernelNewSessionParams({}, p)),
            R"({"_meta":{"tulm":{"historySchema":3,"permissionMode":"full-access","provider":)" +
                provider + R"(,"sessionId":"s1"}},"cwd":"/w","mcpServers":[]})");

  // A non-blank system prompt travels untrimmed; a history seed only when
  // there is one; the mode is normalised.
  p.system_prompt = "  be brief  ";
  p.permission_mode = " ask-for-approval ";
  std::vector<Json> seed = {{{"role", "user"}, {"text", "hi"}}};
  // The session id is expected twice, inside "_meta.tulm" and at the top level. The mode loses its
  // outer spaces while the system prompt keeps them.
  EXPECT_EQ(json::Encode(TulmKernelV1SessionParams(seed, p)),
            R"({"_meta":{"tulm":{"history":[{"role":"user","text":"hi"}],"historySchema":3,)"
            R"("permissionMode":"ask-for-approval","provider":)" +
                provider + R"(,"sessionId":"s1","systemPrompt":"  be brief  "}},"cwd":"/w",)"
                           R"("mcpServers":[],"sessionId":"s1"})");
  // Only the fields that resume adds or inherits from load are checked, since the rest was
  // compared in full above.
  Json resume = TulmKernelResumeSessionParams(seed, p);
  EXPECT_EQ(resume["replayFrom"], Json({{"type", "start"}}));
  EXPECT_EQ(resume["sessionId"], "s1");

  // Spaces and a tab alone count as blank, so the key must be absent, not present with whitespace.
  p.system_prompt = " \t ";
  EXPECT_FALSE(TulmKernelNewSessionParams({}, p)["_meta"]["tulm"].contains("systemPrompt"));
}

TEST(TulmKernelParamsTest, PromptIsSentAsTextBlocks) {
  // Three blocks without usable text of the plain kind: an image, an unknown block whose "text" is
  // a string, and one whose "text" is the number 5.
  acp::ContentBlock image;
  image.image.emplace();
  image.image->payload.data = "aGk=";
  image.image->payload.mime_type = "image/png";
  acp::ContentBlock unknown;
  unknown.other = {{"type", "note"}, {"text", "from an unknown block"}};
  acp::ContentBlock unknown_without_text;
  unknown_without_text.other = {{"type", "note"}, {"text", 5}};
  Json blocks =
      TulmKernelPromptBlocks({acp::Text("hello"), image, unknown, unknown_without_text});
  // Four blocks in, four out, in the same order: the image and the numeric "text" become empty
  // text blocks instead of being dropped.
  EXPECT_EQ(json::Encode(blocks),
            R"([{"text":"hello","type":"text"},{"text":"","type":"text"},)"
            R"({"text":"from an unknown block","type":"text"},{"text":"","type":"text"}])");

  TulmKernelSessionParams p{.session_id = "s1",
                            .cwd = "/w",
                            .mcp_url = "http://h/mcp",
                            .local_api_token = "tok",
                            .provider = "",
                            .model = "m1",
                            .gateway_url = "http://g/v1",
                            .system_prompt = "sys",
                            .permission_mode = "approve-for-me"};
  // With an empty provider the model is sent as plain "m1", with no slash. The working directory
  // and MCP URL are set in p but do not appear, because the prompt call does not send them.
  EXPECT_EQ(json::Encode(TulmKernelPromptParams(p, TulmKernelPromptBlocks({acp::Text("hi")}))),
            R"({"_meta":{"tulm":{"permissionMode":"approve-for-me","provider":{"api_key":"tok",)"
            R"("base_url":"http://g/v1","enable":true,"model":"m1","name":"tulm-gateway:s1",)"
            R"("type":"openai"},"systemPrompt":"sys"}},"prompt":[{"text":"hi","type":"text"}],)"
            R"("sessionId":"s1"})");
}

}  // namespace
}  // namespace tulm::executor::kernel
