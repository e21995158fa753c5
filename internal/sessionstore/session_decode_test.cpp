#include "internal/sessionstore/session_decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fileio.h"
#include "base/testutil/files.h"
#include "bench/session_fixture.h"
#include "internal/sessionstore/index.h"
#include "internal/sessionstore/jsonread.h"

namespace tulm::sessionstore {
namespace {

// Same record, down to the kinds of the values other layers own (an
// integer held signed or unsigned compares equal but is not the same).
void ExpectSameRecord(const Session& got, const Session& want, std::string_view text) {
  EXPECT_EQ(got, want) << text;
  EXPECT_EQ(EncodeSessionFile(got), EncodeSessionFile(want)) << text;
  EXPECT_EQ(got.ScheduledTaskID.type(), want.ScheduledTaskID.type()) << text;
  EXPECT_EQ(got.WorkspaceID.type(), want.WorkspaceID.type()) << text;
  EXPECT_EQ(got.Addition.dump(), want.Addition.dump()) << text;
  if (got.Orchestration && want.Orchestration) {
    EXPECT_EQ(got.Orchestration->ToJson().dump(), want.Orchestration->ToJson().dump()) << text;
  }
}

void ExpectSameOutcome(std::string_view text) {
  Result<Session> want = DecodeSessionTree(text);  // what every text must come to
  Result<Session> got = DecodeSessionFile(text);
  ASSERT_EQ(got.has_value(), want.has_value()) << text;
  if (!want) {
    EXPECT_EQ(got.error().Message(), want.error().Message()) << text;
    return;
  }
  ExpectSameRecord(*got, *want, text);
}

struct DecodeCase {
  std::string text;
  // Whether the direct reader must take the text itself: the records the
  // store writes must not quietly fall to the slow path.
  bool direct;
};

TEST(SessionDecodeTest, RecordsTheStoreWritesAreReadDirectlyAndAlike) {
  Session full = benchfix::RealisticRecord(7, "/w/7");
  full.Tools = {{"mcp", "fs"}, {"", "only-name"}, {}};
  full.Skills = {{"skill", ""}};
  full.Bookmark = true;
  full.Role = "worker";
  full.ScheduledTaskID = "sched-1";
  full.WorkspaceID = 42;
  full.Title = "ünïcödé 标题 😀 <b> & \"q\" \\ \n\t";
  full.Addition["nested"] = {{"list", Json::array({1, -2, "x", nullptr, true})}, {"f", 1.5}};

  Session bare;
  bare.ID = "b";
  Session negative = benchfix::RealisticRecord(3, "/w/3");
  negative.WorkspaceID = -5;
  negative.ProviderID = INT64_MIN;
  negative.UpdateTime = INT64_MAX;

  std::vector<Session> records = {benchfix::RealisticRecord(1, "/w/1"), benchfix::RealisticRecord(1000, "/w/1000"),
                                  full, bare, negative};
  for (const Session& s : records) {
    std::string text = EncodeSessionFile(s);
    Session got;
    ASSERT_TRUE(DecodeSessionText(text, &got)) << text;
    EXPECT_EQ(got, s) << text;
    EXPECT_EQ(EncodeSessionFile(got), text);
    ExpectSameOutcome(text);
  }
}

TEST(SessionDecodeTest, EveryTextGivesTheGeneralReadersRecordOrError) {
  const std::vector<DecodeCase> cases = {
      // Plain shapes, compact and spread.
      {R"({})", true},
      {" \t\r\n{ } \n", true},
      {R"({"id":"a","type":"task","workdir":"/w","createTime":1,"updateTime":-0,"bookmark":false})", true},
      {R"({"providerId":0,"createTime":-9223372036854775808,"updateTime":9223372036854775807})", true},
      // Escapes, including pairs of surrogates and upper-case hex.
      {R"({"title":"\"\\\/\b\f\n\r\t\u0000\u00e9\u4E2D\ud83d\ude00\u003c"})", true},
      {R"({"title":"a\ud83dx"})", false},      // a lone high surrogate
      {R"({"title":"a\udfff"})", false},       // a lone low surrogate
      {R"({"title":"a\ud83d\u0041"})", false},  // a high one with no low one
      {R"({"title":"\x"})", false},
      {R"({"title":"\u12G4"})", false},
      {R"({"title":"\u12"})", false},
      // Raw bytes: well-formed UTF-8 is kept, the rest refused.
      {"{\"title\":\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"}", true},
      {"{\"title\":\"\xC3\"}", false},
      {"{\"title\":\"\xC0\xAF\"}", false},
      {"{\"title\":\"\xED\xA0\x80\"}", false},
      {"{\"title\":\"\xF4\x90\x80\x80\"}", false},
      {"{\"title\":\"\xFF\"}", false},
      {"{\"title\":\"a\x01\"}", false},
      // Names other than the exact keys, and repeated ones.
      {R"({"id":"a","id":"b"})", false},
      {R"({"ID":"a"})", false},
      {R"({"Id":"a","id":"b"})", false},
      {R"({"unknown":1,"id":"a"})", false},
      {R"({"i\u0064":"a"})", false},
      // Numbers in other forms.
      {R"({"createTime":"12"})", false},
      {R"({"createTime":12.0})", false},
      {R"({"createTime":12.5})", false},
      {R"({"createTime":1e3})", false},
      {R"({"createTime":1E3})", false},
      {R"({"createTime":9223372036854775808})", false},
      {R"({"createTime":18446744073709551616})", false},
      {R"({"createTime":-9223372036854775809})", false},
      {R"({"createTime":012})", false},
      {R"({"createTime":-})", false},
      {R"({"createTime":+1})", false},
      {R"({"createTime":1x})", false},
      {R"({"scheduledTaskId":18446744073709551615})", false},
      {R"({"scheduledTaskId":1.5,"workspaceId":1e400})", false},
      {R"({"scheduledTaskId":-0,"workspaceId":0})", true},
      {R"({"scheduledTaskId":true,"workspaceId":false})", true},
      // Null for every member leaves the record empty.
      {R"({"id":null,"agent":null,"type":null,"title":null,"instruction":null,"systemPrompt":null,)"
       R"("provider":null,"providerId":null,"model":null,"tools":null,"skills":null,"thinking":null,)"
       R"("workdir":null,"createTime":null,"updateTime":null,"bookmark":null,"source":null,"role":null,)"
       R"("taskKind":null,"scheduledTaskId":null,"workspaceId":null,"permissionMode":null,"addition":null,)"
       R"("orchestration":null})",
       true},
      // Wrong kinds: the general reader's error texts.
      {R"({"id":1})", false},
      {R"({"title":true})", false},
      {R"({"bookmark":"yes"})", false},
      {R"({"bookmark":1})", false},
      {R"({"providerId":"3"})", false},
      {R"({"tools":{}})", false},
      {R"({"tools":[1]})", false},
      {R"({"tools":[{"type":1}]})", false},
      {R"({"tools":[{"TYPE":"a","type":"b"}]})", false},
      {R"({"tools":[{"type":"a","type":"b"}]})", false},
      {R"({"tools":[{"type":"a","other":"b"}]})", false},
      {R"({"tools":[null,{"type":"a","name":null},{}],"skills":[]})", true},
      {R"({"thinking":[]})", false},
      {R"({"thinking":{"type":1}})", false},
      {R"({"thinking":{"TYPE":"x","other":[1,{"a":"}"}]}})", true},
      {R"({"thinking":{}})", true},
      {R"({"addition":[]})", false},
      {R"({"addition":"x"})", false},
      {R"({"addition":{"b":1,"a":{"y":[1,2.5,-3,"s\"}"],"x":null},"a":2}})", true},
      {R"({"addition":{"big":18446744073709551615,"neg":-1,"f":1e-7,"e":{}}})", true},
      {R"({"orchestration":[]})", false},
      {R"({"orchestration":{"status":1}})", false},
      {R"({"orchestration":{"revision":-1}})", false},
      {R"({"orchestration":{"status":"running","zeta":{"y":1,"b":2},"runs":[{"id":"r1","actor":)"
       R"({"runtimeSessionId":"w1"}}],"schemaVersion":1,"revision":18446744073709551615}})",
       true},
      {R"({"scheduledTaskId":{"b":1,"a":[1]},"workspaceId":[1,"x"]})", false},
      // Not an object, broken, cut short, or followed by more.
      {R"([])", false},
      {R"("text")", false},
      {R"(null)", false},
      {"", false},
      {"   ", false},
      {"\xEF\xBB\xBF{}", false},
      {R"({"id":"a")", false},
      {R"({"id":"a)", false},
      {R"({"id":)", false},
      {R"({"id")", false},
      {R"({"id":"a",})", false},
      {R"({,"id":"a"})", false},
      {R"({"id" "a"})", false},
      {R"({"id":"a"} x)", false},
      {R"({"id":"a"}{})", false},
      {R"({"addition":{"a":1})", false},
      {R"({"addition":{"a":1]})", false},
      {R"({"addition":{"a":"\"})", false},
      {R"({"addition":{"a":"\)", false},
      {R"({"addition":{"a":01}})", false},
      {R"({"tools":[{"type":"a"})", false},
      {R"({"bookmark":tru})", false},
      {R"({"bookmark":nul})", false},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.text);
    Session direct;
    EXPECT_EQ(DecodeSessionText(c.text, &direct), c.direct);
    ExpectSameOutcome(c.text);
  }
}

