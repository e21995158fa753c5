// What a turn reports to the host, against tests/e2e/fakes/fake_kernel.py as
// a real child: the events Emit receives in order, the approvals asked and
// the answers the kernel reads, the history seed sent on "session/load", and
// compaction notices.
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/testutil/eventually.h"
#include "base/testutil/json.h"
#include "internal/acp/update.h"
#include "internal/executor/kernel/child_test_util.h"

namespace tulm::executor::kernel {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;

using testutil::J;

// Records what Emit receives: each event as the store would write it, with
// the session it was reported for under "emittedFor".
class EmitRecorder {
 public:
  // The returned closure keeps a pointer to this recorder, so the recorder must outlive whatever
  // emits through it. It does no more than append under the lock, leaving all encoding to
  // Events().
  TulmKernelEventFunc Func() {
    // Encoded only when read: the executor's message loop must not wait
    // for the test.
    return [this](TulmKernelEvent e) {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
    };
  }
  // Copies the list under the lock and encodes the copy after releasing it, so an event arriving
  // meanwhile waits for a copy at most and not for JSON work.
  std::vector<Json> Events() {
    std::vector<TulmKernelEvent> events;
    {
      std::lock_guard lock(mu_);
      events = events_;
    }
    std::vector<Json> out;
    for (const TulmKernelEvent& e : events) {
      Json j = *json::Parse(*acp::Marshal(*e.session_event));
      j["emittedFor"] = e.session_id;
      out.push_back(std::move(j));
    }
    return out;
  }
  // The update kind of each "session/update" event, the method of others.
  std::vector<std::string> Kinds() {
    std::vector<std::string> out;
    for (const Json& e : Events()) {
      // For example, a chunk gives "agent_message_chunk", while a compaction notice gives its
      // method, "_tulm/history/compacted".
      out.push_back(e["method"] == "session/update"
                        ? e["params"]["update"]["sessionUpdate"].get<std::string>()
                        : e["method"].get<std::string>());
    }
    return out;
  }
  // Lets a test that sends several prompts check the later ones alone. Call it between prompts, as
  // an event recorded just before the call is lost.
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  // Guards events_, which the emitting side appends to while the test reads or clears it.
  std::mutex mu_;
  std::vector<TulmKernelEvent> events_;
};

// Stands for the approval broker: every request waits until the test
// decides it or its context ends (answered then as the broker does, with an
// error).
class ApprovalDouble {
 public:
  // One approval call, shared between the call that waits and the test that looks on. The decision
  // is written under the broker's lock; returned is set as the call leaves its wait, and tests
  // read it once the prompt has come back.
  struct Asked {
    ApprovalRequest request;
    ContextPtr ctx;
    std::optional<std::string> decision;
    bool returned = false;
  };

