// Kernel updates as session events: the lenient content decoders, the
// protocol-1 shapes, the translation table with its event ids, the decorated
// `_meta` and the bound on what the store must hold.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "base/log.h"
#include "base/testutil/json.h"
#include "internal/acp/update.h"
#include "internal/executor/kernel/content.h"
#include "internal/executor/kernel/translate.h"

namespace tulm::executor::kernel {
namespace {

using testutil::J;

// A failed encoding is reported and gives a null value. ASSERT_TRUE cannot be used here, as it
// needs a function that returns nothing.
Json Encoded(const acp::SessionEvent& event) {
  auto text = acp::Marshal(event);
  EXPECT_TRUE(text.has_value());
  return text ? *json::Parse(*text) : Json();
}

// Counting from 0, a UUID's text has dashes at 8 and 13, so index 14 holds the version digit.
// Nothing else about the format is checked.
bool IsUUIDv7(const std::string& id) { return id.size() == 36 && id[14] == '7'; }

// Goes through three decoders with ill-formed input: a single block may come out as none, a list
// skips what it cannot read, and a tool call item is always made.
TEST(TulmKernelContentTest, LenientDecodersNeverFail) {
  struct Case {
    const char* value;  // "" stands for no value
    const char* block;  // the encoded block, "" when none is made
  };
  // A `text` that is no string reads as empty, and an object without a type is read as text. An
  // unknown type, or an image with bad data, is kept as it came. Numbers, nulls and arrays make no
  // block.
  const Case blocks[] = {
      {R"("hi")", R"({"text":"hi","type":"text"})"},
      {R"({"type":"text","text":5})", R"({"text":"","type":"text"})"},
      {R"({"text":"no type"})", R"({"text":"no type","type":"text"})"},
      {R"({"type":"image","data":5})", R"({"data":5,"type":"image"})"},
      {R"({"type":"made_up","x":1})", R"({"type":"made_up","x":1})"},
      {"5", ""},
      {"null", ""},
      {"[1]", ""},
      {"", ""},
  };
  for (const Case& c : blocks) {
    SCOPED_TRACE(c.value);
    Json value = *c.value ? J(c.value) : Json();
    // An empty string in the table passes a null pointer, which is a different case from the JSON
    // null that has its own row.
    auto block = TulmKernelContentBlock(*c.value ? &value : nullptr);
    if (!*c.block) {
      EXPECT_FALSE(block.has_value());
      continue;
    }
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(*acp::ToJson(*block), J(c.block));
  }

  // The string and the image make blocks and the 3 is skipped, so two remain, with the image at
  // index 1.
  Json list = J(R"(["a", {"type":"image","data":5}, 3])");
  auto content = TulmKernelContent(&list);
  ASSERT_EQ(content.size(), 2u);
  EXPECT_EQ(*acp::ToJson(content[1]), J(R"({"data":5,"type":"image"})"));
  Json single = "one";
  EXPECT_EQ(TulmKernelContent(&single).size(), 1u);
  Json null;
  EXPECT_TRUE(TulmKernelContent(&null).empty());
  EXPECT_TRUE(TulmKernelContent(nullptr).empty());

  // No row expects an empty result here: even 42 or a missing value gives an item holding empty
  // text. A bare string becomes the text, yet a string inside `content` does not, so "t" ends as
  // "". Members such as `extra` and a `_meta` of 3 are gone from the known type.
  const Case items[] = {
      {R"({"type":"content","content":"t"})",
       R"({"content":{"text":"","type":"text"},"type":"content"})"},
      {R"({"type":"content","content":{"text":"inner"},"extra":5,"_meta":3})",
       R"({"content":{"text":"inner","type":"text"},"type":"content"})"},
      {R"("bare")", R"({"content":{"text":"bare","type":"text"},"type":"content"})"},
      {R"({"type":"made_up"})", R"({"type":"made_up"})"},
      {R"({"type":"diff","changes":7})", R"({"changes":7,"type":"diff"})"},
      {R"({"no":"type"})", R"({"no":"type"})"},
      {"42", R"({"content":{"text":"","type":"text"},"type":"content"})"},
      {"", R"({"content":{"text":"","type":"text"},"type":"content"})"},
  };
  for (const Case& c : items) {
    SCOPED_TRACE(c.value);
    Json value = *c.value ? J(c.value) : Json();
    EXPECT_EQ(*acp::ToJson(TulmKernelToolCallContent(*c.value ? &value : nullptr)), J(c.block));
  }
}

// The table runs without a session, which leaves the pure change of shape to compare; merging is
// tested at the end with one.
TEST(TulmKernelTranslateTest, ProtocolOneShapes) {
  struct Case {
    const char* in;
    const char* out;
  };
  // "hi" is the two bytes 0x68 and 0x69, which give "aGk=" in Base64. Rows with a number in that
  // place show that it passes through untouched. Rewritten plans keep their old `entries` beside
  // the new `plan`, and a `plan` of 7 is not looked into.
  const Case cases[] = {
      {R"({"sessionUpdate":"plan","entries":[{"content":"a"}]})",
       R"({"sessionUpdate":"plan_update","entries":[{"content":"a"}],
           "plan":{"type":"items","planId":"default","entries":[{"content":"a"}]}})"},
      {R"({"sessionUpdate":"plan","planId":"p","entries":"no"})",
       R"({"sessionUpdate":"plan_update","planId":"p","entries":"no",
           "plan":{"type":"items","planId":"p","entries":null}})"},
      {R"({"sessionUpdate":"plan","plan":7})", R"({"sessionUpdate":"plan_update","plan":7})"},
      {R"({"sessionUpdate":"tool_call","toolCallId":"c","status":"pending"})",
       R"({"sessionUpdate":"tool_call_update","toolCallId":"c","status":"in_progress"})"},
      {R"({"sessionUpdate":"terminal","terminalId":"t","output":3})",
       R"({"sessionUpdate":"terminal_update","terminalId":"t","output":3})"},
      {R"({"sessionUpdate":"terminal","terminalId":"t","output":"hi"})",
       R"({"sessionUpdate":"terminal_update","terminalId":"t","output":{"data":"aGk="}})"},
      {R"({"sessionUpdate":"terminal_update","output":{"data":"hi","x":1}})",
       R"({"sessionUpdate":"terminal_update","output":{"data":"aGk=","x":1}})"},
      {R"({"sessionUpdate":"terminal_output_chunk","data":"hi"})",
       R"({"sessionUpdate":"terminal_output_chunk","data":"aGk="})"},
      {R"({"sessionUpdate":"terminal_output_chunk","data":5})",
       R"({"sessionUpdate":"terminal_output_chunk","data":5})"},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"c"})",
       R"({"sessionUpdate":"tool_call_update","toolCallId":"c"})"},
      {R"({"sessionUpdate":"agent_message","content":"x"})",
       R"({"sessionUpdate":"agent_message","content":"x"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeV1Update(nullptr, J(c.in)), J(c.out));
  }

  // With a session, a call's fields carry over until it ends.
  TulmKernelSession session;
  (void)NormalizeV1Update(&session, J(R"({"sessionUpdate":"tool_call","toolCallId":"c",
      "title":"Run ls","kind":"execute"})"));
  // This update sends just an id and a status. The title and kind come from the call remembered
  // above, and the status sent here replaces the "in_progress" or missing one.
  EXPECT_EQ(NormalizeV1Update(&session, J(R"({"sessionUpdate":"tool_call_update",
      "toolCallId":"c","status":"completed"})")),
            J(R"({"sessionUpdate":"tool_call_update","toolCallId":"c","status":"completed",
                 "title":"Run ls","kind":"execute"})"));
  // "completed" ends the call, so nothing may stay remembered for the id "c".
  EXPECT_TRUE(session.tools.empty());
}

