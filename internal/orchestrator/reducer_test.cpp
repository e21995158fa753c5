/*
 * Tests the decoding of planner actions and the three entry points that change a record: Apply,
 * ApplySubmit and ApplyYield. Most cases start from one record with runs in different statuses,
 * adjust it, make the call and compare the outcome with an expected error or state. Refused calls
 * are also compared with a snapshot to show that nothing changed. The last test fixes the request
 * digests, which stored receipts depend on.
 */
#include <gtest/gtest.h>

#include <functional>

#include "internal/orchestrator/command.h"

namespace tulm::orchestrator {
namespace {

constexpr int64_t kNow = 1000;

// Each run's id in Record equals its status, so "submitted" in a payload names the run that is in
// that status.
Run RunIn(std::string id, std::string status, int64_t attempt = 1) {
  Run r;
  r.ID = std::move(id);
  r.Status = std::move(status);
  r.Attempt = attempt;
  r.Actor.Role = "worker";
  return r;
}

Effect EffectOf(std::string id, std::string type, std::string run, std::string status) {
  Effect e;
  e.ID = std::move(id);
  e.Type = std::move(type);
  e.RunID = std::move(run);
  e.Status = std::move(status);
  return e;
}

// Leaves the policy at its default, under which a run at attempt 300 can still be resumed; rows
// that need a turn limit set one.
State Record(std::string status = "running") {
  State s;
  s.SchemaVersion = 1;
  s.ID = "o";
  s.Status = std::move(status);
  s.Revision = 3;
  s.Runs = {RunIn("queued", "queued"), RunIn("running", "running"), RunIn("submitted", "submitted"),
            RunIn("accepted", "accepted"), RunIn("yielded", "yielded")};
  return s;
}

Command Decoded(std::string_view kind, std::string_view payload) {
  auto c = DecodeAction(kind, payload);
  EXPECT_TRUE(c) << kind << " " << payload << ": " << (c ? "" : c.error().Message());
  // Falls back to a wait so that the test can go on after the failure has been recorded.
  return c ? *c : Command(WaitCommand{});
}

TEST(DecodeAction, Table) {
  struct Case {
    const char* kind;
    const char* payload;
    const char* error;  // empty: decodes
  };
  // The payload is checked for emptiness before the kind, so "nope" with no payload gets the
  // payload error and with {} the type error. A wait never looks at its payload. Unknown keys are
  // ignored, but a number where a text belongs is refused. A null for ask_user decodes; the
  // missing question is left for Apply to refuse.
  const Case cases[] = {
      {"wait", "", ""},
      {"wait", "not json", ""},
      {"dispatch", "", R"(action "dispatch" requires a payload)"},
      {"nope", "", R"(action "nope" requires a payload)"},
      {"nope", "{}", R"(unsupported action type "nope")"},
      {"dispatch", R"({"agentId":"codex","objective":"x","extra":1})", ""},
      {"dispatch", "{", "decode dispatch payload: "},
      {"resume", R"({"runId":3})", "decode resume payload: "},
      {"finish", "[1]", "decode finish payload: "},
      {"update_plan", R"({"plan":{"id":"p","items":[{"id":"i"}]}})", ""},
      {"ask_user", "null", ""},
  };
  for (const Case& c : cases) {
    auto got = DecodeAction(c.kind, c.payload);
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(got) << c.kind << " " << c.payload << ": " << got.error().Message();
      // EXPECT_TRUE doesn't stop the test, so the value is read under this check.
      if (got) {
        EXPECT_EQ(KindOf(*got), c.kind);
      }
    } else {
      ASSERT_FALSE(got) << c.kind << " " << c.payload;
      // Compares the beginning, because after "decode dispatch payload: " comes the decoder's own
      // text.
      EXPECT_TRUE(got.error().Message().starts_with(c.error)) << got.error().Message();
    }
  }
}

TEST(EncodeAction, KeysInOrderEmptyOnesLeftOut) {
  // The input has its keys in another order and an empty list; the output has agentId first and no
  // constraints key.
  auto dispatch = EncodeAction(Decoded("dispatch", R"({"objective":"x","agentId":"codex","constraints":[]})"));
  ASSERT_TRUE(dispatch);
  EXPECT_EQ(dispatch->Payload, R"({"agentId":"codex","objective":"x"})");
  auto wait = EncodeAction(WaitCommand{});
  ASSERT_TRUE(wait);
  EXPECT_EQ(wait->Kind, "wait");
  EXPECT_EQ(wait->Payload, "");
  auto plan = EncodeAction(Decoded("update_plan", R"({"plan":{"items":[{"id":"i","title":"T"}],"id":"p"}})"));
  EXPECT_EQ(plan->Payload, R"({"plan":{"id":"p","items":[{"id":"i","title":"T"}]}})");
}

// Decodes each row's actions into one batch and applies it to a fresh Record. Rows with several
// actions show that commands see each other's changes: a run cancelled first can't be accepted
// next, and a run dispatched first blocks the finish after it.
TEST(Apply, CommandTable) {
  struct Case {
    const char* name;
    std::function<void(State&)> setup;
    std::vector<std::pair<const char*, const char*>> actions;
    const char* error;  // empty: applies
    std::function<void(const State&, const std::vector<Effect>&)> check;
  };
  auto none = [](State&) {};
  auto nocheck = [](const State&, const std::vector<Effect>&) {};
  const Case cases[] = {
      {"wait keeps planning", [](State& s) { s.Status = "planning"; }, {{"wait", ""}}, "",
       [](const State& s, const std::vector<Effect>& e) {
         // A lone wait is no decision, so the status doesn't move to running.
         EXPECT_EQ(s.Status, "planning");
         EXPECT_TRUE(e.empty());
       }},
      {"wait then ask_user waits for the user", [](State& s) { s.Status = "planning"; },
       {{"wait", ""}, {"ask_user", R"({"question":"Which?"})"}}, "",
       [](const State& s, const std::vector<Effect>&) { EXPECT_EQ(s.Status, "waiting_user"); }},
      {"ask_user blank question", none, {{"ask_user", R"({"question":"  "})"}}, "ask_user action requires a question",
       nocheck},
      {"ask_user options only", none, {{"ask_user", R"({"options":["a"]})"}}, "ask_user action requires a question",
       nocheck},
      {"terminal", [](State& s) { s.Status = "completed"; }, {{"wait", ""}}, R"(orchestration is already "completed")",
       nocheck},
      {"dispatch", none, {{"dispatch", R"({"agentId":" codex ","objective":" x ","parentRunId":"accepted"})"}}, "",
       [](const State& s, const std::vector<Effect>& e) {
         // Qualified because testing::Test has a member called Run, which a plain name would find
         // first inside a test body.
         const orchestrator::Run& r = s.Runs.back();
         EXPECT_EQ(r.Status, "queued");
         // The blanks around " x " and " codex " are trimmed before they are stored.
         EXPECT_EQ(r.Objective, "x");
         EXPECT_EQ(r.Actor.AgentID, "codex");
         EXPECT_EQ(r.Actor.Role, "worker");
         EXPECT_EQ(r.Attempt, 1);
         ASSERT_EQ(e.size(), 1u);
         EXPECT_EQ(e[0].Type, "dispatch_worker");
         EXPECT_EQ(e[0].RunID, r.ID);
         EXPECT_EQ(e[0].Status, "pending");
       }},
      {"dispatch blank objective", none, {{"dispatch", R"({"agentId":"codex","objective":" "})"}},
       "dispatch action requires agentId and objective", nocheck},
      {"dispatch unknown parent", none, {{"dispatch", R"({"agentId":"codex","objective":"x","parentRunId":"zz"})"}},
       R"(dispatch parent run "zz" does not exist)", nocheck},
      {"resume submitted", none, {{"resume", R"({"runId":"submitted","feedback":" more "})"}}, "",
       [](const State& s, const std::vector<Effect>& e) {
         const orchestrator::Run* r = FindRun(s, "submitted");
         // A submitted run doesn't go straight back to running: its new turn is marked as a
         // revision.
         EXPECT_EQ(r->Status, "revision_requested");
         EXPECT_EQ(r->Attempt, 2);
         ASSERT_EQ(r->Feedback.size(), 1u);
         EXPECT_EQ(r->Feedback[0].Message, "more");
         EXPECT_EQ(r->Feedback[0].Status, "pending");
         ASSERT_EQ(e.size(), 1u);
         EXPECT_EQ(e[0].Type, "resume_worker");
       }},
      {"resume running with settled effect",
       [](State& s) { s.Effects = {EffectOf("e", "dispatch_worker", "running", "completed")}; },
       {{"resume", R"({"runId":"running","feedback":"f"})"}}, "",
       [](const State& s, const std::vector<Effect>& e) {
         EXPECT_EQ(FindRun(s, "running")->Status, "running");
         // The record now holds two effects, but Apply returns just the one this batch created.
         EXPECT_EQ(e.size(), 1u);
       }},
      {"resume with open dispatch", [](State& s) { s.Effects = {EffectOf("e", "dispatch_worker", "running", "pending")}; },
       {{"resume", R"({"runId":"running","feedback":"f"})"}}, R"(run "running" already has an unfinished worker effect)",
       nocheck},
      {"resume twice in one batch", none,
       {{"resume", R"({"runId":"yielded","feedback":"f"})"}, {"resume", R"({"runId":"yielded","feedback":"g"})"}},
       R"(run "yielded" already has an unfinished worker effect)", nocheck},
      {"resume at the turn limit",
       [](State& s) {
         // Limit and attempt are both 3, the first value at which a resume is refused.
         s.Policy.MaxActorTurns = 3;
         FindRun(s, "yielded")->Attempt = 3;
       },
       {{"resume", R"({"runId":"yielded","feedback":"f"})"}}, R"(run "yielded" reached the max actor turns policy limit (3))",
       nocheck},
      {"resume without limit",
       [](State& s) { FindRun(s, "yielded")->Attempt = 300; }, {{"resume", R"({"runId":"yielded","feedback":"f"})"}}, "",
       nocheck},
      {"resume queued", none, {{"resume", R"({"runId":"queued","feedback":"f"})"}},
       R"(cannot resume run "queued" in status "queued")", nocheck},
      {"resume without runId", none, {{"resume", R"({"feedback":"f"})"}}, "resume action requires runId", nocheck},
      {"resume without feedback", none, {{"resume", R"({"runId":"x"})"}}, "resume action requires feedback", nocheck},
      {"accept", none, {{"accept", R"({"runId":"submitted"})"}}, "",
       [](const State& s, const std::vector<Effect>&) {
         EXPECT_EQ(FindRun(s, "submitted")->Status, "accepted");
         // An accepted run has ended, so the batch time is stored as its end.
         EXPECT_EQ(FindRun(s, "submitted")->EndedAt, kNow);
       }},
      {"accept running", none, {{"accept", R"({"runId":"running"})"}}, R"(cannot accept run "running" in status "running")",
       nocheck},
      {"cancel then accept", none, {{"cancel", R"({"runId":"submitted"})"}, {"accept", R"({"runId":"submitted"})"}},
       R"(cannot accept run "submitted" in status "cancelled")", nocheck},
      {"cancel queued adds no effect", none, {{"cancel", R"({"runId":"queued"})"}}, "",
       [](const State& s, const std::vector<Effect>& e) {
         EXPECT_EQ(FindRun(s, "queued")->Status, "cancelled");
         // A queued run has no worker turn to stop; compare the next row, where a running one gets
         // a cancel effect.
         EXPECT_TRUE(e.empty());
       }},
      {"cancel running stops the worker", none, {{"cancel", R"({"runId":"running"})"}}, "",
       [](const State&, const std::vector<Effect>& e) {
         ASSERT_EQ(e.size(), 1u);
         EXPECT_EQ(e[0].Type, "cancel_worker");
       }},
      {"cancel accepted", none, {{"cancel", R"({"runId":"accepted"})"}}, R"(run "accepted" is already terminal ("accepted"))",
       nocheck},
      {"update_plan", none, {{"update_plan", R"({"plan":{"id":"p","items":[{"id":"i"}]}})"}}, "",
       [](const State& s, const std::vector<Effect>&) {
         ASSERT_TRUE(s.Plan);
         // The payload carries no time; the reducer fills it in.
         EXPECT_EQ(s.Plan->UpdatedAt, kNow);
         EXPECT_EQ(s.Plan->Items.size(), 1u);
       }},
      {"update_plan without plan", none, {{"update_plan", R"({})"}}, "update_plan action requires a plan", nocheck},
      {"finish blocked", none, {{"finish", R"({"status":"failed","summary":"s"})"}},
       R"(cannot finish while run(s) queued, running, submitted, yielded are not accepted or cancelled yet)", nocheck},
      {"finish with letter case", none, {{"finish", R"({"status":"Completed","summary":"s"})"}},
       R"(unsupported finish status "Completed")", nocheck},
      {"finish empty status", none, {{"finish", R"({"summary":"s"})"}}, R"(unsupported finish status "")", nocheck},
      {"finish without summary", none, {{"finish", R"({"status":"completed"})"}}, "finish action requires a summary",
       nocheck},
      {"finish", [](State& s) { s.Runs = {RunIn("a", "accepted")}; }, {{"finish", R"({"status":"completed","summary":"s"})"}},
       "", [](const State& s, const std::vector<Effect>&) { EXPECT_EQ(s.Status, "completed"); }},
      {"finish after dispatch in the batch", [](State& s) { s.Runs.clear(); },
       {{"dispatch", R"({"agentId":"codex","objective":"x"})"}, {"finish", R"({"status":"completed","summary":"s"})"}},
       "cannot finish while run(s) ", nocheck},
  };
  for (const Case& c : cases) {
    State s = Record();
    c.setup(s);
    // Taken after the setup, so the comparison below sees changes made by Apply alone.
    const State before = s;
    std::vector<Command> commands;
    for (const auto& [kind, payload] : c.actions) commands.push_back(Decoded(kind, payload));
    auto effects = Apply(&s, commands, kNow);
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(effects) << c.name << ": " << effects.error().Message();
      EXPECT_EQ(s.UpdatedAt, kNow) << c.name;
      c.check(s, *effects);
    } else {
      ASSERT_FALSE(effects) << c.name;
      EXPECT_TRUE(effects.error().Message().starts_with(c.error)) << c.name << ": " << effects.error().Message();
      // Compares the whole record. The batch of two resumes matters most here: its first command
      // succeeds on the working copy before the second is refused.
      EXPECT_EQ(s, before) << c.name << ": a refused batch changes nothing";
    }
  }
  // A null record gives an error and is not dereferenced.
  EXPECT_FALSE(Apply(nullptr, {}, kNow));
}

