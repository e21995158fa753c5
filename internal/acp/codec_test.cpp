// The JSON rules shared by every record, variant and union.
#include <gtest/gtest.h>

#include "internal/acp/acp.h"
#include "internal/acp/test_util.h"

namespace tulm::acp {
namespace {

using testing::ExpectGoldens;
using testing::RoundTripAs;

TEST(JsonRulesTest, WriterSettings) {
  ExpectGoldens({
      // Sorted members, escapes, number forms, exact integers.
      {"ToolCallUpdate",
       R"({"toolCallId":"t","kind":null,"title":"<a&b>","content":[],"rawInput":{"n":9007199254740993,"f":1e21,"g":0.0000001,"i":42}})",
       R"({"content":[],"kind":null,"rawInput":{"f":1e+21,"g":1e-7,"i":42,"n":9007199254740993},"title":"\u003ca\u0026b\u003e","toolCallId":"t"})"},
      // Every field set: `_meta` sorts first; nested objects are sorted too.
      {"ToolCallUpdate",
       R"({"toolCallId":"t","title":"T","status":"completed","rawOutput":{"b":1,"a":[true,null]},"rawInput":"x","locations":[{"path":"/p","line":3}],"kind":"edit","content":[{"type":"content","content":{"type":"text","text":"hi"}}],"_meta":{"z":1,"a":{"y":2,"b":3}}})",
       R"({"_meta":{"a":{"b":3,"y":2},"z":1},"content":[{"content":{"text":"hi","type":"text"},"type":"content"}],"kind":"edit","locations":[{"line":3,"path":"/p"}],"rawInput":"x","rawOutput":{"a":[true,null],"b":1},"status":"completed","title":"T","toolCallId":"t"})"},
      {"ContentBlock", R"({"type":"text","text":"a<b>&c\u2028d\u2029"})",
       R"({"text":"a\u003cb\u003e\u0026c\u2028d\u2029","type":"text"})"},
      {"PromptResponse",
       R"({"_meta":{"big":9007199254740993,"neg":-9007199254740993,"e":1e21,"small":0.0000001,"f":1.5,"i":42,"one":1.0,"huge":18446744073709551615,"k":1e3}})",
       R"({"_meta":{"big":9007199254740993,"e":1e+21,"f":1.5,"huge":18446744073709551615,"i":42,"k":1000,"neg":-9007199254740993,"one":1,"small":1e-7}})"},
      {"Annotations", R"({"priority":0.000001})", R"({"priority":0.000001})"},
      {"Annotations", R"({"priority":123456789012345678901234})",
       R"({"priority":1.2345678901234569e+23})"},
      // Required fields are always written; unknown members are lost.
      {"ToolCallUpdate", R"({})", R"({"toolCallId":""})"},
      {"ToolCallUpdate", R"(null)", R"({"toolCallId":""})"},
      {"ToolCallUpdate", R"({"toolCallId":"x","extra":1})", R"({"toolCallId":"x"})"},
      {"DiffData", R"({})", R"({"changes":null})"},
      {"DiffData", R"({"changes":[]})", R"({"changes":[]})"},
      // Members match their keys without regard to case; a repeated member's
      // last value wins.
      {"ToolCallUpdate", R"({"TOOLCALLID":"x","Title":"t"})", R"({"title":"t","toolCallId":"x"})"},
      {"ToolCallUpdate", R"({"toolCallId":"a","toolCallId":"b"})", R"({"toolCallId":"b"})"},
      // An icon has no `_meta`.
      {"Icon", R"({"src":"s","_meta":{"a":1},"theme":null})", R"({"src":"s","theme":null})"},
  });
}

// A C++ string can hold any bytes, but JSON text must be valid UTF-8, so a bad byte is written as
// U+FFFD (bytes EF BF BD) and the encoding still succeeds. Here \xff can't start a character, and
// the "!" after it is kept.
TEST(JsonRulesTest, InvalidUtf8IsReplaced) {
  Result<std::string> text = Marshal(Text("a\xff!"));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "{\"text\":\"a\xef\xbf\xbd!\",\"type\":\"text\"}");

