// The kernel executor against a kernel inside the test process: turns under
// both protocols, cancellation, the update barrier, generations, the idle
// sweep on a fake clock.
#include "internal/executor/kernel/kernel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "base/log.h"
#include "base/testutil/env.h"
#include "base/testutil/eventually.h"
#include "base/testutil/files.h"
#include "base/testutil/status.h"
#include "internal/executor/kernel/scripted_kernel_test_util.h"

namespace tulm::executor::kernel {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedKernel;
using testing::ScriptedLauncher;
using testutil::Eventually;

using testutil::ErrorText;

// Reads the binding under the session's mu, since the executor's own threads can change it. 0
// means bound to no kernel; otherwise it is the number of the generation that holds the session.
uint64_t BoundGen(TulmKernelSession& session) {
  MutexLock lock(&session.mu);
  return session.bound_gen;
}

// How the scripted kernel answers "session/prompt".
enum class PromptMode { kAnswerAtOnce, kHold };

// Wires one executor to a scripted kernel and a fake clock. Tests steer the kernel through the
// atomics while it runs. Member order matters: the initialiser of `kernel` uses `dir`, `mu`, `now`
// and `launcher`, so all of them must be declared before it.
struct Fixture {
  testutil::TempDir dir{"tulmkernel"};
  std::atomic<int> protocol{1};
  std::atomic<PromptMode> prompt_mode{PromptMode::kAnswerAtOnce};
  // The whole answer to a protocol-1 prompt when nothing is held. It is neither atomic nor locked,
  // so a test sets it before it starts the turn.
  Json v1_answer = {{"stopReason", "end_turn"}};
  std::mutex mu;
  // Guarded by mu. Null until a prompt has been held, which Handle checks before it answers a
  // cancel.
  Json held_prompt_id;  // the id of the last "session/prompt" held
  std::atomic<int> prompts{0};
  std::atomic<int> acks{0};  // held protocol-2 prompts whose acknowledgement reached the turn
  std::atomic<bool> answer_cancel{true};  // a held prompt ends "cancelled" on session/cancel

  ScriptedLauncher launcher{[this](ScriptedKernel& k, const Json& m) { Handle(k, m); }};
  // Guarded by mu, and moved by Advance alone. It drives the executor's Now(); the tests that
  // measure grace periods and timeouts compare against the real Clock instead.
  Clock::time_point now = Clock::now();
  // No event function and no approve function are given, so a permission request from the kernel
  // comes back as "cancelled". A test that must see events builds its own executor.
  std::shared_ptr<TulmKernel> kernel = std::make_shared<TulmKernel>(
      "fake-kernel", std::vector<std::string>{}, dir.path("runtime"), nullptr, nullptr,
      TulmKernelHooks{[this] {
                        std::lock_guard lock(mu);
                        return now;
                      },
                      launcher.Launcher()});

  // The executor goes first, while the clock, its mutex and the launcher that its hooks use still
  // exist.
  ~Fixture() { kernel.reset(); }

  // Plays the kernel for one line from the host. A message with an id but no method is an answer,
  // one with a method but no id is a notification, and one with both is a request that needs a
  // reply.
  void Handle(ScriptedKernel& k, const Json& m) {
    std::string method = m.value("method", "");
    // Must come before the general check for answers below, which would drop this one uncounted.
    // The type test comes before get, which throws for a numeric id: "sync-s1" counts, while an
    // answer to id 5 falls through.
    if (m.contains("id") && method.empty() && m["id"].is_string() &&
        m["id"].get<std::string>().starts_with("sync")) {
      ++acks;  // the host answered the request sent after an acknowledgement
      return;
    }
    if (!m.contains("id")) {
      if (method == "session/cancel" && answer_cancel) {
        Json id;
        {
          // Copied out under the lock, so that the reply below is sent without holding mu.
          std::lock_guard lock(mu);
          id = held_prompt_id;
        }
        std::string sid = m["params"]["sessionId"];
        // A protocol-1 turn ends with the answer to its prompt request, so the held id is answered
        // now. Under protocol 2 that request was acknowledged long ago and only an idle state ends
        // the turn.
        if (protocol == 1 && !id.is_null()) k.Reply(id, {{"stopReason", "cancelled"}});
        if (protocol == 2) {
          k.Update(sid, {{"sessionUpdate", "state_update"}, {"state", "idle"}, {"stopReason", "cancelled"}});
        }
      }
      return;
    }
    const Json& id = m["id"];
    if (method.empty()) return;  // the host's answer to a request of the kernel
    if (method == "initialize") {
      // A negative protocol stands for a kernel that never answers.
      if (protocol >= 0) k.Reply(id, {{"protocolVersion", protocol.load()}});
    } else if (method == "session/new") {
      // Hands back the id the host chose, so that both sides name the session alike.
      k.Reply(id, {{"sessionId", m["params"]["_meta"]["tulm"]["sessionId"]}});
    } else if (method == "session/prompt") {
      // A test that sees this count knows that the prompt reached the kernel, not that an
      // acknowledgement came back; `acks` tells that.
      ++prompts;
      std::string sid = m["params"]["sessionId"];
      if (prompt_mode == PromptMode::kHold) {
        std::lock_guard lock(mu);
        held_prompt_id = id;
        if (protocol == 2) {
          // Once the host answers a request sent after the acknowledgement,
          // its reader has handed the acknowledgement to the waiting turn.
          k.Reply(id, Json::object());
          // The host knows no method "sync" and refuses it. That refusal carries the id "sync-"
          // plus the session id, which is what Handle counts in `acks`.
          k.Send({{"id", "sync-" + sid}, {"jsonrpc", "2.0"}, {"method", "sync"}});
        }
        return;
      }
      if (protocol == 1) {
        k.Reply(id, v1_answer);
      } else {
        k.Reply(id, Json::object());
        // Sent after the acknowledgement: the empty answer only accepts the prompt, and this
        // update carries the stop reason and the summary of the turn.
        k.Update(sid, {{"sessionUpdate", "state_update"}, {"state", "idle"}, {"stopReason", "end_turn"},
                       {"summary", "all done"}});
      }
    } else {
      // Any other request, such as session/load, session/resume or the tests' own "ping", succeeds
      // with an empty object.
      k.Reply(id, Json::object());
    }
  }

  // Takes mu because the executor's threads may read the clock at the same moment.
  void Advance(Clock::duration d) {
    std::lock_guard lock(mu);
    now += d;
  }