  ApproveFunc Func() {
    return [this](const ContextPtr& ctx, const ApprovalRequest& request) -> Result<std::string> {
      // The condition variable cannot watch a context, so the end of the context has to wake it.
      // Taking mu_ before notifying keeps that wake-up from falling between the check in wait and
      // the sleep, where it would be lost. The hook is set before this thread takes mu_, because
      // the callback locks it too.
      auto wake = ctx->AfterFunc([this] {
        std::lock_guard l(mu_);
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      auto asked = std::make_shared<Asked>(Asked{request, ctx, std::nullopt, false});
      // Listed before the wait begins, so a test can poll Count() and then decide by index.
      // Indexes follow the order of arrival and stay fixed, since entries are not removed.
      asked_.push_back(asked);
      cv_.notify_all();
      cv_.wait(lock, [&] { return asked->decision || ctx->IsDone(); });
      asked->returned = true;
      // The decision is looked at first, so one made before the waiter woke still counts even if
      // the context has ended by then.
      if (asked->decision) return *asked->decision;
      return std::unexpected(Wrapf(*ctx->Err(), "approval"));
    };
  }
  // The list is copied but the entries are shared, so a test that holds one sees its context end
  // and its returned flag change later.
  std::vector<std::shared_ptr<Asked>> AllAsked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  size_t Count() { return AllAsked().size(); }
  // at() throws for a question not asked yet, so tests wait for Count() to reach the index first.
  // All waiters are woken, and those without a decision of their own go back to sleep.
  void Decide(size_t index, std::string decision) {
    std::lock_guard lock(mu_);
    asked_.at(index)->decision = std::move(decision);
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Asked>> asked_;
};

// The order of the members matters: child holds callbacks into events and approvals, so it is
// built after them and destroyed before them.
struct TurnFixture {
  EmitRecorder events;
  ApprovalDouble approvals;
  ChildFixture child{TULM_FAKE_KERNEL, events.Func(), approvals.Func()};

  // A failed ASSERT leaves only this helper, not the test that called it, so the test would run on
  // with the failure recorded.
  void Open(const std::string& session_id) {
    ASSERT_EQ(ErrorText(child.kernel->NewSession(Context::Background(), child.Open(session_id))), "");
  }
  // The result is handed back next to the status even when the prompt fails, because a failed turn
  // can still carry a stop reason worth checking.
  std::pair<Status, PromptResult> Prompt(const std::string& session_id, const std::string& text,
                                         const ContextPtr& ctx = Context::Background()) {
    PromptResult result;
    Status st = child.kernel->Prompt(ctx, child.Request(session_id, text), &result);
    return {st, result};
  }
  // Compares whole lines, so the expected text must match the written JSON byte for byte, key
  // order included. It polls because the kernel may read the answer a little later, and it
  // searches every line so far, so each expected answer needs an id not used before in the test.
  bool KernelRead(const std::string& line) {
    return Eventually([&] {
      for (const std::string& in : child.In()) {
        if (in == line) return true;
      }
      return false;
    });
  }
  // SIGKILL the running kernel and wait until the executor saw it go.
  void KillKernel() {
    int pid = child.kernel->KernelPid();
    // Zero means that no kernel runs, and kill(0, ...) would signal the test's own process group.
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // Without this wait the next prompt could still meet the dying process instead of starting a
    // new kernel and loading the session into it.
    ASSERT_TRUE(Eventually([&] { return child.kernel->KernelPid() == 0; }));
  }
  // `_meta.tulm.history` of the last "session/load" the kernel read.
  Json LoadedHistory() {
    // A test may kill the kernel more than once, so the last load counts. The text returned when
    // there was none makes a comparison fail with a readable reason, while a load without history
    // gives an empty array.
    auto loads = child.InMethod("session/load");
    if (loads.empty()) return "no session/load";
    Json tulm = J(loads.back())["params"]["_meta"]["tulm"];
    return tulm.contains("history") ? tulm["history"] : Json::array();
  }
};

// A request that the executor's message loop answers in turn: the fake
// goes on only once everything it sent before has been handled, so a slow
// (sanitizer) build does not meet the end-of-turn barrier with a large
// message still in hand.
const Json kAfterTheLoop = {{"request", {{"method", "_test/ping"}}}};

// With no session_id the step names no session, and such an update is expected to reach the
// session being prompted, as the last step for "A" shows in the test on unknown sessions.
Json Update(const std::string& update, const std::string& session_id = "") {
  Json step = {{"update", J(update)}};
  if (!session_id.empty()) step["sessionId"] = session_id;
  return step;
}

// Runs the same script under both protocol numbers. The three pieces "Hel", "lo" and " world" must
// each come out as they arrive, then once more joined as "Hello world".
TEST(TulmKernelTurnTest, ChunksAreLiveAndTheWholeMessageFollowsTheTurn) {
  for (int protocol : {1, 2}) {
    SCOPED_TRACE(protocol);
    TurnFixture f;
    f.child.Script({{"protocol", protocol},
                    {"prompts",
                     {{"t1", Json::array({Update(R"({"sessionUpdate":"agent_message_chunk","messageId":"m1","content":{"type":"text","text":"Hel"}})"),
                                          Update(R"({"sessionUpdate":"agent_message_chunk","messageId":"m1","content":{"type":"text","text":"lo"}})"),
                                          Update(R"({"sessionUpdate":"agent_message_chunk","messageId":"m1","content":{"type":"text","text":" world"}})")})},
                      {"t2", Json::array({Update(R"({"sessionUpdate":"agent_message_chunk","messageId":"m3","content":"lost"})"),
                                          {{"answer", J(R"({"stopReason":"end_turn","_meta":{"error":"boom"}})")}}})}}}});
    f.Open("s1");
    auto [st, result] = f.Prompt("s1", "t1");
    ASSERT_EQ(ErrorText(st), "");
    EXPECT_EQ(result.stop_reason, "end_turn");
    std::vector<std::string> want = {"agent_message_chunk", "agent_message_chunk",
                                     "agent_message_chunk", "agent_message"};
    // Protocol 2 adds one event between the last chunk and the whole message, so it goes in at
    // index 3 and "agent_message" moves to index 4.
    if (protocol == 2) want.insert(want.begin() + 3, "state_update");
    ASSERT_EQ(f.events.Kinds(), want);
    Json whole = f.events.Events().back();
    // The joined message takes the id that its chunks shared.
    EXPECT_EQ(whole["id"], "m1");
    EXPECT_EQ(whole["emittedFor"], "s1");
    EXPECT_EQ(whole["params"]["update"]["content"], J(R"([{"type":"text","text":"Hello world"}])"));
    EXPECT_EQ(whole["params"]["update"]["_meta"]["agent"], "tulm");

    if (protocol == 1) {
      // A turn that fails keeps nothing of its chunks.
      f.events.Clear();
      auto [failed, failed_result] = f.Prompt("s1", "t2");
      // The script answers "end_turn" but puts an error in _meta. The error wins: it becomes the
      // status, and the stop reason turns into "refusal". The chunk was already sent live and
      // stays, but no whole message follows it.
      EXPECT_EQ(ErrorText(failed), "boom");
      EXPECT_EQ(failed_result.stop_reason, "refusal");
      EXPECT_EQ(f.events.Kinds(), std::vector<std::string>{"agent_message_chunk"});
    }
  }
}

// The script sends one call, the same progress update twice, and the end. The repeated update is
// still emitted, so four updates give four events.
TEST(TulmKernelTurnTest, ToolCallEventsCarryTheCallsFields) {
  TurnFixture f;
  f.child.Steps(Json::array({
      Update(R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"Run ls","kind":"execute","rawInput":{"command":"ls"},"status":"pending"})"),
      Update(R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"in_progress","rawOutput":"a","_meta":{"tulm":{"seq":0}}})"),
      Update(R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"in_progress","rawOutput":"a","_meta":{"tulm":{"seq":0}}})"),
      Update(R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed","rawOutput":"a\nb"})"),
  }));
  f.Open("s1");
  ASSERT_EQ(ErrorText(f.Prompt("s1", "go").first), "");
  std::vector<Json> events = f.events.Events();
  // Must be fatal, since the checks below index up to events[3].
  ASSERT_EQ(events.size(), 4u);
  std::vector<std::string> ids;
  for (const Json& e : events) ids.push_back(e["id"]);
  // Events of a call still under way share the call's id, and the finished one gets the suffix
  // ":update", so it does not share an id with the earlier ones.
  EXPECT_EQ(ids, (std::vector<std::string>{"c1", "c1", "c1", "c1:update"}));
  const Json& snapshot = events[2]["params"]["update"];
  EXPECT_EQ(snapshot["status"], "in_progress");
  // The progress update carried no title. It comes from the opening "tool_call", so each event
  // shows the merged call and can be read without those before it.
  EXPECT_EQ(snapshot["title"], "Run ls");
  EXPECT_EQ(snapshot["rawOutput"], "a");
  const Json& done = events[3]["params"]["update"];
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["title"], "Run ls");
  EXPECT_EQ(done["kind"], "execute");
  EXPECT_EQ(done["_meta"]["agent"], "tulm");
  EXPECT_EQ(done["_meta"]["protocol"]["method"], "session/update");
  EXPECT_EQ(done["_meta"]["protocol"]["params"].size(), 1u);  // the update only
  // The merged fields do not leak into the protocol copy, which keeps the update as the kernel
  // sent it.
  EXPECT_EQ(done["_meta"]["protocol"]["params"]["update"]["rawOutput"], "a\nb");
}