TEST(SessionDecodeTest, DeepSubtreesAreLeftToTheGeneralReader) {
  // Deeper than the direct reader hands on, and deeper than any reader
  // takes: both come out as the general reader says.
  for (int depth : {100, 1200}) {
    std::string text = R"({"addition":{"a":)" + std::string(static_cast<size_t>(depth), '[') + "1" +
                       std::string(static_cast<size_t>(depth), ']') + "}}";
    Session s;
    EXPECT_FALSE(DecodeSessionText(text, &s));
    ExpectSameOutcome(text);
  }
}

// The scan reads every record into one buffer: a long record before a short
// one must leave nothing of itself behind, and failures read as they do
// without the buffer.
TEST(SessionDecodeTest, ReadingIntoAReusedBufferGivesEachFilesOwnRecord) {
  testutil::TempDir dir("session-read");
  Session big = benchfix::RealisticRecord(1, "/w/1");
  big.Instruction = std::string(40000, 'x');
  Session small = benchfix::RealisticRecord(2, "/w/2");
  small.Addition = Json::object();
  ASSERT_TRUE(fileio::WriteFile(dir.path("big.json"), EncodeSessionFile(big), 0600));
  ASSERT_TRUE(fileio::WriteFile(dir.path("small.json"), EncodeSessionFile(small), 0600));
  ASSERT_TRUE(fileio::WriteFile(dir.path("broken.json"), "{\"id\":", 0600));
  ASSERT_TRUE(fileio::MkdirAll(dir.path("dir.json"), 0700));

  std::string buffer;
  for (const auto& [name, want] : std::vector<std::pair<std::string, Session>>{
           {"big.json", big}, {"small.json", small}, {"big.json", big}, {"small.json", small}}) {
    auto got = ReadSession(dir.path(name), buffer);
    ASSERT_TRUE(got) << name << ": " << got.error().Message();
    EXPECT_EQ(*got, want) << name;
  }
  for (std::string name : {"missing.json", "broken.json", "dir.json"}) {
    auto got = ReadSession(dir.path(name), buffer);
    auto want = ReadSession(dir.path(name));
    ASSERT_FALSE(got) << name;
    ASSERT_FALSE(want) << name;
    EXPECT_EQ(got.error().Message(), want.error().Message()) << name;
    EXPECT_EQ(Is(got.error(), fileio::ErrNotExist()), name == "missing.json") << name;
  }
}

}  // namespace
}  // namespace tulm::sessionstore
