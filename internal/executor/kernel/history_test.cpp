// The history seed's codec: items from final updates, sizes, the byte-budget
// trim, the history rebuilt from stored events and a compaction's seed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/testutil/json.h"
#include "internal/acp/update.h"
#include "internal/executor/kernel/history.h"

namespace tulm::executor::kernel {
namespace {

using testutil::J;

// Feeds JSON literals to the seed codec's entry points and compares what comes back with expected
// items, so the tables record the format itself. Updates go through `Items`, while the trim works
// on ready-made items from `User`, `Assistant` and `Tool`. `Stored`, `Prompt` and `Message` build
// the events from which a history is rebuilt. The tests share no state, but inside the rebuild
// test one event list grows step by step, and each expectation depends on what was appended before
// it.
std::vector<Json> List(std::string_view text) { return J(text).get<std::vector<Json>>(); }

// Leaves `by_seq` at its default, so each case passes through the sort; updates without a sequence
// number keep their given order because the sort is stable.
Json Items(std::string_view updates) { return Json(MessagesFromACPUpdates(List(updates))); }

TEST(TulmKernelHistoryTest, ItemsFromUpdates) {
  struct Case {
    const char* name;
    const char* updates;
    const char* items;
  };
  // The first case reads the number from `_meta.tulm.seq`, from `_meta.seq` as a string and from a
  // top-level `seq`. The order is 0 (none given), 3, 3, 7, and "b" stays ahead of "d" because it
  // came first. In the second, `"summary":"yes"` is not a boolean and sets no flag, and both
  // answers lack a `messageId` and get the id "default", yet stay two items because a user message
  // lies between them. In the calls case "c2" arrives first but is listed second, since its index
  // is 2 and that of "c0" is 0.
  const Case cases[] = {
      {"ordered by seq, stable",
       R"([{"sessionUpdate":"agent_message","messageId":"a","content":"7","_meta":{"tulm":{"seq":7}}},
           {"sessionUpdate":"agent_message","messageId":"b","content":"3","_meta":{"seq":"3"}},
           {"sessionUpdate":"agent_message","messageId":"c","content":"0"},
           {"sessionUpdate":"agent_message","messageId":"d","content":"3b","seq":3}])",
       R"([{"role":"assistant","id":"c","text":"0"},{"role":"assistant","id":"b","text":"3"},
           {"role":"assistant","id":"d","text":"3b"},{"role":"assistant","id":"a","text":"7"}])"},
      {"chunks skipped, user flags, flush at each user message",
       R"([{"sessionUpdate":"agent_message_chunk","messageId":"x","content":"chunk"},
           {"sessionUpdate":"user_message","content":[{"type":"text","text":"q"}],"_meta":{"pinned":true,"summary":"yes"}},
           {"sessionUpdate":"agent_message","content":"a1"},
           {"sessionUpdate":"user_message","content":"q2","_meta":{"tulm":{"summary":true}}},
           {"sessionUpdate":"agent_message","content":"a2"}])",
       R"([{"role":"user","text":"q","pinned":true},{"role":"assistant","id":"default","text":"a1"},
           {"role":"user","text":"q2","summary":true},{"role":"assistant","id":"default","text":"a2"}])"},
      {"thoughts join their owner or stand alone",
       R"([{"sessionUpdate":"agent_thought","messageId":"T0","content":"t0","_meta":{"tulm":{"ownerMessageId":"M"}}},
           {"sessionUpdate":"agent_message","messageId":"M","content":"m"},
           {"sessionUpdate":"agent_thought","messageId":"T","content":"alone"}])",
       R"([{"role":"assistant","id":"M","text":"m","thought":"t0"},{"role":"assistant","id":"T","thought":"alone"}])"},
      {"calls by index, results after them, unknown results lost",
       R"([{"sessionUpdate":"agent_message","messageId":"M","content":"m"},
           {"sessionUpdate":"tool_call_update","toolCallId":"c2","title":"two","_meta":{"tulm":{"messageId":"M","callIndex":2}}},
           {"sessionUpdate":"tool_call_update","toolCallId":"c0","kind":"read","rawInput":{"p":1},"_meta":{"tulm":{"messageId":"M","callIndex":"0"}}},
           {"sessionUpdate":"tool_call_update","toolCallId":"c0","status":"completed","rawOutput":"out0","_meta":{"tulm":{"messageId":"M","truncated":true,"originalBytes":9,"durationMs":null}}},
           {"sessionUpdate":"tool_call_update","toolCallId":"c2","status":"failed","content":[{"type":"content","content":{"type":"text","text":"e"}},{"type":"content","content":{"type":"text","text":"rr"}}]},
           {"sessionUpdate":"tool_call_update","toolCallId":"zz","status":"completed","rawOutput":"lost"},
           {"sessionUpdate":"tool_call_update","status":"completed","rawOutput":"no id"}])",
       R"([{"role":"assistant","id":"M","text":"m","toolCalls":[
             {"id":"c0","toolCallId":"c0","name":"","title":"","kind":"read","rawInput":{"p":1},"raw_input":{"p":1}},
             {"id":"c2","toolCallId":"c2","name":"two","title":"two","kind":"execute","rawInput":null,"raw_input":null}]},
           {"role":"tool","toolCallId":"c0","content":"out0","isError":false,"truncated":true,"originalBytes":9},
           {"role":"tool","toolCallId":"c2","content":"err","isError":true}])"},
      {"result texts and error flags",
       R"([{"sessionUpdate":"tool_call_update","toolCallId":"a","status":"completed","rawOutput":5},
           {"sessionUpdate":"tool_call_update","toolCallId":"b","status":"failed","rawOutput":"x","_meta":{"tulm":{"isError":false}}},
           {"sessionUpdate":"tool_call_update","toolCallId":"c","status":"cancelled","rawOutput":null,"content":"plain"}])",
       R"([{"role":"tool","toolCallId":"a","content":"","isError":false},
           {"role":"tool","toolCallId":"b","content":"x","isError":false},
           {"role":"tool","toolCallId":"c","content":"plain","isError":false}])"},
      {"progress snapshots update the held call",
       R"([{"sessionUpdate":"tool_call_update","toolCallId":"c","title":"Run","_meta":{"tulm":{"messageId":"m","callIndex":0}}},
           {"sessionUpdate":"tool_call_update","toolCallId":"c","status":"in_progress","title":"Run ls"},
           {"sessionUpdate":"tool_call_update","toolCallId":"c","status":"completed","rawOutput":"a"}])",
       R"([{"role":"assistant","id":"m","toolCalls":[{"id":"c","toolCallId":"c","name":"Run ls","title":"Run ls","kind":"execute","rawInput":null,"raw_input":null}]},
           {"role":"tool","toolCallId":"c","content":"a","isError":false}])"},
  };
  // Result "zz" is dropped in a history that holds other calls, whereas the results case has no
  // calls at all and still yields its three tool items. That case also fixes the precedence: an
  // explicit `isError` of false beats the status "failed", "cancelled" is no error, and a null
  // `rawOutput` gives way to `content`.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole lists are compared, so an extra item or member fails as surely as a missing one, such
    // as a `durationMs` copied over as null.
    EXPECT_EQ(Items(c.updates), J(c.items));
  }
  EXPECT_TRUE(MessagesFromACPUpdates({}).empty());
}

