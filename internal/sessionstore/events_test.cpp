/*
 * Checks the event log from the bottom up: how an event is sorted into a track, how lines are read
 * from and appended to the JSON log, how the store numbers and keeps events, and how its memory
 * cache stays within a byte budget. The file tests put raw text on disk and compare it with what
 * ReadEvents and the append functions make of it. The store tests go through UpsertEvent, Events
 * and ReloadSession and compare the caller's record, the set in memory and the lines on disk. The
 * order of upserts within a test matters: an event without numbers of its own takes the next ones
 * from the session's counters, so later expectations rest on earlier calls. Closing and reopening
 * the store drops what is only in memory and shows what the log alone gives back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "base/strings.h"
#include "internal/acp/content.h"
#include "internal/acp/update.h"
#include "internal/sessionstore/eventfile.h"
#include "internal/sessionstore/testing.h"

namespace tulm::sessionstore {
namespace {

namespace fs = std::filesystem;
using acp::SessionEvent;
using testutil::ModeOf;
using testutil::ReadAll;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Params built on this are typed, not generic JSON, so TrackOf has to find the sequence number in
// the message's own meta, and an upsert has no JSON object to stamp a number into.
std::shared_ptr<const acp::Update> TypedMessage(Json meta) {
  acp::AgentMessage m;
  m.meta = std::move(meta);
  return std::make_shared<acp::SessionUpdateVariantAgentMessage>("agent_message", std::move(m));
}

// The typed counterpart of a generic chunk update: TrackOf must flag it as a chunk without any
// JSON to look at.
std::shared_ptr<const acp::Update> TypedChunk() {
  acp::ContentChunk c;
  c.content = acp::Text("hi");
  return std::make_shared<acp::SessionUpdateVariantAgentMessageChunk>("agent_message_chunk", std::move(c));
}

// Holds the kind and nothing else. With no `_meta` TrackOf finds sequence number 0, which leaves
// the numbering of model events to the store's counter.
Json Update(std::string_view kind) { return Json{{"update", {{"sessionUpdate", kind}}}}; }

// Each row gives a method and params with the track, sequence number and chunk flag expected for
// them. Generic and typed params stand in the same table because both must be classified alike.
TEST(TrackTest, TrackOf) {
  struct Case {
    std::string method;
    acp::Params params;
    std::string_view track;
    int64_t seq;
    bool chunk;
  };
  // The number sits in the update's own `_meta`, not in one beside `update`; a number at the outer
  // level is not picked up by TrackOf, as the event "k" in UpsertStampsAndAppends shows. The value
  // is passed as JSON so that rows can give it as an integer, a string or a fraction.
  auto with_seq = [](Json seq) {
    return Json{{"update", {{"sessionUpdate", "agent_message"}, {"_meta", {{"tulm", {{"seq", seq}}}}}}}};
  };
  // An update whose kind is empty, not a string or absent falls to the model track. Kinds and
  // methods are matched by exact case, so "Agent_Message_Chunk" is no chunk and "Session/Prompt"
  // is not the user's. A sequence number may be written as the string "12", and 3.9 is cut to 3. A
  // number is taken on other tracks too: "_tulm/handoff" keeps its 4.
  std::vector<Case> cases = {
      {"session/prompt", Json::object(), kTrackUser, 0, false},
      {"session/update", Update("state_update"), kTrackMeta, 0, false},
      {"session/update", Update("agent_message"), kTrackModel, 0, false},
      {"session/update", Update(""), kTrackModel, 0, false},
      {"session/update", Json{{"update", {{"sessionUpdate", 5}}}}, kTrackModel, 0, false},
      {"session/update", Json::object(), kTrackModel, 0, false},
      {"session/update", Update("agent_message_chunk"), kTrackModel, 0, true},
      {"session/update", Update("user_message_chunk"), kTrackModel, 0, true},
      {"session/update", Update("agent_thought_chunk"), kTrackModel, 0, true},
      {"session/update", Update("terminal_output_chunk"), kTrackModel, 0, true},
      {"session/update", Update("tool_call_content_chunk"), kTrackModel, 0, true},
      {"session/update", Update("Agent_Message_Chunk"), kTrackModel, 0, false},
      {"session/update", with_seq(7), kTrackModel, 7, false},
      {"session/update", with_seq("12"), kTrackModel, 12, false},
      {"session/update", with_seq(3.9), kTrackModel, 3, false},
      {"_tulm/history/compacted", Json::object(), kTrackModel, 0, false},
      {"_tulm/handoff", with_seq(4), kTrackSystem, 4, false},
      {"session/request_permission", Json::object(), kTrackSystem, 0, false},
      {"Session/Prompt", Json::object(), kTrackSystem, 0, false},
      {"session/update", acp::SessionNotification{"s", TypedMessage({{"tulm", {{"seq", 9}}}})}, kTrackModel, 9, false},
      {"session/update", acp::SessionNotification{"s", TypedChunk()}, kTrackModel, 0, true},
      {"session/update", acp::SessionNotification{"s", nullptr}, kTrackModel, 0, false},
      {"session/update", acp::StateNotify("tulm", "s", "idle", "end_turn").second, kTrackMeta, 0, false},
  };
  for (const Case& c : cases) {
    Track t = TrackOf(c.method, c.params);
    auto text = c.params.Marshal();
    // Many rows share one method, so the encoded params are what tells a failing row from its
    // neighbours.
    std::string label = c.method + " " + (text ? *text : "?");
    EXPECT_EQ(t.track, c.track) << label;
    EXPECT_EQ(t.seq, c.seq) << label;
    EXPECT_EQ(t.chunk, c.chunk) << label;
    // The shortcut must agree with the full classification for every row, or callers of the two
    // would disagree on which events belong to the model.
    EXPECT_EQ(IsModelTrack(c.method, c.params), c.track == kTrackModel) << label;
  }
}

class EventFileTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp_{"eventfile_test"};
  // Initialized from tmp_, so it must stay declared after it: members are set up in the order of
  // their declaration.
  const fs::path file_ = fs::path(tmp_.path()) / "session.jsonl";
  // Replaces the whole file, so one test can go through several starting states. The function
  // returns void because ASSERT_TRUE can only be used in such a function.
  void Write(std::string_view text) { ASSERT_TRUE(fileio::WriteFile(file_, text, 0600)); }
  // Keeps the order of the events, so a comparison with ElementsAre checks the sorting as well as
  // which events are there.
  static std::vector<std::string> Ids(const std::vector<SessionEvent>& events) {
    std::vector<std::string> ids;
    for (const SessionEvent& e : events) ids.push_back(e.id);
    return ids;
  }
};

// The text also has an indented line and a blank one between the events; neither may hinder the
// reading.
TEST_F(EventFileTest, LaterLinesReplaceEarlierOnesAndTheLogIsOrdered) {
  Write(R"({"id":"b","method":"m","params":null,"time":5,"ordinal":2}
   {"id":"a","method":"old","params":{"n":1},"time":9,"ordinal":3}

{"id":"c","method":"m","params":null,"time":4,"ordinal":2}
{"id":"a","method":"new","params":{"n":2},"time":1,"ordinal":1}
{"id":"z","method":"m","params":null,"time":1}
)");
  auto events = ReadEvents(file_);
  ASSERT_TRUE(events) << events.error().Message();
  // "z" has no ordinal, which counts as 0, and comes first. The later "a" line replaces the
  // earlier one together with its ordinal, so it sorts at 1 rather than 3. "c" and "b" share
  // ordinal 2 and are ordered by time, 4 before 5, against their order in the file.
  EXPECT_THAT(Ids(*events), ElementsAre("z", "a", "c", "b"));
  EXPECT_EQ((*events)[1].method, "new");
  ASSERT_TRUE((*events)[1].params.AsJson());
  EXPECT_EQ(*(*events)[1].params.AsJson(), Json({{"n", 2}}));

  // A log that was never written is an empty one, not a failure, so a session without events needs
  // no special case.
  auto missing = ReadEvents(file_.string() + ".none");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
}

TEST_F(EventFileTest, BadLinesMakeTheLogUnreadable) {
  struct Case {
    std::string text;
    std::string error;  // a prefix
  };
  // The first two rows show that blank lines count towards the line number. The overlong line is
  // all spaces, yet it is refused for its length rather than skipped as blank, and its error also
  // names the file. The last row opens 5000 arrays, so the limit of 1000 levels is reported before
  // the missing end of the text can be.
  for (const Case& c : std::vector<Case>{
           {"{\"id\":\"a\",\"method\":\"m\",\"params\":null,\"time\":1}\n\n{\"method\":\"m\"}\n", "line 3: missing id"},
           {"\n\n\n{\"id\":\"\",\"method\":\"m\"}\n", "line 4: missing id"},
           {"{\"id\":\"a\"}\nnot json\n{\"id\":\"b\"}\n", "line 2: "},
           {"[1]\n", "line 1: "},
           {"{\"id\":5}\n", "line 1: "},
           {"{\"id\":\"a\"}\n" + std::string(kMaxEventLine + 1, ' ') + "\n", "read " + file_.string() + ": line 2: longer than"},
           {"{\"id\":\"a\",\"x\":" + std::string(5000, '[') + "\n", "line 1: json: nesting exceeds 1000 levels"},
       }) {
    Write(c.text);
    auto events = ReadEvents(file_);
    ASSERT_FALSE(events) << c.error;
    EXPECT_THAT(events.error().Message(), ::testing::StartsWith(c.error));
  }
}

TEST_F(EventFileTest, ATornLastLineIsSkippedAndCutBeforeTheNextAppend) {
  testing::LogCapture logs;
  std::string good = R"({"id":"a","method":"m","params":null,"time":1,"ordinal":1})";
  // The cut-off text has no line feed after it, and that is what marks it as a torn write instead
  // of a bad line.
  Write(good + "\n" + R"({"id":"b","method":"m","par)");
  auto events = ReadEvents(file_);
  ASSERT_TRUE(events) << events.error().Message();
  EXPECT_THAT(Ids(*events), ElementsAre("a"));
  // The skipped text is lost to the reader, so it must leave a trace in the warnings, once per
  // read.
  EXPECT_EQ(logs.With("sessionstore skip torn event line").size(), 1u);

  SessionEvent next{.id = "c", .method = "m", .params = {}, .time = 2, .ordinal = 2, .seq = 0, .track = ""};
  // Called without the promise that the file ends in a whole line, so the append has to look at
  // the tail first. Without that step the new event would be glued to the torn text and both would
  // be unreadable.
  auto appended = AppendEvent(file_, next);
  ASSERT_TRUE(appended) << appended.error().Message();
  EXPECT_EQ(ReadAll(file_), good + "\n" + R"({"id":"c","method":"m","params":null,"time":2,"ordinal":2})" + "\n");

  // A whole line that lost only its line feed is kept and ended.
  Write(good);
  // The text decodes although its line feed is missing, so cutting it off would lose a stored
  // event. The append ends it first and then writes its own line.
  ASSERT_TRUE(AppendEvent(file_, next));
  events = ReadEvents(file_);
  ASSERT_TRUE(events);
  EXPECT_THAT(Ids(*events), ElementsAre("a", "c"));

  // A torn first line leaves nothing.
  Write(R"({"id":)");
  ASSERT_TRUE(AppendEvent(file_, next));
  events = ReadEvents(file_);
  ASSERT_TRUE(events);
  EXPECT_THAT(Ids(*events), ElementsAre("c"));

  // A torn line that is not the last one is an error, as any bad line.
  Write(R"({"id":)" "\n" + good + "\n");
  // The line feed after the broken text makes it a complete line, so the leniency for a torn tail
  // does not apply although the line after it is good.
  EXPECT_FALSE(ReadEvents(file_));
}

TEST_F(EventFileTest, AppendMakesTheFileButNotItsDirectory) {
  SessionEvent e{.id = "x", .method = "m", .params = Json{{"a", "<"}}, .time = 3, .ordinal = 0, .seq = 0, .track = "system"};
  {
    // Under this mask a file made with the usual 0666 would come out as 0644. Finding 0600 below
    // therefore shows that the append asks for the narrow mode itself.
    testutil::ScopedUmask umask(022);
    ASSERT_TRUE(AppendEvent(file_, e));
  }
  // "<" is written as a six-character escape. The ordinal and the sequence number are 0 and are
  // left out of the line, whereas the non-empty track is kept.
  EXPECT_EQ(ReadAll(file_), R"({"id":"x","method":"m","params":{"a":"\u003c"},"time":3,"track":"system"})" "\n");
  EXPECT_EQ(ModeOf(file_), 0600u);
  auto gone = AppendEvent(tmp_.path("none/session.jsonl"), e);
  ASSERT_FALSE(gone);
  // The cause has to stay recognizable through the wrapped error, so it is matched with Is and not
  // by its text.
  EXPECT_TRUE(Is(gone.error(), fileio::ErrNotExist()));
  EXPECT_FALSE(fs::exists(tmp_.path("none")));
}

// The line comes back as given, whether or not a torn tail went before it.
TEST_F(EventFileTest, AppendEventLineHandsBackTheLine) {
  const std::string line = R"({"id":"c","method":"m","params":null})";
  // The three states are an empty file, one that ends in a whole line and one that ends in a torn
  // line. The last makes the append cut before it writes, which must not change the line handed
  // back.
  for (const std::string& before : {std::string(), std::string(R"({"id":"a"})" "\n"), std::string(R"({"id":)")}) {
    Write(before);
    auto appended = AppendEventLine(file_, line);
    ASSERT_TRUE(appended) << appended.error().Message();
    EXPECT_EQ(*appended, line) << before;
    EXPECT_TRUE(ReadAll(file_).ends_with(line + "\n")) << before;
  }
}

TEST_F(EventFileTest, ALineTheReaderWouldRefuseIsNeverWritten) {
  // Pads the text of the params so that the line has exactly `size` bytes. The size must be at
  // least that of head and tail together, as the subtraction is unsigned.
  auto line = [](size_t size) {
    std::string head = R"({"id":"big","method":"m","params":")";
    std::string tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  // The limit is inclusive and does not count the line feed: a line of exactly kMaxEventLine bytes
  // is taken and leaves a file one byte longer, which is the size checked below.
  ASSERT_TRUE(AppendEventLine(file_, line(kMaxEventLine)));
  auto refused = AppendEventLine(file_, line(kMaxEventLine + 1));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("longer than the log's limit of 10485760 bytes"));
  EXPECT_EQ(fs::file_size(file_), kMaxEventLine + 1) << "nothing of the refused line";
  // Reading back the longest line the append accepts shows that writer and reader agree on the
  // limit. If the writer allowed more, one event could make the whole log unreadable.
  auto events = ReadEvents(file_);
  ASSERT_TRUE(events) << events.error().Message();
  EXPECT_THAT(Ids(*events), ElementsAre("big"));
}

class StoreEventsTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    store_ = Open();
    ASSERT_TRUE(store_);
    ASSERT_TRUE(store_->CreateSession({.ID = "s"}));
  }
  // The session made in SetUp has its working directory at "1" under the root, and the log lies in
  // the data directory inside it.
  fs::path Log() const { return root_ / "1" / ".tulm" / "session.jsonl"; }
  // The final line feed is trimmed before the split, so the number of entries equals the number of
  // lines written and back() is the last event.
  std::vector<std::string> Lines() const { return Split(TrimSpace(ReadAll(Log())), "\n"); }
  std::unique_ptr<Store> store_;
};

TEST_F(StoreEventsTest, UpsertStampsAndAppends) {
  SessionEvent prompt{.id = "", .method = "session/prompt", .params = Json{{"text", "hi"}}, .time = 0, .ordinal = 0, .seq = 0, .track = ""};
  auto stored = store_->UpsertEvent("s", &prompt);
  ASSERT_TRUE(stored) << stored.error().Message();
  // The id is a UUID in its text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(prompt.id.size(), 36u) << "the caller's record is stamped";
  EXPECT_EQ(prompt.time, kStart);
  EXPECT_EQ(prompt.track, "user");
  EXPECT_EQ(prompt.ordinal, 1);
  EXPECT_EQ(prompt.seq, 0);
  EXPECT_EQ(stored->id, prompt.id);

  // The kernel's own number raises the counter; the next model event follows.
  SessionEvent numbered{.id = "n", .method = "session/update", .params = Json{{"update", {{"sessionUpdate", "agent_message"}, {"_meta", {{"tulm", {{"seq", 7}}}}}}}}, .time = 0, .ordinal = 0, .seq = 0, .track = ""};
  SessionEvent compacted{.id = "h", .method = "_tulm/history/compacted", .params = Json{{"x", 1}}, .time = 0, .ordinal = 0, .seq = 0, .track = ""};
  SessionEvent typed{.id = "t", .method = "session/update", .params = acp::SessionNotification{"s", TypedMessage(nullptr)}, .time = 0, .ordinal = 0, .seq = 0, .track = ""};
  SessionEvent state{.id = "st", .method = "session/update", .params = Json{{"update", {{"sessionUpdate", "state_update"}}}}, .time = 0, .ordinal = 0, .seq = 0, .track = ""};
  SessionEvent kept{.id = "k", .method = "session/update", .params = Json{{"update", {{"sessionUpdate", "x"}}}, {"_meta", {{"tulm", {{"seq", "99"}}}}}}, .time = 0, .ordinal = 0, .seq = 0, .track = ""};
  // The order fixes the numbers. The prompt took ordinal 1, so these five get 2 to 6. "n" brings
  // sequence number 7 and raises the counter to it; "h", "t" and "k" then take 8, 9 and 10, while
  // "st" is on the meta track and takes none.
  for (SessionEvent* e : {&numbered, &compacted, &typed, &state, &kept}) {
    auto r = store_->UpsertEvent("s", e);
    ASSERT_TRUE(r) << e->id << ": " << r.error().Message();
  }
  EXPECT_EQ(numbered.seq, 7);
  EXPECT_EQ(compacted.seq, 8);
  EXPECT_EQ(compacted.track, "model");
  EXPECT_EQ(*compacted.params.AsJson(), Json({{"x", 1}, {"_meta", {{"tulm", {{"seq", 8}}}}}}))
      << "generic params carry the number";
  EXPECT_EQ(typed.seq, 9);
  EXPECT_TRUE(typed.params.AsSessionNotification()) << "typed params stay as they are";
  EXPECT_EQ(state.seq, 0);
  EXPECT_EQ(state.track, "meta");
  // The "99" stands in the outer `_meta`, where TrackOf does not look, so the event is numbered
  // from the counter. When that number is to be written into the params, the one already there is
  // found and left alone, so the event and its params differ here.
  EXPECT_EQ(kept.seq, 10);
  EXPECT_EQ((*kept.params.AsJson())["_meta"]["tulm"]["seq"], "99") << "a number already there stays";
  EXPECT_EQ(Lines().size(), 6u);
  // The third line is the compacted event, after the prompt and "n". The keys of generic params
  // come out in byte order, which puts the added "_meta" before "x".
  EXPECT_THAT(Lines()[2], HasSubstr(R"("params":{"_meta":{"tulm":{"seq":8}},"x":1})"));
  EXPECT_THAT(Lines()[2], ::testing::EndsWith(R"("ordinal":3,"seq":8,"track":"model"})"));

  // Again with ordinal 0: a new ordinal, the end of the log; two lines, one event.
  compacted.ordinal = 0;
  compacted.params = Json{{"x", 2}};
  ASSERT_TRUE(store_->UpsertEvent("s", &compacted));
  // Ordinal 0 asks for a new place, and the counter stood at 6. The sequence number is still 8
  // from the first call, and a number above 0 is not drawn again.
  EXPECT_EQ(compacted.ordinal, 7);
  EXPECT_EQ(compacted.seq, 8) << "its number stays";
  auto events = store_->Events("s");
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 6u);
  EXPECT_EQ(events->back().id, "h");
  EXPECT_EQ((*events->back().params.AsJson())["x"], 2);
  EXPECT_EQ(Lines().size(), 7u);

  // A chunk takes an ordinal and a number but no line.
  SessionEvent chunk{.id = "c", .method = "session/update", .params = Update("agent_message_chunk"), .time = 0, .ordinal = 0, .seq = 0, .track = ""};
  ASSERT_TRUE(store_->UpsertEvent("s", &chunk));
  EXPECT_EQ(chunk.ordinal, 8);
  EXPECT_EQ(chunk.seq, 11);
  EXPECT_EQ(Lines().size(), 7u);
  // Six stored events and the chunk: Events shows chunks as long as the set in memory holds them.
  EXPECT_EQ(store_->Events("s")->size(), 7u);

  // An own ordinal below the counter sorts before; equal ordinal and time go by id.
  SessionEvent early{.id = "b-early", .method = "m", .params = {}, .time = kStart, .ordinal = 1, .seq = 0, .track = ""};
  ASSERT_TRUE(store_->UpsertEvent("s", &early));
  events = store_->Events("s");
  ASSERT_TRUE(events);
  ASSERT_GE(events->size(), 2u);
  // Both events have ordinal 1 and time kStart, so the id decides. A UUIDv7 begins with the high
  // digits of a millisecond time, a 0 for present-day times, which sorts before "b".
  EXPECT_EQ((*events)[0].id, prompt.id) << "ordinal 1 and the same time: by id";
  EXPECT_EQ((*events)[1].id, "b-early");
  SessionEvent after{.id = "after", .method = "m", .params = {}, .time = 0, .ordinal = 0, .seq = 0, .track = ""};
  ASSERT_TRUE(store_->UpsertEvent("s", &after));
  EXPECT_EQ(after.ordinal, 9) << "the counter kept its higher value";

  // After a restart the log reads back the same, and the counters follow it.
  ASSERT_TRUE(store_->Close());
  store_ = Open();
  ASSERT_TRUE(store_);
  auto reread = store_->Events("s");
  ASSERT_TRUE(reread);
  // The log has nine lines, two of them for "h", and so eight events.
  EXPECT_EQ(reread->size(), 8u) << "the chunk was never written";
  SessionEvent later{.id = "", .method = "session/update", .params = Update("agent_message"), .time = 0, .ordinal = 0, .seq = 0, .track = ""};
  ASSERT_TRUE(store_->UpsertEvent("s", &later));
  // "after" had the highest ordinal in the log, 9. The sequence number 11 was given to the chunk
  // before the restart, but a chunk leaves no line; the highest number read back is 10, so 11 is
  // given out again.
  EXPECT_EQ(later.ordinal, 10);
  EXPECT_EQ(later.seq, 11);
}

TEST_F(StoreEventsTest, Failures) {
  SessionEvent e{.id = "", .method = "m", .params = {}, .time = 0, .ordinal = 0, .seq = 0, .track = ""};
  EXPECT_EQ(store_->UpsertEvent("s", nullptr).error().Message(), "event is nil");
  EXPECT_EQ(store_->UpsertEvent("", &e).error().Message(), "sessionId is required");
  auto unknown = store_->UpsertEvent("nobody", &e);
  ASSERT_FALSE(unknown);
  // The unknown session is noticed after the id, time and track were filled in, so the caller can
  // still use them. The two calls before this one return ahead of the stamping.
  EXPECT_TRUE(Is(unknown.error(), ErrNotExist()));
  EXPECT_FALSE(e.id.empty()) << "stamped all the same";
  EXPECT_FALSE(store_->Events("nobody"));

  // An append that fails: the counters moved, the set and the file did not.
  fs::rename(root_ / "1" / ".tulm", root_ / "1" / ".moved");
  SessionEvent lost{.id = "lost", .method = "m", .params = {}, .time = 0, .ordinal = 0, .seq = 0, .track = ""};
  auto failed = store_->UpsertEvent("s", &lost);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), ::testing::StartsWith("append session event: open "));
  EXPECT_FALSE(fs::exists(root_ / "1" / ".tulm")) << "an append never makes the data directory";
  fs::rename(root_ / "1" / ".moved", root_ / "1" / ".tulm");
  SessionEvent next{.id = "next", .method = "m", .params = {}, .time = 0, .ordinal = 0, .seq = 0, .track = ""};
  ASSERT_TRUE(store_->UpsertEvent("s", &next));
  // The lost event used up ordinal 1. Numbers are not handed back on failure, so a gap is normal
  // and a number is not given to a second event.
  EXPECT_EQ(next.ordinal, 2);
  auto events = store_->Events("s");
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].id, "next");
}

TEST_F(StoreEventsTest, AnUnreadableLogIsNotFoundUntilMended) {
  ASSERT_TRUE(store_->Close());
  WriteText(Log(), "{\"id\":\"a\",\"method\":\"m\",\"params\":null,\"time\":1}\n\n{\"method\":\"m\"}\n");
  store_ = Open();
  ASSERT_TRUE(store_);
  // Events has no way to pass on an error, so an unreadable log looks like an unknown session
  // here; UpsertEvent below returns the cause.
  EXPECT_FALSE(store_->Events("s"));
  SessionEvent e{.id = "", .method = "m", .params = {}, .time = 0, .ordinal = 0, .seq = 0, .track = ""};
  auto upsert = store_->UpsertEvent("s", &e);
  ASSERT_FALSE(upsert);
  // The error comes without the "append session event" prefix because the log is read for its
  // counters first. Nothing is numbered or written until that succeeds.
  EXPECT_EQ(upsert.error().Message(), "line 3: missing id");

  // The set stayed unloaded, so the next call reads the file again.
  WriteText(Log(), "{\"id\":\"a\",\"method\":\"m\",\"params\":null,\"time\":1,\"ordinal\":4}\n{\"id\":\"b\",\"meth");
  auto events = store_->Events("s");
  ASSERT_TRUE(events);
  EXPECT_EQ(events->size(), 1u);
  SessionEvent f{.id = "f", .method = "m", .params = {}, .time = 0, .ordinal = 0, .seq = 0, .track = ""};
  ASSERT_TRUE(store_->UpsertEvent("s", &f));
  // The mended log is counted when it is read, which raises the ordinal counter to 4 from the
  // event "a".
  EXPECT_EQ(f.ordinal, 5);
  EXPECT_THAT(Lines(), ElementsAre(HasSubstr("\"id\":\"a\""), HasSubstr("\"id\":\"f\""))) << "the torn line was cut";
}

// What UpsertEvent hands back is the line in the log and the stored event's
// encoding: the broadcast sends it instead of encoding the event again.
TEST_F(StoreEventsTest, UpsertHandsBackTheLineItWrote) {
  // Chosen so that the line differs from a plain copy of the input: "<" and a byte that is not
  // valid UTF-8 need encoding, "h" gets its sequence number added to the params, "t" has typed
  // params and "st" brings its own ordinal.
  std::vector<SessionEvent> events = {
      {.id = "", .method = "session/prompt", .params = Json{{"text", "hi <b> \xff"}}, .time = 0, .ordinal = 0, .seq = 0, .track = ""},
      {.id = "h", .method = "_tulm/history/compacted", .params = Json{{"x", 1}}, .time = 0, .ordinal = 0, .seq = 0, .track = ""},
      {.id = "t", .method = "session/update", .params = acp::SessionNotification{"s", TypedMessage(nullptr)}, .time = 0, .ordinal = 0, .seq = 0, .track = ""},
      {.id = "st", .method = "session/update", .params = Json{{"update", {{"sessionUpdate", "state_update"}}}}, .time = 0, .ordinal = 5, .seq = 0, .track = ""},
  };
  size_t n = 0;
  for (SessionEvent& e : events) {
    // Filled beforehand so that a call that leaves the output alone would show up in the
    // comparison.
    std::string written = "stale";
    auto stored = store_->UpsertEvent("s", &e, &written);
    ASSERT_TRUE(stored) << stored.error().Message();
    auto encoded = acp::Marshal(*stored);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(written, *encoded) << e.method;
    ASSERT_EQ(Lines().size(), ++n);
    EXPECT_EQ(Lines().back(), written) << e.method;
  }
  SessionEvent chunk{.id = "c", .method = "session/update", .params = Update("agent_message_chunk"), .time = 0, .ordinal = 0, .seq = 0, .track = ""};
  std::string written = "stale";
  ASSERT_TRUE(store_->UpsertEvent("s", &chunk, &written));
  // The string is cleared at the start of each call with a session id, so an empty result tells
  // the caller that there is no line to pass on.
  EXPECT_EQ(written, "") << "a chunk is not written";
  EXPECT_EQ(Lines().size(), n);
  SessionEvent unknown{.id = "u", .method = "m", .params = {}, .time = 0, .ordinal = 0, .seq = 0, .track = ""};
  EXPECT_FALSE(store_->UpsertEvent("nobody", &unknown, &written));
  EXPECT_EQ(written, "");
}

TEST_F(StoreEventsTest, AnEventTooLargeForTheLogIsStoredAsAMarker) {
  testing::LogCapture logs;
  SessionEvent before{.id = "", .method = "session/prompt", .params = Json{{"text", "hi"}}, .time = 0, .ordinal = 0, .seq = 0, .track = ""};
  ASSERT_TRUE(store_->UpsertEvent("s", &before));
  // Each "<" is written as six bytes: 2 MiB of them pass the 10 MiB line limit.
  SessionEvent big{.id = "big", .method = "session/update",
                   .params = Json{{"update", {{"sessionUpdate", "tool_call_update"}, {"content", std::string(2 << 20, '<')}}}},
                   .time = 0, .ordinal = 0, .seq = 0, .track = ""};
  std::string written;
  auto stored = store_->UpsertEvent("s", &big, &written);
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->id, "big");
  // The event is numbered before its size is known, and the marker takes over that ordinal, so it
  // stands where the large event would have. Its sequence number is reset to 0.
  EXPECT_EQ(stored->ordinal, 2);
  EXPECT_EQ(stored->method, "_tulm/system/text");
  EXPECT_EQ(stored->track, "system");
  EXPECT_EQ(big.method, "_tulm/system/text") << "the caller holds what was stored";
  auto text = acp::Marshal(*stored);
  ASSERT_TRUE(text);
  EXPECT_LT(text->size(), 1000u);
  // 2,097,152 characters of six bytes make 12,582,912 bytes, and the rest of the line lifts the
  // total past 12,583,000. Matching the leading digits keeps the check free of the exact length of
  // the other fields.
  EXPECT_THAT(*text, HasSubstr(R"("omittedEvent":{"bytes":12583)"));
  EXPECT_THAT(*text, HasSubstr(R"("kind":"tool_call_update","method":"session/update")"));
  EXPECT_THAT(*text, HasSubstr("tool_call_update event of 12583"));
  EXPECT_EQ(written, *text) << "the marker's line";
  EXPECT_EQ(logs.With("session event too large for the log, stored as a marker").size(), 1u);
  SessionEvent after{.id = "after", .method = "m", .params = {}, .time = 0, .ordinal = 0, .seq = 0, .track = ""};
  ASSERT_TRUE(store_->UpsertEvent("s", &after));

  // Taken before the store is closed, while the marker still has the typed params it was built
  // with; the second reading gets them from the log as generic JSON.
  auto live = store_->Events("s");
  ASSERT_TRUE(store_->Close());
  store_ = Open();
  auto reread = store_->Events("s");
  ASSERT_TRUE(reread) << "the log still reads";
  ASSERT_TRUE(live);
  ASSERT_EQ(reread->size(), 3u);
  for (size_t i = 0; i < reread->size(); ++i) {
    // Typed params keep their declared key order until read back.
    EXPECT_EQ(*json::Parse(*acp::Marshal((*reread)[i])), *json::Parse(*acp::Marshal((*live)[i]))) << i;
  }
}

TEST_F(StoreEventsTest, LoadingOrReloadingALogRaisesTheCountersNeverLowers) {
  for (int i = 0; i < 3; ++i) {
    SessionEvent e{.id = "", .method = "session/update", .params = Update("agent_message"), .time = 0, .ordinal = 0, .seq = 0, .track = ""};
    ASSERT_TRUE(store_->UpsertEvent("s", &e));
  }
  // A restart, then a reload first (a turn or a change takes the lease and
  // reloads before anything reads the log).
  ASSERT_TRUE(store_->Close());
  store_ = Open();
  // Nothing has read the log in this store yet, so the reload itself must bring the counters up to
  // 3. If it left them at 0, the next event would repeat ordinal 1.
  ASSERT_TRUE(store_->ReloadSession("s"));
  SessionEvent next{.id = "", .method = "session/update", .params = Update("agent_message"), .time = 0, .ordinal = 0, .seq = 0, .track = ""};
  ASSERT_TRUE(store_->UpsertEvent("s", &next));
  EXPECT_EQ(next.ordinal, 4);
  EXPECT_EQ(next.seq, 4);

  // A log that holds less than the counters (edited by hand, say) leaves
  // them where they are.
  WriteText(Log(), R"({"id":"a","method":"m","params":null,"time":1,"ordinal":1})" "\n");
  // The log now ends at ordinal 1 while the counters stand at 4. Each counter becomes the larger
  // of the two values, so the next event gets 5.
  ASSERT_TRUE(store_->ReloadSession("s"));
  SessionEvent last{.id = "", .method = "session/update", .params = Update("agent_message"), .time = 0, .ordinal = 0, .seq = 0, .track = ""};
  ASSERT_TRUE(store_->UpsertEvent("s", &last));
  EXPECT_EQ(last.ordinal, 5);
  EXPECT_EQ(last.seq, 5);
  int64_t previous = 0;
  // The lines must rise strictly in file order, here 1 and then 5; a counter set back by the
  // reload would have produced a repeat or a step down.
  for (const std::string& line : Lines()) {
    auto e = json::Parse(line);
    ASSERT_TRUE(e);
    EXPECT_GT((*e)["ordinal"].get<int64_t>(), previous) << line;
    previous = (*e)["ordinal"].get<int64_t>();
  }
}

// A reload reads the log again only when it changed since this process
// last read or wrote it; either way it gives what a fresh read gives.
TEST_F(StoreEventsTest, AReloadGivesTheLogWhetherOrNotItChanged) {
  // Returns the whole encoding of each event, despite its name, so the expectations look for an id
  // within the text.
  auto ids = [&] {
    std::vector<std::string> out;
    auto events = store_->Events("s");
    for (const SessionEvent& e : *events) out.push_back(*acp::Marshal(e));
    return out;
  };
  // Hands back the event with the ordinal the store filled in. It uses EXPECT_TRUE because an
  // ASSERT cannot return from a lambda that gives a value.
  auto upsert = [&](std::string id, Json params) {
    SessionEvent e{.id = std::move(id), .method = "session/update", .params = std::move(params), .time = 0, .ordinal = 0, .seq = 0, .track = ""};
    auto stored = store_->UpsertEvent("s", &e);
    EXPECT_TRUE(stored) << stored.error().Message();
    return e;
  };
  // A first reload reads the log; the store knows it from then on.
  ASSERT_TRUE(store_->ReloadSession("s"));
  // Typed on purpose: events read from the file come back with generic params, so finding the
  // typed form after the reload proves that the set in memory was kept.
  SessionEvent typed{.id = "p", .method = "session/prompt", .params = acp::SessionNotification{"s", TypedMessage(nullptr)}, .time = 0, .ordinal = 0, .seq = 0, .track = ""};
  ASSERT_TRUE(store_->UpsertEvent("s", &typed));
  upsert("c", Update("agent_message_chunk"));
  upsert("m", Update("agent_message"));
  ASSERT_TRUE(store_->ReloadSession("s"));
  auto events = store_->Events("s");
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u) << "the chunk is gone, as the log never held it";
  EXPECT_TRUE(events->front().params.AsSessionNotification()) << "not read again";
  // A second store on the same root has nothing in memory and must read the file, which gives the
  // reference for the set the first one kept.
  auto fresh = Open();
  auto reread = fresh->Events("s");
  ASSERT_TRUE(reread);
  ASSERT_EQ(reread->size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(*json::Parse(*acp::Marshal((*events)[i])), *json::Parse(*acp::Marshal((*reread)[i]))) << i;
  }

  // A chunk in the place of a stored event: the stored one comes back.
  upsert("m", Update("agent_message_chunk"));
  ASSERT_TRUE(store_->ReloadSession("s"));
  EXPECT_EQ(store_->Events("s")->back().params.AsJson()->at("update").at("sessionUpdate"), "agent_message");

  // A line written behind the store's back, then one of ours: both show,
  // and the counters rise past the other's.
  ASSERT_TRUE(AppendEvent(Log(), SessionEvent{.id = "x", .method = "m", .params = Json(nullptr), .time = 1, .ordinal = 50, .seq = 0, .track = ""}));
  upsert("y", Update("agent_message"));
  ASSERT_TRUE(store_->ReloadSession("s"));
  // Sorted by ordinal, not by place in the file: "p" 1, "m" 3, "y" 5 and "x" 50. "y" was numbered
  // before the reload had seen "x"; 2 and 4 went to the chunks.
  EXPECT_THAT(ids(), ElementsAre(HasSubstr(R"("id":"p")"), HasSubstr(R"("id":"m")"), HasSubstr(R"("id":"y")"),
                                 HasSubstr(R"("id":"x")")));
  SessionEvent next = upsert("z", Update("agent_message"));
  EXPECT_EQ(next.ordinal, 51);
  // A log replaced whole (a new file of the same length) is read again.
  std::string text = ReadAll(Log());
  ASSERT_TRUE(WriteEventsAtomic(Log().string(), *ReadEvents(Log().string())));
  // Each id stands once in the file, so the rewrite has no replaced lines to drop and the length
  // stays the same although the order of the lines changes.
  ASSERT_EQ(ReadAll(Log()).size(), text.size());
  ASSERT_TRUE(AppendEvent(Log(), SessionEvent{.id = "w", .method = "m", .params = Json(nullptr), .time = 1, .ordinal = 60, .seq = 0, .track = ""}));
  ASSERT_TRUE(store_->ReloadSession("s"));
  EXPECT_EQ(store_->Events("s")->back().id, "w");
}

// Logs of a few hundred kilobytes, a cache with room for about two.
class EventCacheTest : public testing::StoreTest {
 protected:
  static constexpr int kSessions = 5;

  void SetUp() override {
    // This store only fills the logs. It is closed so that the tests start from files and not from
    // sets built up by upserts.
    auto store = Open();
    ASSERT_TRUE(store);
    for (int n = 0; n < kSessions; ++n) {
      std::string id = "s" + std::to_string(n);
      ASSERT_TRUE(store->CreateSession({.ID = id}));
      for (int i = 0; i < 200; ++i) {
        SessionEvent e{.id = "", .method = "session/update",
                       .params = Json{{"update", {{"sessionUpdate", "agent_message"},
                                                  {"content", {{{"type", "text"}, {"text", std::string(1000, 'a' + n)}}}}}}},
                       .time = 0, .ordinal = 0, .seq = 0, .track = ""};
        ASSERT_TRUE(store->UpsertEvent(id, &e));
      }
    }
    ASSERT_TRUE(store->Close());
    store = Open();
    ASSERT_TRUE(store->Events("s0"));
    // Measured from a log that was read back, since that is how the tests fill the cache. The
    // figure is the store's own estimate of memory, not the size of the file, and the budgets are
    // given as multiples of it.
    one_log_ = store->CachedEventBytes();
    ASSERT_GT(one_log_, 200 * 1000);
    ASSERT_TRUE(store->Close());
  }

  // Joins the full encodings in order, so one comparison covers the content, the numbering and the
  // sorting of a log.
  static std::string Text(const std::vector<SessionEvent>& events) {
    std::string out;
    for (const SessionEvent& e : events) out += *acp::Marshal(e) + "\n";
    return out;
  }
  // Writes past the store, so an event held in memory and one read from disk can be told apart.
  // `n` is the number in the session's id; directories count from 1, so "s0" lies in "1". Ordinal
  // 999 is above all those the store gave out.
  void AppendByHand(const std::string& id, int n) {
    std::string line = R"({"id":"hand-)" + id + R"(","method":"m","params":null,"time":1,"ordinal":999})" "\n";
    std::string file = (root_ / std::to_string(n + 1) / ".tulm" / "session.jsonl").string();
    std::string text = ReadAll(file);
    WriteText(file, text + line);
  }
  // A log that could not be read counts as not having the event.
  static bool Has(const std::optional<std::vector<SessionEvent>>& events, const std::string& id) {
    return events && std::any_of(events->begin(), events->end(), [&](const SessionEvent& e) { return e.id == id; });
  }

  int64_t one_log_ = 0;
};

TEST_F(EventCacheTest, ReadsKeepToTheBudgetAndGiveWhatAFreshStoreReads) {
  // Room for two and a half logs: two fit whole, and a third forces the least recently used one
  // out.
  const int64_t budget = one_log_ * 5 / 2;
  auto store = Open({.event_cache_bytes = budget});
  std::vector<std::string> first;
  for (int round = 0; round < 2; ++round) {
    for (int n = 0; n < kSessions; ++n) {
      auto events = store->Events("s" + std::to_string(n));
      ASSERT_TRUE(events);
      ASSERT_EQ(events->size(), 200u);
      if (round == 0) {
        first.push_back(Text(*events));
      } else {
        // Five logs visited in turn with room for two means that each has been let go before its
        // next turn, so the second round compares a new read with the first.
        EXPECT_EQ(Text(*events), first[static_cast<size_t>(n)]) << "read again from disk";
      }
      EXPECT_LE(store->CachedEventBytes(), budget);
    }
  }
  // The log read last has the newest use mark and is the last candidate for eviction, which stops
  // as soon as the rest fits the budget.
  EXPECT_GE(store->CachedEventBytes(), one_log_) << "the most recent logs stay";
  auto fresh = Open();
  for (int n = 0; n < kSessions; ++n) {
    EXPECT_EQ(Text(*fresh->Events("s" + std::to_string(n))), first[static_cast<size_t>(n)]);
  }

  // An event stored while its log is out of the cache is read back with it.
  SessionEvent late{.id = "late", .method = "m", .params = {}, .time = 0, .ordinal = 0, .seq = 0, .track = ""};
  // "s0" was pushed out by the logs read after it. Its counters outlive the cached set, so the
  // event gets 201 after the 200 stored ones without the log being read again; it goes to the file
  // alone, and the next Events call finds it there.
  ASSERT_TRUE(store->UpsertEvent("s0", &late));
  EXPECT_EQ(late.ordinal, 201);
  auto events = store->Events("s0");
  ASSERT_TRUE(events);
  EXPECT_EQ(events->back().id, "late");
}

TEST_F(EventCacheTest, ALogInUseUnderItsExecutionLeaseStays) {
  // Room for one log and a half. With "s0" pinned by the lease, any other log exceeds the budget
  // and is itself let go right after its load; the caller still gets its events, as they are
  // shared and not owned by the cache alone.
  auto store = Open({.event_cache_bytes = one_log_ * 3 / 2});
  auto lease = store->AcquireExecution(Context::Background(), "s0");
  ASSERT_TRUE(lease);
  ASSERT_TRUE(store->Events("s0"));
  for (int n = 1; n < kSessions; ++n) ASSERT_TRUE(store->Events("s" + std::to_string(n)));
  // Lines written behind the store's back show only in a log read again.
  AppendByHand("s0", 0);
  AppendByHand("s1", 1);
  EXPECT_FALSE(Has(store->Events("s0"), "hand-s0")) << "kept in memory while the lease is held";
  EXPECT_TRUE(Has(store->Events("s1"), "hand-s1")) << "let go, and read again";

  // Releasing the lease makes "s0" an ordinary candidate again. It has not been used since, so the
  // reads that follow push it out, and the line added by hand shows at the next read.
  ASSERT_TRUE((*lease)->Release());
  for (int n = 2; n < kSessions; ++n) ASSERT_TRUE(store->Events("s" + std::to_string(n)));
  EXPECT_TRUE(Has(store->Events("s0"), "hand-s0")) << "let go once the lease is gone";
}

}  // namespace
}  // namespace tulm::sessionstore