// The four option ids are the kernel's own names. An answer to the kernel has to use one of these,
// whatever names the user's side was offered.
Json KernelPermission(const std::string& session_id, const std::string& call_id) {
  return {{"sessionId", session_id},
          {"toolCall",
           {{"toolCallId", call_id},
            {"title", "Request permission for bash"},
            {"rawInput", {{"command", "rm -rf build"}}}}},
          {"options", J(R"([{"optionId":"allow_once","name":"Allow","kind":"allow_once"},
                            {"optionId":"allow_always","name":"Always","kind":"allow_always"},
                            {"optionId":"reject_once","name":"Reject","kind":"reject_once"},
                            {"optionId":"reject_always","name":"Never","kind":"reject_always"}])")}};
}

// Follows questions both ways: the kernel's request is reshaped for the approval call, and the
// decision is turned back into one of the kernel's options or into "cancelled".
TEST(TulmKernelTurnTest, PermissionRequestsAreAnsweredFromTheUsersDecision) {
  TurnFixture f;
  f.child.Script({{"prompts",
                   {{"one", Json::array({{{"permission", KernelPermission("s1", "p1")}, {"id", 12}}})},
                    {"declined", Json::array({{{"permission", KernelPermission("s1", "p2")}, {"id", 13}}})},
                    {"two", Json::array({{{"permissions", Json::array({KernelPermission("s1", "a"),
                                                                       KernelPermission("s1", "b")})}}})},
                    {"ask", Json::array({{{"elicitation", {{"sessionId", "s1"}, {"message", "Name?"}}}, {"id", 9}}})}}}});
  f.Open("s1");

  // Prompt does not return while its question is open, so it runs on another thread and this one
  // makes the decision.
  auto one = std::async(std::launch::async, [&] { return f.Prompt("s1", "one"); });
  ASSERT_TRUE(Eventually([&] { return f.approvals.Count() == 1; }));
  auto asked = f.approvals.AllAsked()[0];
  EXPECT_EQ(asked->request.session_id, "s1");
  // The JSON-RPC id 12 is a number on the wire and text in the request.
  EXPECT_EQ(asked->request.request_id, "12");
  EXPECT_EQ(asked->request.method, "session/request_permission");
  const Json& params = asked->request.params;
  EXPECT_EQ(params["options"].size(), 4u);
  // The kernel's "allow_always" is offered under another id and label but keeps its kind. The
  // decision "acceptForSession" below must therefore come back to the kernel as "allow_always".
  EXPECT_EQ(params["options"][1], J(R"({"optionId":"acceptForSession","name":"Accept for Session","kind":"allow_always"})"));
  EXPECT_EQ(params["title"], "Request permission for bash");
  EXPECT_EQ(params["subject"]["type"], "tool_call");
  EXPECT_EQ(params["subject"]["toolCall"]["rawInput"]["command"], "rm -rf build");
  f.approvals.Decide(0, "acceptForSession");
  EXPECT_TRUE(f.KernelRead(
      R"({"id":12,"jsonrpc":"2.0","result":{"outcome":{"optionId":"allow_always","outcome":"selected"}}})"));
  EXPECT_EQ(ErrorText(one.get().first), "");

  auto declined = std::async(std::launch::async, [&] { return f.Prompt("s1", "declined"); });
  ASSERT_TRUE(Eventually([&] { return f.approvals.Count() == 2; }));
  f.approvals.Decide(1, "decline");
  // The kernel offered "reject_once", yet a decline reaches it as the outcome "cancelled" with no
  // option chosen.
  EXPECT_TRUE(f.KernelRead(R"({"id":13,"jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})"));
  EXPECT_EQ(ErrorText(declined.get().first), "");

  // Two at once, decided in reverse order: each answer goes to its own id.
  auto two = std::async(std::launch::async, [&] { return f.Prompt("s1", "two"); });
  ASSERT_TRUE(Eventually([&] { return f.approvals.Count() == 4; }));
  auto both = f.approvals.AllAsked();
  // This step gives no ids, so the test reads them from the requests. They must differ, or the
  // answers could not be told apart.
  ASSERT_NE(both[2]->request.request_id, both[3]->request.request_id);
  // The two questions may arrive in either order at indexes 2 and 3, so "b" is looked up. As the
  // indexes add up to 5, the other is 5 - second: if "b" is at 2, "a" is at 3.
  int second = both[2]->request.params["toolCall"]["toolCallId"] == "b" ? 2 : 3;
  int first = 5 - second;
  f.approvals.Decide(second, "accept");
  EXPECT_TRUE(f.KernelRead(R"({"id":)" + both[second]->request.request_id +
                           R"(,"jsonrpc":"2.0","result":{"outcome":{"optionId":"allow_once","outcome":"selected"}}})"));
  // One answer must not end the turn while the other question is open. A wait of zero only asks
  // whether the prompt has finished.
  EXPECT_EQ(two.wait_for(0s), std::future_status::timeout);
  f.approvals.Decide(first, "cancel");
  EXPECT_TRUE(f.KernelRead(R"({"id":)" + both[first]->request.request_id +
                           R"(,"jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})"));
  EXPECT_EQ(ErrorText(two.get().first), "");

  // An elicitation is declined at once; nobody is asked and nothing emitted.
  f.events.Clear();
  EXPECT_EQ(ErrorText(f.Prompt("s1", "ask").first), "");
  EXPECT_TRUE(f.KernelRead(R"({"id":9,"jsonrpc":"2.0","result":{"action":"decline"}})"));
  // Still the four questions from before: one, one and two.
  EXPECT_EQ(f.approvals.Count(), 4u);
  EXPECT_TRUE(f.events.Events().empty());
}

// Covers two ways a question can be left without a decision: its kernel dies, or its turn ends
// first. In both, the approval call must be released through its context, since nothing here ever
// calls Decide.
TEST(TulmKernelTurnTest, OpenQuestionsEndWithTheirKernelAndTheirTurn) {
  TurnFixture f;
  f.child.Script({{"prompts",
                   {{"ask", Json::array({{{"permission", KernelPermission("s1", "p1")}}})},
                    // A question the kernel does not wait for: the turn ends
                    // with it still open.
                    {"leave", Json::array({{{"text", json::Encode(Json{{"id", 77}, {"jsonrpc", "2.0"},
                        {"method", "session/request_permission"}, {"params", KernelPermission("s1", "p3")}})}}})}}}});
  f.Open("s1");
  auto killed = std::async(std::launch::async, [&] { return f.Prompt("s1", "ask"); });
  ASSERT_TRUE(Eventually([&] { return f.approvals.Count() == 1; }));
  f.KillKernel();
  // The broker's wait ends with the kernel; the turn ends too.
  auto asked = f.approvals.AllAsked()[0];
  EXPECT_TRUE(Eventually([&] { return asked->ctx->IsDone(); }));
  // get() joins the prompt, which must report an error because its kernel died before answering.
  auto [st, result] = killed.get();
  EXPECT_NE(ErrorText(st), "");
  EXPECT_TRUE(asked->returned);

  // The killed kernel is not reopened by hand. The prompt itself has to bring up a new one for the
  // session.
  auto [left, left_result] = f.Prompt("s1", "leave");
  EXPECT_EQ(ErrorText(left), "");
  // The turn returned only after the open question's call returned.
  ASSERT_EQ(f.approvals.Count(), 2u);
  EXPECT_TRUE(f.approvals.AllAsked()[1]->returned);
  // The kernel still gets an answer for the question it left behind, so id 77 is not left open on
  // its side.
  EXPECT_TRUE(f.KernelRead(R"({"id":77,"jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})"));
}

// Only "A" is open. What names "X" or "nope" must neither be emitted nor reach the user, and must
// not be credited to "A" although it arrives during A's turn.
TEST(TulmKernelTurnTest, UpdatesAndQuestionsForUnknownSessionsGoNowhere) {
  TurnFixture f;
  f.child.Steps(Json::array({
      Update(R"({"sessionUpdate":"agent_message","messageId":"x1","content":"for X"})", "X"),
      {{"compaction", {{"sessionId", "X"}, {"message", "summary"}}}},
      {{"permission", KernelPermission("X", "px")}, {"id", 21}},
      {{"permission", KernelPermission("nope", "pn")}, {"id", 22}},
      Update(R"({"sessionUpdate":"agent_message","messageId":"a1","content":"for A"})"),
  }));
  f.Open("A");
  LogCapture logs;
  ASSERT_EQ(ErrorText(f.Prompt("A", "go").first), "");
  // Dropping a question silently would leave the kernel waiting, so both are answered "cancelled"
  // without an approval call.
  for (int id : {21, 22}) {
    EXPECT_TRUE(f.KernelRead(R"({"id":)" + std::to_string(id) +
                             R"(,"jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})"));
  }
  EXPECT_EQ(f.approvals.Count(), 0u);
  for (const Json& e : f.events.Events()) EXPECT_EQ(e["emittedFor"], "A") << e.dump();
  // Of the five steps just the last one, for "A", yields an event.
  EXPECT_EQ(f.events.Kinds(), std::vector<std::string>{"agent_message"});
  EXPECT_NE(logs.Text().find("tulm-kernel compaction for an unknown session"), std::string::npos);
}

// A message of 200000 characters must keep its full text in the event, while the second copy of it
// under _meta.protocol gives way to a "truncated" mark.
TEST(TulmKernelTurnTest, LargeUpdatesAreEmittedStorable) {
  TurnFixture f;
  f.child.Steps(Json::array({{{"update", {{"sessionUpdate", "agent_message"}, {"messageId", "big"},
                                          {"content", std::string(200000, '<')}}}},
                             kAfterTheLoop}));
  f.Open("s1");
  ASSERT_EQ(ErrorText(f.Prompt("s1", "go").first), "");
  std::vector<Json> events = f.events.Events();
  ASSERT_EQ(events.size(), 1u);
  const Json& update = events[0]["params"]["update"];
  EXPECT_EQ(update["_meta"]["protocol"], J(R"({"method":"session/update","truncated":true})"));
  // The kernel sent the content as a plain string, and it comes out as a list with one text block.
  EXPECT_EQ(update["content"][0]["text"].get<std::string>().size(), 200000u);
  // 10485760 bytes is 10 MiB, measured on the encoded event and not on the text alone.
  EXPECT_LE(json::Encode(events[0]).size(), size_t{10485760});
  // The event took the text over, and the history still holds all of it.
  auto session = f.child.kernel->FindSession("s1");
  // history_seed belongs to the live session, so its lock is held for as long as the test refers
  // into it.
  MutexLock lock(&session->mu);
  // Must be fatal, because back() on an empty seed is undefined.
  ASSERT_FALSE(session->history_seed.empty());
  const Json& answer = session->history_seed.back();
  EXPECT_EQ(answer.value("role", ""), "assistant");
  EXPECT_EQ(answer.value("text", ""), std::string(200000, '<'));
}

// After a kill, the next prompt has to give the new kernel the conversation so far. The seed is
// built from the updates of the first turn: the tool call hangs on message "m1", and its result
// follows as a "tool" entry.
TEST(TulmKernelTurnTest, TheSeedOfAKilledKernelsSession) {
  TurnFixture f;
  f.child.Script({{"prompts", {{"t1", Json::array({
      Update(R"({"sessionUpdate":"agent_message","messageId":"m1","content":"Hi there","_meta":{"tulm":{"seq":1,"messageId":"m1"}}})"),
      Update(R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"Run ls","kind":"execute","rawInput":{"command":"ls"},"status":"pending","_meta":{"tulm":{"seq":2,"messageId":"m1","callIndex":0}}})"),
      Update(R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"in_progress","rawOutput":"a","_meta":{"tulm":{"seq":0}}})"),
      Update(R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"in_progress","rawOutput":"a","_meta":{"tulm":{"seq":0}}})"),
      Update(R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed","rawOutput":"a\nb","_meta":{"tulm":{"seq":3,"messageId":"m1","callIndex":0}}})"),
  })}}}});
  f.Open("s1");
  ASSERT_EQ(ErrorText(f.Prompt("s1", "t1").first), "");
  f.KillKernel();
  ASSERT_EQ(ErrorText(f.Prompt("s1", "t2").first), "");
  // The seed holds only the final output "a\nb", not the repeated partial "a". "t2" is absent
  // because it is the prompt now being sent, and seeding it too would give it to the kernel twice.
  EXPECT_EQ(f.LoadedHistory(), J(R"([{"role":"user","text":"t1"},
      {"role":"assistant","id":"m1","text":"Hi there","toolCalls":[{"id":"c1","kind":"execute","name":"Run ls",
        "rawInput":{"command":"ls"},"raw_input":{"command":"ls"},"title":"Run ls","toolCallId":"c1"}]},
      {"role":"tool","content":"a\nb","isError":false,"toolCallId":"c1"}])"));
}

