// The turn stream state of a kernel session: chunks gathered into messages,
// thoughts bound to their message, tool calls and terminals completed from
// earlier updates, and the whole messages and history of a completed turn.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/testutil/json.h"
#include "internal/acp/update.h"
#include "internal/executor/kernel/translate.h"

namespace tulm::executor::kernel {
namespace {

using testutil::J;

// Feeds updates through the translation as the executor does under
// protocol 2 (or 1), returning the events as JSON.
struct Turn {
  // The tests read the session's guarded fields directly and without locks, which works because
  // each test runs on one thread.
  TulmKernelSession session;
  int protocol = 2;

  // Every turn starts with a recorded prompt, so `turn_updates[0]` and, after Materialize,
  // `history_seed[0]` are the user's question and the answers start at index 1.
  Turn() {
    session.RecordTurnUpdate(J(R"({"sessionUpdate":"user_message","content":[{"type":"text","text":"q"}]})"));
  }
  Json Send(std::string_view update) {
    Json u = J(update);
    if (protocol == 1) u = NormalizeV1Update(&session, std::move(u));
    auto event = TranslateKernelUpdate("s1", protocol, &session, std::move(u));
    // A null result means the translation gave no event for the update.
    if (!event) return Json();
    // The event is marshalled and parsed again, so the tests compare the JSON form and not the
    // typed members.
    return *json::Parse(*acp::Marshal(*event));
  }
  // This takes the stream state out of the session, so checks on entries or recorded updates must
  // come before it.
  std::vector<Json> Materialize() {
    std::vector<Json> events;
    MaterializeTurnState("s1", &session, [&](acp::SessionEvent e) {
      events.push_back(*json::Parse(*acp::Marshal(e)));
    });
    return events;
  }
  std::string Owner(const std::string& thought_id) {
    // The index operator creates an empty entry for an unknown id, so a mistyped thought id reads
    // as "no owner" instead of failing.
    return session.stream_entries[{"agent_thought", thought_id}].owner_message_id;
  }
};

TEST(TulmKernelStreamTest, ChunksGatherIntoOneWholeMessage) {
  Turn t;
  t.Send(R"({"sessionUpdate":"agent_message_chunk","messageId":"m1","content":"Hel","_meta":{"first":1}})");
  // Empty text between two pieces must neither add a block nor split the text around it.
  t.Send(R"({"sessionUpdate":"agent_message_chunk","messageId":"m1","content":{"type":"text","text":""}})");
  t.Send(R"({"sessionUpdate":"agent_message_chunk","messageId":"m1","content":"lo","_meta":{"second":2}})");
  t.Send(R"({"sessionUpdate":"agent_message_chunk","messageId":"m2","content":"a"})");
  t.Send(R"({"sessionUpdate":"agent_message_chunk","messageId":"m2","content":{"type":"image","data":"AA==","mimeType":"image/png"}})");
  t.Send(R"({"sessionUpdate":"agent_message_chunk","messageId":"m2","content":"b"})");
  // Creates an entry that never gains a block, to show that such a message is not emitted.
  t.Send(R"({"sessionUpdate":"agent_message_chunk","messageId":"empty","content":""})");
  t.Send(R"({"sessionUpdate":"agent_message","messageId":"whole","content":"w"})");

  std::vector<Json> events = t.Materialize();
  // One event per message that came only as chunks, none for "whole" and
  // none for a message without content.
  ASSERT_EQ(events.size(), 2u);
  // Events come in order of first sight, so m1 is ahead of m2.
  EXPECT_EQ(events[0]["id"], "m1");
  const Json& m1 = events[0]["params"]["update"];
  EXPECT_EQ(m1["sessionUpdate"], "agent_message");
  EXPECT_EQ(m1["content"], J(R"([{"type":"text","text":"Hello"}])"));
  EXPECT_EQ(m1["_meta"]["agent"], "tulm");
  // The first chunk's `_meta` stays.
  EXPECT_EQ(m1["_meta"]["first"], 1);
  // Only the chunk that creates the entry sets its meta, so the third chunk's key is lost.
  EXPECT_FALSE(m1["_meta"].contains("second"));
  // The image keeps "a" and "b" in separate blocks: text, image, text. The history below still
  // joins them as "ab".
  EXPECT_EQ(events[1]["params"]["update"]["content"].size(), 3u);

  // The seed: the prompt first, then the messages of the turn.
  EXPECT_EQ(t.session.history_seed,
            J(R"([{"role":"user","text":"q"},{"role":"assistant","id":"m1","text":"Hello"},
                  {"role":"assistant","id":"m2","text":"ab"},{"role":"assistant","id":"whole","text":"w"}])"));
  // The recorded updates are swapped out, not copied.
  EXPECT_TRUE(t.session.turn_updates.empty());
}

TEST(TulmKernelStreamTest, ARunOfChunksKeepsOneTurnEntry) {
  Turn t;
  // Six chunks form three runs, m1, m2, m1. A chunk is compared only with the entry just before
  // it, so the return to m1 is recorded again.
  for (const char* id : {"m1", "m1", "m1", "m2", "m2", "m1"}) {
    t.Send(fmt::format(R"({{"sessionUpdate":"agent_message_chunk","messageId":"{}","content":"{}"}})", id, id));
  }
  // Chunks without an id form a run of their own, recorded as one entry holding nothing but the
  // kind.
  t.Send(R"({"sessionUpdate":"agent_message_chunk","content":"x"})");
  t.Send(R"({"sessionUpdate":"agent_message_chunk","content":"y"})");
  t.Send(R"({"sessionUpdate":"agent_thought_chunk","messageId":"t1","content":"z"})");
  EXPECT_EQ(t.session.turn_updates,
            J(R"([{"sessionUpdate":"user_message","content":[{"type":"text","text":"q"}]},
                  {"sessionUpdate":"agent_message_chunk","messageId":"m1"},
                  {"sessionUpdate":"agent_message_chunk","messageId":"m2"},
                  {"sessionUpdate":"agent_message_chunk","messageId":"m1"},
                  {"sessionUpdate":"agent_message_chunk"},
                  {"sessionUpdate":"agent_thought_chunk","messageId":"t1"}])"));

  // The history is the same as it would be from one entry per chunk.
  (void)t.Materialize();
  // An ASSERT, because the lines below index into the seed and would read past its end if it were
  // shorter.
  ASSERT_GE(t.session.history_seed.size(), 3u);
  // All four m1 chunks share one stream entry, although they were recorded as two runs. The second
  // run adds no item, and the text sits where the first one began.
  EXPECT_EQ(t.session.history_seed[1], J(R"({"role":"assistant","id":"m1","text":"m1m1m1m1"})"));
  EXPECT_EQ(t.session.history_seed[2], J(R"({"role":"assistant","id":"m2","text":"m2m2"})"));
}

TEST(TulmKernelStreamTest, WholeMessagesAfterChunks) {
  Turn t;
  t.Send(R"({"sessionUpdate":"agent_message_chunk","messageId":"m","content":"chunked"})");
  // The update has no content, so the event must carry the blocks gathered from the chunk.
  Json without = t.Send(R"({"sessionUpdate":"agent_message","messageId":"m","_meta":{"k":"v"}})");
  EXPECT_EQ(without["params"]["update"]["content"], J(R"([{"type":"text","text":"chunked"}])"));
  EXPECT_EQ(without["params"]["update"]["_meta"]["k"], "v");
  // `protocol` is still the first chunk's.
  EXPECT_EQ(without["params"]["update"]["_meta"]["protocol"]["params"]["update"]["sessionUpdate"],
            "agent_message_chunk");
  // Content in a whole message replaces the gathered text instead of extending it.
  Json with = t.Send(R"({"sessionUpdate":"agent_message","messageId":"m","content":"replaced"})");
  EXPECT_EQ(with["params"]["update"]["content"], J(R"([{"type":"text","text":"replaced"}])"));
  // Both whole updates already went out as events, so completing the turn emits nothing, even
  // though the message began as a chunk.
  EXPECT_TRUE(t.Materialize().empty());

  // A new turn gives an entry with no chunks behind it; the event then leaves `content` out
  // instead of sending an empty list.
  Turn fresh;
  Json bare = fresh.Send(R"({"sessionUpdate":"agent_message","messageId":"n"})");
  EXPECT_FALSE(bare["params"]["update"].contains("content"));
}

TEST(TulmKernelStreamTest, ThoughtsBindToTheirMessage) {
  Turn t;
  // The empty `tulm` table gives the thought's meta a place where the owner can be written.
  t.Send(R"({"sessionUpdate":"agent_thought_chunk","messageId":"T1","content":"hmm","_meta":{"tulm":{}}})");
  t.Send(R"({"sessionUpdate":"agent_message_chunk","messageId":"M","content":"answer"})");
  t.Send(R"({"sessionUpdate":"agent_message_chunk","messageId":"N","content":"more"})");
  // M came first after the thought, so N does not take it over.
  EXPECT_EQ(t.Owner("T1"), "M");
  t.Send(R"({"sessionUpdate":"agent_thought_chunk","messageId":"T2","content":"again"})");
  // A tool call can bind a thought too, through the message id in its `_meta.tulm`. N is already
  // known here, but it is the thought T2 that gets its owner from this update.
  t.Send(R"({"sessionUpdate":"tool_call_update","toolCallId":"c","status":"in_progress","_meta":{"tulm":{"messageId":"N"}}})");
  EXPECT_EQ(t.Owner("T2"), "N");

  // A whole thought names its owner in `_meta.tulm`, also in the update the
  // turn records.
  Json whole = t.Send(R"({"sessionUpdate":"agent_thought","messageId":"T1","content":"hmm","_meta":{"tulm":{"seq":4}}})");
  EXPECT_EQ(whole["params"]["update"]["_meta"]["tulm"]["ownerMessageId"], "M");
  EXPECT_EQ(t.session.turn_updates.back()["_meta"]["tulm"]["ownerMessageId"], "M");

  std::vector<Json> events = t.Materialize();
  ASSERT_EQ(events.size(), 3u);  // M, N and the thought T2; T1 came whole
  // First sight gave T1, M, N, T2. T1 had a full update and is skipped, which leaves T2 at index
  // 2.
  EXPECT_EQ(events[2]["id"], "T2");
  EXPECT_EQ(events[2]["params"]["update"]["sessionUpdate"], "agent_thought");
  EXPECT_EQ(events[2]["params"]["update"]["_meta"]["tulm"]["ownerMessageId"], "N");
  // The thought does not become an item of its own: the owner id pairs it with M, whose item
  // carries it as `thought`.
  EXPECT_EQ(t.session.history_seed[1], J(R"({"role":"assistant","id":"M","text":"answer","thought":"hmm"})"));
}

TEST(TulmKernelStreamTest, ToolCallsAndTerminalsCarryEarlierFields) {
  Turn t;
  // Gives the call a title and three `tulm` keys for the following updates to inherit.
  t.Send(R"({"sessionUpdate":"tool_call_update","toolCallId":"c","title":"Run ls","kind":"execute","status":"pending",
             "_meta":{"tulm":{"seq":2,"messageId":"m","callIndex":0}}})");
  Json snapshot = t.Send(R"({"sessionUpdate":"tool_call_update","toolCallId":"c","status":"in_progress","_meta":{"tulm":{"seq":0}}})");
  const Json& merged = snapshot["params"]["update"];
  EXPECT_EQ(merged["title"], "Run ls");
  // The snapshot keeps its own number and gains the call's other flags.
  EXPECT_EQ(merged["_meta"]["tulm"], J(R"({"seq":0,"messageId":"m","callIndex":0})"));
  // A null title is a value and not a gap, so "Run ls" must not be filled back in.
  Json cleared = t.Send(R"({"sessionUpdate":"tool_call_update","toolCallId":"c","title":null})");
  ASSERT_TRUE(cleared["params"]["update"].contains("title"));
  EXPECT_TRUE(cleared["params"]["update"]["title"].is_null());
  // The cleared title has to show in both places: the update recorded for the history and the
  // fields remembered for the next update.
  EXPECT_EQ(t.session.turn_updates.back()["title"], Json());
  EXPECT_EQ(t.session.tools["c"].fields["title"], Json());