  // Keys that repair to the same text collapse; the later in byte order wins.
  PromptResponse response;
  response.meta = Json::object();
  // Both keys are distinct in memory and become the same text once repaired. \xfe sorts before
  // \xff, so the value 1 is dropped and the object stored under "a\xff" remains. Its own text ends
  // in \xc3, a lead byte with nothing after it, which shows that repair also reaches nested
  // values.
  response.meta["a\xfe"] = 1;
  response.meta["a\xff"] = Json{{"v", "x\xc3"}};
  text = Marshal(response);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "{\"_meta\":{\"a\xef\xbf\xbd\":{\"v\":\"x\xef\xbf\xbd\"}}}");
}

// Untyped params are written as their checked value: sorted, repaired, and
// refused when a number is not finite.
TEST(JsonRulesTest, UntypedParamsText) {
  // Built in memory because the JSON parser refuses text that is not valid UTF-8. The two keys
  // collapse as above, so the 1 is lost and the array stays.
  Json bad_text = Json::object();
  bad_text["k\xfe"] = 1;
  bad_text["k\xff"] = Json::array({"v\xc3", 2});
  struct Case {
    Json params;
    std::string_view want;  // the text, or the error message
    bool ok;
  };
  // The failing cases place the bad number beside a text that needs repair, and inside an object
  // within an array. Repair doesn't rescue the first, and the check has to descend to find the
  // second.
  const Case cases[] = {
      {Json(), "null", true},
      {Json::parse(R"({"b":[1,2.5,"<"],"a":{"d":null,"c":true}})"),
       R"({"a":{"c":true,"d":null},"b":[1,2.5,"\u003c"]})", true},
      {bad_text, "{\"k\xef\xbf\xbd\":[\"v\xef\xbf\xbd\",2]}", true},
      {Json{{"a", "x\xff"}, {"n", std::nan("")}}, "json: unsupported value: NaN", false},
      {Json::array({1, Json{{"x", std::numeric_limits<double>::infinity()}}}),
       "json: unsupported value: +Inf", false},
  };
  for (const Case& c : cases) {
    // Params can be read as text or as a checked value. Both are taken from the same object, since
    // they must agree on success, on content and on the error message.
    Params params(c.params);
    Result<std::string> text = params.Marshal();
    Result<Json> value = params.ToJson();
    // These two are ASSERTs because the lines below dereference the result or read its error,
    // which is valid only when the outcome is the expected one.
    ASSERT_EQ(text.has_value(), c.ok) << c.want;
    ASSERT_EQ(value.has_value(), c.ok) << c.want;
    if (c.ok) {
      EXPECT_EQ(*text, c.want);
      // Encoding the checked value gives the same text as marshaling directly, so a caller may use
      // either path and send the same bytes.
      EXPECT_EQ(*text, json::Encode(*value));
    } else {
      EXPECT_EQ(text.error().Message(), c.want);
      EXPECT_EQ(value.error().Message(), c.want);
    }
  }
}

// JSON has no form for NaN or infinity, and the JSON library's own dump would write null in their
// place. The encoder returns an error instead, so a bad number is not mistaken for an explicit
// null.
TEST(JsonRulesTest, NonFiniteNumbersFailTheEncoding) {
  Annotations annotations;
  annotations.priority = std::nan("");
  EXPECT_EQ(Marshal(annotations).error().Message(), "json: unsupported value: NaN");

  ToolCallUpdate update;
  // The infinity sits in an array inside an object of an untyped field, so this fails only if the
  // check walks raw JSON as well as typed doubles. The message keeps the sign.
  update.raw_input = Json{{"x", Json::array({1, -std::numeric_limits<double>::infinity()})}};
  EXPECT_EQ(Marshal(update).error().Message(), "json: unsupported value: -Inf");

  // The failure travels up through every enclosing value.
  SessionUpdateVariantToolCallUpdate variant("tool_call_update", update);
  // The update is now inside a variant, which is inside the notification's params. Building the
  // notification reports nothing; the error appears when the second half of the pair, the params,
  // is marshaled.
  EXPECT_FALSE(
      Marshal(Notify("s", std::make_shared<SessionUpdateVariantToolCallUpdate>(variant)).second)
          .has_value());
}