  // A complete turn for one session. The MCP URL is the one Open uses, so a session opened by Open
  // is not bound again at its first prompt for lack of a URL.
  PromptRequest Request(const std::string& session_id, const std::string& text = "hello") {
    PromptRequest r;
    r.session_id = session_id;
    r.cwd = dir.path();
    r.prompt = {acp::Text(text)};
    r.model = "m1";
    r.provider = "p1";
    r.local_api_token = "tok";
    r.gateway_url = "http://127.0.0.1:9/v1";
    r.mcp_url = "http://127.0.0.1:9/mcp";
    return r;
  }

  // Sets no permission mode; the kernel then receives "full-access", as the tests on binding and
  // resuming check.
  NewSessionRequest Open(const std::string& session_id) {
    NewSessionRequest r;
    r.session_id = session_id;
    r.cwd = dir.path();
    r.mcp_url = "http://127.0.0.1:9/mcp";
    return r;
  }

  // The task copies the context and the request but uses the fixture itself, which must outlive
  // it. A std::async future waits in its destructor, so a test that leaves early while its prompt
  // is held blocks there until the turn ends.
  std::future<std::pair<Status, PromptResult>> PromptAsync(const ContextPtr& ctx,
                                                           PromptRequest request) {
    return std::async(std::launch::async, [this, ctx, request] {
      PromptResult result;
      Status st = kernel->Prompt(ctx, request, &result);
      return std::make_pair(st, result);
    });
  }
};

// Covers how a protocol-1 answer becomes a result. An empty stop reason turns into "end_turn" and
// the summary loses its outer spaces. An error under _meta becomes the status and forces "refusal"
// over the kernel's own "end_turn", yet the summary is kept.
TEST(TulmKernelTest, ProtocolOneTurns) {
  struct Case {
    const char* name;
    Json answer;  // null: the kernel ends instead of answering
    const char* want_stop;
    const char* want_summary;
    const char* want_error;
  } cases[] = {
      {"summary trimmed, empty stop", {{"stopReason", ""}, {"_meta", {{"summary", "  done  "}}}},
       "end_turn", "done", ""},
      {"kernel error", {{"stopReason", "end_turn"}, {"_meta", {{"error", "model refused"}, {"summary", "s"}}}},
       "refusal", "s", "model refused"},
      {"own stop reason", {{"stopReason", "max_tokens"}}, "max_tokens", "", ""},
      {"not an object", Json::array({1}), "refusal", "",
       "session/prompt: json: cannot unmarshal array into v1PromptResponse"},
      {"kernel gone", nullptr, "refusal", "", "session/prompt: unexpected EOF"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.v1_answer = c.answer;
    // Holding the prompt leaves the call open when the kernel exits. The call then fails with the
    // end of the output, and the exit status 3 does not show in its error.
    if (c.answer.is_null()) f.prompt_mode = PromptMode::kHold;
    auto turn = f.PromptAsync(Context::Background(), f.Request("s1"));
    if (c.answer.is_null()) {
      ASSERT_TRUE(Eventually([&] { return f.prompts == 1; }));
      f.launcher.Latest()->Exit(3);
    }
    auto [st, result] = turn.get();
    EXPECT_EQ(ErrorText(st), c.want_error) << c.name;
    EXPECT_EQ(result.stop_reason, c.want_stop) << c.name;
    EXPECT_EQ(result.summary, c.want_summary) << c.name;
  }
}

// Shows the full exchange for a session the executor has never seen. The ids 1, 2 and 3 come from
// one counter shared by the handshake, the restore and the prompt, and an exact count of three
// lines rules out a session/new in between.
TEST(TulmKernelTest, AFirstTurnSendsTheRestoreAndPromptInOrder) {
  Fixture f;
  PromptResult result;
  ASSERT_EQ(ErrorText(f.kernel->Prompt(Context::Background(), f.Request("s1"), &result)), "");
  auto lines = f.launcher.Latest()->Received();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with(R"({"id":1,"jsonrpc":"2.0","method":"initialize",)")) << lines[0];
  // Never opened: the turn restores the session first.
  EXPECT_TRUE(lines[1].starts_with(R"({"id":2,"jsonrpc":"2.0","method":"session/load",)")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with(R"({"id":3,"jsonrpc":"2.0","method":"session/prompt",)")) << lines[2];
  // The restore bound the session to the first kernel, so a following turn could go straight to
  // its prompt.
  EXPECT_EQ(BoundGen(*f.kernel->FindSession("s1")), 1u);
  // The turn's update list holds the prompt until the turn completes.
  EXPECT_TRUE(f.kernel->FindSession("s1")->turn_updates.empty());
}

// Under protocol 2 the answer to session/prompt only accepts the turn; its result arrives later in
// a session update.
TEST(TulmKernelTest, ProtocolTwoTurnEndsWithTheIdleState) {
  Fixture f;
  f.protocol = 2;
  f.prompt_mode = PromptMode::kHold;
  auto turn = f.PromptAsync(Context::Background(), f.Request("s1"));
  ASSERT_TRUE(Eventually([&] { return f.prompts == 1; }));
  // Acknowledged, and the turn stays open...
  EXPECT_EQ(turn.wait_for(100ms), std::future_status::timeout);
  // ...until the idle state comes; updates of other kinds or states do not end it.
  auto k = f.launcher.Latest();
  k->Update("s1", {{"sessionUpdate", "state_update"}, {"state", "running"}});
  k->Update("s1", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "x"}}}});
  // A short wait for something that must not happen can miss a fault on a slow machine, but it
  // cannot fail a correct executor.
  EXPECT_EQ(turn.wait_for(50ms), std::future_status::timeout);
  // The kind with a leading underscore counts like the plain "state_update". The stop reason and
  // the summary of the turn are taken from this update.
  k->Update("s1", {{"sessionUpdate", "_state_update"}, {"state", "idle"}, {"stopReason", "max_turns"},
                   {"summary", "sum"}});
  auto [st, result] = turn.get();
  EXPECT_EQ(ErrorText(st), "");
  EXPECT_EQ(result.stop_reason, "max_turns");
  EXPECT_EQ(result.summary, "sum");
  // The finished turn has taken its mailbox away, so a later idle state finds no waiting turn to
  // end.
  EXPECT_EQ(f.kernel->FindSession("s1")->turn_done, nullptr);
}

