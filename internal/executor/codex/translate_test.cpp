/*
 * Feeds made-up messages of the Codex child through the translation and compares the stored form
 * of each result with expected JSON. Two table-driven tests cover the bulk: messages that become a
 * session/update, and messages that go out under a `_codex/` method or give nothing. The later
 * tests look at session metadata, request ids, install progress and events too large to store
 * whole. Input is built with Ev and Item, and results pass through Stored, so expectations
 * describe the encoded params rather than the C++ types.
 */
#include "internal/executor/codex/translate.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "internal/acp/readers.h"

namespace tulm::executor::codex {
namespace {

// Must not be 0, which would make the translation take the current time and break the exact
// comparison of event times.
constexpr int64_t kTime = 1700000000123;

// The expected JSON below is built on the session, thread and default turn set here. Pass an empty
// turn for a message outside a turn. The size, request id and synthetic flag keep their defaults,
// so a test that needs them sets them on the returned event.
CodexEvent Ev(std::string method, Json params, std::string turn = "t1") {
  CodexEvent e;
  e.session_id = "s1";
  e.thread_id = "th1";
  e.turn_id = std::move(turn);
  e.method = std::move(method);
  e.params = std::move(params);
  e.time_ms = kTime;
  return e;
}

// The event as it is stored: {id, method, params}.
Json Stored(const acp::SessionEvent& e) {
  auto params = e.params.ToJson();
  EXPECT_TRUE(params.has_value());
  // EXPECT_TRUE records a failed encoding without leaving the function, so an empty result can
  // reach this line; null takes its place instead of a dereference.
  return Json{{"id", e.id}, {"method", e.method}, {"params", params ? *params : Json()}};
}

// The update without the raw upstream message, which one case checks apart.
Json UpdateWithoutProtocol(const Json& stored) {
  // Works on a copy, since the caller still reads `_meta.protocol` from the same stored event
  // afterwards.
  Json u = stored["params"]["update"];
  if (u.contains("_meta")) u["_meta"].erase("protocol");
  return u;
}

// `extra` is merged last, so a key in it would win over the default id or type. Expected ids are
// built on the fixed i1: i1 itself, or i1:update where a tool item completes.
Json Item(std::string type, Json extra) {
  Json item = {{"id", "i1"}, {"type", std::move(type)}};
  for (auto it = extra.begin(); it != extra.end(); ++it) item[it.key()] = *it;
  return item;
}

// One message and the update it must become. The loop also expects null metadata, so messages that
// report metadata do not belong in this table.
struct UpdateCase {
  std::string name;
  std::string method;
  // File moves occur with both `move_path` and `movePath`. Either makes the change a move, titled
  // and located by the new path: a.txt moved to b.txt is titled b.txt. A null `movePath` counts as
  // no move.
  Json params;
  // A tool item's start and end must have different ids, i1 and i1:update, because they are stored
  // apart. An agent message uses i1 for both.
  std::string want_id;  // empty: a fresh id
  Json want_update;     // without _meta.protocol
};

// Message and reasoning deltas without an itemId fall back to an id made from the turn,
// t1:assistant or t1:reasoning. It serves as both event id and messageId, so such chunks of one
// turn still belong together. Output deltas have no such fallback; the next test covers them.
TEST(CodexTranslate, SessionUpdatesByMethodAndItemType) {
  const Json meta = {{"agent", "codex"}, {"threadId", "th1"}, {"turnId", "t1"}};
  // Returns a copy of `meta` with more keys, for updates that put details such as cwd or exitCode
  // under `_meta`; `meta` itself stays unchanged for the other cases.
  auto with = [&](Json extra) {
    Json m = meta;
    for (auto it = extra.begin(); it != extra.end(); ++it) m[it.key()] = *it;
    return m;
  };
  const Json text_hi = {{"type", "text"}, {"text", "hi"}};
  // Absent and null fields are the subtle part. The started command has null output and exit code:
  // it still gets an empty text block, but no rawOutput. Null `arguments` likewise give no
  // rawInput. For a tool item without a status the method decides: item/started gives in_progress,
  // item/completed gives completed. A declined command is reported as failed. Reasoning joins the
  // non-empty strings of summary, then content, with newlines, so "a", "", 3 and "b" become
  // "a\nb".
  const std::vector<UpdateCase> cases = {
      {"message delta", "item/agentMessage/delta", {{"itemId", "m1"}, {"delta", "hi"}}, "m1",
       {{"sessionUpdate", "agent_message_chunk"}, {"messageId", "m1"}, {"content", text_hi}, {"_meta", meta}}},
      {"message delta without item", "item/agentMessage/delta", {{"delta", "hi"}}, "t1:assistant",
       {{"sessionUpdate", "agent_message_chunk"}, {"messageId", "t1:assistant"}, {"content", text_hi}, {"_meta", meta}}},
      {"reasoning delta", "item/reasoning/textDelta", {{"delta", "hi"}}, "t1:reasoning",
       {{"sessionUpdate", "agent_thought_chunk"}, {"messageId", "t1:reasoning"}, {"content", text_hi}, {"_meta", meta}}},
      {"summary delta", "item/reasoning/summaryTextDelta", {{"itemId", "r1"}, {"delta", "hi"}}, "r1",
       {{"sessionUpdate", "agent_thought_chunk"}, {"messageId", "r1"}, {"content", text_hi}, {"_meta", meta}}},
      {"output delta", "item/commandExecution/outputDelta", {{"itemId", "c1"}, {"delta", "hi"}}, "c1:output",
       {{"sessionUpdate", "tool_call_content_chunk"},
        {"toolCallId", "c1"},
        {"content", {{"type", "content"}, {"content", text_hi}}},
        {"_meta", meta}}},
      {"agent message started", "item/started", {{"item", Item("agentMessage", {{"text", "hi"}})}}, "i1",
       {{"sessionUpdate", "agent_message_chunk"}, {"messageId", "i1"}, {"content", text_hi}, {"_meta", meta}}},
      {"agent message completed", "item/completed", {{"item", Item("agentMessage", {{"text", "hi"}})}}, "i1",
       {{"sessionUpdate", "agent_message"}, {"messageId", "i1"}, {"content", Json::array({text_hi})}, {"_meta", meta}}},
      {"reasoning completed", "item/completed",
       {{"item", Item("reasoning", {{"summary", {"a", "", 3}}, {"content", {"b"}}})}}, "i1",
       {{"sessionUpdate", "agent_thought"},
        {"messageId", "i1"},
        {"content", Json::array({{{"type", "text"}, {"text", "a\nb"}}})},
        {"_meta", meta}}},
      {"plan item started", "item/started", {{"item", Item("plan", {{"text", "do it"}})}}, "i1",
       {{"sessionUpdate", "plan_update"},
        {"plan",
         {{"type", "items"},
          {"planId", "codex-item-plan:i1"},
          {"entries", Json::array({{{"content", "do it"}, {"priority", "medium"}, {"status", "in_progress"}}})}}},
        {"_meta", meta}}},
      {"command started", "item/started",
       {{"item", Item("commandExecution", {{"command", "ls"}, {"cwd", "/w"}, {"status", "inProgress"},
                                           {"aggregatedOutput", nullptr}, {"exitCode", nullptr}})}},
       "i1",
       {{"sessionUpdate", "tool_call_update"},
        {"toolCallId", "i1"},
        {"title", "ls"},
        {"kind", "execute"},
        {"status", "in_progress"},
        {"content", Json::array({{{"type", "content"}, {"content", {{"type", "text"}, {"text", ""}}}}})},
        {"rawInput", {{"command", "ls"}, {"cwd", "/w"}}},
        {"_meta", with({{"cwd", "/w"}})}}},
      {"command declined", "item/completed",
       {{"item", Item("commandExecution", {{"command", "rm x"}, {"cwd", "/w"}, {"status", "declined"},
                                           {"aggregatedOutput", "no"}, {"exitCode", 1}})}},
       "i1:update",
       {{"sessionUpdate", "tool_call_update"},
        {"toolCallId", "i1"},
        {"title", "rm x"},
        {"kind", "execute"},
        {"status", "failed"},
        {"content", Json::array({{{"type", "content"}, {"content", {{"type", "text"}, {"text", "no"}}}}})},
        {"rawInput", {{"command", "rm x"}, {"cwd", "/w"}}},
        {"rawOutput", {{"exitCode", 1}}},
        {"_meta", with({{"cwd", "/w"}, {"exitCode", 1}})}}},
      {"file moved (snake case)", "item/completed",
       {{"item", Item("fileChange", {{"status", "completed"},
                                     {"changes", Json::array({{{"path", "a.txt"}, {"diff", "@@"},
                                                               {"kind", {{"type", "update"}, {"move_path", "b.txt"}}}}})}})}},
       "i1:update",
       {{"sessionUpdate", "tool_call_update"},
        {"toolCallId", "i1"},
        {"title", "b.txt"},
        {"kind", "move"},
        {"status", "completed"},
        {"content", Json::array({{{"type", "diff"},
                                  {"changes", Json::array({{{"operation", "move"}, {"oldPath", "a.txt"}, {"path", "b.txt"}}})},
                                  {"patch", {{"format", "git_patch"}, {"text", "@@"}}}}})},
        {"locations", Json::array({{{"path", "b.txt"}}})},
        {"_meta", meta}}},
      {"file added and deleted (camel case move ignored when null)", "item/started",
       {{"item", Item("fileChange", {{"changes", Json::array({{{"path", "n.txt"}, {"diff", ""}, {"kind", {{"type", "add"}}}},
                                                             {{"path", "o.txt"}, {"kind", {{"type", "delete"}, {"movePath", nullptr}}}}})}})}},
       "i1",
       {{"sessionUpdate", "tool_call_update"},
        {"toolCallId", "i1"},
        {"title", "n.txt"},
        {"kind", "edit"},
        {"status", "in_progress"},
        {"content", Json::array({{{"type", "diff"}, {"changes", Json::array({{{"operation", "add"}, {"path", "n.txt"}}})}},
                                 {{"type", "diff"}, {"changes", Json::array({{{"operation", "delete"}, {"path", "o.txt"}}})}}})},
        {"locations", Json::array({{{"path", "n.txt"}}, {{"path", "o.txt"}}})},
        {"_meta", meta}}},
      {"camel case move", "item/started",
       {{"item", Item("fileChange", {{"changes", Json::array({{{"path", "a"}, {"kind", {{"type", "update"}, {"movePath", "b"}}}}})}})}},
       "i1",
       {{"sessionUpdate", "tool_call_update"},
        {"toolCallId", "i1"},
        {"title", "b"},
        {"kind", "move"},
        {"status", "in_progress"},
        {"content", Json::array({{{"type", "diff"},
                                  {"changes", Json::array({{{"operation", "move"}, {"oldPath", "a"}, {"path", "b"}}})}}})},
        {"locations", Json::array({{{"path", "b"}}})},
        {"_meta", meta}}},
      {"mcp tool call", "item/completed",
       {{"item", Item("mcpToolCall", {{"server", ""}, {"tool", "t"}, {"status", "failed"}, {"arguments", {{"a", 1}}},
                                      {"result", nullptr}, {"error", {{"message", "x"}}}})}},
       "i1:update",
       {{"sessionUpdate", "tool_call_update"},
        {"toolCallId", "i1"},
        {"title", "t"},
        {"kind", "other"},
        {"status", "failed"},
        {"rawInput", {{"a", 1}}},
        {"rawOutput", {{"error", {{"message", "x"}}}}},
        {"_meta", with({{"server", ""}, {"tool", "t"}})}}},
      {"dynamic tool call", "item/started",
       {{"item", Item("dynamicToolCall", {{"tool", "list_group_tools"}, {"arguments", nullptr}})}}, "i1",
       {{"sessionUpdate", "tool_call_update"},
        {"toolCallId", "i1"},
        {"title", "list_group_tools"},
        {"kind", "other"},
        {"status", "in_progress"},
        {"_meta", with({{"namespace", ""}, {"tool", "list_group_tools"}})}}},
      {"web search", "item/completed", {{"item", Item("webSearch", {{"query", "q"}})}}, "i1:update",
       {{"sessionUpdate", "tool_call_update"},
        {"toolCallId", "i1"},
        {"title", "q"},
        {"kind", "fetch"},
        {"status", "completed"},
        {"rawInput", {{"query", "q"}}},
        {"_meta", meta}}},
      {"review mode", "item/started", {{"item", Item("enteredReviewMode", Json::object())}}, "i1",
       {{"sessionUpdate", "config_option_update"},
        {"configOptions", Json::array({{{"type", "select"},
                                        {"configId", "mode"},
                                        {"name", "Mode"},
                                        {"currentValue", "review"},
                                        {"options", Json::array({{{"value", "code"}, {"name", "Code"}},
                                                                 {{"value", "review"}, {"name", "Review"}}})}}})},
        {"_meta", meta}}},
      {"turn plan", "turn/plan/updated",
       {{"explanation", "why"}, {"plan", Json::array({{{"step", "a"}, {"status", "completed"}},
                                                     {{"step", "b"}, {"status", "inProgress"}},
                                                     {{"status", "pending"}}})}},
       "codex-plan:t1",
       {{"sessionUpdate", "plan_update"},
        {"plan", {{"type", "items"},
                  {"planId", "codex-plan:t1"},
                  {"entries", Json::array({{{"content", "a"}, {"priority", "medium"}, {"status", "completed"}},
                                           {{"content", "b"}, {"priority", "medium"}, {"status", "in_progress"}},
                                           {{"content", ""}, {"priority", "medium"}, {"status", "pending"}}})}}},
        {"_meta", with({{"explanation", "why"}})}}},
      {"status active", "thread/status/changed", {{"status", {{"type", "active"}}}}, "",
       {{"sessionUpdate", "state_update"}, {"state", "running"}, {"_meta", meta}}},
      {"status idle", "thread/status/changed", {{"status", {{"type", "idle"}}}}, "",
       {{"sessionUpdate", "state_update"}, {"state", "idle"}, {"_meta", meta}}},
      {"token usage", "thread/tokenUsage/updated",
       {{"tokenUsage", {{"modelContextWindow", 200000.0}, {"total", {{"totalTokens", 12.9}}}}}}, "",
       {{"sessionUpdate", "usage_update"},
        {"size", 200000},
        {"used", 12},
        {"_meta", with({{"tokenUsage", {{"modelContextWindow", 200000.0}, {"total", {{"totalTokens", 12.9}}}}}})}}},
      {"token usage missing", "thread/tokenUsage/updated", Json::object(), "",
       {{"sessionUpdate", "usage_update"}, {"size", 0}, {"used", 0}, {"_meta", meta}}},
  };
  for (const UpdateCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = CodexRegistryEvent(Ev(c.method, c.params));
    // Fatal, because the event is dereferenced below. It ends the whole test, so the remaining
    // cases do not run after a failure here.
    ASSERT_TRUE(out.event.has_value());
    EXPECT_EQ(out.session_id, "s1");
    EXPECT_TRUE(out.metadata.is_null());
    Json stored = Stored(*out.event);
    EXPECT_EQ(stored["method"], "session/update");
    EXPECT_EQ(stored["params"]["sessionId"], "s1");
    if (c.want_id.empty()) {
      // A fresh id differs from run to run, so only its length is checked.
      EXPECT_EQ(out.event->id.size(), 36u);
    } else {
      EXPECT_EQ(out.event->id, c.want_id);
    }
    EXPECT_EQ(out.event->time, kTime);
    // Comparing the whole update pins down the edge values too: a total of 12.9 tokens is cut to
    // 12, and a missing tokenUsage gives 0 for both size and used, with no tokenUsage key in
    // `_meta`.
    EXPECT_EQ(UpdateWithoutProtocol(stored), c.want_update) << stored.dump();
    // The raw params are kept because Ev leaves params_bytes at 0, below the keep limit. No `id`
    // key is expected, as these messages carry no request id.
    EXPECT_EQ(stored["params"]["update"]["_meta"]["protocol"],
              (Json{{"method", c.method}, {"params", c.params}}));
  }
}

// One message that has no session update of its own and must go out as a custom event.
struct CustomCase {
  std::string name;
  std::string method;
  Json params;
  // The prefix goes before the child's method, except for a completed compaction, which is named
  // after its item type: item/completed becomes _codex/contextCompaction.
  std::string want_method;
  std::string want_id;  // empty: a fresh id
  // Compared with `_meta` included. No `protocol` is expected there, since `data` already carries
  // the child's params or item.
  Json want;            // the params as stored
};

TEST(CodexTranslate, CustomEventsAndNothing) {
  const Json meta = {{"agent", "codex"}, {"threadId", "th1"}, {"turnId", "t1"}};
  const Json compaction = Item("contextCompaction", Json::object());
  // This status is passed on as it is, whereas the tool items in the table above have theirs
  // mapped.
  const Json other = Item("imageView", {{"status", "weird"}});
  // Without a status the method supplies one, here completed for item/completed.
  const Json no_status = Item("imageView", Json::object());
  // Some known methods land here because of their content: an output delta without itemId names no
  // tool call, an agentMessage lacks its id, and a thread status is neither active nor idle. Where
  // the item has an id, it becomes the event id. The imageView items also gain `toolCallId` and
  // `status`; compaction gets neither, but its `_meta` is marked with `contextDeleted`.
  const std::vector<CustomCase> cases = {
      {"unknown method", "turn/completed", {{"turn", {{"id", "t1"}}}}, "_codex/turn/completed", "",
       {{"sessionId", "s1"}, {"data", {{"turn", {{"id", "t1"}}}}}, {"_meta", meta}}},
      {"other status", "thread/status/changed", {{"status", {{"type", "systemError"}}}},
       "_codex/thread/status/changed", "",
       {{"sessionId", "s1"}, {"data", {{"status", {{"type", "systemError"}}}}}, {"_meta", meta}}},
      {"output delta without item", "item/commandExecution/outputDelta", {{"delta", "x"}},
       "_codex/item/commandExecution/outputDelta", "", {{"sessionId", "s1"}, {"data", {{"delta", "x"}}}, {"_meta", meta}}},
      {"item without id", "item/started", {{"item", {{"type", "agentMessage"}}}}, "_codex/item/started", "",
       {{"sessionId", "s1"}, {"data", {{"item", {{"type", "agentMessage"}}}}}, {"_meta", meta}}},
      {"compaction", "item/completed", {{"item", compaction}}, "_codex/contextCompaction", "i1",
       {{"sessionId", "s1"}, {"data", compaction}, {"_meta", {{"agent", "codex"}, {"threadId", "th1"}, {"turnId", "t1"}, {"contextDeleted", true}}}}},
      {"other item type", "item/started", {{"item", other}}, "_codex/item/started", "i1",
       {{"sessionId", "s1"}, {"toolCallId", "i1"}, {"status", "weird"}, {"data", other}, {"_meta", meta}}},
      {"other item completed", "item/completed", {{"item", no_status}}, "_codex/item/completed", "i1",
       {{"sessionId", "s1"}, {"toolCallId", "i1"}, {"status", "completed"}, {"data", no_status}, {"_meta", meta}}},
      {"a request", "item/tool/requestUserInput", {{"questions", Json::array()}}, "_codex/item/tool/requestUserInput", "",
       {{"sessionId", "s1"}, {"data", {{"questions", Json::array()}}}, {"_meta", meta}}},
  };
  for (const CustomCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = CodexSessionEvent(Ev(c.method, c.params));
    ASSERT_TRUE(event.has_value());
    Json stored = Stored(*event);
    EXPECT_EQ(stored["method"], c.want_method);
    if (c.want_id.empty()) {
      EXPECT_EQ(event->id.size(), 36u);
    } else {
      EXPECT_EQ(event->id, c.want_id);
    }
    EXPECT_EQ(stored["params"], c.want);
  }

  // Nothing for the user's own message, or for reasoning without text.
  for (const char* method : {"item/started", "item/completed"}) {
    // The user's message is dropped even though it has content, both at its start and at its end.
    EXPECT_FALSE(CodexSessionEvent(Ev(method, {{"item", Item("userMessage", {{"content", "x"}})}})));
    EXPECT_FALSE(CodexSessionEvent(Ev(method, {{"item", Item("reasoning", {{"summary", Json::array()}})}})));
  }
  EXPECT_FALSE(CodexSessionEvent(Ev("item/started", {{"item", Item("agentMessage", {{"text", ""}})}})));
}

TEST(CodexTranslate, StartedEventsCarryMetadata) {
  CodexEvent synthetic = Ev("turn/started", {{"threadId", "th1"}, {"turn", {{"id", "t1"}}}});
  // Ev builds messages as if from the child; the flag marks this one as the host's own, which must
  // give metadata and nothing to show.
  synthetic.synthetic = true;
  auto out = CodexRegistryEvent(synthetic);
  // Empty because there is no event to report; the metadata still names the session itself.
  EXPECT_EQ(out.session_id, "");
  EXPECT_FALSE(out.event);
  EXPECT_EQ(out.metadata, (Json{{"sessionId", "s1"}, {"codexThreadId", "th1"}, {"codexTurnId", "t1"}}));

  // Codex's own announcement is also shown, as a custom event.
  CodexEvent own = Ev("thread/started", {{"thread", {{"id", "th1"}}}}, "");
  out = CodexRegistryEvent(own);
  EXPECT_EQ(out.session_id, "s1");
  ASSERT_TRUE(out.event);
  EXPECT_EQ(out.event->method, "_codex/thread/started");
  // An empty turn id leaves `codexTurnId` out altogether, so merging this metadata brings no empty
  // turn into the session's `addition`.
  EXPECT_EQ(out.metadata, (Json{{"sessionId", "s1"}, {"codexThreadId", "th1"}}));
}

TEST(CodexTranslate, RequestIdAndInstallProgress) {
  CodexEvent request = Ev("item/commandExecution/requestApproval", {{"itemId", "c1"}});
  // Raw JSON text of the number 0, which is a real id and distinct from the empty string that
  // means no request.
  request.request_id = "0";
  auto event = CodexSessionEvent(request);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->method, "_codex/item/commandExecution/requestApproval");