// `json` is the encoded event and stays null when the update was dropped, so `event` has to be
// checked first.
struct Translated {
  std::optional<acp::SessionEvent> event;
  Json json;
};

// Runs an update through both steps in the order they need: protocol 1 is normalised first, and
// any other protocol goes directly to the translation. The same session serves both steps, as a
// tool call remembered in the first is merged again in the second.
Translated Translate(std::string_view update, int protocol = 1,
                     TulmKernelSession* session = nullptr) {
  Json u = J(update);
  if (protocol == 1) u = NormalizeV1Update(session, std::move(u));
  Translated out;
  out.event = TranslateKernelUpdate("s1", protocol, session, std::move(u));
  if (out.event) out.json = Encoded(*out.event);
  return out;
}

// Pins which updates become typed, custom or dropped, and which event ids are stable. A change to
// an id rule in the translation shows up here first.
TEST(TulmKernelTranslateTest, MethodsAndEventIds) {
  struct Case {
    int protocol;
    const char* update;
    const char* method;  // "" when dropped
    const char* id;      // "uuid": a new UUID v7
  };
  // The protocol column matters. "tool_call" and "plan" are rewritten for protocol 1 but are
  // unknown kinds under protocol 2. The output "hi" is encoded first under protocol 1, while the
  // data "hi" under protocol 2 is taken as Base64 and refused. "aGk" lacks its padding and "a-_="
  // uses letters outside the standard alphabet, so both end as custom events.
  const Case cases[] = {
      {1, R"({"sessionUpdate":"agent_message_chunk","messageId":"m","content":"x"})",
       "session/update", "m"},
      {1, R"({"sessionUpdate":"agent_thought_chunk","content":"x"})", "session/update", "uuid"},
      {1, R"({"sessionUpdate":"agent_message","messageId":"m","content":"x"})", "session/update",
       "m"},
      {1, R"({"sessionUpdate":"plan_update","planId":"","plan":{"type":"items","planId":"p","entries":[]}})",
       "session/update", "tulm-plan:p"},
      {1, R"({"sessionUpdate":"plan_update","planId":"top","plan":{"type":"items","planId":"p","entries":[]}})",
       "session/update", "tulm-plan:top"},
      {1, R"({"sessionUpdate":"plan_update","plan":{"type":"items","entries":[]}})",
       "session/update", "uuid"},
      {1, R"({"sessionUpdate":"plan_update","planId":"bad","plan":5})", "_tulm/plan_update",
       "tulm-plan:bad"},
      {1, R"({"sessionUpdate":"plan","entries":[]})", "session/update", "tulm-plan:default"},
      {1, R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed"})",
       "session/update", "c1:update"},
      {1, R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"failed"})",
       "session/update", "c1:update"},
      {1, R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"in_progress"})",
       "session/update", "c1"},
      {2, R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed"})",
       "session/update", "c1"},
      {1, R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":3})",
       "_tulm/tool_call_update", "uuid"},
      {2, R"({"sessionUpdate":"tool_call","toolCallId":"c1"})", "_tulm/tool_call", "uuid"},
      {2, R"({"sessionUpdate":"plan","entries":[]})", "_tulm/plan", "uuid"},
      {1, R"({"sessionUpdate":"terminal_update","terminalId":"t1","output":"hi"})",
       "session/update", "t1"},
      {2, R"({"sessionUpdate":"terminal_update","terminalId":"t1","output":{"data":"hi"}})",
       "_tulm/terminal_update", "uuid"},
      {2, R"({"sessionUpdate":"terminal_output_chunk","terminalId":"t1","data":"aGk="})",
       "session/update", "uuid"},
      {2, R"({"sessionUpdate":"terminal_output_chunk","terminalId":"t1","data":"aGk"})",
       "_tulm/terminal_output_chunk", "uuid"},
      {2, R"({"sessionUpdate":"terminal_output_chunk","terminalId":"t1","data":"a-_="})",
       "_tulm/terminal_output_chunk", "uuid"},
      {1, R"({"sessionUpdate":"usage_update","used":1,"size":2})", "session/update", "uuid"},
      {1, R"({"sessionUpdate":"usage_update","used":"many"})", "_tulm/usage_update", "uuid"},
      {1, R"({"sessionUpdate":"session_info_update","title":"T"})", "session/update", "uuid"},
      {1, R"({"sessionUpdate":"available_commands_update","availableCommands":[]})",
       "session/update", "uuid"},
      {1, R"({"sessionUpdate":"state_update","state":"running"})", "session/update", "uuid"},
      {1, R"({"sessionUpdate":"_state_update","state":"idle"})", "_tulm/_state_update", "uuid"},
      {1, R"({"sessionUpdate":"current_mode_update","currentModeId":"x"})",
       "_tulm/current_mode_update", "uuid"},
      {1, R"({"content":"no kind"})", "_tulm/", "uuid"},
      {1, R"({"sessionUpdate":5})", "_tulm/", "uuid"},
      {1, R"({"sessionUpdate":"user_message","content":"x"})", "", ""},
      {1, R"({"sessionUpdate":"user_message_chunk","content":"x"})", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.update);
    // A new session for each row, because several rows share the id "c1" and remembered fields
    // would otherwise leak from one into the next.
    TulmKernelSession session;
    Translated t = Translate(c.update, c.protocol, &session);
    if (!*c.method) {
      EXPECT_FALSE(t.event.has_value());
      // A dropped update must leave no trace in the turn either, since the end of the turn reads
      // these records.
      EXPECT_TRUE(session.turn_updates.empty());
      continue;
    }
    ASSERT_TRUE(t.event.has_value());
    EXPECT_EQ(t.event->method, c.method);
    if (std::string_view(c.id) == "uuid") {
      EXPECT_TRUE(IsUUIDv7(t.event->id)) << t.event->id;
    } else {
      EXPECT_EQ(t.event->id, c.id);
    }
    // Chunks are recorded in a shorter form than other updates, but each still counts as one
    // entry.
    EXPECT_EQ(session.turn_updates.size(), 1u);
    // The data is compared with the input as written in the table, so a custom row for protocol 1
    // has to use a shape that normalising leaves alone.
    if (t.event->method.starts_with("_tulm/")) {
      // A custom event carries the whole update.
      EXPECT_EQ(t.json["params"]["data"], J(c.update));
      EXPECT_EQ(t.json["params"]["_meta"]["agent"], "tulm");
    }
  }

  // Chunks without a message id: each its own new id, carried as messageId.
  Translated a = Translate(R"({"sessionUpdate":"agent_message_chunk","content":"x"})");
  Translated b = Translate(R"({"sessionUpdate":"agent_message_chunk","content":"x"})");
  EXPECT_NE(a.event->id, b.event->id);
  EXPECT_EQ(a.json["params"]["update"]["messageId"], a.event->id);
}