// When the context of a turn ends, the executor sends session/cancel and gives the kernel
// kTulmKernelCancelGrace to end the turn. Only a kernel that ignores this is killed. The status is
// the context's error either way, even if the kernel ended the turn in time.
TEST(TulmKernelTest, ContextEndCancelsWithinTheGraceOrKillsTheKernel) {
  for (int protocol : {1, 2}) {
    for (bool kernel_honours : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "protocol " << protocol << " honours " << kernel_honours);
      Fixture f;
      f.protocol = protocol;
      f.prompt_mode = PromptMode::kHold;
      f.answer_cancel = kernel_honours;
      auto [ctx, cancel] = WithCancel(Context::Background());
      auto turn = f.PromptAsync(ctx, f.Request("s1"));
      // Under protocol 2 the prompt call itself runs under the context: an
      // end before its acknowledgement would fail the call instead.
      ASSERT_TRUE(Eventually([&] { return protocol == 1 ? f.prompts == 1 : f.acks == 1; }));
      // Taken before the cancel, so that the time measured below includes the whole grace period.
      auto started = Clock::now();
      cancel();
      auto [st, result] = turn.get();
      EXPECT_EQ(ErrorText(st), "context canceled");
      EXPECT_EQ(result.stop_reason, "cancelled");
      auto k = f.launcher.Latest();
      auto cancels = k->ReceivedMethod("session/cancel");
      // Exactly one cancel is sent, as a notification without an id: the executor waits for the
      // turn to end, not for an answer to this message.
      ASSERT_EQ(cancels.size(), 1u);
      EXPECT_EQ(json::Encode(cancels[0]),
                R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s1"}})");
      if (kernel_honours) {
        EXPECT_EQ(k->kills.load(), 0);
        // The same process still runs, so the other sessions bound to it lose nothing.
        EXPECT_EQ(f.kernel->KernelPid(), k->Pid());
      } else {
        EXPECT_GE(Clock::now() - started, kTulmKernelCancelGrace);
        EXPECT_GE(k->kills.load(), 1);
        EXPECT_EQ(f.kernel->KernelPid(), 0);
        // The next turn runs in a new kernel and restores the session first.
        f.prompt_mode = PromptMode::kAnswerAtOnce;
        PromptResult next;
        EXPECT_EQ(ErrorText(f.kernel->Prompt(Context::Background(), f.Request("s1"), &next)), "");
        // The kill unbound the session, so the second kernel gets a restore before the prompt. Its
        // method depends on the protocol: session/load under 1, session/resume under 2.
        EXPECT_EQ(f.launcher.Launches(), 2u);
        EXPECT_EQ(f.launcher.Latest()->ReceivedMethod(protocol == 1 ? "session/load" : "session/resume").size(),
                  1u);
      }
    }
  }
}

// Unlike the end of a context, an explicit Cancel starts no countdown to a kill. The turn returns
// without an error, because its own context is still live, and "cancelled" is the kernel's own
// stop reason.
TEST(TulmKernelTest, CancelAsksTheKernelAndNeverKills) {
  for (int protocol : {1, 2}) {
    Fixture f;
    f.protocol = protocol;
    // No kernel yet: nothing to tell.
    EXPECT_EQ(ErrorText(f.kernel->Cancel(Context::Background(), "s1")), "");
    f.prompt_mode = PromptMode::kHold;
    auto turn = f.PromptAsync(Context::Background(), f.Request("s1"));
    // Waiting for the prompt is enough under both protocols here: the turn's context stays live,
    // so an acknowledgement still on its way is not cut off.
    ASSERT_TRUE(Eventually([&] { return f.prompts == 1; }));
    EXPECT_EQ(ErrorText(f.kernel->Cancel(Context::Background(), "s1")), "");
    auto [st, result] = turn.get();
    EXPECT_EQ(ErrorText(st), "") << protocol;
    EXPECT_EQ(result.stop_reason, "cancelled") << protocol;
    EXPECT_EQ(f.launcher.Latest()->kills.load(), 0) << protocol;
    EXPECT_EQ(f.kernel->Generation(), 1u);
  }
}

// Turns of one session take its slot one after the other; turns of different sessions run side by
// side on the same kernel.
TEST(TulmKernelTest, OneTurnPerSessionAtATime) {
  Fixture f;
  f.prompt_mode = PromptMode::kHold;
  auto first = f.PromptAsync(Context::Background(), f.Request("s1", "first"));
  ASSERT_TRUE(Eventually([&] { return f.prompts == 1; }));

  // The second turn waits for the slot; its context ends first: nothing reaches the kernel.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  PromptResult second;
  Status st = f.kernel->Prompt(ctx, f.Request("s1", "second"), &second);
  EXPECT_EQ(ErrorText(st), "context deadline exceeded");
  EXPECT_EQ(second.stop_reason, "cancelled");
  EXPECT_EQ(f.prompts.load(), 1);
  // A session/cancel names only the session, so sending one for the waiting turn would have
  // cancelled the first turn, which is the one that runs.
  EXPECT_TRUE(f.launcher.Latest()->ReceivedMethod("session/cancel").empty());

  // Another session's turn is not held up.
  f.prompt_mode = PromptMode::kAnswerAtOnce;
  // The new mode affects prompts that arrive from now on; the one held for s1 stays open.
  PromptResult other;
  EXPECT_EQ(ErrorText(f.kernel->Prompt(Context::Background(), f.Request("s2"), &other)), "");
  // Ends the held turn, without which the get() below would never return.
  EXPECT_EQ(ErrorText(f.kernel->Cancel(Context::Background(), "s1")), "");
  EXPECT_EQ(first.get().second.stop_reason, "cancelled");
}

