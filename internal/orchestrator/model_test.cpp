/*
 * Checks the JSON form of the orchestration record, the copying of a State and the making of
 * actors. Two literal texts, one with nested data at many levels and one with little beyond the
 * required members, are parsed, read into a State and encoded again, which holds reading and
 * writing to the same bytes. Other cases build a State in code to see what the writer leaves out,
 * and feed odd shapes to FromJson to see what it accepts or names in its error. The tests share
 * only the constant texts, so their order does not matter.
 */
#include "internal/orchestrator/model.h"

#include <gtest/gtest.h>

namespace tulm::orchestrator {
namespace {

// Every member set, in the order the record is written.
constexpr char kFullRecord[] =
    R"({"schemaVersion":1,"id":"o1","status":"running","revision":7,"goal":"Build X","constraints":["c1"],)"
    R"("startOperationId":"op","policy":{"ref":{"id":"default","version":"v1"},"prompt":"P",)"
    R"("maxActorTurns":20,"maxActiveRuns":4,"timeout":1800000000000},)"
    R"("planner":{"id":"a1","role":"planner","agentId":"tulm","provider":"p","model":"m",)"
    R"("runtimeSessionId":"s1","resumeMetadata":{"k":"v"},"status":"idle","createdAt":1,"updatedAt":2},)"
    R"("plan":{"id":"plan","summary":"S","items":[{"id":"i1","title":"T","status":"todo"}],"updatedAt":3},)"
    R"("runs":[{"id":"r1","parentRunId":"r0","planItemId":"i1",)"
    R"("actor":{"id":"a2","role":"worker","agentId":"codex","provider":"p","model":"m",)"
    R"("runtimeSessionId":"s2","status":"idle","createdAt":1,"updatedAt":1},)"
    R"("objective":"do","constraints":["x"],"acceptanceCriteria":["y"],"status":"submitted","attempt":2,)"
    R"("submissions":[{"id":"sub","outcome":"succeeded","summary":"done","reason":"r","outputs":{"b":1,"a":2},)"
    R"("completedWork":["w"],"remainingWork":["rw"],"discoveries":["d"],)"
    R"("evidence":[{"type":"file","value":"v","path":"/p"}],"artifacts":[{"path":"/q"}],"createdAt":5}],)"
    R"("feedback":[{"id":"f","message":"more","acceptanceCriteria":["z"],"status":"pending","createdAt":6}],)"
    R"("receipts":[{"operationId":"op1","kind":"submit_result","requestHash":"ab","appliedAt":5}],)"
    R"("createdAt":4,"startedAt":5,"turnStartedAt":6,"endedAt":7}],)"
    R"("signals":[{"id":"g1","type":"run_yielded","runId":"r1","data":{"reason":"x","completedWork":null},)"
    R"("handled":true,"time":8}],)"
    R"("effects":[{"id":"e1","type":"resume_worker","runId":"r1","status":"failed","payload":{"p":1},)"
    R"("attempt":3,"lastError":"boom","nextAttemptAt":9,"createdAt":4,"updatedAt":9}],)"
    R"("decisions":[{"id":"d1","revision":7,"summary":"turn","handledSignalIds":["g1"],)"
    R"("actions":[{"kind":"wait"},{"kind":"accept","payload":{"runId":"r1"}}],"createdAt":9}],)"
    R"("createdAt":1,"updatedAt":9})";

// Only the members that are always written.
constexpr char kMinimalRecord[] =
    R"({"schemaVersion":1,"id":"o1","status":"planning","revision":1,"policy":{"ref":{"id":""}},)"
    R"("planner":{"id":"","role":"","agentId":"","provider":"","model":"","runtimeSessionId":"","status":"",)"
    R"("createdAt":0,"updatedAt":0},"createdAt":0,"updatedAt":0})";

TEST(RecordJson, RoundTripsByteForByte) {
  for (const char* text : {kFullRecord, kMinimalRecord}) {
    auto parsed = json::ParseOrdered(text);
    ASSERT_TRUE(parsed) << parsed.error().Message();
    auto state = FromJson(*parsed);
    ASSERT_TRUE(state) << state.error().Message();
    // The comparison is on text, so member order counts as well as values: the outputs object
    // {"b":1,"a":2} must come back with b first, and a container that sorts its keys would fail
    // here.
    EXPECT_EQ(json::Encode(ToJson(*state)), text);
  }
}

TEST(RecordJson, ReadsTheMembers) {
  auto state = FromJson(*json::ParseOrdered(kFullRecord));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Revision, 7u);
  // 1800000000000 nanoseconds is 1800 seconds, or 30 minutes; the number does not fit in 32 bits,
  // so a narrower read would show up here.
  EXPECT_EQ(state->Policy.Timeout, 1800000000000);
  // Asserted rather than expected, because the next lines index into the list and doing so on an
  // empty vector is undefined.
  ASSERT_EQ(state->Runs.size(), 1u);
  EXPECT_EQ(state->Runs[0].Actor.RuntimeSessionID, "s2");
  EXPECT_EQ(state->Runs[0].Submissions[0].Evidence[0].Path, "/p");
  EXPECT_TRUE(state->Signals[0].Handled);
  ASSERT_TRUE(state->Plan);
  EXPECT_EQ(state->Plan->Items[0].Title, "T");
  // The first action in the text is {"kind":"wait"} with no payload, so the field must stay null
  // rather than become an empty object.
  EXPECT_TRUE(state->Decisions[0].Actions[0].Payload.is_null());
}

TEST(RecordJson, OmitsEmptyMembers) {
  State s;
  s.SchemaVersion = 1;
  s.Status = "planning";
  Signal started;
  started.ID = "g";
  started.Type = "orchestration_started";
  s.Signals.push_back(started);
  // A plan that is present but empty must stay distinct from no plan, so it is still written as
  // {"id":""}, without its empty summary and items or its zero time.
  s.Plan = Plan{};
  std::string text = json::Encode(ToJson(s));
  EXPECT_EQ(text.find("goal"), std::string::npos);
  EXPECT_EQ(text.find("constraints"), std::string::npos);
  EXPECT_EQ(text.find("runs"), std::string::npos);
  // The quotes limit the search to the whole member name; bare data would also match inside
  // resumeMetadata.
  EXPECT_EQ(text.find("\"data\""), std::string::npos);
  // A false handled and a zero time are still written, while the empty runId and the null data are
  // dropped.
  EXPECT_NE(text.find(R"("signals":[{"id":"g","type":"orchestration_started","handled":false,"time":0}])"),
            std::string::npos);
  EXPECT_NE(text.find(R"("plan":{"id":""})"), std::string::npos) << "a present plan keeps its id";
}

TEST(RecordJson, OlderAndUnknownShapes) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // empty: reads
  };
  // The accepted records have no id or schema version, which shows that FromJson only converts;
  // the record's rules are left to ValidateState.
  const Case cases[] = {
      {"unknown members ignored", R"({"status":"planning","extra":{"x":1},"runs":[{"id":"r","new":true}]})", ""},
      {"null members read as absent", R"({"status":"planning","plan":null,"runs":null,"planner":null})", ""},
      {"null list items", R"({"status":"planning","signals":[null]})", ""},
      {"text where a number belongs", R"({"revision":"7"})", "revision"},
      {"negative revision", R"({"revision":-1})", "revision"},
      {"runs not a list", R"({"runs":{}})", "runs"},
      {"run not an object", R"({"runs":[3]})", "orchestrator.Run"},
      {"outputs not an object", R"({"runs":[{"submissions":[{"outputs":[1]}]}]})", "outputs"},
      {"record not an object", R"([])", "orchestrator.State"},
  };
  for (const Case& c : cases) {
    auto state = FromJson(*json::ParseOrdered(c.text));
    if (std::string_view(c.error).empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a record that was read.
      EXPECT_TRUE(state) << c.name << ": " << state.error().Message();
    } else {
      // This has to stop the test, since the next line calls error(), which needs a failed result.
      ASSERT_FALSE(state) << c.name;
      EXPECT_NE(state.error().Message().find(c.error), std::string::npos) << c.name << ": " << state.error().Message();
    }
  }
}

