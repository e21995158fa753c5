/*
 * Checks the conversion of stored events and the file that results from it. One test drives a
 * table of events through CodexResponseItemFromSessionEvent and compares the encoded text; the
 * other writes two rollouts into a temporary directory and reads the first back, with its
 * permission bits. Small helpers build the events and turn the optional item into a string, so
 * that a skipped event can be compared like any other.
 */
#include "internal/executor/codex/rollout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fileio.h"
#include "base/strings.h"
#include "base/testutil/files.h"

namespace tulm::executor::codex {
namespace {

// Sets only the method and the params, the two fields that the conversion reads.
acp::SessionEvent Stored(std::string method, Json params) {
  acp::SessionEvent e;
  e.method = std::move(method);
  e.params = acp::Params(std::move(params));
  return e;
}

acp::SessionEvent StoredUpdate(Json update) { return Stored("session/update", Json{{"sessionId", "s"}, {"update", update}}); }

// "none" cannot be mistaken for an item, whose encoding starts with a brace.
std::string RolloutItem(const acp::SessionEvent& e) {
  auto item = CodexResponseItemFromSessionEvent(e);
  return item ? json::Encode(*item) : "none";
}

// The wanted values are exact texts, not parsed JSON, so the order of the keys is tested too:
// `type` comes first and `call_id` comes last in a call but second in a result. The rows that
// expect "none" cover both events without a counterpart and params that are not an object.
TEST(CodexRollout, ItemsOfStoredEvents) {
  struct Case {
    const char* what;
    acp::SessionEvent event;
    std::string want;
  } cases[] = {
      {"prompt", Stored("session/prompt", {{"prompt", {{{"type", "image"}}, {{"type", "text"}, {"text", "hi"}}}}}),
       R"({"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]})"},
      {"a first empty text gives no message",
       Stored("session/prompt", {{"prompt", {{{"type", "text"}, {"text", ""}}, {{"type", "text"}, {"text", "x"}}}}}),
       "none"},
      {"assistant message", StoredUpdate({{"sessionUpdate", "agent_message"}, {"content", {{{"type", "text"}, {"text", "a"}},
                                                                                      {{"type", "text"}, {"text", "b"}}}}}),
       R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"ab"}]})"},
      {"assistant chunk", StoredUpdate({{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "c"}}}}),
       R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"c"}]})"},
      {"tool call", StoredUpdate({{"sessionUpdate", "tool_call_update"}, {"toolCallId", "t1"}, {"title", "ls"},
                            {"status", "in_progress"}, {"rawInput", {{"command", "ls"}}}}),
       R"({"type":"function_call","name":"ls","arguments":"{\"command\":\"ls\"}","call_id":"t1"})"},
      {"tool call without title or input", StoredUpdate({{"sessionUpdate", "tool_call_update"}, {"toolCallId", "t2"}}),
       R"({"type":"function_call","name":"t2","arguments":"null","call_id":"t2"})"},
      {"result as text", StoredUpdate({{"sessionUpdate", "tool_call_update"}, {"toolCallId", "t1"}, {"status", "completed"},
                                 {"rawOutput", "done"}}),
       R"({"type":"function_call_output","call_id":"t1","output":"done"})"},
      {"result as an object's JSON", StoredUpdate({{"sessionUpdate", "tool_call_update"}, {"toolCallId", "t1"},
                                             {"status", "completed"}, {"rawOutput", {{"exitCode", 0}}}}),
       R"({"type":"function_call_output","call_id":"t1","output":"{\"exitCode\":0}"})"},
      {"result without output is its status", StoredUpdate({{"sessionUpdate", "tool_call_update"}, {"toolCallId", "t1"},
                                                      {"status", "failed"}}),
       R"({"type":"function_call_output","call_id":"t1","output":"failed"})"},
      {"thought", StoredUpdate({{"sessionUpdate", "agent_thought"}, {"content", {{"type", "text"}, {"text", "hm"}}}}), "none"},
      {"plan", StoredUpdate({{"sessionUpdate", "plan_update"}}), "none"},
      {"state", StoredUpdate({{"sessionUpdate", "state_update"}, {"state", "idle"}}), "none"},
      {"own event", Stored("_tulm/handoff", {{"data", {{"from", "tulm"}}}}), "none"},
      {"params of another form", Stored("session/prompt", Json::array()), "none"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and `what` names the row that failed.
  for (const Case& c : cases) EXPECT_EQ(RolloutItem(c.event), c.want) << c.what;
}

