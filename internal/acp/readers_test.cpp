// Readers over stored event lines and typed params.
#include <gtest/gtest.h>

#include "internal/acp/acp.h"

namespace tulm::acp {
namespace {

// Gives a null pointer the text "none", so one string comparison covers both a missing object and
// the contents of a present one.
std::string Show(const Json* object) { return object == nullptr ? "none" : json::Encode(*object); }

// Lines as the session log stores them.
constexpr std::string_view kStoredEvents[] = {
    R"({"id":"1","method":"session/update","params":{"sessionId":"s","update":{"_meta":{"tulm":{"seq":"17"}},"sessionUpdate":"agent_message","content":[{"type":"text","text":"hel"},{"type":"text","text":"lo"}],"messageId":"m"}},"time":1})",
    R"({"id":"2","method":"session/update","params":{"sessionId":"s","update":{"_meta":{"tulm":{"seq":42.9}},"sessionUpdate":"tool_call_update","toolCallId":"t","status":"completed"}},"time":2})",
    R"({"id":"3","method":"session/update","params":{"sessionId":"s","update":{"_meta":{"seq":5},"seq":6,"sessionUpdate":"plan_update"}},"time":3})",
    R"({"id":"4","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"hi"}}},"time":4})",
    R"({"id":"5","method":"_tulm/system/text","params":{"sessionId":"s","data":"note","_meta":{"agent":"tulm"}},"time":5})",
    R"({"id":"6","method":"session/request_permission","params":{"sessionId":"s","title":"t","options":[],"_meta":{"requestId":"r1"}},"time":6})",
    R"({"id":"7","method":"session/update","params":{"sessionId":"s","update":"oops"},"time":7})",
    R"({"id":"8","method":"session/prompt","params":{"sessionId":"s","prompt":[{"type":"text","text":"go"}]},"time":8})",
    R"({"id":"9","method":"session/update","params":null,"time":9})",
};

// Decodes each stored line as a reader of the log would, so these cases take the untyped path
// through the readers. Rows of the two tables belong together by index.
TEST(ReadersTest, StoredEvents) {
  struct Expect {
    std::string_view kind;
    int64_t seq;
    bool found;
    bool chunk;
    std::string_view meta;
    std::string_view text;  // ContentText of the update's (or params') content
  };
  // Only `_meta.tulm.seq` counts: the third line has 5 at `_meta.seq` and 6 at `seq`, yet its
  // number is 0. The seventh line, whose update is a string, and the ninth, whose params are null,
  // have an empty kind instead of falling back to "session/update".
  const Expect expected[] = {
      {"agent_message", 17, true, false, R"({"tulm":{"seq":"17"}})", "hello"},
      {"tool_call_update", 42, true, false, R"({"tulm":{"seq":42.9}})", ""},
      {"plan_update", 0, true, false, R"({"seq":5})", ""},
      {"user_message_chunk", 0, true, true, "none", "hi"},
      {"_tulm/system/text", 0, false, false, R"({"agent":"tulm"})", ""},
      {"session/request_permission", 0, false, false, R"({"requestId":"r1"})", ""},
      {"", 0, false, false, "none", ""},
      {"session/prompt", 0, false, false, "none", "go"},
      {"", 0, false, false, "none", ""},
  };
  // Breaks the build when a line is added without its row; the loop below indexes both tables with
  // the same i.
  static_assert(std::size(kStoredEvents) == std::size(expected));
  for (size_t i = 0; i < std::size(kStoredEvents); ++i) {
    SessionEvent event;
    ASSERT_TRUE(Unmarshal(kStoredEvents[i], event).has_value()) << i;
    const Expect& want = expected[i];
    UpdateAndSeqResult update = UpdateAndSeq(event.params);
    EXPECT_EQ(update.found(), want.found) << i;
    EXPECT_EQ(update.seq(), want.seq) << i;
    EXPECT_EQ(Kind(event.method, event.params), want.kind) << i;
    EXPECT_EQ(IsChunkMessage(event.method, event.params), want.chunk) << i;
    EXPECT_EQ(Show(MetaOf(event.method, event.params)), want.meta) << i;

    // Decoding leaves the params as untyped JSON, so AsJson is dereferenced unchecked. For the
    // last line this is a JSON null, which is why is_object is asked before any key lookup.
    const Json& params = *event.params.AsJson();
    // A "session/update" keeps its content inside the update, other methods keep it beside
    // sessionId. When the update is not an object, the params serve as holder and have neither
    // key, so the text is empty.
    const Json* holder = update.found() ? update.update() : &params;
    const Json* content = nullptr;
    for (const char* key : {"content", "prompt"}) {
      // The contains test has to come before operator[], which on a const object must not be given
      // a missing key.
      if (holder->is_object() && holder->contains(key)) content = &(*holder)[key];
    }
    EXPECT_EQ(content == nullptr ? "" : ContentText(*content), want.text) << i;
  }
}