TEST(Clone, CopiesNestedFreeValues) {
  auto source = FromJson(*json::ParseOrdered(kFullRecord));
  ASSERT_TRUE(source);
  State copy = Clone(*source);
  copy.Signals[0].Data["reason"] = "changed";
  copy.Runs[0].Actor.ResumeMetadata = nullptr;
  copy.Planner.ResumeMetadata["k"] = "w";
  copy.Runs[0].Submissions[0].Outputs["a"] = 9;
  EXPECT_EQ(source->Signals[0].Data["reason"], "x");
  EXPECT_EQ(source->Planner.ResumeMetadata["k"], "v");
  EXPECT_EQ(source->Runs[0].Submissions[0].Outputs["a"], 2);
  // Encoding the whole source again catches a change leaking from the copy into a member not
  // checked singly above.
  EXPECT_EQ(json::Encode(ToJson(*source)), kFullRecord);
}

TEST(NewActor, FreshDistinctIds) {
  Actor a = NewActor("worker", "codex", "p", "m", 42);
  // The arguments and the time match those of the first actor, so ids derived from the inputs
  // alone would collide.
  Actor b = NewActor("worker", "codex", "p", "m", 42);
  EXPECT_NE(a.ID, a.RuntimeSessionID);
  EXPECT_NE(a.ID, b.ID);
  EXPECT_NE(a.RuntimeSessionID, b.RuntimeSessionID);
  EXPECT_EQ(a.Status, "idle");
  EXPECT_EQ(a.Role, "worker");
  EXPECT_EQ(a.CreatedAt, 42);
  EXPECT_EQ(a.UpdatedAt, 42);
  EXPECT_TRUE(a.ResumeMetadata.is_null());
}

}  // namespace
}  // namespace tulm::orchestrator