// Checks which parts of `_meta` belong to the host and which to the kernel, then how a state
// update and a cleared terminal `_meta` are carried.
TEST(TulmKernelTranslateTest, DecoratedMeta) {
  Translated t = Translate(R"({"sessionUpdate":"agent_message","messageId":"m","content":"x",
      "_meta":{"agent":"x","tulm":{"seq":42},"foo":{"bar":1},"protocol":"kernel's"}})");
  // A reference into `t.json`, good only until `t` is assigned again; the same holds for `state`
  // below.
  const Json& meta = t.json["params"]["update"]["_meta"];
  // The host's value replaces the "x" that was sent, and the kernel's own `protocol` is replaced
  // likewise, while `tulm` and `foo` come through unchanged.
  EXPECT_EQ(meta["agent"], "tulm");
  EXPECT_EQ(meta["tulm"], J(R"({"seq":42})"));
  EXPECT_EQ(meta["foo"], J(R"({"bar":1})"));
  EXPECT_EQ(meta["protocol"]["method"], "session/update");
  EXPECT_FALSE(meta["protocol"]["params"].contains("sessionId"));
  // The copy under `protocol` keeps the content as the plain string that was sent, whereas the
  // typed update holds it as a list of blocks.
  EXPECT_EQ(meta["protocol"]["params"]["update"]["content"], "x");

  // A state update carries its state and stop reason; the rest only under
  // `protocol`. An unknown state travels as an idle update.
  t = Translate(R"({"sessionUpdate":"state_update","state":"weird","stopReason":"end_turn","summary":"s"})");
  const Json& state = t.json["params"]["update"];
  EXPECT_EQ(state["state"], "weird");
  EXPECT_EQ(state["stopReason"], "end_turn");
  EXPECT_FALSE(state.contains("summary"));
  EXPECT_EQ(state["_meta"]["protocol"]["params"]["update"]["summary"], "s");

  // A terminal whose `_meta` the kernel cleared keeps it null, also in a
  // later update of the same terminal that sends none.
  TulmKernelSession session;
  // Protocol 2 skips normalising, so the terminal is remembered by the translation alone. The next
  // update needs this same session to find it.
  t = Translate(R"({"sessionUpdate":"terminal_update","terminalId":"t","command":"ls","_meta":null})",
                2, &session);
  EXPECT_TRUE(t.json["params"]["update"]["_meta"].is_null());
  // Sends just the directory. The command "ls" and the null `_meta` must both come from the merge,
  // which shows that a cleared `_meta` is remembered as null and not taken for a missing one.
  t = Translate(R"({"sessionUpdate":"terminal_update","terminalId":"t","cwd":"/"})", 2, &session);
  const Json& terminal = t.json["params"]["update"];
  EXPECT_TRUE(terminal["_meta"].is_null());
  EXPECT_EQ(terminal["command"], "ls");
}

