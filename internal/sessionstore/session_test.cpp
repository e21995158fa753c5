/*
 * Checks how session and creation records move between JSON text, a parsed tree and the C++
 * struct, and back. Most tests parse text into a tree, hand the tree to FromJson, then compare
 * members, re-encoded text or exact error messages. Encoding is reached by two routes, the file
 * writer and the ToJson tree, which must agree byte for byte. The last test leaves records aside
 * and exercises the JSON readers themselves: nesting limit, repeated names, trailing text and very
 * wide objects.
 */
#include "internal/sessionstore/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/sessionstore/index.h"
#include "internal/sessionstore/jsonread.h"
#include "internal/sessionstore/testing.h"

namespace tulm::sessionstore {
namespace {

using json::Json;
using json::OrderedJson;
using ::testing::HasSubstr;
using ::testing::Not;

// Uses EXPECT rather than ASSERT because a fatal assertion returns without a value and cannot
// compile in a function that returns a Session. After a parse failure the test is marked failed
// and the caller continues with an empty record.
Session Decode(std::string_view text) {
  auto value = ParseOrderedJson(text);
  EXPECT_TRUE(value) << value.error().Message();
  Session s;
  if (value) {
    auto st = FromJson(*value, &s);
    EXPECT_TRUE(st) << st.error().Message();
  }
  return s;
}

// A record with every optional member, written the way meta.json holds it:
// declared order, maps sorted at every depth, < > & escaped, the
// orchestration record in the order it was read.
constexpr std::string_view kFull = R"({
  "id": "s1",
  "agent": "tulm",
  "type": "task",
  "title": "a \u003cb\u003e \u0026 c",
  "instruction": "do",
  "systemPrompt": "sp",
  "provider": "p",
  "providerId": 9007199254740993,
  "model": "m",
  "tools": [
    {
      "type": "mcp",
      "name": "fs"
    },
    {}
  ],
  "skills": [
    {
      "name": "only-name"
    }
  ],
  "thinking": {},
  "workdir": "/w/1",
  "createTime": 1,
  "updateTime": 2,
  "bookmark": true,
  "source": "local",
  "role": "worker",
  "taskKind": "manual",
  "scheduledTaskId": 0,
  "workspaceId": {
    "a": 1,
    "b": [
      1.5,
      "x"
    ]
  },
  "permissionMode": "approve-for-me",
  "addition": {
    "a": {
      "b": null,
      "y": true
    },
    "state": "idle",
    "z": 1e-7
  },
  "orchestration": {
    "status": "running",
    "zeta": {
      "y": 1,
      "b": 2
    },
    "schemaVersion": 1,
    "id": "o1",
    "revision": 18446744073709551615,
    "planner": {
      "runtimeSessionId": "p1",
      "id": "a1",
      "agentId": "codex",
      "model": "gpt"
    },
    "runs": [
      {
        "actor": {
          "runtimeSessionId": "w1"
        },
        "id": "r1",
        "objective": "obj",
        "status": "queued",
        "extra": [
          {
            "k": "v",
            "a": "b"
          }
        ]
      }
    ],
    "createdAt": 3,
    "updatedAt": 4
  }
}
)";

// Comparing whole texts pins key order, indentation, escapes and number forms at once. The empty
// second entry of tools must survive as {}: its blank members are dropped, but the entry itself
// still counts.
TEST(SessionCodecTest, FullRecordKeepsItsBytes) {
  Session s = Decode(kFull);
  EXPECT_EQ(EncodeSessionFile(s), kFull);
  // The tree encoder ends without a newline while the file text has one, so it is added before
  // comparing.
  EXPECT_EQ(json::Encode(ToJson(s), {.indent = 2}) + "\n", kFull) << "both encoders agree";
  // This is 2^53 + 1, the first positive integer a double cannot hold; a detour through floating
  // point would give 9007199254740992.
  EXPECT_EQ(s.ProviderID, 9007199254740993) << "integers stay exact";
  ASSERT_TRUE(s.Orchestration);
  const Orchestration& o = *s.Orchestration;
  EXPECT_EQ(o.SchemaVersion(), 1);
  EXPECT_EQ(o.ID(), "o1");
  EXPECT_EQ(o.Status(), "running");
  // The largest unsigned 64-bit value: it does not fit a signed integer, so the reader has to keep
  // it unsigned.
  EXPECT_EQ(o.Revision(), 18446744073709551615u);
  EXPECT_EQ(o.Planner().RuntimeSessionID, "p1");
  EXPECT_EQ(o.Planner().AgentID, "codex");
  // Fatal on a wrong size, since the lines below index the first run.
  ASSERT_EQ(o.Runs().size(), 1u);
  EXPECT_EQ(o.Runs()[0].ID, "r1");
  EXPECT_EQ(o.Runs()[0].Status, "queued");
  EXPECT_EQ(o.Runs()[0].Actor.RuntimeSessionID, "w1");
  EXPECT_EQ(o.CreatedAt(), 3);
  EXPECT_EQ(o.UpdatedAt(), 4);
}

