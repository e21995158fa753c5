// The records, variants and unions of each group, over golden pairs.
#include <gtest/gtest.h>

#include "internal/acp/acp.h"
#include "internal/acp/test_util.h"

namespace tulm::acp {
namespace {

using testing::ExpectGoldens;

// Keys come out sorted at each level whatever their order in the input; "_meta" leads because '_'
// sorts before the lowercase letters.
TEST(ContentTest, Goldens) {
  // Null, zero and empty stay apart: for a resource link "size":null stays null, "size":0 stays 0
  // and "icons":[] stays a list. Members that are always written appear even when the input lacks
  // them, so an image without a MIME type gains "mimeType":"" and a bare resource gains
  // "resource":null.
  ExpectGoldens({
      {"ContentBlock", R"({"text":"hi","type":"text","_meta":{"a":1}})",
       R"({"_meta":{"a":1},"text":"hi","type":"text"})"},
      {"ContentBlock",
       R"({"type":"text","text":"t","annotations":{"priority":0.5,"_meta":null,"audience":["user"],"lastModified":"2024"}})",
       R"({"annotations":{"_meta":null,"audience":["user"],"lastModified":"2024","priority":0.5},"text":"t","type":"text"})"},
      {"ContentBlock", R"({"type":"resource_link","name":"n","uri":"u","size":null,"icons":[]})",
       R"({"icons":[],"name":"n","size":null,"type":"resource_link","uri":"u"})"},
      {"ContentBlock",
       R"({"type":"resource_link","name":"n","uri":"u","size":0,"icons":[{"src":"s","sizes":[]}]})",
       R"({"icons":[{"sizes":[],"src":"s"}],"name":"n","size":0,"type":"resource_link","uri":"u"})"},
      {"ContentBlock", R"({"type":"resource"})", R"({"resource":null,"type":"resource"})"},
      {"ContentBlock", R"({"type":"resource","resource":{"uri":"x","text":"t"}})",
       R"({"resource":{"text":"t","uri":"x"},"type":"resource"})"},
      {"ContentBlock", R"({"type":"image","data":"d","uri":null})",
       R"({"data":"d","mimeType":"","type":"image","uri":null})"},
      {"ContentBlock", R"({"type":"audio","data":"d","mimeType":"audio/wav"})",
       R"({"data":"d","mimeType":"audio/wav","type":"audio"})"},
      {"Annotations", R"({"priority":0,"audience":null})", R"({"audience":null,"priority":0})"},
      {"ContentChunk", R"({"messageId":"m","content":{"type":"text","text":"x"}})",
       R"({"content":{"text":"x","type":"text"},"messageId":"m"})"},
      {"Content", R"({"content":{"type":"text","text":"x"},"_meta":null})",
       R"({"_meta":null,"content":{"text":"x","type":"text"}})"},
  });
}

// TextValue never fails on a decoded block: without usable text it gives an empty string.
TEST(ContentTest, TextValue) {
  struct Case {
    std::string_view block;
    std::string_view text;
  };
  // The image case carries a stray "text", which is not returned. The tag "Text" differs from
  // "text" in case and its string is still found, while under the tag "other" the number 5 is not
  // a string and gives "".
  const Case cases[] = {
      {R"({"type":"text","text":"hi"})", "hi"},
      {R"({"type":"text","text":""})", ""},
      {R"({"type":"image","data":"d","mimeType":"m","text":"no"})", ""},
      {R"({"type":"Text","text":"x"})", "x"},
      {R"({"type":"other","text":5})", ""},
  };
  for (const Case& c : cases) {
    // Declared inside the loop, so no variant set by one case can be seen by the next.
    ContentBlock block;
    // ASSERT ends the test here, since the text of a block that failed to decode would say nothing
    // about TextValue.
    ASSERT_TRUE(Unmarshal(c.block, block).has_value()) << c.block;
    EXPECT_EQ(block.TextValue(), c.text) << c.block;
  }
  // A union with no variant set is a valid argument too.
  EXPECT_EQ(ContentBlock{}.TextValue(), "");
}

// Covers how content with an unfamiliar tag survives: "image" is no tool call variant, so the
// object is kept whole, including "a", and only its keys are sorted, {"z":1,"b":2} becoming
// {"b":2,"z":1}.
TEST(ToolCallTest, Goldens) {
  // The error cases show that a failure deep inside fails the whole value and names the union that
  // lacked its tag, not the outer type: a change without "operation" inside DiffData is reported
  // for DiffChange. A null for the required "content" of a chunk ends the same way, as a missing
  // "type", whereas a null for the optional "content" of an update is accepted and written back.
  ExpectGoldens({
      {"ToolCallLocation", R"({"path":"p","line":0})", R"({"line":0,"path":"p"})"},
      {"ToolCallLocation", R"({"path":"p","line":null})", R"({"line":null,"path":"p"})"},
      {"ToolCallContent", R"({"type":"image","data":"x","a":{"z":1,"b":2}})",
       R"({"a":{"b":2,"z":1},"data":"x","type":"image"})"},
      {"ToolCallContent", R"({"type":"terminal","terminalId":"t"})",
       R"({"terminalId":"t","type":"terminal"})"},
      {"ToolCallContent",
       R"({"type":"diff","changes":[{"operation":"add","path":"a"}],"patch":{"text":"P","format":"git_patch"}})",
       R"({"changes":[{"operation":"add","path":"a"}],"patch":{"format":"git_patch","text":"P"},"type":"diff"})"},
      {"DiffData", R"({"patch":null})", R"({"changes":null,"patch":null})"},
      {"DiffData", R"({"changes":[{"path":"a"}]})",
       R"(decode: acp: missing discriminator "operation" in DiffChange)"},
      {"ToolCallContentChunk", R"({"toolCallId":"t","content":null})",
       R"(decode: acp: missing discriminator "type" in ToolCallContent)"},
      {"ToolCallContentChunk",
       R"({"toolCallId":"t","content":{"type":"content","content":{"type":"text","text":"o"}}})",
       R"({"content":{"content":{"text":"o","type":"text"},"type":"content"},"toolCallId":"t"})"},
      {"ToolCallUpdate", R"({"toolCallId":"t","locations":null,"content":null})",
       R"({"content":null,"locations":null,"toolCallId":"t"})"},
  });
  // Two tags are checked at once: the outer "type":"content" selects the tool call variant and the
  // inner "type":"text" the content block. The dereference relies on the encoding having
  // succeeded.
  EXPECT_EQ(*Marshal(TextContent("x")),
            R"({"content":{"text":"x","type":"text"},"type":"content"})");
}

// An empty object is enough to decode a Terminal or an output chunk; the missing "terminalId" and
// "data" are then written as "". An exit code of 0 is a value and must not vanish as if it were
// unset.
TEST(TerminalTest, Goldens) {
  ExpectGoldens({
      {"TerminalUpdate", R"({"terminalId":"t","command":null})",
       R"({"command":null,"terminalId":"t"})"},
      {"TerminalUpdate", R"({"terminalId":"t","exitStatus":null,"output":{"data":"QQ=="}})",
       R"({"exitStatus":null,"output":{"data":"QQ=="},"terminalId":"t"})"},
      {"TerminalExitStatus", R"({"exitCode":0})", R"({"exitCode":0})"},
      {"TerminalOutputChunk", R"({})", R"({"data":"","terminalId":""})"},
      {"Terminal", R"({})", R"({"terminalId":""})"},
  });
  TerminalUpdate update;
  ASSERT_TRUE(Unmarshal(R"({"terminalId":"t","_meta":null,"command":null})", update).has_value());
  // IsNull is true only for a key that was present with null. "cwd" is missing from the text, so
  // it must give false although it holds no value either.
  EXPECT_TRUE(IsNull(update, "_meta"));
  EXPECT_TRUE(IsNull(update, "command"));
  EXPECT_FALSE(IsNull(update, "cwd"));
  // Decodes into the same object again on purpose of the check below: the null mark for "_meta"
  // left by the first text has to be gone once the second supplies an object.
  ASSERT_TRUE(Unmarshal(R"({"terminalId":"t","_meta":{}})", update).has_value());
  EXPECT_FALSE(IsNull(update, "_meta"));
}

// The two PlanUpdate failures differ in stage. With "plan":null the key is there and decoding
// looks for its tag, so the result starts with "decode:"; with {} nothing is decoded into the
// plan, and only the encoder notices that no variant is set.
TEST(PlanTest, Goldens) {
  // Tags are case-sensitive: "Items" is not the known "items", so its object is returned as it
  // came, without the "entries":null that a known plan lacking entries is given. For known lists,
  // a missing one is written as null and an empty one as []. The second plan entry shows the same
  // for text, gaining an empty "priority" and "status".
  ExpectGoldens({
      {"PlanUpdate",
       R"({"plan":{"type":"items","planId":"p","entries":[{"content":"a","priority":"high","status":"failed","_meta":{"x":1}},{"content":"b"}]},"_meta":{"m":1}})",
       R"({"_meta":{"m":1},"plan":{"entries":[{"_meta":{"x":1},"content":"a","priority":"high","status":"failed"},{"content":"b","priority":"","status":""}],"planId":"p","type":"items"}})"},
      {"PlanUpdate", R"({"plan":null})",
       R"(decode: acp: missing discriminator "type" in PlanUpdateContent)"},
      {"PlanUpdate", R"({})", R"(encode: acp: PlanUpdateContent must contain exactly one variant)"},
      {"PlanUpdateContent", R"({"type":"Items","planId":"p"})", R"({"planId":"p","type":"Items"})"},
      {"PlanItems", R"({})", R"({"entries":null,"planId":""})"},
      {"PlanItems", R"({"entries":[]})", R"({"entries":[],"planId":""})"},
      {"AvailableCommandsUpdate", R"({"availableCommands":[]})", R"({"availableCommands":[]})"},
      {"AvailableCommandsUpdate", R"({})", R"({"availableCommands":null})"},
      {"AvailableCommand", R"({"name":"n","description":"d","input":{"type":"text","hint":"h"}})",
       R"({"description":"d","input":{"hint":"h","type":"text"},"name":"n"})"},
      {"AvailableCommand", R"({"name":"n","description":"d","input":null})",
       R"({"description":"d","input":null,"name":"n"})"},
      {"AvailableCommandsUpdate", R"({"availableCommands":[{"name":"n","input":{"hint":"h"}}]})",
       R"(decode: acp: missing discriminator "type" in AvailableCommandInput)"},
  });
}

// Decoding "select" fills in the members that are always written, with "options" as null, while
// the unknown tag "Select" returns only the keys it had. The type error for "currentValue" names
// SessionConfigSelect, the payload that owns the key, not the union being decoded. Decoding the
// boolean variant directly ignores the incoming tag "x" and writes "boolean".
TEST(ConfigOptionTest, Goldens) {
  ExpectGoldens({
      {"ConfigOptionUpdate", R"({"configOptions":[]})", R"({"configOptions":[]})"},
      {"ConfigOptionUpdate", R"({})", R"({"configOptions":null})"},
      {"SessionConfigOption", R"({"type":"select"})",
       R"({"configId":"","currentValue":"","name":"","options":null,"type":"select"})"},
      {"SessionConfigOption", R"({"type":"Select","configId":"c"})",
       R"({"configId":"c","type":"Select"})"},
      {"SessionConfigOption",
       R"({"type":"select","options":[{"group":"g","options":[{"value":"v","name":"n"}]}]})",
       R"({"configId":"","currentValue":"","name":"","options":[{"group":"g","options":[{"name":"n","value":"v"}]}],"type":"select"})"},
      {"SessionConfigOption", R"({"type":"select","currentValue":1})",
       R"(decode: json: cannot unmarshal number into SessionConfigSelect.currentValue of type string)"},
      {"SessionConfigSelectOption", R"({"name":"n","value":"v","description":null})",
       R"({"description":null,"name":"n","value":"v"})"},
      {"SessionConfigSelectOption", R"({"name":"n","value":"v","description":""})",
       R"({"description":"","name":"n","value":"v"})"},
      {"SessionConfigOptionVariantBoolean", R"({"type":"x","description":"d","currentValue":true})",
       R"({"configId":"","currentValue":true,"description":"d","name":"","type":"boolean"})"},
  });

  // A second payload member replaces a first-payload member of the same key.
  SessionConfigOptionVariantSelect select;
  // The nested braces make an object, {"a":1}, not a list. The tag member of `select` is left
  // alone in this setup, yet the expected text has "type":"select".
  select.payload.meta = Json{{"a", 1}};
  select.second.current_value = "v";
  // Left unset, the options would be written as null; an empty array gives [].
  select.second.options = Json::array();
  EXPECT_EQ(
      *Marshal(select),
      R"({"_meta":{"a":1},"configId":"","currentValue":"v","name":"","options":[],"type":"select"})");
  SessionConfigOption option;
  ASSERT_TRUE(Unmarshal(R"({"type":"select","category":null})", option).has_value());
  // The mark is asked of the variant, not of the union. The dereference is valid because the tag
  // "select" filled this member.
  EXPECT_TRUE(IsNull(*option.select, "category"));
}

// Counters are written even when zero, so {} becomes {"size":0,"used":0}. An amount of 0 is
// written as 0, without a fraction, while 1.25 keeps its digits. "cost" and "title" are optional:
// null is kept, and an empty title stays "".
TEST(UsageTest, Goldens) {
  ExpectGoldens({
      {"UsageUpdate", R"({})", R"({"size":0,"used":0})"},
      {"UsageUpdate", R"({"size":100,"used":7,"cost":null})",
       R"({"cost":null,"size":100,"used":7})"},
      {"UsageUpdate", R"({"cost":{"amount":1.25,"currency":"USD","_meta":null}})",
       R"({"cost":{"_meta":null,"amount":1.25,"currency":"USD"},"size":0,"used":0})"},
      {"Cost", R"({})", R"({"amount":0,"currency":""})"},
      {"SessionInfoUpdate", R"({"title":null})", R"({"title":null})"},
      {"SessionInfoUpdate", R"({"title":"","updatedAt":"2024-01-01T00:00:00Z"})",
       R"({"title":"","updatedAt":"2024-01-01T00:00:00Z"})"},
  });
}

// A known state keeps only the keys its variant has: "running" drops "stopReason", which "idle"
// keeps, also as null. Decoding the idle variant directly turns the state "_exit" into "idle",
// since the variant writes its own tag.
TEST(StateTest, GoldensAndMeta) {
  ExpectGoldens({
      {"StateUpdate", R"({"state":"requires_action","_meta":{"a":1}})",
       R"({"_meta":{"a":1},"state":"requires_action"})"},
      {"StateUpdate", R"({"state":"idle","stopReason":null})",
       R"({"state":"idle","stopReason":null})"},
      {"StateUpdate", R"({"state":"running","stopReason":"end_turn"})", R"({"state":"running"})"},
      {"StateUpdateVariantIdle", R"({"state":"_exit","stopReason":"x"})",
       R"({"state":"idle","stopReason":"x"})"},
  });

  struct Case {
    std::string_view input;
    std::string_view meta;  // "" when none
  };
  // The unknown state "_exit" still gives access to its "_meta" when that is an object; a "_meta"
  // holding plain text counts as none.
  const Case cases[] = {
      {R"({"state":"requires_action","_meta":{"a":1}})", R"({"a":1})"},
      {R"({"state":"idle"})", ""},
      {R"({"state":"_exit","_meta":{"b":2}})", R"({"b":2})"},
      {R"({"state":"_exit","_meta":"text"})", ""},
  };
  for (const Case& c : cases) {
    StateUpdate state;
    ASSERT_TRUE(Unmarshal(c.input, state).has_value()) << c.input;
    const Json* meta = MetaOfStateUpdate(state);
    // A null pointer is mapped to "", which cannot be confused with a found value, because encoded
    // JSON has at least one character.
    EXPECT_EQ(meta == nullptr ? "" : json::Encode(*meta), c.meta) << c.input;
  }
  // With no variant set there is nothing to search, and the result is a null pointer rather than
  // an error.
  EXPECT_EQ(MetaOfStateUpdate(StateUpdate{}), nullptr);
}

// These types are decoded without the enclosing union, so the tag is not checked:
// "sessionUpdate":"x" and a missing tag are both accepted, and the encoding carries the fixed tag
// of the variant. For a state update two tags share one flat object, "sessionUpdate" and the inner
// "state".
TEST(SessionUpdateTest, VariantsDecodedDirectly) {
  ExpectGoldens({
      {"SessionUpdateVariantPlanUpdate",
       R"({"sessionUpdate":"x","plan":{"type":"items","planId":"p","entries":[]}})",
       R"({"plan":{"entries":[],"planId":"p","type":"items"},"sessionUpdate":"plan_update"})"},
      {"SessionUpdateVariantStateUpdate", R"({"state":"idle","stopReason":"end_turn"})",
       R"({"sessionUpdate":"state_update","state":"idle","stopReason":"end_turn"})"},
      {"SessionUpdateVariantAgentMessageChunk",
       R"({"content":{"type":"text","text":"a"},"messageId":"m"})",
       R"({"content":{"text":"a","type":"text"},"messageId":"m","sessionUpdate":"agent_message_chunk"})"},
      {"SessionUpdateVariantUsageUpdate",
       R"({"size":1,"used":2,"_meta":{"tokenUsage":{"total":3}}})",
       R"({"_meta":{"tokenUsage":{"total":3}},"sessionUpdate":"usage_update","size":1,"used":2})"},
  });
}

// The first case mixes three server types. The "sse" entry returns with exactly the keys it had.
// For "stdio", "args":null disappears while "env":[] stays, so here null is not remembered, unlike
// for the optional members of the session updates.
TEST(SessionRequestTest, Goldens) {
  // A server must carry "type" even if its other keys would suggest one: "command" alone is
  // refused. One bad element also fails the whole request, as the {} after a good text block
  // shows.
  ExpectGoldens({
      {"NewSessionRequest",
       R"({"cwd":"/w","additionalDirectories":[],"mcpServers":[{"type":"http","name":"h","url":"u","headers":[{"name":"A","value":"b"}]},{"type":"stdio","name":"s","command":"c","args":null,"env":[]},{"type":"sse","name":"x","url":"y"}],"_meta":{"a":1}})",
       R"({"_meta":{"a":1},"additionalDirectories":[],"cwd":"/w","mcpServers":[{"headers":[{"name":"A","value":"b"}],"name":"h","type":"http","url":"u"},{"command":"c","env":[],"name":"s","type":"stdio"},{"name":"x","type":"sse","url":"y"}]})"},
      {"MCPServer", R"({"type":"stdio","name":"s","command":"c"})",
       R"({"command":"c","name":"s","type":"stdio"})"},
      {"MCPServer", R"({"name":"n","command":"c"})",
       R"(decode: acp: missing discriminator "type" in MCPServer)"},
      {"PromptRequest", R"({})", R"({"prompt":null,"sessionId":""})"},
      {"PromptRequest", R"({"prompt":[]})", R"({"prompt":[],"sessionId":""})"},
      {"PromptRequest", R"({"prompt":[{"type":"text","text":"a"},{}]})",
       R"(decode: acp: missing discriminator "type" in ContentBlock)"},
  });
  PromptResponse response;
  ASSERT_TRUE(Unmarshal(R"({"_meta":null})", response).has_value());
  // Checked through IsNull because the null mark is not visible in the decoded members.
  EXPECT_TRUE(IsNull(response, "_meta"));
}

// A "tool_call" subject without its "toolCall" is accepted and written with an empty update,
// {"toolCallId":""}. The tag "Command" is unknown because of its capital letter, so its object is
// kept as it came. Nulls are kept at depth too, as "kind" inside the tool call shows.
TEST(PermissionTest, Goldens) {
  ExpectGoldens({
      {"RequestPermissionRequest",
       R"({"sessionId":"s","title":"t","options":[{"optionId":"accept","name":"Allow","kind":"allow_once"}],"subject":null,"description":""})",
       R"({"description":"","options":[{"kind":"allow_once","name":"Allow","optionId":"accept"}],"sessionId":"s","subject":null,"title":"t"})"},
      {"RequestPermissionRequest", R"({})", R"({"options":null,"sessionId":"","title":""})"},
      {"RequestPermissionRequest",
       R"({"options":[],"subject":{"type":"tool_call","toolCall":{"toolCallId":"t","kind":null}}})",
       R"({"options":[],"sessionId":"","subject":{"toolCall":{"kind":null,"toolCallId":"t"},"type":"tool_call"},"title":""})"},
      {"RequestPermissionSubject", R"({"type":"tool_call"})",
       R"({"toolCall":{"toolCallId":""},"type":"tool_call"})"},
      {"RequestPermissionSubject",
       R"({"type":"command","command":"ls","cwd":"/","terminalId":null})",
       R"({"command":"ls","cwd":"/","terminalId":null,"type":"command"})"},
      {"RequestPermissionSubject", R"({"type":"Command","command":"ls"})",
       R"({"command":"ls","type":"Command"})"},
      {"RequestPermissionRequest", R"({"subject":{"command":"ls"}})",
       R"(decode: acp: missing discriminator "type" in RequestPermissionSubject)"},
      {"PermissionOption", R"({"optionId":5})",
       R"(decode: json: cannot unmarshal number into PermissionOption.optionId of type string)"},
  });
  RequestPermissionRequest request;
  ASSERT_TRUE(Unmarshal(R"({"subject":null})", request).has_value());
  // "subject" is optional, so null is remembered instead of being searched for a tag. A subject
  // that is an object without "type" is an error, as the golden case above shows.
  EXPECT_TRUE(IsNull(request, "subject"));
}

}  // namespace
}  // namespace tulm::acp