  // A request id reaches `_meta.protocol` of a translated update with its
  // JSON type.
  CodexEvent delta = Ev("item/agentMessage/delta", {{"delta", "x"}});
  // The inner quotes belong to the raw JSON text, which decodes to the string r-1; the bare word
  // would not be valid JSON.
  delta.request_id = "\"r-1\"";
  Json stored = Stored(*CodexSessionEvent(delta));
  EXPECT_EQ(stored["params"]["update"]["_meta"]["protocol"]["id"], "r-1");

  struct Case {
    Json update;
    std::string want_id;
  };
  // Install progress already arrives as a session update, so its event id follows from the
  // update's kind and status: the bare tool call id while in progress, :output for a content
  // chunk, :update once completed. This is the same scheme as for the child's command items and
  // keeps the three events apart.
  for (const Case& c : std::vector<Case>{
           {{{"sessionUpdate", "tool_call_update"}, {"toolCallId", "codex-auto-install"}, {"status", "in_progress"}},
            "codex-auto-install"},
           {{{"sessionUpdate", "tool_call_content_chunk"}, {"toolCallId", "codex-auto-install"}},
            "codex-auto-install:output"},
           {{{"sessionUpdate", "tool_call_update"}, {"toolCallId", "codex-auto-install"}, {"status", "completed"}},
            "codex-auto-install:update"},
       }) {
    Json params = {{"sessionId", "s1"}, {"update", c.update}};
    CodexEvent install = Ev("session/update", params, "");
    install.thread_id.clear();
    auto e = CodexSessionEvent(install);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->id, c.want_id);
    // An update that is already in session terms passes through unchanged, without an added
    // `_meta`.
    EXPECT_EQ(Stored(*e)["params"], params);
  }
  // Here `update` is a string rather than an object, so the message falls back to a custom event
  // instead of being dropped.
  auto bad = CodexSessionEvent(Ev("session/update", {{"update", "x"}}));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->method, "_codex/session/update");
}