// What counts as empty depends on the kind of member. Lists and text are empty when they have no
// content, thinking only when it is absent, and scheduledTaskId and workspaceId only when null. So
// thinking with a blank type is still written as {}, and an empty string in scheduledTaskId is
// kept.
TEST(SessionCodecTest, OptionalMembersAreLeftOutOnlyWhenEmpty) {
  Session s = Decode(R"({"id":"x","thinking":{"type":""},"scheduledTaskId":"","workspaceId":null,
                         "addition":{},"tools":[],"role":"","taskKind":""})");
  std::string text = EncodeSessionFile(s);
  EXPECT_THAT(text, HasSubstr("\"thinking\": {}"));
  EXPECT_THAT(text, HasSubstr("\"scheduledTaskId\": \"\""));
  for (std::string_view absent : {"workspaceId", "addition", "tools", "skills", "role", "taskKind", "orchestration"}) {
    // The quotes around the name make the search match a complete key rather than part of a longer
    // word.
    EXPECT_THAT(text, ::testing::Not(HasSubstr("\"" + std::string(absent) + "\""))) << absent;
  }
  EXPECT_EQ(json::Encode(ToJson(s), {.indent = 2}) + "\n", text) << "both encoders agree";
  Session bare = Decode(R"({"id":"x"})");
  EXPECT_THAT(EncodeSessionFile(bare), ::testing::Not(HasSubstr("thinking")));
}

// ID and BOOKMARK have no exact counterpart in the text, so their case variants are accepted. The
// unknown member is skipped, and null leaves title at its empty default.
TEST(SessionCodecTest, DecodingFollowsTheRecordRules) {
  Session s = Decode(R"({"ID":"x","Agent":"a","agent":"b","unknown":[1],"title":null,"BOOKMARK":true})");
  EXPECT_EQ(s.ID, "x");
  EXPECT_EQ(s.Agent, "b") << "the exact name wins over a case variant";
  EXPECT_TRUE(s.Bookmark);
  EXPECT_EQ(s.Title, "");

  struct Case {
    std::string text;
    std::string error;
  };
  // Each text is valid JSON, so parsing succeeds and the failure comes from FromJson. A bad list
  // element is reported under the list's own key with the element's expected type: [1] in tools
  // says "object", whereas {} in tools says "array".
  for (const Case& c : std::vector<Case>{
           {R"([])", "json: cannot unmarshal array into session record"},
           {R"({"providerId":"1"})", R"(json: cannot unmarshal string into field "providerId" of type int64)"},
           {R"({"providerId":1.5})", R"(json: cannot unmarshal number into field "providerId" of type int64)"},
           {R"({"tools":{}})", R"(json: cannot unmarshal object into field "tools" of type array)"},
           {R"({"tools":[1]})", R"(json: cannot unmarshal number into field "tools" of type object)"},
           {R"({"addition":[]})", R"(json: cannot unmarshal array into field "addition" of type object)"},
           {R"({"thinking":"x"})", R"(json: cannot unmarshal string into field "thinking" of type object)"},
       }) {
    auto value = ParseOrderedJson(c.text);
    ASSERT_TRUE(value) << c.text;
    Session out;
    // A value set beforehand shows whether a failed decode has written to its output.
    out.ID = "kept";
    auto st = FromJson(*value, &out);
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_EQ(out.ID, "kept") << "left alone on failure";
  }
}

// An orchestration record of a shape this build does not read (an older
// or a broken one) must not cost the session: it is kept as read, and its
// readers see empty members.
TEST(SessionCodecTest, AnUnreadableOrchestrationKeepsTheSession) {
  for (std::string_view orchestration : {R"([])", R"({"revision":-1})", R"({"status":1,"id":"o"})",
                                         R"({"planner":{"runtimeSessionId":true}})", R"({"runs":[{"actor":[]}]})",
                                         R"("text")"}) {
    std::string text = R"({"id":"s","orchestration":)" + std::string(orchestration) + "}";
    auto value = ParseOrderedJson(text);
    ASSERT_TRUE(value) << text;
    Session out;
    ASSERT_TRUE(FromJson(*value, &out)) << text;
    EXPECT_EQ(out.ID, "s");
    ASSERT_TRUE(out.Orchestration) << text;
    // The inputs are compact so they can be compared directly with the encoder's output. The one
    // with status before id also shows that members are not sorted on the way through.
    EXPECT_EQ(json::Encode(out.Orchestration->ToJson()), orchestration);
    EXPECT_EQ(out.Orchestration->Status(), "");
    EXPECT_EQ(out.Orchestration->Planner().RuntimeSessionID, "");
    // Loading tolerates these shapes, but the separate shape check still refuses them.
    EXPECT_FALSE(Orchestration::CheckShape(out.Orchestration->ToJson())) << "a change must still fix the shape";
  }
}