TEST(TulmKernelHistoryTest, ContentTextAndSizes) {
  struct Case {
    const char* value;
    const char* text;
  };
  // A string `text` wins over `content`, but a `text` of another type is passed over, so
  // `{"text":5,...}` goes on to "inner". Lists are walked in depth, giving "a" + "b" + "c", and
  // values with no text in them yield an empty string, not an error.
  const Case cases[] = {
      {R"("t")", "t"},
      {R"({"text":"a","content":"b"})", "a"},
      {R"({"text":5,"content":{"text":"inner"}})", "inner"},
      {R"([{"type":"text","text":"a"},"b",{"content":[{"text":"c"}]}])", "abc"},
      {"5", ""},
      {"null", ""},
      {R"({"type":"image"})", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ExtractContentText(J(c.value)), c.text) << c.value;

  // Sizes as the system's encoder writes: sorted keys, "<" as six bytes.
  EXPECT_EQ(EstimateMessageBytes(J(R"({"text":"<","role":"user"})")),
            static_cast<int64_t>(std::string(R"({"role":"user","text":"\u003c"})").size()));
  // A null item counts as nothing, not as the four bytes of the word `null`.
  EXPECT_EQ(EstimateMessageBytes(Json()), 0);
}

Json User(const std::string& text) { return {{"role", "user"}, {"text", text}}; }
// The filler letter needs no escaping, so the encoded size is `bytes` plus a small overhead for
// the member names, role and id.
Json Assistant(const std::string& id, size_t bytes) {
  return {{"role", "assistant"}, {"id", id}, {"text", std::string(bytes, 'a')}};
}
// The `Assistant` items list no tool calls, so in the trim test a result belongs to its block by
// position, not by a matching id.
Json Tool(const std::string& id) {
  return {{"role", "tool"}, {"toolCallId", id}, {"content", "r"}, {"isError", false}};
}

TEST(TulmKernelHistoryTest, TrimToTheBudget) {
  // Ten blocks of about 512 KiB: about 5 MiB in all.
  std::vector<Json> items;
  // As the oldest item this would be the first to go; only the flag set on the next line keeps it.
  items.push_back(User("pinned"));
  items.back()["pinned"] = true;
  // Eight texts of 524,288 bytes make 4,194,304, the entire budget before any overhead or reserve,
  // so an eighth block cannot fit.
  for (int i = 0; i < 10; ++i) {
    items.push_back(Assistant("a" + std::to_string(i), 512 * 1024));
    items.push_back(Tool("t" + std::to_string(i)));
  }
  // Being last and flagged as a summary, this item would survive on either ground; its
  // `summaryKind` is what marks it for replacement, so that repeated trims don't pile up markers.
  items.push_back({{"role", "user"}, {"text", "old marker"}, {"summary", true}, {"summaryKind", "truncation"}});
  const int64_t budget = 4 << 20;
  std::vector<Json> out = CompactHistoryFallback(items, budget);

  int64_t total = 0;
  for (const Json& item : out) total += EstimateMessageBytes(item);
  // The limit covers the pinned item and the new marker too, not just the blocks; the reserve
  // leaves room for such additions.
  EXPECT_LE(total, budget);
  // Must stop the test here, because the lines below index up to `out[3]`.
  ASSERT_GE(out.size(), 4u);
  EXPECT_EQ(out[0], items[0]);  // pinned, ahead of the marker
  // Seven blocks fit in 4 MiB less the reserve; three are left out, and the
  // old marker is gone.
  EXPECT_EQ(out[1], J(R"({"role":"user","summary":true,"summaryKind":"truncation",
      "text":"[Compacted context: 3 previous turns truncated to preserve 4MB safety budget]"})"));
  // Blocks are taken from the newest back: a9 down to a3 are the seven that fit, and a0 to a2 are
  // the three turns the marker counts.
  EXPECT_EQ(out[2]["id"], "a3");
  EXPECT_EQ(out[3], Tool("t3"));  // a block stays whole
  EXPECT_EQ(out.size(), 2u + 7 * 2);
  EXPECT_EQ(out.back(), Tool("t9"));

  // Within the budget nothing changes, an earlier marker included.
  std::vector<Json> small = {User("x"), items.back()};
  EXPECT_EQ(CompactHistoryFallback(small, budget), small);
  // A budget of 0 selects the 4 MiB default; it does not mean that nothing may be kept.
  EXPECT_EQ(CompactHistoryFallback(small, 0), small);
  EXPECT_TRUE(CompactHistoryFallback({}, budget).empty());

  // A single block larger than the budget stays whole, after the marker.
  std::vector<Json> huge = {User("first"), Assistant("big", 5 << 20), Tool("t")};
  out = CompactHistoryFallback(huge, budget);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0]["summaryKind"], "truncation");
  EXPECT_EQ(out[1]["id"], "big");
  EXPECT_EQ(out[2], Tool("t"));
}