// The default summary lets two calls with the same id build equal requests, while another summary
// makes them differ.
SubmitResultInput Submission(std::string op, std::string summary = "done") {
  SubmitResultInput in;
  in.OperationID = std::move(op);
  in.Outcome = "succeeded";
  in.Summary = std::move(summary);
  return in;
}

// Follows one operation id through its life: applied once, answered as a retry, then refused for
// other content and for another kind of request.
TEST(ApplySubmit, SubmitsRetriesAndRefuses) {
  State s = Record();
  // A running effect stands for the worker's current turn; the submission must complete it.
  s.Effects = {EffectOf("e", "dispatch_worker", "running", "running")};
  auto applied = ApplySubmit(&s, "running", kNow, Submission("op1"));
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_TRUE(*applied);
  const orchestrator::Run* run = FindRun(s, "running");
  EXPECT_EQ(run->Status, "submitted");
  ASSERT_EQ(run->Receipts.size(), 1u);
  EXPECT_EQ(run->Receipts[0].Kind, "submit_result");
  // The expected hash is built with another operation id and still matches, since the id isn't
  // part of the hash.
  EXPECT_EQ(run->Receipts[0].RequestHash, SubmitRequestHash(Submission("other-op")));
  EXPECT_EQ(s.Effects[0].Status, "completed");
  ASSERT_EQ(s.Signals.size(), 1u);
  EXPECT_EQ(s.Signals[0].Type, "result_submitted");
  EXPECT_EQ(s.Signals[0].RunID, "running");

  // An exact retry is applied even once the orchestration has ended.
  s.Status = "completed";
  const State after = s;
  // The later time would show up in UpdatedAt if the retry wrote anything; the comparison below
  // proves it doesn't.
  auto retry = ApplySubmit(&s, "running", kNow + 1, Submission("op1"));
  ASSERT_TRUE(retry);
  EXPECT_FALSE(*retry);
  EXPECT_EQ(s, after);

  auto other = ApplySubmit(&s, "running", kNow, Submission("op1", "different"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), R"(operation_id "op1" was already used for a different request)");
  // The id belongs to a submission, so a yield can't use it. The receipt check comes before the
  // status checks, which is why the error names the id and not the ended orchestration.
  YieldInput y;
  y.OperationID = "op1";
  y.Reason = "r";
  auto as_yield = ApplyYield(&s, "running", kNow, y);
  ASSERT_FALSE(as_yield);
  EXPECT_EQ(as_yield.error().Message(), R"(operation_id "op1" was already used for a different request)");
  EXPECT_EQ(s, after);
}

