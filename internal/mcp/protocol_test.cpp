/*
 * Tests the MCP protocol layer without a transport: version choice, message decoding, error kinds
 * and record conversion. Most tests run a table of JSON texts through a decoder and compare either
 * the exact error text or the value written back. The round trips matter most, since they catch an
 * id that changes type and an unknown member that gets lost. Error texts are compared in full, so
 * rewording one in the code means changing its row here.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "internal/mcp/mcp.h"

namespace tulm::mcp {
namespace {

// Takes the parsed value without checking for failure, so the texts given to it must be
// well-formed JSON; messages meant to be refused are wrong in shape only.
Json J(std::string_view text) { return json::Parse(text).value(); }

// Covers each supported version, unknown ones on both sides of the range, and supported ones with
// a stray space, which must not match.
TEST(McpProtocolVersions, NegotiationEchoesSupportedVersionsElseTheDefault) {
  struct Case {
    std::string requested;
    std::string answered;
  } cases[] = {
      {"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"},
      {"2024-11-05", "2024-11-05"}, {"1999-01-01", "2025-06-18"}, {"2099-01-01", "2025-06-18"},
      {"", "2025-06-18"},           {" 2025-06-18", "2025-06-18"}, {"2025-11-25 ", "2025-06-18"},
  };
  for (const Case& c : cases) EXPECT_EQ(NegotiateProtocolVersion(c.requested), c.answered) << c.requested;
  // The front of the list differs from the fallback expected above, so a change that answered with
  // the front would fail the table.
  EXPECT_EQ(SupportedProtocolVersions().front(), "2025-11-25");
}

// The ids include values a careless truth test would take for missing (0, false, null) and
// 18446744073709551615, the largest unsigned 64-bit number, which a signed integer would not hold.
TEST(McpMessages, KindFollowsKeyPresenceAndIdsComeBackExactly) {
  struct Case {
    std::string text;
    MessageKind kind;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":0,"method":"ping"})", MessageKind::kRequest},
      {R"({"jsonrpc":"2.0","id":"a","method":"ping"})", MessageKind::kRequest},
      {R"({"jsonrpc":"2.0","id":"","method":"ping"})", MessageKind::kRequest},
      {R"({"jsonrpc":"2.0","id":false,"method":"ping"})", MessageKind::kRequest},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", MessageKind::kRequest},
      {R"({"jsonrpc":"2.0","id":-7,"method":"ping"})", MessageKind::kRequest},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})", MessageKind::kRequest},
      {R"({"jsonrpc":"2.0","id":2.5,"method":"ping"})", MessageKind::kRequest},
      {R"({"jsonrpc":"2.0","id":{"k":[1,"x"]},"method":"ping"})", MessageKind::kRequest},
      {R"({"jsonrpc":"2.0","id":[0],"method":"ping","params":{}})", MessageKind::kRequest},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", MessageKind::kNotification},
      {R"({"jsonrpc":"2.0","method":"n","params":[1]})", MessageKind::kNotification},
      {R"({"jsonrpc":"2.0","id":0,"result":{}})", MessageKind::kResponse},
      {R"({"jsonrpc":"2.0","id":null,"result":null})", MessageKind::kResponse},
      {R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"no","data":{"x":1}}})", MessageKind::kResponse},
  };
  for (const Case& c : cases) {
    Json in = J(c.text);
    // Passes a copy: DecodeMessage moves parts out of its argument, and `in` is needed whole for
    // the comparison below.
    auto m = DecodeMessage(in);
    // Stops the test on a refusal, because the lines after it read through `m`.
    ASSERT_TRUE(m) << c.text << ": " << m.error().message;
    EXPECT_EQ(m->kind, c.kind) << c.text;
    // Written back, the message is the one read: same id of the same type.
    EXPECT_EQ(json::Encode(m->ToJson()), json::Encode(in)) << c.text;
  }
}

TEST(McpMessages, AnswersEchoTheRequestId) {
  // 9007199254740993 is 2^53 + 1, the first whole number a double can't hold; passing through one
  // would turn it into 9007199254740992.
  for (const char* id : {"0", "\"a\"", "null", "1.5", "{\"n\":0}", "9007199254740993"}) {
    auto req = DecodeMessage(J(std::string(R"({"jsonrpc":"2.0","method":"ping","id":)") + id + "}"));
    ASSERT_TRUE(req);
    // Both builders are checked, since each sets the id by itself and an error answer must reach
    // the same caller as a result.
    EXPECT_EQ(json::Encode(Message::Response(req->id, Json::object()).ToJson()["id"]), id);
    EXPECT_EQ(json::Encode(Message::ErrorResponse(req->id, {kMethodNotFound, "x", {}}).ToJson()["id"]), id);
  }
}

// Each row breaks one rule of DecodeMessage. Where a text could fail several checks, the expected
// error also pins their order: without jsonrpc the version is reported before anything else.
TEST(McpMessages, InvalidMessagesAreRefusedWithInvalidRequest) {
  struct Case {
    std::string text;
    std::string error;
    std::string id;  // the id an error answer carries
  } cases[] = {
      {"[]", "a message must be a JSON object", "null"},
      {"3", "a message must be a JSON object", "null"},
      {R"({"id":1,"method":"ping"})", R"(jsonrpc must be "2.0")", "1"},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", R"(jsonrpc must be "2.0")", "1"},
      {R"({"jsonrpc":2,"id":1,"method":"ping"})", R"(jsonrpc must be "2.0")", "1"},
      {R"({"jsonrpc":"2.0","id":"q","method":7})", "method must be a string", "\"q\""},
      {R"({"jsonrpc":"2.0","id":0,"method":"m","params":"x"})", "params must be an object or an array", "0"},
      {R"({"jsonrpc":"2.0"})", "a message needs a method or an id", "null"},
      {R"({"jsonrpc":"2.0","id":1})", "a response needs either a result or an error", "1"},
      {R"({"jsonrpc":"2.0","id":1,"result":1,"error":{"code":1,"message":"m"}})",
       "a response needs either a result or an error", "1"},
      {R"({"jsonrpc":"2.0","id":1,"error":"bad"})", "error must be an object with an integer code and a text message", "1"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1.5,"message":"m"}})",
       "error must be an object with an integer code and a text message", "1"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1}})", "error must be an object with an integer code and a text message",
       "1"},
  };
  for (const Case& c : cases) {
    Json in = J(c.text);
    // `in` is copied here so that IdForError can still find the id in it afterwards.
    auto m = DecodeMessage(in);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().code, kInvalidRequest) << c.text;
    EXPECT_EQ(m.error().message, c.error) << c.text;
    // A refused message still has to be answerable: its id is recovered even when jsonrpc is
    // wrong, and is null when the value is no object or has no id.
    EXPECT_EQ(json::Encode(IdForError(in)), c.id) << c.text;
  }
  // Null params are no params.
  auto m = DecodeMessage(J(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":null})"));
  ASSERT_TRUE(m);
  // The optional must be unset, not hold a JSON null; otherwise ToJson would write "params": null.
  EXPECT_FALSE(m->params);
}

// Callers choose their reaction by kind, so an error answer must not pass for a transport failure,
// nor the reverse.
TEST(McpErrors, KindsStayApart) {
  Error rpc = NewRpcError(kInvalidParams, "unknown tool \"x\"");
  EXPECT_TRUE(rpc.Is(ErrRpc()));
  EXPECT_FALSE(rpc.Is(ErrTransport()));
  EXPECT_EQ(rpc.Message(), "MCP error -32602: unknown tool \"x\"");
  Error wrapped = Wrapf(rpc, "tools/call");
  // Adding context must not hide the payload. The message read back is the original one, without
  // the "MCP error -32602: " prefix or the wrapping text.
  ASSERT_NE(AsRpcError(wrapped), nullptr);
  EXPECT_EQ(AsRpcError(wrapped)->code, kInvalidParams);
  EXPECT_EQ(AsRpcError(wrapped)->message, "unknown tool \"x\"");

  Error transport = TransportError("pipe broke");
  EXPECT_TRUE(transport.Is(ErrTransport()));
  EXPECT_FALSE(transport.Is(ErrRpc()));
  // The relation runs one way: expiry is a transport failure, as checked below, but a broken pipe
  // is not an expired session.
  EXPECT_FALSE(transport.Is(ErrSessionExpired()));
  EXPECT_EQ(AsRpcError(transport), nullptr);
  Error expired = Error::Wrap("gone", ErrSessionExpired());
  EXPECT_TRUE(expired.Is(ErrSessionExpired()));
  EXPECT_TRUE(expired.Is(ErrTransport()));
  EXPECT_FALSE(expired.Is(ErrCanceled()));
}

TEST(McpRecords, ToolsKeepUnknownMembers) {
  Json in = J(R"({"name":"t","title":"T","description":"d","inputSchema":{"type":"object","properties":{}},
                  "outputSchema":{"type":"object"},"annotations":{"readOnlyHint":true},"_meta":{"k":1},
                  "icons":[{"src":"x"}],"execution":{"taskSupport":"optional"}})");
  auto tool = Tool::FromJson(in);
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->name, "t");
  EXPECT_EQ(tool->title, "T");
  EXPECT_EQ(tool->description, "d");
  // The four are annotations, _meta, icons and execution. The five known members must not be among
  // them, or they would be held twice.
  EXPECT_EQ(tool->extra.size(), 4u);
  // Compares whole values, so a dropped member fails as surely as an altered one.
  EXPECT_EQ(tool->ToJson(), in);
  EXPECT_TRUE(CheckServableTool(*tool));

  // Absent members stay absent; a null description reads as none.
  auto bare = Tool::FromJson(J(R"({"name":"b","description":null})"));
  ASSERT_TRUE(bare);
  // Neither the null description nor the missing schemas may come back as null members.
  EXPECT_EQ(bare->ToJson(), J(R"({"name":"b"})"));

  // Wrong types are refused for known members, whether required or optional; only null is let
  // through for the description, as shown above.
  EXPECT_FALSE(Tool::FromJson(J(R"({"name":3})")));
  EXPECT_FALSE(Tool::FromJson(J(R"({"name":"x","description":{}})")));
  EXPECT_FALSE(Tool::FromJson(J("[]")));
}

TEST(McpRecords, ServableToolsHaveObjectSchemas) {
  struct Case {
    std::string tool;
    std::string error;
  } cases[] = {
      {R"({"name":"a","inputSchema":{"type":"object"}})", ""},
      {R"({"name":"a","inputSchema":{"type":"object"},"outputSchema":{"type":"object","properties":{}}})", ""},
      {R"({"name":"","inputSchema":{"type":"object"}})", "MCP tool has no name"},
      {R"({"name":"a"})", R"(MCP tool "a": the input schema must be an object schema)"},
      {R"({"name":"a","inputSchema":{}})", R"(MCP tool "a": the input schema must be an object schema)"},
      {R"({"name":"a","inputSchema":{"type":"string"}})", R"(MCP tool "a": the input schema must be an object schema)"},
      {R"({"name":"a","inputSchema":{"type":"object"},"outputSchema":{}})",
       R"(MCP tool "a": the output schema must be an object schema)"},
  };
  for (const Case& c : cases) {
    // The rows must get through Tool::FromJson, since its result is taken unchecked. This works
    // for a tool without a schema because reading doesn't demand one; CheckServableTool does.
    Status st = CheckServableTool(Tool::FromJson(J(c.tool)).value());
    EXPECT_EQ(st ? "" : st.error().Message(), c.error) << c.tool;
  }
}

// The link's mimeType and size, the text's annotations and all of the hologram item but its type
// travel through `extra`.
TEST(McpRecords, ToolResultsCarryEveryContentKind) {
  Json in = J(R"({"content":[
      {"type":"text","text":"hi","annotations":{"audience":["user"]}},
      {"type":"image","data":"iVBO","mimeType":"image/png"},
      {"type":"audio","data":"UklG","mimeType":"audio/wav"},
      {"type":"resource_link","uri":"file:///a","name":"a","mimeType":"text/plain","size":3},
      {"type":"resource","resource":{"uri":"file:///b","mimeType":"text/plain","text":"b"}},
      {"type":"hologram","frames":[1,2],"mimeType":"x/y"}],
    "structuredContent":{"n":1},"isError":true,"_meta":{"trace":"t"}})");
  auto r = CallToolResult::FromJson(in);
  ASSERT_TRUE(r) << r.error().Message();
  // Must stop the test on a mismatch, because the lines below index up to 5.
  ASSERT_EQ(r->content.size(), 6u);
  EXPECT_EQ(r->content[0].text, "hi");
  EXPECT_EQ(r->content[1].mime_type, "image/png");
  EXPECT_EQ(r->content[2].data, "UklG");
  EXPECT_EQ(r->content[3].uri, "file:///a");
  EXPECT_EQ(r->content[4].resource["text"], "b");
  // An unknown type is accepted and kept, not refused.
  EXPECT_EQ(r->content[5].type, "hologram");
  EXPECT_TRUE(r->is_error);
  // Works for this input because isError is true; a false one would be missing from the output.
  EXPECT_EQ(r->ToJson(), in);

  // The builders give the protocol's forms.
  CallToolResult built;
  built.content = {Content::Text("t"), Content::Image("AA==", "image/png"), Content::Audio("AA==", "audio/wav"),
                   Content::ResourceLink("file:///x", "x"), Content::Resource(J(R"({"uri":"u","blob":"AA=="})"))};
  // `built` sets only its content, so the expected text has no isError and no structuredContent.
  EXPECT_EQ(built.ToJson(), J(R"({"content":[{"type":"text","text":"t"},
      {"type":"image","data":"AA==","mimeType":"image/png"},{"type":"audio","data":"AA==","mimeType":"audio/wav"},
      {"type":"resource_link","uri":"file:///x","name":"x"},{"type":"resource","resource":{"uri":"u","blob":"AA=="}}]})"));

  // No content at all reads as an empty list and is written as one.
  auto empty = CallToolResult::FromJson(J("{}"));
  ASSERT_TRUE(empty);
  // The written form has one member more than the input: content is added as an empty array.
  EXPECT_EQ(empty->ToJson(), J(R"({"content":[]})"));
}

// The prefix content[i] counts from 0. In the row with two items the first is valid, so the error
// must name content[1]; its data is present, so the check gets as far as mimeType.
TEST(McpRecords, MalformedToolResultsAreRefused) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"([])", "a tool result must be a JSON object"},
      {R"({"content":{}})", "a tool result's content must be an array"},
      {R"({"content":[1]})", "content[0]: a content item must be a JSON object"},
      {R"({"content":[{"text":"x"}]})", "content[0]: a content item needs a text type"},
      {R"({"content":[{"type":"text"}]})", R"(content[0]: text content item: "text" must be a string)"},
      {R"({"content":[{"type":"text","text":"a"},{"type":"image","data":"x"}]})",
       R"(content[1]: image content item: "mimeType" must be a string)"},
      {R"({"content":[{"type":"resource_link","uri":"u"}]})", R"(content[0]: resource_link content item: "name" must be a string)"},
      {R"({"content":[{"type":"resource","resource":"u"}]})", R"(content[0]: resource content item: "resource" must be an object)"},
      {R"({"content":[],"isError":"yes"})", "a tool result's isError must be a boolean"},
  };
  for (const Case& c : cases) {
    auto r = CallToolResult::FromJson(J(c.text));
    // Stops before error() is read, which is only allowed on a failed result.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.error) << c.text;
  }
}

TEST(McpRecords, ImplementationOmitsAnEmptyTitle) {
  EXPECT_EQ((Implementation{"tulm", "Tulm Task Runtime", "1"}).ToJson(),
            J(R"({"name":"tulm","title":"Tulm Task Runtime","version":"1"})"));
  EXPECT_EQ((Implementation{"c", "", "2"}).ToJson(), J(R"({"name":"c","version":"2"})"));
  // A name of the wrong type is read as empty rather than refused, in contrast to Tool::FromJson,
  // and the version beside it is still read.
  Implementation odd = Implementation::FromJson(J(R"({"name":1,"version":"3"})"));
  EXPECT_EQ(odd.name, "");
  EXPECT_EQ(odd.version, "3");
}

}  // namespace
}  // namespace tulm::mcp