// Passes the params as plain JSON; the typed forms, `CustomParams` and `PromptRequest`, are built
// by hand in the tests, so both shapes of stored params are covered.
acp::SessionEvent Stored(std::string method, Json params, int64_t ordinal, int64_t seq = 0) {
  acp::SessionEvent event;
  event.id = "e" + std::to_string(ordinal);
  event.method = std::move(method);
  event.params = acp::Params(std::move(params));
  event.ordinal = ordinal;
  event.seq = seq;
  return event;
}

// Leaves `seq` at 0, as the store does for prompts.
acp::SessionEvent Prompt(const std::string& text, int64_t ordinal) {
  return Stored("session/prompt",
                {{"sessionId", "s"}, {"prompt", Json::array({{{"type", "text"}, {"text", text}}})}},
                ordinal);
}

// Puts the number both in the update's `_meta` and in the event's own field.
acp::SessionEvent Message(const std::string& id, const std::string& text, int64_t ordinal,
                          int64_t seq) {
  return Stored("session/update",
                {{"sessionId", "s"},
                 {"update",
                  {{"sessionUpdate", "agent_message"},
                   {"messageId", id},
                   {"content", Json::array({{{"type", "text"}, {"text", text}}})},
                   {"_meta", {{"tulm", {{"seq", seq}}}}}}}},
                ordinal, seq);
}