// Single submissions against a fresh record. An outcome of "failed" still moves the run to
// submitted, and outcomes must match in letter case.
TEST(ApplySubmit, Table) {
  struct Case {
    const char* name;
    std::function<void(State&, SubmitResultInput&)> edit;
    const char* run;
    const char* error;
  };
  const Case cases[] = {
      {"failed outcome still submits", [](State&, SubmitResultInput& in) { in.Outcome = "failed"; }, "running", ""},
      {"unknown run", [](State&, SubmitResultInput&) {}, "zz", R"(run "zz" does not exist)"},
      {"terminal orchestration", [](State& s, SubmitResultInput&) { s.Status = "cancelled"; }, "running",
       R"(orchestration is already "cancelled")"},
      {"run not running", [](State&, SubmitResultInput&) {}, "submitted", R"(run "submitted" is "submitted", not running)"},
      {"outcome", [](State&, SubmitResultInput& in) { in.Outcome = "Succeeded"; }, "running",
       R"(unsupported submission outcome "Succeeded")"},
  };
  for (const Case& c : cases) {
    State s = Record();
    SubmitResultInput in = Submission("op");
    c.edit(s, in);
    // Taken after the edit, which may already have ended the orchestration.
    const State before = s;
    auto got = ApplySubmit(&s, c.run, kNow, in);
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(FindRun(s, c.run)->Status, "submitted") << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
      EXPECT_EQ(s, before) << c.name;
    }
  }
}