// Blocks the message loop for good and checks three things: the barrier gives up after its limit,
// it holds no lock that the sweep needs while it waits, and the generation can be ended
// afterwards.
TEST(TulmKernelTest, ABarrierThatDoesNotComeBackKillsTheGeneration) {
  Fixture f;
  ASSERT_EQ(ErrorText(f.kernel->NewSession(Context::Background(), f.Open("s1"))), "");
  auto k = f.launcher.Latest();
  auto started = f.kernel->EnsureStarted(Context::Background());
  ASSERT_TRUE(started.has_value());
  // The kernel stops reading its input; its unknown request then holds the
  // message loop in the answer, and 300 notifications fill the queue behind it.
  k->Pause(true);
  std::thread flood([&] {
    // A reader already waiting when the pause began still takes one line:
    // the second answer is the one that blocks.
    for (int id : {9, 10}) {
      // The host does not serve this method, so each request makes it write a refusal, and a write
      // to a kernel that does not read is what blocks the loop.
      k->Send({{"id", id}, {"jsonrpc", "2.0"}, {"method", "fs/read_text_file"}, {"params", Json::object()}});
    }
    for (int i = 0; i < 300; ++i) {
      // Send fails once the kernel is killed, which lets this loop stop early and the thread be
      // joined.
      if (!k->Send({{"jsonrpc", "2.0"}, {"method", "note"}, {"params", i}})) break;
    }
  });
  // Runs on every way out, including a failed ASSERT, where a thread still joinable at its
  // destruction would terminate the process. The kill comes before the join because the thread may
  // be stuck in Send behind the full queue.
  struct Cleanup {
    std::thread& flood;
    ScriptedKernel& k;
    ~Cleanup() {
      k.Kill();
      flood.join();
    }
  } cleanup{flood, *k};
  // With the queue full, the barrier cannot even be queued and has to wait for room.
  ASSERT_TRUE(Eventually([&] { return started->rpc->IncomingSize() == kIncomingCapacity; }));

  // The barrier waits for room without holding the executor's lock: the
  // sweep, which takes it, is not held up meanwhile.
  auto begin = Clock::now();
  auto barrier = std::async(std::launch::async, [&] { return f.kernel->FlushUpdates(started->rpc); });
  EXPECT_EQ(barrier.wait_for(100ms), std::future_status::timeout);
  auto sweep_begin = Clock::now();
  f.kernel->SweepIdleSessionsOnce();
  EXPECT_LT(Clock::now() - sweep_begin, 500ms);
  EXPECT_EQ(ErrorText(barrier.get()), "flush updates barrier timed out");
  // The limit is 2 s: giving up earlier would cut off a kernel that is only slow, and the extra
  // second above it allows for a loaded machine.
  EXPECT_GE(Clock::now() - begin, kTulmKernelBarrierTimeout);
  EXPECT_LT(Clock::now() - begin, kTulmKernelBarrierTimeout + 1s);

  // At the end of a turn the same failure ends the generation.
  EXPECT_TRUE(f.kernel->KillGeneration(started->rpc, started->generation, Error("barrier")));
  EXPECT_GE(k->kills.load(), 1);
}

// A backlog that takes longer than the limit in all is waited for as long
// as the loop gets on with it: the limit bounds a stall, not the backlog.
TEST(TulmKernelTest, ABarrierWaitsForASlowBacklogThatMovesOn) {
  testutil::TempDir dir("tulmkernel");
  // This test needs a slow event function, which Fixture does not offer, so it brings a small
  // kernel of its own that acknowledges whatever it is asked.
  ScriptedLauncher launcher([](ScriptedKernel& k, const Json& m) {
    std::string method = m.value("method", "");
    if (!m.contains("id") || method.empty()) return;
    if (method == "initialize") {
      k.Reply(m["id"], {{"protocolVersion", 1}});
    } else if (method == "session/new") {
      k.Reply(m["id"], {{"sessionId", m["params"]["_meta"]["tulm"]["sessionId"]}});
    } else {
      k.Reply(m["id"], Json::object());
    }
  });
  constexpr int kUpdates = 12;
  // The limit is 2000 ms, so one update takes 250 ms and twelve take 3000 ms. The whole backlog
  // exceeds the limit, while each single step stays far below it.
  constexpr auto kEach = std::chrono::milliseconds(kTulmKernelBarrierTimeout) / 8;  // 3 s in all
  std::atomic<int> handled{0};
  auto kernel = std::make_shared<TulmKernel>(
      "fake-kernel", std::vector<std::string>{}, dir.path("runtime"),
      [&](TulmKernelEvent) {
        // Sleeping in the event function holds up the message loop, which calls it for each update
        // in turn.
        std::this_thread::sleep_for(kEach);
        ++handled;
      },
      nullptr, TulmKernelHooks{nullptr, launcher.Launcher()});
  NewSessionRequest open;
  open.session_id = "s1";
  ASSERT_EQ(ErrorText(kernel->NewSession(Context::Background(), open)), "");
  auto started = kernel->EnsureStarted(Context::Background());
  ASSERT_TRUE(started.has_value());
  auto k = launcher.Latest();
  for (int i = 0; i < kUpdates; ++i) k->Update("s1", {{"sessionUpdate", "plan_update"}, {"planId", std::to_string(i)}});
  // Queued behind an answer: by then the reader has taken all updates in.
  ASSERT_EQ(ErrorText(kernel->CallRPC(Context::Background(), started->rpc, "ping", Json::object(), nullptr)), "");
  auto begin = Clock::now();
  // Succeeds although the wait exceeds the limit, because the loop finishes another update every
  // 250 ms.
  EXPECT_EQ(ErrorText(kernel->FlushUpdates(started->rpc)), "");
  EXPECT_EQ(handled.load(), kUpdates);
  // Without this lower bound the test would also pass if the backlog had been too short to reach
  // the limit.
  EXPECT_GT(Clock::now() - begin, kTulmKernelBarrierTimeout);
  // Ends the executor while the counter and the launcher used by its callbacks are still alive.
  kernel.reset();
}

TEST(TulmKernelTest, ABarrierCompletesOnceEverythingBeforeItWasHandled) {
  Fixture f;
  ASSERT_EQ(ErrorText(f.kernel->NewSession(Context::Background(), f.Open("s1"))), "");
  auto started = f.kernel->EnsureStarted(Context::Background());
  ASSERT_TRUE(started.has_value());
  auto k = f.launcher.Latest();
  // 300 updates, the last one ending a protocol-2 style wait: after the
  // barrier, every one of them has been taken in.
  auto session = f.kernel->FindSession("s1");
  // Put in place by hand, this mailbox takes the part of a waiting protocol-2 turn, so the test
  // can see when the idle state has been handled.
  auto done = Mailbox<TulmKernelTurnResult>::New();
  {
    // turn_done belongs to tools_mu, not to the session's mu, and the message loop may look at it
    // at any time.
    MutexLock lock(&session->tools_mu);
    session->turn_done = done;
  }
  for (int i = 0; i < 299; ++i) k->Update("s1", {{"sessionUpdate", "agent_message_chunk"}});
  // The last of the 300: its result can be in the mailbox only if the loop has worked through the
  // 299 before it.
  k->Update("s1", {{"sessionUpdate", "state_update"}, {"state", "idle"}, {"stopReason", "end_turn"}});
  // An answer read after them: by then the reader has queued all 300.
  ASSERT_EQ(ErrorText(f.kernel->CallRPC(Context::Background(), started->rpc, "ping", Json::object(), nullptr)),
            "");
  EXPECT_EQ(ErrorText(f.kernel->FlushUpdates(started->rpc)), "");
  // A deadline of now leaves no time to wait, so the result must be there already when the barrier
  // returns.
  auto result = done->Take(nullptr, Clock::now());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->stop_reason, "end_turn");
}