// The idle update has to reach the waiting turn through the session, and an event has to come out
// as well.
TEST(TulmKernelTranslateTest, IdleStateEndsTheWaitingTurnFirst) {
  TulmKernelSession session;
  auto done = Mailbox<TulmKernelTurnResult>::New();
  // Set by hand in place of a running turn; FinishTurn delivers its result to this mailbox.
  session.turn_done = done;
  Translated t = Translate(
      R"({"sessionUpdate":"state_update","state":"idle","stopReason":"cancelled","summary":"s"})",
      2, &session);
  EXPECT_EQ(t.json["params"]["update"]["stopReason"], "cancelled");
  // With the present moment as its limit, Take gives what already lies in the mailbox, so the
  // result must have been delivered during Translate.
  auto got = done->Take(nullptr, Clock::now());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->stop_reason, "cancelled");
  EXPECT_EQ(got->summary, "s");
  // A second end in the same turn is dropped.
  session.FinishTurn("end_turn", "", std::nullopt);
  // The first Take emptied the mailbox, so "end_turn" finds room. "refusal" arrives while that
  // result still waits and is dropped, which leaves one result and then none for the two calls
  // below.
  session.FinishTurn("refusal", "", std::nullopt);
  EXPECT_EQ(done->Take(nullptr, Clock::now())->stop_reason, "end_turn");
  EXPECT_FALSE(done->Take(nullptr, Clock::now()).has_value());
}