// Decoding matches Id and workDir despite their case, ignores turnModel, and keeps the spaces
// around the permission mode, so trimming is not its job.
TEST(SessionCodecTest, CreationRequestFromABody) {
  auto body = json::Parse(R"({"Id":"x","workDir":"/w","permissionMode":" ask-for-approval ",
                              "tools":[{"type":"t","name":"n"}],"workspaceId":{"k":1},"turnModel":"m"})");
  ASSERT_TRUE(body);
  CreateSession r;
  ASSERT_TRUE(FromJson(*body, &r));
  EXPECT_EQ(r.ID, "x");
  EXPECT_EQ(r.Workdir, "/w");
  EXPECT_EQ(r.PermissionMode, " ask-for-approval ");
  EXPECT_EQ(r.Tools, (std::vector<Tool>{{"t", "n"}}));
  EXPECT_EQ(r.WorkspaceID, Json({{"k", 1}}));
  // A creation request writes empty lists and an empty addition as null, where a stored session
  // leaves them out. The unset scheduledTaskId is still omitted.
  EXPECT_EQ(json::Encode(ToJson(r)),
            R"({"id":"x","agent":"","title":"","instruction":"","systemPrompt":"","provider":"","providerId":0,)"
            R"("model":"","tools":[{"type":"t","name":"n"}],"skills":null,"workdir":"/w","source":"","role":"",)"
            R"("taskKind":"","workspaceId":{"k":1},"permissionMode":" ask-for-approval ","addition":null})");
  auto bad = json::Parse(R"({"title":5})");
  auto st = FromJson(*bad, &r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), R"(json: cannot unmarshal number into field "title" of type string)");
}

TEST(JsonReadTest, LimitsAndOrder) {
  std::string deep_ok = std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']');
  EXPECT_TRUE(ParseJson(deep_ok));
  EXPECT_TRUE(ParseOrderedJson(deep_ok));
  std::string too_deep = std::string(json::kMaxDepth + 1, '[') + std::string(json::kMaxDepth + 1, ']');
  // The second text never closes its brackets, so the depth error must arise while descending,
  // before the end of input could be reported as a parse error.
  for (const std::string& text : {too_deep, std::string(200000, '[')}) {
    auto j = ParseJson(text);
    ASSERT_FALSE(j);
    EXPECT_EQ(j.error().Message(), "json: nesting exceeds 1000 levels");
    EXPECT_FALSE(ParseOrderedJson(text));
  }
  std::string objects;
  // The inclusive bound builds one object more than the limit, showing that objects count towards
  // depth as arrays do.
  for (int i = 0; i <= json::kMaxDepth; ++i) objects += "{\"a\":";
  EXPECT_FALSE(ParseOrderedJson(objects + "1" + std::string(json::kMaxDepth + 1, '}')));

  auto ordered = ParseOrderedJson(R"({"z":1,"a":2,"z":3})");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(json::Encode(*ordered), R"({"z":3,"a":2})") << "first place, last value";
  auto broken = ParseJson(R"({"a":)");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Message(), HasSubstr("parse error"));
  EXPECT_THAT(broken.error().Message(), Not(HasSubstr("json.exception"))) << "the library's tag is dropped";
  EXPECT_FALSE(ParseJson("{} x")) << "one complete text";

  // Many members, many of them repeated: built in linear time.
  std::string wide = "{";
  // Every name appears twice, 150000 positions apart: k0 is first 0 and later 150000. Searching
  // all earlier members for each insertion would take billions of comparisons.
  for (int i = 0; i < 300000; ++i) wide += "\"k" + std::to_string(i % 150000) + "\":" + std::to_string(i) + ",";
  // Turns the trailing comma into the closing brace.
  wide.back() = '}';
  auto big = ParseOrderedJson(wide);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 150000u);
  EXPECT_EQ((*big)["k0"], 150000);
  EXPECT_EQ(big->begin().key(), "k0");
  EXPECT_EQ(Sorted(*big).size(), 150000u);
}

}  // namespace
}  // namespace tulm::sessionstore