// A kill names a peer and a generation, and both must fit what runs now. This keeps a late report
// about an old kernel from ending the one that replaced it.
TEST(TulmKernelTest, StaleKillsChangeNothing) {
  Fixture f;
  ASSERT_EQ(ErrorText(f.kernel->NewSession(Context::Background(), f.Open("s1"))), "");
  auto first = f.kernel->EnsureStarted(Context::Background());
  ASSERT_TRUE(first.has_value());
  f.launcher.Latest()->Exit(0);
  // The watcher ends generation 1; the session is unbound.
  ASSERT_TRUE(Eventually([&] { return f.kernel->KernelPid() == 0; }));
  // Waited for separately: the process id and the bindings of the sessions need not change in one
  // step.
  EXPECT_TRUE(Eventually([&] { return BoundGen(*f.kernel->FindSession("s1")) == 0; }));
  // The watcher has already ended this generation, so a second attempt finds nothing to end.
  EXPECT_FALSE(f.kernel->KillGeneration(first->rpc, first->generation, Error("again")));

  ASSERT_EQ(ErrorText(f.kernel->NewSession(Context::Background(), f.Open("s2"))), "");
  auto second = f.kernel->EnsureStarted(Context::Background());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->generation, 2u);
  // An old peer or an old number is stale; generation 0 ends whatever runs.
  EXPECT_FALSE(f.kernel->KillGeneration(first->rpc, 0, Error("old peer")));
  EXPECT_FALSE(f.kernel->KillGeneration(nullptr, 1, Error("old number")));
  EXPECT_EQ(BoundGen(*f.kernel->FindSession("s2")), 2u);
  EXPECT_TRUE(f.kernel->KillGeneration(nullptr, 0, Error("now")));
  EXPECT_EQ(f.kernel->KernelPid(), 0);
  // No waiting here: KillGeneration unbinds the sessions before it returns.
  EXPECT_EQ(BoundGen(*f.kernel->FindSession("s2")), 0u);
  // Both sessions stay known.
  EXPECT_NE(f.kernel->FindSession("s1"), nullptr);
}

// Both turns wait on the same kernel, and its end must reach each of them. Here the cause names
// the exit status, because the turns were waiting for the idle state and not for an open call.
TEST(TulmKernelTest, LosingTheKernelEndsEveryWaitingTurnOfItsSessions) {
  Fixture f;
  f.protocol = 2;
  f.prompt_mode = PromptMode::kHold;
  auto one = f.PromptAsync(Context::Background(), f.Request("s1"));
  auto two = f.PromptAsync(Context::Background(), f.Request("s2"));
  // Both acknowledgements must be in first; a kernel lost before that would fail the prompt call
  // itself, with another error.
  ASSERT_TRUE(Eventually([&] { return f.acks == 2; }));
  f.launcher.Latest()->Exit(3);
  for (auto* turn : {&one, &two}) {
    auto [st, result] = turn->get();
    EXPECT_EQ(ErrorText(st), "kernel process exited: exit status 3");
    EXPECT_EQ(result.stop_reason, "refusal");
  }
}

// Close is final: a waiting turn gets "kernel closed", while calls made later are refused without
// starting a process. The second Close checks that repeating it is harmless.
TEST(TulmKernelTest, CloseEndsTurnsAndEveryLaterCall) {
  Fixture f;
  f.protocol = 2;
  f.prompt_mode = PromptMode::kHold;
  auto turn = f.PromptAsync(Context::Background(), f.Request("s1"));
  ASSERT_TRUE(Eventually([&] { return f.acks == 1; }));
  EXPECT_EQ(ErrorText(f.kernel->Close()), "");
  EXPECT_EQ(ErrorText(f.kernel->Close()), "");
  auto [st, result] = turn.get();
  EXPECT_EQ(ErrorText(st), "kernel closed");
  EXPECT_EQ(result.stop_reason, "refusal");
  EXPECT_GE(f.launcher.Latest()->kills.load(), 1);

  PromptResult later;
  // Prompt puts its own step in front of the error, while NewSession and ResumeSession return the
  // bare one.
  EXPECT_EQ(ErrorText(f.kernel->Prompt(Context::Background(), f.Request("s1"), &later)),
            "ensure tulm-kernel running: tulm kernel executor is closed");
  EXPECT_EQ(later.stop_reason, "refusal");
  EXPECT_EQ(ErrorText(f.kernel->NewSession(Context::Background(), f.Open("s2"))),
            "tulm kernel executor is closed");
  ResumeSessionRequest resume;
  resume.session_id = "s3";
  EXPECT_EQ(ErrorText(f.kernel->ResumeSession(Context::Background(), resume)),
            "tulm kernel executor is closed");
  EXPECT_EQ(f.launcher.Launches(), 1u);
}

// Close ends the kernel's input first, so that the kernel can end what it
// runs itself; one that does not end within the grace period is killed.
TEST(TulmKernelTest, CloseLetsTheKernelEndAtTheEndOfItsInput) {
  for (bool exits : {true, false}) {
    SCOPED_TRACE(exits);
    Fixture f;
    ASSERT_EQ(ErrorText(f.kernel->NewSession(Context::Background(), f.Open("s1"))), "");
    auto k = f.launcher.Latest();
    // Chooses whether the kernel ends when its input is closed; it must be set before Close does
    // that.
    k->exit_at_eof = exits;
    auto begin = Clock::now();
    EXPECT_EQ(ErrorText(f.kernel->Close()), "");
    auto took = Clock::now() - begin;
    ASSERT_TRUE(k->Ended());
    // The status tells which came first. A kernel that ended by itself keeps "exit status 0"
    // although its group is killed afterwards.
    EXPECT_EQ(k->Wait().Message(), exits ? "exit status 0" : "signal: killed");
    if (exits) {
      EXPECT_LT(took, kTulmKernelCloseGrace);
    } else {
      EXPECT_GE(took, kTulmKernelCloseGrace);
    }
    // The group is killed in both cases: what the kernel left behind goes.
    EXPECT_GE(k->kills.load(), 1);
    EXPECT_EQ(f.kernel->KernelPid(), 0);
  }
}