// Compares addresses, not contents: an equal copy would fail. The result therefore depends on
// params staying alive.
TEST(ReadersTest, UntypedObjectsAreNotCopied) {
  Json params = Json::parse(R"({"update":{"sessionUpdate":"agent_message_chunk"}})");
  EXPECT_EQ(UpdateOf(params), &params["update"]);
  EXPECT_EQ(UpdateAndSeq(params).update(), &params["update"]);
  EXPECT_EQ(UpdateOf(Json::parse(R"({"update":"x"})")), nullptr);
  // A sessionUpdate that is not a string gives an empty kind, neither "5" nor the method name.
  EXPECT_EQ(Kind("session/update", Json::parse(R"({"update":{"sessionUpdate":5}})")), "");
  // The method itself may be a chunk kind; it is then recognised without looking for an update,
  // even with null params.
  EXPECT_TRUE(IsChunkMessage("agent_message_chunk", Json()));
  EXPECT_FALSE(IsChunkMessage("session/update",
                              Json::parse(R"({"update":{"sessionUpdate":"tool_call_update"}})")));
}

// Covers params built in memory, where the update has to be encoded before it can be handed out as
// JSON, and the forms in which there is nothing to encode.
TEST(ReadersTest, TypedParams) {
  Params state = StateNotify("tulm", "s", "idle", "end_turn").second;
  UpdateAndSeqResult update = UpdateAndSeq(state);
  ASSERT_TRUE(update.found());
  EXPECT_EQ(
      json::Encode(*update.update()),
      R"({"_meta":{"agent":"tulm"},"sessionUpdate":"state_update","state":"idle","stopReason":"end_turn"})");
  // The `_meta` here has an agent but no `tulm` object, so the number falls back to 0.
  EXPECT_EQ(update.seq(), 0);
  EXPECT_EQ(Kind("session/update", state), "state_update");
  EXPECT_EQ(Show(MetaOf("session/update", state)), R"({"agent":"tulm"})");
  EXPECT_FALSE(IsChunkMessage("session/update", state));

  // The agent's number inside a typed update is read from the same place.
  auto chunk = std::make_shared<SessionUpdateVariantAgentMessageChunk>();
  chunk->session_update = "agent_message_chunk";
  chunk->payload.content = Text("a");
  // The nested braces build the object {"tulm":{"seq":9}}, since each inner pair starts with a
  // string. The number is a JSON integer here, while the first stored line has it as text.
  chunk->payload.meta = Json{{"tulm", {{"seq", 9}}}};
  Params chunk_params = Notify("s", chunk).second;
  EXPECT_EQ(UpdateAndSeq(chunk_params).seq(), 9);
  EXPECT_TRUE(IsChunkMessage("session/update", chunk_params));

  // Two ways to have no update: a notification holding a null update, and a null pointer in place
  // of the notification. Neither may be dereferenced by the readers.
  for (const Params& empty : {Params(SessionNotification{"s", nullptr}),
                              Params(std::shared_ptr<const SessionNotification>())}) {
    EXPECT_FALSE(UpdateAndSeq(empty).found());
    EXPECT_EQ(Kind("session/update", empty), "");
    EXPECT_EQ(MetaOf("session/update", empty), nullptr);
  }
  // An update that cannot be encoded gives no update object.
  Params broken = Notify("s", std::make_shared<SessionUpdateVariantAgentMessageChunk>()).second;
  EXPECT_FALSE(UpdateAndSeq(broken).found());

  CustomParams custom;
  custom.meta = Json{{"agent", "tulm"}};
  Params custom_params = custom;
  // The method decides where to look: under "session/update" the params' own `_meta` is ignored,
  // under any other method the same params yield it.
  EXPECT_EQ(MetaOf("session/update", custom_params), nullptr);
  EXPECT_EQ(Show(MetaOf("_tulm/system/text", custom_params)), R"({"agent":"tulm"})");

  RequestPermissionRequest request;
  request.meta = Json{{"requestId", "r"}};
  // MetaOf points into the temporary Params, which lives until the end of the full expression;
  // Show has made its text by then. Keeping the pointer for a later statement would leave it
  // dangling.
  EXPECT_EQ(Show(MetaOf("session/request_permission", Params(request))), R"({"requestId":"r"})");
  PromptRequest prompt = Prompt("s", {Text("x")}).second;
  EXPECT_EQ(MetaOf("session/prompt", Params(prompt)), nullptr);
  prompt.meta = Json{{"k", 1}};
  EXPECT_EQ(Show(MetaOf("session/prompt", Params(prompt))), R"({"k":1})");
  EXPECT_EQ(Kind("session/prompt", Params(prompt)), "session/prompt");
  EXPECT_EQ(MetaOf("x", Params()), nullptr);
}