TEST(TulmKernelHistoryTest, RebuiltFromStoredEvents) {
  // Prompts carry no sequence number in the store; the store's order puts
  // each before its own turn.
  std::vector<acp::SessionEvent> events = {
      Prompt("r1", 1), Message("a1", "A1", 2, 5), Stored("session/update", {{"sessionId", "s"},
          {"update", {{"sessionUpdate", "state_update"}, {"state", "idle"}}}}, 3),
      Prompt("r2", 4), Message("a2", "A2", 5, 6),
      Stored("_tulm/system/text", {{"text", "ignored"}}, 6)};
  // Sorting by number would give r1, r2, a1, a2, as both prompts count as 0 and the answers as 5
  // and 6. The state update and the system text leave no item.
  EXPECT_EQ(Json(TulmKernelHistory(events)),
            J(R"([{"role":"user","text":"r1"},{"role":"assistant","id":"a1","text":"A1"},
                  {"role":"user","text":"r2"},{"role":"assistant","id":"a2","text":"A2"}])"));

  // Everything before the latest compaction is left out.
  acp::CustomParams compacted;
  compacted.session_id = "s";
  // The replacement entries are ACP updates, not finished history items, and go through the same
  // conversion. With a usable replacement the `message` goes unused.
  compacted.data = J(R"({"sessionId":"s","message":"summary text","replacementHistory":[
      {"sessionUpdate":"user_message","content":"old question"},
      {"sessionUpdate":"agent_message","messageId":"r1","content":"old answer"}]})");
  acp::SessionEvent typed;
  typed.method = "_tulm/history/compacted";
  typed.params = acp::Params(compacted);
  typed.ordinal = 7;
  events.push_back(typed);
  events.push_back(Prompt("u2", 8));
  EXPECT_EQ(Json(TulmKernelHistory(events)),
            J(R"([{"role":"user","text":"old question"},{"role":"assistant","id":"r1","text":"old answer"},
                  {"role":"user","text":"u2"}])"));

  // Without a usable replacement the summary stands for what came before.
  events.push_back(Stored("_tulm/history/compacted",
                          {{"sessionId", "s"}, {"data", {{"message", ""}, {"summary", "sum"}, {"replacementHistory", Json::array({5})}}}}, 9));
  // The list `[5]` yields no item and `message` is empty, so `summary` is taken. This later notice
  // also removes the prompt "u2" and the earlier replacement. Here the item carries a
  // `summaryKind` of "llm", which `CompactionSeed` does not add.
  EXPECT_EQ(Json(TulmKernelHistory(events)),
            J(R"([{"role":"user","text":"sum","summary":true,"summaryKind":"llm"}])"));
  EXPECT_TRUE(TulmKernelHistory({}).empty());
}

TEST(TulmKernelHistoryTest, ParseStoredEvents) {
  acp::PromptRequest prompt;
  prompt.session_id = "s";
  prompt.prompt = std::vector<acp::ContentBlock>{acp::Text("hi")};
  prompt.meta = J(R"({"tulm":{"seq":"12"}})");
  acp::SessionEvent typed;
  typed.method = "session/prompt";
  typed.params = acp::Params(prompt);
  typed.seq = 3;
  HistoryEventUpdate parsed = ParseHistoryEvent(typed);
  ASSERT_TRUE(parsed.update.has_value());
  // The number in the prompt's `_meta`, given as a string, takes precedence over the event's own
  // 3.
  EXPECT_EQ(parsed.seq, 12);
  EXPECT_EQ((*parsed.update)["content"], J(R"([{"type":"text","text":"hi"}])"));

  parsed = ParseHistoryEvent(Stored("session/prompt", {{"prompt", "not a list"}}, 1, 4));
  EXPECT_EQ(parsed.seq, 4);
  // A malformed prompt still gives an update, and the event's number is written into its `_meta`,
  // one of the places where the sort looks for it.
  EXPECT_EQ((*parsed.update)["_meta"]["tulm"]["seq"], 4);

  parsed = ParseHistoryEvent(Stored("session/update", {{"update", "none"}}, 1, 9));
  EXPECT_FALSE(parsed.update.has_value());
  // Without a usable update the sequence number is still reported, taken from the event.
  EXPECT_EQ(parsed.seq, 9);
  parsed = ParseHistoryEvent(Stored("_tulm/history/compacted", {{"data", {{"_meta", {{"tulm", {{"seq", 20}}}}}}}}, 1, 2));
  EXPECT_EQ(parsed.seq, 20);
}

TEST(TulmKernelHistoryTest, CompactionSeed) {
  struct Case {
    const char* params;
    const char* seed;
  };
  // The second case has a non-empty replacement made only of chunks: it yields an empty seed and
  // does not fall back to "m", unlike an empty list, which does. An empty `message` gives way to
  // `summary`.
  const Case cases[] = {
      {R"({"replacementHistory":[{"sessionUpdate":"user_message","content":"q"}],"message":"m"})",
       R"([{"role":"user","text":"q"}])"},
      {R"({"replacementHistory":[{"sessionUpdate":"agent_message_chunk","content":"q"}],"message":"m"})",
       "[]"},
      {R"({"message":"","summary":"s"})", R"([{"role":"user","text":"s","summary":true}])"},
      {R"({"replacementHistory":[],"message":"m"})", R"([{"role":"user","text":"m","summary":true}])"},
      {R"({})", "[]"},
  };
  for (const Case& c : cases) EXPECT_EQ(Json(CompactionSeed(J(c.params))), J(c.seed)) << c.params;
}

}  // namespace
}  // namespace tulm::executor::kernel