// Stops a start in the middle of its launch and closes the executor meanwhile. The process that
// the launcher still delivers must not be left running.
TEST(TulmKernelTest, CloseDuringAStartLeavesNoKernel) {
  testutil::TempDir dir("tulmkernel");
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  // Answers nothing, so the start cannot end through a completed handshake.
  ScriptedLauncher scripted([](ScriptedKernel&, const Json&) {});
  KernelLauncher inner = scripted.Launcher();
  auto kernel = std::make_shared<TulmKernel>(
      "fake-kernel", std::vector<std::string>{}, dir.path("runtime"), nullptr, nullptr,
      TulmKernelHooks{nullptr, [&](const KernelLaunchSpec& spec) {
                        // Tells the test that the launch has begun. A promise can be set only
                        // once, so a second launch would throw here.
                        entered.set_value();
                        gate.wait();
                        return inner(spec);
                      }});
  auto start = std::async(std::launch::async,
                          [&] { return kernel->NewSession(Context::Background(), NewSessionRequest{}); });
  entered.get_future().wait();
  // Must return while the launcher is still held: a Close that waited for the start would hang,
  // since the gate opens only afterwards.
  EXPECT_EQ(ErrorText(kernel->Close()), "");
  release.set_value();
  EXPECT_EQ(ErrorText(start.get()), "tulm kernel executor is closed");
  // The kernel came into being after Close had returned, so the start itself had to notice the
  // closing and kill it.
  EXPECT_GE(scripted.Latest()->kills.load(), 1);
  EXPECT_EQ(kernel->KernelPid(), 0);
  kernel.reset();
}

// Each way a start can fail must leave no kernel behind and must not spoil the next attempt.
TEST(TulmKernelTest, StartFailures) {
  struct Case {
    const char* name;
    int protocol;  // 0: the kernel never answers
    const char* init_timeout;
    bool launch_fails;
    const char* want;
  } cases[] = {
      {"version 3", 3, nullptr, false, "unsupported ACP protocol version: 3"},
      {"version 0", 0, nullptr, false, "unsupported ACP protocol version: 0"},
      {"silent", -1, "200ms", false, "initialize tulm-kernel: kernel did not answer within 200ms"},
      {"no program", 1, nullptr, true, "start tulm-kernel (fake-kernel): no such program"},
  };
  for (const Case& c : cases) {
    // Set before the fixture is built and kept until after it is gone, so both attempts run under
    // the same limit. In the "silent" case the second kernel answers within those 200 ms.
    testutil::ScopedEnv env({{"TULM_KERNEL_INIT_TIMEOUT", c.init_timeout}});
    Fixture f;
    // A negative number keeps the kernel silent, which runs into the timeout; 0 is answered like
    // any other version and refused as unsupported.
    f.protocol = c.protocol;
    if (c.launch_fails) f.launcher.FailNext();
    EXPECT_EQ(ErrorText(f.kernel->NewSession(Context::Background(), f.Open("s1"))), c.want) << c.name;
    EXPECT_EQ(f.kernel->KernelPid(), 0) << c.name;
    // Null when the launch itself failed, since there is then no process to kill.
    if (auto k = f.launcher.Latest()) {
      EXPECT_GE(k->kills.load(), 1) << c.name;
    }
    // The next call tries again with a new generation.
    f.protocol = 1;
    EXPECT_EQ(ErrorText(f.kernel->NewSession(Context::Background(), f.Open("s1"))), "") << c.name;
  }
}

// "soon" is no duration, while "0s" and "-1s" are durations that leave no time to answer. All
// three give way to the default of 30 s, and the session still opens.
TEST(TulmKernelTest, AnUnusableInitTimeoutFallsBackWithAWarning) {
  for (const char* value : {"soon", "0s", "-1s"}) {
    testutil::ScopedEnv env({{"TULM_KERNEL_INIT_TIMEOUT", value}});
    std::vector<std::string> logged;
    // The sink is shared by the whole process and refers to the local vector, so it is taken out
    // again before the vector goes.
    log::Default().SetSink([&](std::string_view line) { logged.emplace_back(line); });
    Fixture f;
    EXPECT_EQ(ErrorText(f.kernel->NewSession(Context::Background(), f.Open("s1"))), "");
    log::Default().SetSink(nullptr);
    ASSERT_EQ(logged.size(), 1u) << value;
    EXPECT_NE(logged[0].find("level=WARN msg=\"invalid TULM_KERNEL_INIT_TIMEOUT; using 30s\""),
              std::string::npos)
        << logged[0];
  }
}