// A tracked optional field has three states that must survive a round trip: absent, explicitly
// null and set. For `content` of AgentMessage that means no member, null and [] each come back as
// they were. `_meta` differs in one point: null is kept, but an empty object is left out. For the
// untracked lists null reads the same as absent, while an empty list is still written.
TEST(JsonRulesTest, NullTracking) {
  ExpectGoldens({
      {"IdleStateUpdate", R"({"stopReason":null})", R"({"stopReason":null})"},
      {"IdleStateUpdate", R"({})", R"({})"},
      {"IdleStateUpdate", R"({"_meta":{}})", R"({})"},
      // The five lists that are never null-tracked.
      {"NewSessionRequest", R"({"cwd":"/w","mcpServers":null})", R"({"cwd":"/w"})"},
      {"NewSessionRequest", R"({"cwd":"/w","mcpServers":[]})", R"({"cwd":"/w","mcpServers":[]})"},
      {"NewSessionRequest", R"({"cwd":"/w","additionalDirectories":null})", R"({"cwd":"/w"})"},
      {"MCPServerStdio", R"({"command":"c","name":"n","args":null,"env":null})",
       R"({"command":"c","name":"n"})"},
      {"MCPServerHTTP", R"({"name":"n","url":"u","headers":null})", R"({"name":"n","url":"u"})"},
      {"MCPServerHTTP", R"({"name":"n","url":"u","headers":[]})",
       R"({"headers":[],"name":"n","url":"u"})"},
      // A nested record keeps its own explicit nulls.
      {"TerminalUpdate", R"({"terminalId":"t","exitStatus":{"exitCode":null,"signal":"KILL"}})",
       R"({"exitStatus":{"exitCode":null,"signal":"KILL"},"terminalId":"t"})"},
      // The null scan matches keys exactly.
      {"ToolCallUpdate", R"({"toolCallId":"t","Title":null})", R"({"toolCallId":"t"})"},
      {"ToolCallUpdate", R"({"toolCallId":"t","rawInput":null,"rawOutput":""})",
       R"({"rawInput":null,"rawOutput":"","toolCallId":"t"})"},
      {"ToolCallUpdate", R"({"toolCallId":"t","rawInput":{}})",
       R"({"rawInput":{},"toolCallId":"t"})"},
      {"AgentMessage", R"({"messageId":"m"})", R"({"messageId":"m"})"},
      {"AgentMessage", R"({"messageId":"m","content":null})",
       R"({"content":null,"messageId":"m"})"},
      {"AgentMessage", R"({"messageId":"m","content":[]})", R"({"content":[],"messageId":"m"})"},
      {"PromptResponse", R"({"_meta":null,"stopReason":"x"})", R"({"_meta":null})"},
  });
}