// The id follows from the ordinal, so ordinal 3 gives "e3" and events stay distinct as long as
// their ordinals do. seq is left alone for the caller to set.
acp::SessionEvent StoredEvent(const std::string& method, Json params, int64_t ordinal) {
  acp::SessionEvent event;
  event.id = "e" + std::to_string(ordinal);
  event.method = method;
  event.params = acp::Params(std::move(params));
  event.ordinal = ordinal;
  return event;
}

// Here the seed comes from stored events and not from a turn that this executor ran. Prompts and
// messages alternate, and the loaded history must keep that order.
TEST(TulmKernelTurnTest, AResumedSessionLoadsItsStoredConversationInOrder) {
  TurnFixture f;
  auto prompt = [](const std::string& text, int64_t ordinal) {
    return StoredEvent("session/prompt",
                       {{"sessionId", "s1"}, {"prompt", Json::array({{{"type", "text"}, {"text", text}}})}},
                       ordinal);
  };
  auto message = [](const std::string& id, const std::string& text, int64_t ordinal, int64_t seq) {
    acp::SessionEvent e = StoredEvent(
        "session/update",
        {{"sessionId", "s1"},
         {"update", {{"sessionUpdate", "agent_message"}, {"messageId", id},
                     {"content", Json::array({{{"type", "text"}, {"text", text}}})},
                     {"_meta", {{"tulm", {{"seq", seq}}}}}}}},
        ordinal);
    // The sequence number stands in two places, in the update's _meta and on the event itself, and
    // both get the same value.
    e.seq = seq;
    return e;
  };
  ResumeSessionRequest request;
  // Fills just the part that a resume request shares with a new-session request. The history is
  // set separately below.
  static_cast<NewSessionRequest&>(request) = f.child.Open("s1");
  request.history = {prompt("r1", 1), message("a1", "A1", 2, 1), prompt("r2", 3),
                     message("a2", "A2", 4, 2)};
  ASSERT_EQ(ErrorText(f.child.kernel->ResumeSession(Context::Background(), request)), "");
  std::vector<std::string> methods;
  for (const std::string& line : f.child.In()) methods.push_back(J(line)["method"]);
  // Resuming loads the session at once, without waiting for a prompt, and sends no request to
  // create a new one.
  EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "session/load"}));
  EXPECT_EQ(f.LoadedHistory(), J(R"([{"role":"user","text":"r1"},{"role":"assistant","id":"a1","text":"A1"},
                                     {"role":"user","text":"r2"},{"role":"assistant","id":"a2","text":"A2"}])"));
}