// Taking the texts out of a large update's content gives the very blocks
// that reading it gives; only a text block's own text leaves the value.
TEST(TulmKernelContentTest, TakingGivesTheSameBlocks) {
  // Covers a bare string, a text block with extra members, a block that needs the lenient reading,
  // types whose `text` must stay, a mixed list, and values that make no block.
  const char* values[] = {
      R"("plain")",
      R"({"type":"text","text":"t","annotations":{"priority":0.5},"_meta":{"a":1}})",
      R"({"type":"text","text":"t","annotations":7})",  // read leniently, as its text
      R"({"text":"no type"})",
      R"({"type":"image","data":"d","text":"kept"})",
      R"({"type":"made_up","text":"kept raw"})",
      R"(["a", {"type":"text","text":"b"}, {"type":"image","data":5,"text":"c"}, 3, null])",
      "null",
      "5",
  };
  for (const char* text : values) {
    SCOPED_TRACE(text);
    // Parsed twice because taking changes its argument; with one shared value the second reader
    // would see emptied texts.
    Json read = J(text);
    Json taken = J(text);
    auto want = TulmKernelContent(&read);
    auto got = TakeKernelContent(&taken);
    ASSERT_EQ(got.size(), want.size());
    // Blocks are compared by their encoded form, so a difference in any encoded member counts, not
    // just one in the text.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(*acp::ToJson(got[i]), *acp::ToJson(want[i]));
    EXPECT_EQ(read, J(text));  // reading leaves the value as it was
  }
  // The text block is left with an empty string and keeps its `text` member. The image's `text` is
  // no text block's own text, so it must stay.
  Json list = J(R"([{"type":"text","text":"gone"}, {"type":"image","data":"d","text":"stays"}])");
  (void)TakeKernelContent(&list);
  EXPECT_EQ(list, J(R"([{"type":"text","text":""}, {"type":"image","data":"d","text":"stays"}])"));
}