TEST(JsonRulesTest, NullMarksFollowTheField) {
  ToolCallUpdate update;
  // Both members match a field, because decoding ignores case, but only "kind" is spelled exactly
  // as its key. So `kind` gets a null mark and `title` is simply left empty. IsNull compares keys
  // exactly too.
  ASSERT_TRUE(Unmarshal(R"({"toolCallId":"t","kind":null,"Title":null})", update).has_value());
  EXPECT_TRUE(IsNull(update, "kind"));
  EXPECT_FALSE(IsNull(update, "title"));
  EXPECT_FALSE(IsNull(update, "Title"));

  // A value set afterwards wins; the mark returns when the field is emptied.
  update.kind = "execute";
  // The mark is not erased by the assignment. A field counts as null only while it is marked and
  // also empty, which is why the reset below brings the null back without another SetNull.
  EXPECT_FALSE(IsNull(update, "kind"));
  EXPECT_EQ(*Marshal(update), R"({"kind":"execute","toolCallId":"t"})");
  update.kind.reset();
  EXPECT_TRUE(IsNull(update, "kind"));
  EXPECT_EQ(*Marshal(update), R"({"kind":null,"toolCallId":"t"})");

  // Required and unknown keys are never null.
  SetNull(update, "toolCallId");
  SetNull(update, "path");
  // The calls above leave the record alone: a required field keeps its value "t", and "path" is no
  // key of this record.
  EXPECT_FALSE(IsNull(update, "toolCallId"));
  EXPECT_EQ(update.tool_call_id, "t");

  // SetNull empties a tracked field.
  TerminalUpdate terminal;
  terminal.terminal_id = "x";
  // The output is filled first so that the test can tell clearing the field from merely marking
  // it. Marking alone would leave the value in place, and the value would win.
  terminal.output = TerminalOutput{.meta = {}, .data = "QQ==", .null_fields = {}};
  SetNull(terminal, "output");
  EXPECT_FALSE(terminal.output.has_value());
  EXPECT_EQ(*Marshal(terminal), R"({"output":null,"terminalId":"x"})");

  // The untracked lists ignore SetNull.
  NewSessionRequest request;
  // A present but empty list. If SetNull touched it, has_value() would turn false, and since no
  // mark is kept for this list the member would vanish from the output.
  request.mcp_servers.emplace();
  SetNull(request, "mcpServers");
  EXPECT_TRUE(request.mcp_servers.has_value());
  EXPECT_FALSE(IsNull(request, "mcpServers"));
}

TEST(JsonRulesTest, DecodingReplacesTheWholeRecord) {
  SessionInfoUpdate info;
  ASSERT_TRUE(Unmarshal(R"({"title":"old","_meta":{"a":1},"updatedAt":null})", info).has_value());
  ASSERT_TRUE(IsNull(info, "updatedAt"));
  // The second input names only the title, in capitals. Neither `_meta` nor the null mark on
  // "updatedAt" may remain from the first decode, so a record can be reused without clearing it by
  // hand.
  ASSERT_TRUE(Unmarshal(R"({"TITLE":"new"})", info).has_value());
  EXPECT_EQ(*Marshal(info), R"({"title":"new"})");
  EXPECT_TRUE(info.null_fields.empty());
}

TEST(JsonRulesTest, DecodeErrorsKeepThePreviousContents) {
  struct Case {
    std::string_view type;
    std::string_view input;
    std::string_view error;
  };
  // A message names the JSON kind found, the record and member, and the type wanted. 1.5 and
  // 9223372036854775808 are both numbers, yet neither fits: the first has a fraction and the
  // second is 2^63, one above the largest int64. In the last case the path names the payload
  // record SessionConfigBoolean, not the union around it.
  const Case cases[] = {
      {"UsageUpdate", R"({"size":1.5})",
       "json: cannot unmarshal number into UsageUpdate.size of type int64"},
      {"UsageUpdate", R"({"size":"1"})",
       "json: cannot unmarshal string into UsageUpdate.size of type int64"},
      {"UsageUpdate", R"({"size":9223372036854775808})",
       "json: cannot unmarshal number into UsageUpdate.size of type int64"},
      {"TerminalOutput", R"({"data":5})",
       "json: cannot unmarshal number into TerminalOutput.data of type string"},
      {"ToolCallUpdate", R"({"_meta":"x"})",
       "json: cannot unmarshal string into ToolCallUpdate._meta of type object"},
      {"ToolCallUpdate", R"([])",
       "json: cannot unmarshal array into ToolCallUpdate of type object"},
      {"ToolCallUpdate", R"({"content":{}})",
       "json: cannot unmarshal object into ToolCallUpdate.content of type array"},
      {"SessionConfigOption", R"({"type":"boolean","currentValue":"yes"})",
       "json: cannot unmarshal string into SessionConfigBoolean.currentValue of type bool"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RoundTripAs(c.type, c.input), "decode: " + std::string(c.error)) << c.input;
  }
  // Malformed text is checked by its prefix alone, so the rest of that message is not fixed here.
  EXPECT_TRUE(RoundTripAs("ToolCallUpdate", "{").starts_with("decode: "));

  UsageUpdate usage;
  ASSERT_TRUE(Unmarshal(R"({"size":10,"used":4,"cost":null})", usage).has_value());
  // The input fails on "size" although "used" is fine. The 1 must not reach the record: the size
  // 10, the used 4 and the null mark on "cost" all stay.
  EXPECT_FALSE(Unmarshal(R"({"size":1.5,"used":1})", usage).has_value());
  EXPECT_EQ(*Marshal(usage), R"({"cost":null,"size":10,"used":4})");
}