TEST(CodexRollout, WritesANewPrivateFile) {
  testutil::TempDir dir("codex-rollout");
  std::string home = dir.path("codex");
  // Five events, of which the last, a usage update, has no counterpart: with the meta line that
  // makes 1 + 4 = 5 lines. The tool call appears twice, first pending and then completed, to give
  // a call and its result.
  std::vector<acp::SessionEvent> events = {
      Stored("session/prompt", {{"prompt", {{{"type", "text"}, {"text", "hi"}}}}}),
      StoredUpdate({{"sessionUpdate", "tool_call_update"}, {"toolCallId", "t1"}, {"title", "ls"}, {"status", "pending"}}),
      StoredUpdate({{"sessionUpdate", "tool_call_update"}, {"toolCallId", "t1"}, {"status", "completed"}}),
      StoredUpdate({{"sessionUpdate", "agent_message"}, {"content", {{{"type", "text"}, {"text", "hello"}}}}}),
      StoredUpdate({{"sessionUpdate", "usage_update"}, {"used", 3}}),
  };
  // An array of one object, which must come back unchanged as `dynamic_tools` in the meta line.
  Json tools = Json::array({{{"type", "function"}, {"name", "list_group_tools"}}});
  // Taken once and passed on each time, so that RolloutLocation below can work out the same
  // directory and file name again.
  auto now = std::chrono::system_clock::now();
  auto first = WriteCodexRollout(home, events, "/w", tools, now);
  ASSERT_TRUE(first) << first.error().Message();
  auto second = WriteCodexRollout(home, events, "/w", tools, now);
  ASSERT_TRUE(second) << second.error().Message();
  // Both calls have the same home, events and time, so the paths can differ only by the id. With
  // equal names the second call would already have failed on O_EXCL.
  EXPECT_NE(first->path, second->path);

  auto where = RolloutLocation(home, first->id, now);
  ASSERT_TRUE(where);
  EXPECT_EQ(first->path, where->dir + "/" + where->file_name);
  EXPECT_TRUE(where->file_name.starts_with("rollout-") && where->file_name.ends_with("-" + first->id + ".jsonl"));
  struct stat st;
  ASSERT_EQ(::stat(first->path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Goes up from the day's directory by cutting the last path element each time, and stops once
  // the path is no longer than `home`. That checks four directories: day, month, year and
  // sessions, but not `home` itself.
  for (std::string d = where->dir; d.size() > home.size(); d = d.substr(0, d.rfind('/'))) {
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }

  auto text = fileio::ReadFile(first->path);
  ASSERT_TRUE(text);
  // The final newline is cut off first; otherwise Split would give an empty sixth element.
  auto lines = Split(std::string_view(*text).substr(0, text->size() - 1), "\n");
  ASSERT_EQ(lines.size(), 5u);  // the meta, the message, the call, its result, the answer
  Json meta = json::Parse(lines[0]).value();
  std::string stamp = meta["timestamp"];
  // Whole seconds in UTC: 10 characters of date, the T, 8 of time and the Z make 20.
  EXPECT_EQ(stamp.size(), 20u);
  EXPECT_EQ(stamp.back(), 'Z');
  EXPECT_EQ(meta["type"], "session_meta");
  // Compares the whole object, so an additional or missing key fails as well as a wrong value. The
  // payload repeats the timestamp of its line.
  EXPECT_EQ(meta["payload"], (Json{{"session_id", first->id}, {"id", first->id}, {"timestamp", stamp},
                                   {"cwd", "/w"}, {"originator", "tulm-go-cli"}, {"cli_version", "1"},
                                   {"source", "cli"}, {"model_provider", "tulm"}, {"dynamic_tools", tools}}));
  // Each entry is the item's type, a colon and its role. Calls and results have no role, so theirs
  // end with the colon.
  std::vector<std::string> kinds;
  for (size_t i = 1; i < lines.size(); ++i) {
    Json line = json::Parse(lines[i]).value();
    EXPECT_EQ(line["timestamp"], stamp);
    EXPECT_EQ(line["type"], "response_item");
    kinds.push_back(line["payload"]["type"].get<std::string>() + ":" + line["payload"].value("role", ""));
  }
  // The items keep the order of the events, and the usage update has left no trace.
  EXPECT_EQ(kinds, (std::vector<std::string>{"message:user", "function_call:", "function_call_output:",
                                             "message:assistant"}));

  // A home of one blank counts as empty and fails in RolloutLocation, before any directory is
  // made.
  auto blank = WriteCodexRollout(" ", events, "/w", tools, now);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "codex runtime home is required");
}

}  // namespace
}  // namespace tulm::executor::codex