// Walks through the two steps of the size bound: first the copy under `protocol` is given up, then
// the content as well.
TEST(TulmKernelTranslateTest, LargeUpdatesStayStorable) {
  std::string captured;
  // The sink writes into a local string, so it has to be removed before the test returns. The
  // checks use EXPECT and not ASSERT, which would leave early and skip that.
  log::Default().SetSink([&](std::string_view line) { captured.append(line); });
  // 200,000 "<" encode as 1.2 million bytes: stored whole, but without a
  // second copy under `protocol`.
  Json big = {{"sessionUpdate", "agent_message"},
              {"messageId", "m"},
              {"content", std::string(200000, '<')}};
  // `big` is passed by value, so the texts taken out during the translation leave this copy whole
  // for the steps below.
  auto event = TranslateKernelUpdate("s1", 2, nullptr, big);
  Json encoded = Encoded(*event);
  // This marker is what the message handler looks for to decide that it may take the texts instead
  // of copying them.
  EXPECT_EQ(encoded["params"]["update"]["_meta"]["protocol"],
            J(R"({"method":"session/update","truncated":true})"));
  // Giving up the copy must cost no content: all 200,000 characters are still there in the typed
  // block.
  EXPECT_EQ(encoded["params"]["update"]["content"][0]["text"].get<std::string>().size(), 200000u);
  // The limit is 8,388,608 bytes. The content takes about 1,200,000 of them.
  EXPECT_LT(acp::Marshal(*event)->size(), size_t{8} << 20);

  // Too large even so: only its kind and ids remain, under the same id.
  big["content"] = std::string(1500000, '<');
  // The content alone now encodes to 9,000,000 bytes, which is above 8,388,608 even without the
  // second copy, so dropping `protocol` is no longer enough.
  event = TranslateKernelUpdate("s1", 2, nullptr, big);
  encoded = Encoded(*event);
  EXPECT_EQ(event->id, "m");
  // The method changes to the custom form while the id stays "m", so the event can still be
  // matched to its message.
  EXPECT_EQ(event->method, "_tulm/agent_message");
  const Json& data = encoded["params"]["data"];
  EXPECT_EQ(data["sessionUpdate"], "agent_message");
  EXPECT_EQ(data["messageId"], "m");
  EXPECT_EQ(data["truncated"], true);
  // The size it had whole: each "<" more writes six bytes in the content
  // and six in `protocol`.
  big["content"] = std::string(1000, '<');
  // A short message serves as the base: it is stored whole with both copies, so all its other
  // bytes are counted in.
  size_t small = acp::Marshal(*TranslateKernelUpdate("s1", 2, nullptr, big))->size();
  // The growth is 12 * 1,499,000 = 17,988,000 bytes. The reported size therefore counts the copy
  // under `protocol` too, although no such copy was made for the large update.
  EXPECT_EQ(data["originalBytes"].get<size_t>(), small + 12 * (1500000 - 1000));
  // Taken out before the last check, which reads only what was already captured.
  log::Default().SetSink(nullptr);
  EXPECT_NE(captured.find("tulm-kernel update too large, truncated"), std::string::npos);
}

}  // namespace
}  // namespace tulm::executor::kernel