// Decoding a union first reads the discriminator and then picks the variant. An absent, null or
// empty discriminator counts as missing, one of another JSON type is a type error, and an unknown
// text such as "Text" or "_exit" sends the whole object to `other`. The expected text starts with
// "decode: " or "encode: " where that step should fail.
TEST(JsonRulesTest, Unions) {
  ExpectGoldens({
      // An unknown kind is kept whole and written back sorted.
      {"ContentBlock", R"({"type":"video","z":1,"a":"x"})", R"({"a":"x","type":"video","z":1})"},
      // The discriminator value matches exactly, its key without regard to case.
      {"ContentBlock", R"({"type":"Text","text":"a"})", R"({"text":"a","type":"Text"})"},
      {"ContentBlock", R"({"TYPE":"text","text":"a"})", R"({"text":"a","type":"text"})"},
      {"ContentBlock", R"({"text":"x"})",
       R"(decode: acp: missing discriminator "type" in ContentBlock)"},
      {"ContentBlock", R"({"type":"","text":"x"})",
       R"(decode: acp: missing discriminator "type" in ContentBlock)"},
      {"ContentBlock", R"({"type":null})",
       R"(decode: acp: missing discriminator "type" in ContentBlock)"},
      {"ContentBlock", R"(null)", R"(decode: acp: missing discriminator "type" in ContentBlock)"},
      {"ContentBlock", R"({"type":5})",
       R"(decode: json: cannot unmarshal number into ContentBlock.type of type string)"},
      {"ContentBlock", R"("text")",
       R"(decode: json: cannot unmarshal string into ContentBlock of type object)"},
      {"DiffChange", R"({"path":"p"})",
       R"(decode: acp: missing discriminator "operation" in DiffChange)"},
      {"StateUpdate", R"({})", R"(decode: acp: missing discriminator "state" in StateUpdate)"},
      {"StateUpdate", R"({"state":"_exit","stopReason":"end_turn","_meta":{"a":1}})",
       R"({"_meta":{"a":1},"state":"_exit","stopReason":"end_turn"})"},
      // Two-payload variants merge their payloads; the discriminator comes last.
      {"DiffChange",
       R"({"operation":"copy","path":"b","oldPath":"a","mimeType":"m","fileType":"f","_meta":{"k":1}})",
       R"({"_meta":{"k":1},"fileType":"f","mimeType":"m","oldPath":"a","operation":"copy","path":"b"})"},
      {"DiffChange", R"({"operation":"move","path":null})",
       R"({"oldPath":"","operation":"move","path":""})"},
      {"SessionConfigOption",
       R"({"type":"select","configId":"mode","name":"Mode","currentValue":"code","options":[{"value":"code","name":"Code"},{"name":"Review","value":"review"}]})",
       R"({"configId":"mode","currentValue":"code","name":"Mode","options":[{"name":"Code","value":"code"},{"name":"Review","value":"review"}],"type":"select"})"},
      {"SessionConfigOption",
       R"({"type":"boolean","configId":"c","name":"n","currentValue":false,"category":null})",
       R"({"category":null,"configId":"c","currentValue":false,"name":"n","type":"boolean"})"},
      // A variant decoded directly reports its own value.
      {"ContentBlockVariantText", R"({"type":"image","text":"t"})",
       R"({"text":"t","type":"text"})"},
      {"DiffChangeVariantMove", R"({"oldPath":"a","path":"b"})",
       R"({"oldPath":"a","operation":"move","path":"b"})"},
      // A required union given as null fails; absent, it fails to encode.
      {"ContentChunk", R"({"messageId":"m","content":null})",
       R"(decode: acp: missing discriminator "type" in ContentBlock)"},
      {"ContentChunk", R"({"messageId":"m"})",
       R"(encode: acp: ContentBlock must contain exactly one variant)"},
      {"ToolCallContentChunk", R"({"toolCallId":"t"})",
       R"(encode: acp: ToolCallContent must contain exactly one variant)"},
      // One bad item fails the whole value.
      {"AgentMessage", R"({"messageId":"m","content":[{"type":"text","text":"a"},{"text":"b"}]})",
       R"(decode: acp: missing discriminator "type" in ContentBlock)"},
      {"NewSessionRequest", R"({"cwd":"/","mcpServers":[{"name":"n","command":"c"}]})",
       R"(decode: acp: missing discriminator "type" in MCPServer)"},
  });
}