  t.Send(R"({"sessionUpdate":"tool_call_content_chunk","toolCallId":"d","content":"one"})");
  t.Send(R"({"sessionUpdate":"tool_call_content_chunk","toolCallId":"d","content":"two"})");
  // The update has no content of its own, so the two chunks are filled in, in order of arrival.
  Json gathered = t.Send(R"({"sessionUpdate":"tool_call_update","toolCallId":"d","status":"completed"})");
  EXPECT_EQ(gathered["params"]["update"]["content"],
            J(R"([{"type":"content","content":{"type":"text","text":"one"}},
                  {"type":"content","content":{"type":"text","text":"two"}}])"));
  // The completed call has been forgotten. count is used because indexing would create the entry
  // again.
  EXPECT_EQ(t.session.tools.count("d"), 0u);

  t.Send(R"({"sessionUpdate":"terminal_output_chunk","terminalId":"t","data":"aGVs"})");
  // This chunk does not decode and is dropped; the output on both sides of it must still join up.
  t.Send(R"({"sessionUpdate":"terminal_output_chunk","terminalId":"t","data":"not base64!"})");
  t.Send(R"({"sessionUpdate":"terminal_output_chunk","terminalId":"t","data":"bG8="})");
  // The first full update of this terminal brings only a command and gets the output gathered from
  // chunks.
  Json terminal = t.Send(R"({"sessionUpdate":"terminal_update","terminalId":"t","command":"echo"})");
  EXPECT_EQ(terminal["params"]["update"]["output"]["data"], "aGVsbG8=");  // "hello"
  Json exited = t.Send(R"({"sessionUpdate":"terminal_update","terminalId":"t","exitStatus":{"exitCode":0},"cwd":null})");
  EXPECT_EQ(exited["params"]["update"]["command"], "echo");
  // An update with nothing but the id gets back every field remembered so far.
  Json later = t.Send(R"({"sessionUpdate":"terminal_update","terminalId":"t"})");
  EXPECT_EQ(later["params"]["update"]["exitStatus"], J(R"({"exitCode":0})"));
  // The null `cwd` is remembered as null, which differs from a directory that was never sent.
  EXPECT_EQ(t.session.terminals["t"].cwd.null, true);
}

TEST(TulmKernelStreamTest, ResetAndEndsOfATurn) {
  Turn t;
  t.Send(R"({"sessionUpdate":"agent_message_chunk","messageId":"m","content":"x"})");
  // Drops the recorded prompt along with the chunk, so the seed checked below stays empty as well.
  t.session.ResetTurnStreamState();
  EXPECT_TRUE(t.session.stream_entries.empty());
  EXPECT_TRUE(t.session.turn_updates.empty());
  EXPECT_TRUE(t.Materialize().empty());
  EXPECT_TRUE(t.session.history_seed.empty());
  // Without a waiting turn an idle state changes nothing.
  t.session.FinishTurn("end_turn", "", std::nullopt);
  // FinishTurn must not create a mailbox when no turn waits for one.
  EXPECT_EQ(t.session.turn_done, nullptr);
}

}  // namespace
}  // namespace tulm::executor::kernel