TEST(ReadersTest, ParseSeq) {
  struct Case {
    Json value;
    int64_t seq;
  };
  // Text must be a number from first to last character: one leading plus is accepted, but a space,
  // a fraction or an exponent gives 0. Twenty nines exceed int64 and give 0 as well. Doubles drop
  // their fraction toward zero, so -1.5 becomes -1, not -2. The unsigned 18446744073709551615
  // gives 0 instead of wrapping to -1, and NaN and 1e30 give 0 because converting them to int64
  // would be undefined.
  const Case cases[] = {
      {"42", 42},
      {"-7", -7},
      {"+7", 7},
      {" 7", 0},
      {"7.0", 0},
      {"1e3", 0},
      {"", 0},
      {"+", 0},
      {"+-7", 0},
      {"99999999999999999999", 0},
      {42.9, 42},
      {-1.5, -1},
      {Json(17u), 17},
      {-3, -3},
      {true, 0},
      {Json(), 0},
      {Json::object(), 0},
      {Json(18446744073709551615u), 0},
      {std::nan(""), 0},
      {1e30, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseSeq(c.value), c.seq) << c.value.dump();
}

TEST(ReadersTest, ContentText) {
  EXPECT_EQ(ContentText(Json("plain")), "plain");
  EXPECT_EQ(ContentText(Json::parse(R"({"text":5})")), "");
  // Inside a list only objects with a `text` string count: the bare "b" and the image add nothing,
  // which leaves "a" and "c".
  EXPECT_EQ(ContentText(Json::parse(R"([{"text":"a"},"b",{"type":"image"},{"text":"c"}])")), "ac");
  EXPECT_EQ(ContentText(Json(3)), "");

  ContentBlock image;
  image.image.emplace();
  std::vector<ContentBlock> blocks = {Text("a"), image, Text("b")};
  EXPECT_EQ(ContentText(blocks), "ab");
  EXPECT_EQ(ContentText(&blocks[0]), "a");
  EXPECT_EQ(ContentText(static_cast<const ContentBlock*>(nullptr)), "");

  // Needs a name because the list below stores its address; it has to outlive that list.
  ContentBlock text_block = Text("block");
  // Bare texts are skipped whether held as std::string or as Json, and so is the null pointer.
  // What remains is "obj", "blk" and "block", in list order.
  std::vector<ContentValue> mixed = {
      std::string("bare"), Json::parse(R"({"text":"obj"})"),          Text("blk"),
      &text_block,         static_cast<const ContentBlock*>(nullptr), Json("loose")};
  EXPECT_EQ(ContentText(mixed), "objblkblock");
}

// The match is exact and case-sensitive, so "Completed" and an empty status count as still open.
TEST(ReadersTest, IsToolCallDone) {
  for (std::string_view done : {"completed", "failed", "cancelled"})
    EXPECT_TRUE(IsToolCallDone(done));
  for (std::string_view open : {"in_progress", "pending", "Completed", ""})
    EXPECT_FALSE(IsToolCallDone(open));
}

}  // namespace
}  // namespace tulm::acp