// Each kill exposes the seed, because the next prompt must load it into a fresh kernel. The order
// of the prompts matters, as each load shows what the turns before it left.
TEST(TulmKernelTurnTest, CompactionReplacesTheSeed) {
  TurnFixture f;
  Json notice = J(R"({"seq":9,"message":"summary text","replacementHistory":[
      {"sessionUpdate":"user_message","content":[{"type":"text","text":"old question"}]},
      {"sessionUpdate":"agent_message","messageId":"r1","content":[{"type":"text","text":"old answer"}]}]})");
  Json bare = J(R"({"seq":10,"message":"summary text"})");
  f.child.Script({{"prompts",
                   {{"u2", Json::array({{{"compaction", notice}}})},
                    {"u3", Json::array({{{"compaction", bare}}})},
                    {"exact", Json::array({{{"compaction", {{"paramsBytes", 6291456}}}}, kAfterTheLoop})},
                    {"over", Json::array({{{"compaction", {{"paramsBytes", 6291457}}}}, kAfterTheLoop})}}}});
  f.Open("s1");
  ASSERT_EQ(ErrorText(f.Prompt("s1", "u2").first), "");
  std::vector<Json> events = f.events.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["method"], "_tulm/history/compacted");
  // The host gets the kernel's notice unchanged except for the session id, which the executor
  // adds.
  Json data = notice;
  data["sessionId"] = "s1";
  EXPECT_EQ(events[0]["params"]["data"], data);
  EXPECT_EQ(events[0]["params"]["_meta"], J(R"({"agent":"tulm"})"));
  f.KillKernel();
  ASSERT_EQ(ErrorText(f.Prompt("s1", "u3").first), "");
  // The replacement takes the place of what came before, but the prompt under way, "u2", is kept
  // after it. "u3" is not there yet, since it is the prompt that caused this load.
  EXPECT_EQ(f.LoadedHistory(), J(R"([{"role":"user","text":"old question"},
      {"role":"assistant","id":"r1","text":"old answer"},{"role":"user","text":"u2"}])"));

  // Without a replacement history the summary starts the seed.
  f.KillKernel();
  ASSERT_EQ(ErrorText(f.Prompt("s1", "next").first), "");
  Json history = f.LoadedHistory();
  // Only the first entry is checked, as what follows the summary is not the point here; the size
  // check keeps history[0] valid.
  ASSERT_GE(history.size(), 1u);
  EXPECT_EQ(history[0], J(R"({"role":"user","text":"summary text","summary":true})"));

  // Params of exactly 6 MiB are taken; one byte more are dropped unread.
  LogCapture logs;
  f.events.Clear();
  ASSERT_EQ(ErrorText(f.Prompt("s1", "exact").first), "");
  EXPECT_EQ(f.events.Kinds(), std::vector<std::string>{"_tulm/history/compacted"});
  f.events.Clear();
  ASSERT_EQ(ErrorText(f.Prompt("s1", "over").first), "");
  EXPECT_TRUE(f.events.Events().empty());
  std::string text = logs.Text();
  // The warning must name the method as well, so that the log tells which notice was lost.
  EXPECT_NE(text.find("history event exceeds 6MB, dropping"), std::string::npos);
  EXPECT_NE(text.find("_tulm/history/compacted"), std::string::npos);
}

}  // namespace
}  // namespace tulm::executor::kernel