// Four calls find no kernel at the same time. One of them starts it and the others wait for that
// start, so there is one process, one handshake, and every session is bound to generation 1.
TEST(TulmKernelTest, ConcurrentFirstCallsShareOneKernel) {
  Fixture f;
  std::vector<std::future<Status>> opens;
  for (int i = 0; i < 4; ++i) {
    opens.push_back(std::async(std::launch::async, [&, i] {
      return f.kernel->NewSession(Context::Background(), f.Open("s" + std::to_string(i)));
    }));
  }
  for (auto& o : opens) EXPECT_EQ(ErrorText(o.get()), "");
  EXPECT_EQ(f.launcher.Launches(), 1u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(BoundGen(*f.kernel->FindSession("s" + std::to_string(i))), 1u);
  EXPECT_EQ(f.launcher.Latest()->ReceivedMethod("initialize").size(), 1u);
}

// An update for an unknown session is dropped in silence and does not create the session, while
// one that cannot be decoded is logged.
TEST(TulmKernelTest, UpdatesOnlyForKnownSessions) {
  Fixture f;
  std::vector<std::string> logged;
  log::Default().SetSink([&](std::string_view line) { logged.emplace_back(line); });
  f.kernel->HandleSessionUpdate({{"sessionId", "ghost"}, {"update", {{"sessionUpdate", "x"}}}});
  EXPECT_EQ(f.kernel->FindSession("ghost"), nullptr);
  f.kernel->HandleSessionUpdate({{"sessionId", 5}, {"update", Json::object()}});
  // s1 is not known either, yet this is logged: the params are decoded before the session is
  // looked up.
  f.kernel->HandleSessionUpdate({{"sessionId", "s1"}, {"update", "text"}});
  f.kernel->HandleSessionUpdate(Json::array());
  log::Default().SetSink(nullptr);
  // One line each for the numeric session id, the update that is text and the params that are an
  // array; none for "ghost".
  ASSERT_EQ(logged.size(), 3u);
  for (const std::string& line : logged) {
    EXPECT_NE(line.find("msg=\"failed to decode tulm-kernel session/update\" error="), std::string::npos)
        << line;
  }

  // A known session's update refreshes its activity.
  auto session = f.kernel->GetOrCreateSession("s1");
  // Moves the clock so that the check means something: a time stamped when the session was created
  // would now be five minutes old.
  f.Advance(5min);
  f.kernel->HandleSessionUpdate({{"sessionId", "s1"}, {"update", {{"sessionUpdate", "x"}}}});
  MutexLock lock(&session->mu);
  EXPECT_EQ(session->last_active, f.now);
}

// Both limits must be exceeded, not just reached: 31 min idle unbinds, exactly 30 min does not,
// and 24 h plus 1 s forgets. A session whose slot is taken is left alone however long it has been
// idle, here 48 h.
TEST(TulmKernelTest, IdleSweepUnbindsThenForgets) {
  Fixture f;
  for (const char* id : {"unbind", "exactly", "forget", "forget-unbound", "busy"}) {
    ASSERT_EQ(ErrorText(f.kernel->NewSession(Context::Background(), f.Open(id))), "");
  }
  // Dates each session back instead of moving the clock, so that one sweep sees a different idle
  // time for each.
  auto at = [&](const char* id, Clock::duration idle) {
    auto s = f.kernel->FindSession(id);
    MutexLock lock(&s->mu);
    s->last_active = f.now - idle;
  };
  at("unbind", 31min);
  at("exactly", 30min);
  at("forget", 24h + 1s);
  at("forget-unbound", 25h);
  {
    auto s = f.kernel->FindSession("forget-unbound");
    MutexLock lock(&s->mu);
    s->bound_gen = 0;
  }
  at("busy", 48h);
  // A turn that waits (for an approval, say) holds the slot.
  ASSERT_TRUE(f.kernel->FindSession("busy")->slot->Acquire(Context::Background()));

  f.kernel->SweepIdleSessionsOnce();
  // Unbinding is a change in the executor alone: the session stays known and the kernel is told
  // nothing.
  EXPECT_EQ(BoundGen(*f.kernel->FindSession("unbind")), 0u);
  EXPECT_EQ(BoundGen(*f.kernel->FindSession("exactly")), 1u);
  EXPECT_EQ(f.kernel->FindSession("forget"), nullptr);
  EXPECT_EQ(f.kernel->FindSession("forget-unbound"), nullptr);
  EXPECT_EQ(BoundGen(*f.kernel->FindSession("busy")), 1u);
  auto closes = f.launcher.Latest()->ReceivedMethod("session/close");
  // Only "forget" was still bound to the running kernel; "forget-unbound" goes without a message
  // because the kernel does not hold it.
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0]["params"], Json({{"sessionId", "forget"}}));

  // An unbound session is restored at its next turn.
  PromptResult result;
  EXPECT_EQ(ErrorText(f.kernel->Prompt(Context::Background(), f.Request("unbind"), &result)), "");
  EXPECT_EQ(f.launcher.Latest()->ReceivedMethod("session/load").size(), 1u);
  // Gives back the slot that the test itself took above.
  f.kernel->FindSession("busy")->slot->Release();
}

// A session opened without an MCP URL is bound to the running kernel but lacks those tools. The
// first turn that brings a URL therefore restores it again in the same kernel.
TEST(TulmKernelTest, SessionsRebindWhenTheyGainAnMcpUrl) {
  Fixture f;
  NewSessionRequest open = f.Open("s1");
  open.mcp_url.clear();
  ASSERT_EQ(ErrorText(f.kernel->NewSession(Context::Background(), open)), "");
  Json created = f.launcher.Latest()->ReceivedMethod("session/new")[0]["params"];
  EXPECT_EQ(created["mcpServers"], Json::array());
  EXPECT_EQ(created["_meta"]["tulm"]["permissionMode"], "full-access");
  PromptRequest request = f.Request("s1");
  request.permission_mode = "approve-for-me";
  PromptResult result;
  ASSERT_EQ(ErrorText(f.kernel->Prompt(Context::Background(), request, &result)), "");
  auto loads = f.launcher.Latest()->ReceivedMethod("session/load");
  // One restore although the session was already bound: the missing URL, not the generation,
  // called for it.
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0]["params"]["mcpServers"].size(), 1u);
  // A rebind, like the prompt, carries the turn's mode.
  EXPECT_EQ(loads[0]["params"]["_meta"]["tulm"]["permissionMode"], "approve-for-me");
  EXPECT_EQ(f.launcher.Latest()->ReceivedMethod("session/prompt")[0]["params"]["_meta"]["tulm"]["permissionMode"],
            "approve-for-me");
  // Bound with the URL now: the next turn goes straight to the prompt.
  ASSERT_EQ(ErrorText(f.kernel->Prompt(Context::Background(), request, &result)), "");
  EXPECT_EQ(f.launcher.Latest()->ReceivedMethod("session/load").size(), 1u);
}

TEST(TulmKernelTest, ResumeRestoresUnderEitherProtocol) {
  for (int protocol : {1, 2}) {
    Fixture f;
    f.protocol = protocol;
    ResumeSessionRequest resume;
    // Assigns the part that both requests share through the base class, leaving the history to be
    // filled in separately.
    static_cast<NewSessionRequest&>(resume) = f.Open("s1");
    resume.history.resize(2);  // stored events; the history codec turns them into the seed
    ASSERT_EQ(ErrorText(f.kernel->ResumeSession(Context::Background(), resume)), "") << protocol;
    auto restores = f.launcher.Latest()->ReceivedMethod(protocol == 1 ? "session/load" : "session/resume");
    ASSERT_EQ(restores.size(), 1u) << protocol;
    const Json& params = restores[0]["params"];
    EXPECT_EQ(params["sessionId"], "s1");
    EXPECT_EQ(params["_meta"]["tulm"]["permissionMode"], "full-access");
    // Only the protocol-2 restore says from where to replay.
    EXPECT_EQ(params.contains("replayFrom"), protocol == 2);
    // A resumed session is restored, never created anew, even if this executor has not seen it
    // before.
    EXPECT_TRUE(f.launcher.Latest()->ReceivedMethod("session/new").empty());
    EXPECT_EQ(BoundGen(*f.kernel->FindSession("s1")), 1u);
  }
}