// A union encodes only if exactly one of its typed variants and `other` is set. The struct itself
// does not enforce this, so code that switches a union to another kind has to clear the old one.
TEST(JsonRulesTest, UnionEncoding) {
  ContentBlock block;
  EXPECT_EQ(Marshal(block).error().Message(), "acp: ContentBlock must contain exactly one variant");
  block = Text("a");
  // Text and image are now both set, which fails in the same way as the empty block above.
  block.image.emplace();
  EXPECT_EQ(Marshal(block).error().Message(), "acp: ContentBlock must contain exactly one variant");
  // Assigning a fresh block clears both variants at once. Otherwise the object placed in `other`
  // would be a third one.
  block = ContentBlock{};
  block.other = Json::object();  // an empty Other counts
  EXPECT_EQ(*Marshal(block), "{}");

  // A stored discriminator other than the fixed value is written.
  StateUpdate state;
  state.idle.emplace();
  // A variant stores its discriminator beside the payload. Any text there is written as it stands,
  // and an empty one falls back to the fixed value, here "idle".
  state.idle->state = "_initializing";
  EXPECT_EQ(*Marshal(state), R"({"state":"_initializing"})");
  state.idle->state.clear();
  EXPECT_EQ(*Marshal(state), R"({"state":"idle"})");
  // `idle` is still set, so adding `running` makes two variants.
  state.running.emplace();
  EXPECT_EQ(Marshal(state).error().Message(), "acp: StateUpdate must contain exactly one variant");

  DiffChangeVariantMove move;
  // Only one of the two payloads is filled. The old path is required, so it is written as empty
  // text, and the operation comes from the variant's fixed value since none was stored.
  move.second.path = "b";
  DiffChange change;
  change.move = move;
  EXPECT_EQ(*Marshal(change), R"({"oldPath":"","operation":"move","path":"b"})");
}

TEST(JsonRulesTest, UnionDecodeFailures) {
  // An unreadable discriminator leaves the union as it was.
  ContentBlock block = Text("kept");
  // The discriminator is a number, so decoding stops before a variant is chosen and the earlier
  // text block survives.
  EXPECT_FALSE(Unmarshal(R"({"type":1})", block).has_value());
  EXPECT_EQ(block.TextValue(), "kept");
  // A chosen variant that fails leaves it empty.
  EXPECT_FALSE(Unmarshal(R"({"type":"text","text":7})", block).has_value());
  EXPECT_FALSE(block.text.has_value());
  EXPECT_TRUE(block.other.is_null());
}

}  // namespace
}  // namespace tulm::acp