TEST(ApplySubmit, WithoutOperationIdLeavesNoReceipt) {
  State s = Record();
  // The empty id is accepted and the submission applied, but nothing is kept that could identify a
  // repeat.
  ASSERT_TRUE(ApplySubmit(&s, "running", kNow, Submission("")));
  EXPECT_TRUE(FindRun(s, "running")->Receipts.empty());
}

TEST(ApplyYield, YieldsAndChecksTheStatusBeforeTheReason) {
  State s = Record();
  YieldInput in;
  in.OperationID = "y1";
  in.Reason = "  need input ";
  // Present but empty, to tell it apart from the lists left unset: the signal shows [] for this
  // one and null for the others.
  in.RemainingWork = std::vector<std::string>{};
  auto got = ApplyYield(&s, "running", kNow, in);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(FindRun(s, "running")->Status, "yielded");
  ASSERT_EQ(s.Signals.size(), 1u);
  // Also fixes the order of the keys and the trimmed reason in the signal's data.
  EXPECT_EQ(json::Encode(s.Signals[0].Data),
            R"({"reason":"need input","completedWork":null,"remainingWork":[],"discoveries":null,"suggestedActions":null})");

  YieldInput blank;
  blank.Reason = "  ";
  State other = Record();
  // Both faults are present, a blank reason and a run that isn't running; the status error wins.
  auto on_submitted = ApplyYield(&other, "submitted", kNow, blank);
  ASSERT_FALSE(on_submitted);
  EXPECT_EQ(on_submitted.error().Message(), R"(run "submitted" is "submitted", not running)");
  auto on_running = ApplyYield(&other, "running", kNow, blank);
  // The same blank input on a running run gets past the status check and meets the reason check.
  ASSERT_FALSE(on_running);
  EXPECT_EQ(on_running.error().Message(), "yield requires a reason");
}