// A huge item stays readable from the store: its raw message becomes a
// marker, and what still does not fit becomes a marker event of its own.
TEST(CodexTranslate, OversizedEventsStayStorable) {
  // 2 << 20 is 2,097,152 bytes: above kCodexProtocolKeepBytes (1 MiB) but below
  // kCodexStoredEventLimit (8 MiB), so this first part crosses only the lower limit.
  std::string big(2 << 20, 'x');
  CodexEvent e = Ev("item/completed", {{"item", Item("commandExecution", {{"aggregatedOutput", big}})}});
  // Ev leaves this at 0, meaning small or unknown, so it has to be set for the raw message to
  // count as large. The same figure must reappear in the marker's `bytes`.
  e.params_bytes = big.size() + 100;
  auto event = CodexSessionEvent(e);
  ASSERT_TRUE(event);
  Json stored = Stored(*event);
  EXPECT_EQ(event->id, "i1:update");
  EXPECT_EQ(stored["params"]["update"]["_meta"]["protocol"]["params"],
            (Json{{"truncated", true}, {"bytes", e.params_bytes}}));
  // Only the raw copy is replaced; the output shown in the update stays whole.
  EXPECT_EQ(stored["params"]["update"]["content"][0]["content"]["text"], big);

  // '<' is written as six bytes: 2 MiB of them do not fit.
  std::string angles(2 << 20, '<');
  // params_bytes keeps its earlier value, still above the lower limit. The text alone now encodes
  // to 6 * 2,097,152 = 12,582,912 bytes, past the 8 MiB limit even without the raw copy.
  e.params = {{"item", Item("commandExecution", {{"aggregatedOutput", angles}})}};
  event = CodexSessionEvent(e);
  ASSERT_TRUE(event);
  // The marker keeps the id the full event would have had, although its method changes to the
  // custom form.
  EXPECT_EQ(event->id, "i1:update");
  EXPECT_EQ(event->method, "_codex/item/completed");
  // The size is taken from the encoded text, because escaping makes it far larger than the string
  // in memory.
  auto text = acp::Marshal(*event);
  ASSERT_TRUE(text);
  EXPECT_LT(text->size(), 1024u);
  EXPECT_NE(text->find("\"truncated\":true"), std::string::npos);
}

}  // namespace
}  // namespace tulm::executor::codex
