// Builders of updates, notifications, custom events, prompts and diffs, and
// the session event line.
#include <gtest/gtest.h>

#include "internal/acp/acp.h"

namespace tulm::acp {
namespace {

// Encodes a value or records a non-fatal failure and returns an empty string, so the caller's
// comparison still runs. The streamed message is evaluated only when the expectation fails, so
// error() is not called on a success.
std::string MustMarshal(const auto& value) {
  Result<std::string> text = Marshal(value);
  EXPECT_TRUE(text.has_value()) << text.error().Message();
  return text.value_or("");
}

TEST(BuildersTest, StateNotify) {
  auto [method, params] = StateNotify("tulm", "s1", "idle", "end_turn");
  EXPECT_EQ(method, "session/update");
  EXPECT_EQ(
      MustMarshal(params),
      R"({"sessionId":"s1","update":{"_meta":{"agent":"tulm"},"sessionUpdate":"state_update","state":"idle","stopReason":"end_turn"}})");
  EXPECT_EQ(params.update->Kind(), "state_update");

  struct Case {
    std::string_view state;
    std::string_view stop_reason;
    std::string_view update;
  };
  // Pins when a stop reason is kept. It is dropped for "requires_action" and "running" even though
  // one is passed, and left out where it is empty. An empty state becomes "idle". States are
  // matched by exact case and unknown ones pass through, so "Running" is not taken for "running"
  // and keeps its "cancelled".
  const Case cases[] = {
      {"requires_action", "end_turn",
       R"({"_meta":{"agent":"tulm"},"sessionUpdate":"state_update","state":"requires_action"})"},
      {"running", "end_turn",
       R"({"_meta":{"agent":"tulm"},"sessionUpdate":"state_update","state":"running"})"},
      {"idle", "", R"({"_meta":{"agent":"tulm"},"sessionUpdate":"state_update","state":"idle"})"},
      {"_exit", "", R"({"_meta":{"agent":"tulm"},"sessionUpdate":"state_update","state":"_exit"})"},
      {"", "", R"({"_meta":{"agent":"tulm"},"sessionUpdate":"state_update","state":"idle"})"},
      {"Running", "cancelled",
       R"({"_meta":{"agent":"tulm"},"sessionUpdate":"state_update","state":"Running","stopReason":"cancelled"})"},
  };
  for (const Case& c : cases) {
    auto notification = StateNotify("tulm", "s", c.state, c.stop_reason).second;
    EXPECT_EQ(json::Encode(*notification.update->ToJson()), c.update) << c.state;
  }

  // An empty agent name still produces a `_meta` with an empty agent.
  EXPECT_EQ(json::Encode(*StateNotify("", "s", "idle", "").second.update->ToJson()),
            R"({"_meta":{"agent":""},"sessionUpdate":"state_update","state":"idle"})");
  // A null Json as `_meta` leaves the key out of the encoding altogether, and Meta() then answers
  // a null pointer rather than an empty object.
  auto without_meta = StateNotifyWithMeta("s", "running", "", Json()).second;
  EXPECT_EQ(json::Encode(*without_meta.update->ToJson()),
            R"({"sessionUpdate":"state_update","state":"running"})");
  EXPECT_EQ(without_meta.update->Meta(), nullptr);
}

TEST(BuildersTest, CustomEvents) {
  EXPECT_EQ(CustomMethod("tulm", "system/text"), "_tulm/system/text");

  CustomParams params;
  params.session_id = "s";
  // An empty string is still data: it is encoded as "" below, whereas data that is left null is
  // omitted.
  params.data = "";
  auto [method, built] = Custom("codex", "item/started", params);
  EXPECT_EQ(method, "_codex/item/started");
  EXPECT_EQ(MustMarshal(built), R"({"sessionId":"s","data":"","_meta":{"agent":"codex"}})");

  // An agent already present in the caller's `_meta` wins over the one passed to Custom, so "tulm"
  // stays although the method name is built from "codex".
  params.meta = Json{{"agent", "tulm"}};
  EXPECT_EQ(Custom("codex", "x", params).second.meta, (Json{{"agent", "tulm"}}));

  // The caller's `_meta` is copied, not changed.
  params.meta = Json{{"x", 1}};
  // With no agent given, the builder adds its own next to the caller's keys.
  EXPECT_EQ(Custom("codex", "x", params).second.meta, (Json{{"agent", "codex"}, {"x", 1}}));
  EXPECT_EQ(params.meta, (Json{{"x", 1}}));

  // Declaration order at the top, sorted inside.
  CustomParams full{"s", "t", "ok", Json{{"b", 1}, {"a", 2}}, Json{{"z", 1}, {"agent", "tulm"}}};
  EXPECT_EQ(
      MustMarshal(full),
      R"({"sessionId":"s","toolCallId":"t","status":"ok","data":{"a":2,"b":1},"_meta":{"agent":"tulm","z":1}})");
  // Apart from the session id, empty members are left out, and an empty `_meta` object counts as
  // empty too.
  EXPECT_EQ(
      MustMarshal(CustomParams{
          .session_id = "s", .tool_call_id = {}, .status = {}, .data = {}, .meta = Json::object()}),
      R"({"sessionId":"s"})");
}

TEST(BuildersTest, Notifications) {
  auto tool = std::make_shared<SessionUpdateVariantToolCallUpdate>();
  tool->session_update = "tool_call_update";
  tool->payload.tool_call_id = "t";
  tool->payload.meta = Json{{"agent", "codex"}};
  auto [method, params] = Notify("s", tool);
  EXPECT_EQ(method, "session/update");
  EXPECT_EQ(
      MustMarshal(params),
      R"({"sessionId":"s","update":{"_meta":{"agent":"codex"},"sessionUpdate":"tool_call_update","toolCallId":"t"}})");
  // Meta() reaches through the variant to the payload's `_meta`, so it gives the same object that
  // the encoding above shows.
  EXPECT_EQ(*tool->Meta(), (Json{{"agent", "codex"}}));

  // A null update is encoded as null and is not an error, unlike the update further down that
  // exists but has no valid content.
  EXPECT_EQ(MustMarshal(SessionNotification{"s", nullptr}), R"({"sessionId":"s","update":null})");

  // Kind reports the stored text; the encoding falls back to the fixed value.
  auto plan = std::make_shared<SessionUpdateVariantPlanUpdate>();
  // Emplacing items selects that form of the plan, which yields the type "items". Its entries are
  // never set and so encode as null, not as an empty list.
  plan->payload.plan.items.emplace();
  EXPECT_EQ(plan->Kind(), "");
  EXPECT_EQ(
      json::Encode(*plan->ToJson()),
      R"({"plan":{"entries":null,"planId":"","type":"items"},"sessionUpdate":"plan_update"})");

  // A state update whose union holds only another state answers its `_meta`.
  auto state = std::make_shared<SessionUpdateVariantStateUpdate>();
  state->payload.other = Json{{"state", "_exit"}, {"_meta", {{"k", "v"}}}};
  EXPECT_EQ(*state->Meta(), (Json{{"k", "v"}}));

  // An update that cannot be encoded fails the notification.
  auto chunk = std::make_shared<SessionUpdateVariantAgentMessageChunk>();
  // The chunk's content is left with no variant chosen. The error from that nested block must come
  // out of the outer Marshal unchanged, instead of a partly written notification.
  EXPECT_EQ(Marshal(Notify("s", chunk).second).error().Message(),
            "acp: ContentBlock must contain exactly one variant");
}

TEST(BuildersTest, PromptAndPermission) {
  auto [method, prompt] = Prompt("s", {Text("hi")});
  EXPECT_EQ(method, "session/prompt");
  // The keys come out in sorted order, with prompt before sessionId and text before type, whatever
  // order the builder set them in.
  EXPECT_EQ(MustMarshal(prompt), R"({"prompt":[{"text":"hi","type":"text"}],"sessionId":"s"})");

  auto request = std::make_shared<const RequestPermissionRequest>();
  auto [permission_method, same] = RequestPermission(request);
  EXPECT_EQ(permission_method, "session/request_permission");
  // Compares pointers: the builder hands back the shared request itself, not a copy.
  EXPECT_EQ(same, request);
  // These members are written even when unset: the options as null, the session id and title as
  // empty strings.
  EXPECT_EQ(MustMarshal(*same), R"({"options":null,"sessionId":"","title":""})");

  EXPECT_EQ(MustMarshal(TextContent("out")),
            R"({"content":{"text":"out","type":"text"},"type":"content"})");
}

TEST(BuildersTest, Diff) {
  struct Case {
    std::string_view operation;
    std::optional<std::string_view> patch;
    std::string_view json;
  };
  // Each case calls Diff with new path b and old path a. The old path is written for "move" and
  // "copy" only. An operation outside the known names becomes "modify", and the match is by exact
  // case, so "Add" is not "add". An empty patch is treated like an absent one, as the "add" case
  // shows.
  const Case cases[] = {
      {"move", "P",
       R"({"changes":[{"oldPath":"a","operation":"move","path":"b"}],"patch":{"format":"git_patch","text":"P"},"type":"diff"})"},
      {"copy", std::nullopt,
       R"({"changes":[{"oldPath":"a","operation":"copy","path":"b"}],"type":"diff"})"},
      {"add", "", R"({"changes":[{"operation":"add","path":"b"}],"type":"diff"})"},
      {"delete", std::nullopt, R"({"changes":[{"operation":"delete","path":"b"}],"type":"diff"})"},
      {"rename", std::nullopt, R"({"changes":[{"operation":"modify","path":"b"}],"type":"diff"})"},
      {"Add", std::nullopt, R"({"changes":[{"operation":"modify","path":"b"}],"type":"diff"})"},
      {"", std::nullopt, R"({"changes":[{"operation":"modify","path":"b"}],"type":"diff"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MustMarshal(Diff("b", "a", c.operation, c.patch)), c.json) << c.operation;
  }
}

TEST(SessionEventTest, LineForm) {
  SessionEvent event;
  event.id = "e1";
  event.method = "session/update";
  event.params = StateNotify("tulm", "s", "idle", "end_turn").second;
  // This value does not fit in 32 bits, so a narrower field anywhere on the round trip would show
  // up in the comparisons below.
  event.time = 1700000000000;
  event.seq = 3;
  event.track = "meta";
  std::string line = MustMarshal(event);
  EXPECT_EQ(
      line,
      R"({"id":"e1","method":"session/update","params":{"sessionId":"s","update":{"_meta":{"agent":"tulm"},"sessionUpdate":"state_update","state":"idle","stopReason":"end_turn"}},"time":1700000000000,"seq":3,"track":"meta"})");

  // Read back, the params are untyped and keep exact integers.
  SessionEvent back;
  ASSERT_TRUE(Unmarshal(line, back).has_value());
  // Params read from a line are held as JSON, so AsJson() is not null, and encoding them again
  // must reproduce the typed form byte for byte.
  ASSERT_NE(back.params.AsJson(), nullptr);
  // The ordinal was zero and so absent from the line, and an absent member reads back as zero.
  EXPECT_EQ(back.ordinal, 0);
  EXPECT_EQ(back.seq, 3);
  EXPECT_EQ(
      MustMarshal(back),
      R"({"id":"e1","method":"session/update","params":{"sessionId":"s","update":{"_meta":{"agent":"tulm"},"sessionUpdate":"state_update","state":"idle","stopReason":"end_turn"}},"time":1700000000000,"seq":3,"track":"meta"})");

  SessionEvent bare;
  // The id, method, params and time are written even when empty, while a zero seq, an empty track
  // and a zero ordinal are left out.
  EXPECT_EQ(MustMarshal(bare), R"({"id":"","method":"","params":null,"time":0})");
  // The time must be an integer, so a fraction is refused rather than truncated.
  EXPECT_FALSE(Unmarshal(R"({"id":"x","time":1.5})", bare).has_value());
}

// An event of megabytes is measured, stored and broadcast: its typed params
// are encoded once, and the text stays with that object alone.
TEST(SessionEventTest, LargeTypedParamsAreEncodedOnce) {
  auto message = [](std::string text) {
    AgentMessage payload;
    payload.message_id = "m";
    payload.content = {Text(std::move(text))};
    auto typed = std::make_shared<SessionUpdateVariantAgentMessage>("agent_message", std::move(payload));
    return Params(Notify("s", std::move(typed)).second);
  };
  // The message text alone has kRememberFrom characters, so with the JSON around it the encoding
  // is longer than that and is kept.
  Params large = message(std::string(Params::kRememberFrom, 'x'));
  auto first = large.Text();
  auto again = large.Text();
  ASSERT_TRUE(first.has_value() && again.has_value());
  // Equal pointers, not just equal text, show that the second call did not encode again.
  EXPECT_EQ(first->get(), again->get());
  EXPECT_EQ(*large.Marshal(), **first);

  // A copy holds the same record but not the text, and gives an equal one.
  Params copy = large;
  EXPECT_TRUE(copy.SharesValue(large));
  auto copied = copy.Text();
  EXPECT_NE(copied->get(), first->get());
  EXPECT_EQ(**copied, **first);
  // Equal records are not one record; untyped params share nothing.
  EXPECT_FALSE(message(std::string(Params::kRememberFrom, 'x')).SharesValue(large));
  // SharesValue is false even between an untyped value and its own copy, so false does not mean
  // that the contents differ.
  Params untyped(Json::object());
  EXPECT_FALSE(untyped.SharesValue(Params(untyped)));

  Params small = message("short");
  // A short encoding is not kept. Both results live until the end of this expression, so different
  // pointers mean two separate texts and not one address used twice.
  EXPECT_NE(small.Text()->get(), small.Text()->get());

  SessionEvent event;
  event.id = "m";
  event.method = "session/update";
  // The text obtained through first stays usable after the params move into the event, and the
  // last comparison relies on that.
  event.params = std::move(large);
  event.ordinal = 4;
  // The measured size must equal the length of the line actually written, including the ordinal,
  // which appears here because it is not zero.
  EXPECT_EQ(*MarshalledSize(event), MustMarshal(event).size());
  EXPECT_EQ(MustMarshal(event), R"({"id":"m","method":"session/update","params":)" + **first + R"(,"time":0,"ordinal":4})");
}

}  // namespace
}  // namespace tulm::acp