// Receipts outlive builds: the texts hashed must never change.
TEST(RequestHash, GoldenDigests) {
  SubmitResultInput full;
  // The digest doesn't depend on this value; the bare request below leaves it unset.
  full.OperationID = "ignored";
  full.Outcome = "succeeded";
  full.Summary = "done <ok>";
  // The keys are given out of order at both levels, and the digest covers them sorted: a before b,
  // y before z.
  full.Outputs = Json::parse(R"({"b":"x","a":[1,{"z":1,"y":2}]})");
  full.CompletedWork = std::vector<std::string>{"w"};
  full.RemainingWork = std::vector<std::string>{};
  full.Evidence = std::vector<Ref>{Ref{"file", "", "/p"}};
  EXPECT_EQ(SubmitRequestHash(full), "811587693c342c1251f297d84a027351712772d8c11a7061e8bdebdf64bbb71e");

  // With the optional fields unset, this digest covers their null form.
  SubmitResultInput bare;
  bare.Outcome = "succeeded";
  EXPECT_EQ(SubmitRequestHash(bare), "a0fadfa2b10fc9a19eb0a46697ce65698c55367233d77962c85ed6aaf56249c5");

  YieldInput y;
  y.OperationID = "ignored";
  // The blanks are part of the digest, unlike the reason stored in the signal.
  y.Reason = " stuck ";
  y.RemainingWork = std::vector<std::string>{};
  y.Discoveries = std::vector<std::string>{"d"};
  EXPECT_EQ(YieldRequestHash(y), "f24de2a2984dc0e22a30a8b2b60e640069f19423ae1b7da96b0f711b9365db8d");

  // Absent and empty lists differ.
  YieldInput absent = y;
  // Changes [] to null and nothing else, so the two digests can differ for no other reason.
  absent.RemainingWork.reset();
  EXPECT_NE(YieldRequestHash(absent), YieldRequestHash(y));
}

}  // namespace
}  // namespace tulm::orchestrator