// A peer that has read the end of the output is finished even though the process still runs. The
// executor finds this out at the next start and replaces the kernel then.
TEST(TulmKernelTest, AKernelWhoseOutputEndedIsReplacedAtTheNextStart) {
  Fixture f;
  ASSERT_EQ(ErrorText(f.kernel->NewSession(Context::Background(), f.Open("s1"))), "");
  auto first = f.launcher.Latest();
  auto started = f.kernel->EnsureStarted(Context::Background());
  ASSERT_TRUE(started.has_value());
  // Its output ends, the process lives on: it can answer nothing more.
  first->CloseOutput();
  ASSERT_TRUE(Eventually([&] { return started->rpc->Done(); }));
  // The end of the output alone kills nothing; only the start of the next turn does.
  EXPECT_EQ(first->kills.load(), 0);
  PromptResult result;
  EXPECT_EQ(ErrorText(f.kernel->Prompt(Context::Background(), f.Request("s1"), &result)), "");
  EXPECT_EQ(f.launcher.Launches(), 2u);
  EXPECT_GE(first->kills.load(), 1);
  EXPECT_EQ(f.kernel->Generation(), 2u);
}

// Closing a session the executor does not know still tells a running kernel, which may hold it;
// hence two messages for one session that was open.
TEST(TulmKernelTest, CloseSessionForgetsAndTellsTheKernel) {
  Fixture f;
  // No kernel: nothing is sent, and it never fails.
  EXPECT_EQ(ErrorText(f.kernel->CloseSession(Context::Background(), "never-seen")), "");
  ASSERT_EQ(ErrorText(f.kernel->NewSession(Context::Background(), f.Open("s1"))), "");
  EXPECT_EQ(ErrorText(f.kernel->CloseSession(Context::Background(), "s1")), "");
  EXPECT_EQ(ErrorText(f.kernel->CloseSession(Context::Background(), "never-seen")), "");
  EXPECT_EQ(f.kernel->FindSession("s1"), nullptr);
  auto closes = f.launcher.Latest()->ReceivedMethod("session/close");
  ASSERT_EQ(closes.size(), 2u);
  EXPECT_EQ(closes[1]["params"]["sessionId"], "never-seen");
}

// Each request of the kernel gets exactly one answer that repeats its id in the same form, number
// or string; a notification gets none, known or not.
TEST(TulmKernelTest, KernelRequestsAreAnsweredAndUnknownOnesRefused) {
  Fixture f;
  ASSERT_EQ(ErrorText(f.kernel->NewSession(Context::Background(), f.Open("s1"))), "");
  auto k = f.launcher.Latest();
  k->Send({{"id", 5}, {"jsonrpc", "2.0"}, {"method", "fs/read_text_file"}, {"params", Json::object()}});
  k->Send({{"id", "p"}, {"jsonrpc", "2.0"}, {"method", "session/request_permission"},
           {"params", {{"sessionId", "s1"}}}});
  k->Send({{"id", 7}, {"jsonrpc", "2.0"}, {"method", "elicitation/create"}, {"params", Json::object()}});
  // The method is one the host takes in as a notification; sent with an id it is a request, and as
  // such it is refused.
  k->Send({{"id", 8}, {"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", Json::object()}});
  k->Send({{"jsonrpc", "2.0"}, {"method", "some/notification"}, {"params", Json::object()}});
  // A kernel cannot pose as the executor's own barrier.
  k->Send({{"id", 9}, {"jsonrpc", "2.0"}, {"method", "_barrier"}});
  // Two lines come from the handshake and session/new, and five more answer the five requests
  // above.
  ASSERT_TRUE(Eventually([&] { return k->Received().size() >= 7; }));
  auto lines = k->Received();
  // Compared as a set, because some answers are written by tasks of their own and may overtake
  // others. The first two lines are the executor's own requests.
  std::set<std::string> answers(lines.begin() + 2, lines.end());
  EXPECT_EQ(answers, (std::set<std::string>{
                         R"({"error":{"code":-32601,"message":"method \"fs/read_text_file\" not found"},"id":5,"jsonrpc":"2.0"})",
                         R"({"id":"p","jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})",
                         R"({"id":7,"jsonrpc":"2.0","result":{"action":"decline"}})",
                         R"({"error":{"code":-32601,"message":"method \"session/update\" not found"},"id":8,"jsonrpc":"2.0"})",
                         R"({"error":{"code":-32601,"message":"method \"_barrier\" not found"},"id":9,"jsonrpc":"2.0"})",
                     }));
}

// Linux lists one entry here for each thread of the process.
size_t ThreadsOfThisProcess() { return testutil::Entries("/proc/self/task").size(); }

// 100 requests arrive while no answer can be written. At most 64 are handled on tasks, the message
// loop gets stuck in one more, and the rest wait in the queue, so the number of threads stays
// bounded.
TEST(TulmKernelTest, AFloodOfKernelRequestsHoldsTheKernelBackInsteadOfPilingUpThreads) {
  Fixture f;
  ASSERT_EQ(ErrorText(f.kernel->NewSession(Context::Background(), f.Open("s1"))), "");
  auto k = f.launcher.Latest();
  size_t threads_before = ThreadsOfThisProcess();
  // The kernel asks and asks but reads none of the answers.
  k->Pause(true);
  constexpr int kRequests = 100;
  std::thread flood([&] {
    for (int i = 0; i < kRequests; ++i) {
      k->Send({{"id", i}, {"jsonrpc", "2.0"}, {"method", "session/request_permission"},
               {"params", {{"sessionId", "s1"}}}});
    }
  });
  flood.join();  // the peer took every line: the dispatcher is held, not the reader
  EXPECT_LE(ThreadsOfThisProcess(), threads_before + kTulmKernelRequestTasks + 1);
  k->Pause(false);
  // Once the kernel reads again, nothing has been lost: the two requests from opening the session
  // plus 100 answers make 102 lines.
  EXPECT_TRUE(Eventually([&] { return k->Received().size() == 2 + kRequests; }));
}

}  // namespace
}  // namespace tulm::executor::kernel
