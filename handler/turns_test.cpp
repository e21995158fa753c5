// The turn engine end to end: the real Handler behind a real server on
// 127.0.0.1, with a scripted executor of kind "fake".
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "base/testutil/eventually.h"
#include "base/testutil/files.h"
#include "base/testutil/log_capture.h"
#include "handler/approvals.h"
#include "handler/handler.h"
#include "handler/turn_orchestrator_testing.h"
#include "internal/acp/readers.h"
#include "internal/acp/update.h"
#include "internal/executor/registry.h"
#include "internal/httpserver/server.h"
#include "internal/httpserver/testing.h"
#include "internal/lock/lease.h"
#include "internal/orchestrator/prompts.h"

namespace tulm::handler {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// A null event with metadata makes a metadata-only event, which changes a session's Addition
// instead of its log.
executor::Event Ev(std::string session_id, std::shared_ptr<acp::SessionEvent> e, Json metadata = nullptr) {
  executor::Event out;
  out.session_id = std::move(session_id);
  out.session_event = std::move(e);
  out.metadata = std::move(metadata);
  return out;
}

// Scripted by the prompt's first word.
class FakeExecutor : public executor::Executor {
 public:
  // The options carry the two callbacks into the handler that the script uses: emit for events and
  // approve for questions to the user.
  explicit FakeExecutor(executor::Options options) : options_(std::move(options)) {}

  Status NewSession(const ContextPtr&, const executor::NewSessionRequest& r) override {
    std::lock_guard lock(mu_);
    calls_.push_back("NewSession " + r.session_id);
    opened_ = r;
    return {};
  }
  Status ResumeSession(const ContextPtr&, const executor::ResumeSessionRequest& r) override {
    std::lock_guard lock(mu_);
    // The number of events goes into the line, so a test can check that the whole stored log was
    // handed over.
    calls_.push_back("ResumeSession " + r.session_id + " history=" + std::to_string(r.history.size()));
    opened_ = r;
    return {};
  }
  Status Prompt(const ContextPtr& ctx, const executor::PromptRequest& r, executor::PromptResult* result) override {
    std::string text = acp::ContentText(std::span<const acp::ContentBlock>(r.prompt));
    {
      // Held only while recording. Cancel and the accessors need mu_ while this prompt is still
      // running.
      std::lock_guard lock(mu_);
      calls_.push_back("Prompt " + r.session_id + " " + text);
      prompted_ = r;
    }
    // Without a space find gives npos and the whole text is the word, so "plan" works alone. A
    // word with no branch below, such as "first" or "n", emits nothing and ends with "end_turn".
    std::string word(text.substr(0, text.find(' ')));
    if (word == "fail") {
      // Left empty so that the handler has to supply the refusal itself.
      result->stop_reason = "";
      return std::unexpected(Error("boom"));
    }
    if (word == "block") {
      std::unique_lock lock(mu_);
      // The predicate looks at the set and not just at the wake-up, so a Cancel that came before
      // the wait is not missed.
      cv_.wait(lock, [&] { return cancelled_.contains(r.session_id); });
      // Taken out again, or the session's next prompt would end as cancelled too.
      cancelled_.erase(r.session_id);
      result->stop_reason = "cancelled";
      return {};
    }
    if (word == "approve" || word == "approve2") {
      int n = word == "approve" ? 1 : 2;
      std::vector<std::thread> asks;
      for (int i = 0; i < n; ++i) {
        // approve blocks until the request is decided, so "approve2" needs a thread for each
        // question to have both pending at once.
        asks.emplace_back([&, i] {
          executor::ApprovalRequest ask;
          ask.session_id = r.session_id;
          ask.request_id = "\"up-" + std::to_string(i) + "\"";
          ask.method = "item/commandExecution/requestApproval";
          ask.params = Json{{"command", "ls " + std::to_string(i)}, {"itemId", "i"}};
          auto d = options_.approve(ctx, ask);
          // Locked only after the answer is there; holding mu_ during the wait would block Cancel
          // and the accessors.
          std::lock_guard lock(mu_);
          decisions_.push_back(d ? *d : "error:" + d.error().Message());
        });
      }
      // The turn goes on only when all its questions are answered.
      for (auto& t : asks) t.join();
    }
    if (word == "hi") {
      // A chunk, a tool update and the full message: the chunk is streamed to clients but is not
      // kept in the stored log.
      Emit(r.session_id, Update(r.session_id, "agent_message_chunk", {{"content", {{"type", "text"}, {"text", "he"}}}}));
      Emit(r.session_id, Update(r.session_id, "tool_call_update", {{"toolCallId", "t1"}, {"status", "completed"}}));
      Emit(r.session_id,
           Update(r.session_id, "agent_message", {{"content", Json::array({{{"type", "text"}, {"text", "hello"}}})}}));
      options_.emit(Ev(r.session_id, nullptr, Json{{"codexThreadId", "th1"}}));
      result->summary = "all done";
    }
    if (word == "meta") {  // "meta <other session>"
      // The text after "meta " names the session: "meta b" sends metadata with sessionId "b" from
      // a turn of another session. The null value is there to remove the key x.
      options_.emit(Ev(r.session_id, nullptr, Json{{"sessionId", text.substr(5)}, {"codexThreadId", "th2"}, {"x", nullptr}}));
    }
    if (word == "plan") {
      acp::PlanUpdate plan;
      acp::PlanItems items;
      items.plan_id = "p1";
      // Three entries, two pending and one completed, make a plan update with mixed states.
      items.entries = std::vector<acp::PlanEntry>(3);
      (*items.entries)[0].status = "pending";
      (*items.entries)[1].status = "completed";
      (*items.entries)[2].status = "pending";
      plan.plan.items = acp::PlanUpdateContentVariantItems{};
      plan.plan.items->Tag() = "items";
      plan.plan.items->payload = std::move(items);
      auto [method, params] = acp::Notify(
          r.session_id, std::make_shared<acp::SessionUpdateVariantPlanUpdate>("plan_update", std::move(plan)));
      options_.emit(Ev(r.session_id, std::make_shared<acp::SessionEvent>(acp::SessionEvent{.id = "", .method = method, .params = params, .time = 0, .ordinal = 0, .seq = 0, .track = ""})));
    }
    result->stop_reason = "end_turn";
    {
      // A cancelled turn ends as cancelled, as real executors report it.
      std::lock_guard lock(mu_);
      // Covers a cancel that arrived while the turn waited for an approval: Cancel put the id into
      // the set, erase returns 1, and the reason changes from "end_turn" to "cancelled".
      if (cancelled_.erase(r.session_id) > 0) result->stop_reason = "cancelled";
    }
    // Merged into the session's Addition when the turn ends, where HappyTurn looks for it.
    result->metadata = Json{{"lastTurn", text}};
    return {};
  }
  // Only marks the session and wakes the waiters; the running Prompt notices the mark and ends by
  // itself.
  Status Cancel(const ContextPtr&, const std::string& session_id) override {
    std::lock_guard lock(mu_);
    calls_.push_back("Cancel " + session_id);
    cancelled_.insert(session_id);
    cv_.notify_all();
    return {};
  }
  Status CloseSession(const ContextPtr&, const std::string& session_id) override {
    std::lock_guard lock(mu_);
    calls_.push_back("CloseSession " + session_id);
    return {};
  }
  Status Close() override { return {}; }

  // This and the accessors below return copies made under mu_, since turns may still be writing on
  // other threads.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> Decisions() {
    std::lock_guard lock(mu_);
    return decisions_;
  }
  executor::NewSessionRequest Opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }
  executor::PromptRequest Prompted() {
    std::lock_guard lock(mu_);
    return prompted_;
  }

 private:
  // The event leaves with empty id, time and counters, as it carries nothing but what the executor
  // knows.
  void Emit(const std::string& session_id, Json params) {
    options_.emit(Ev(session_id, std::make_shared<acp::SessionEvent>(acp::SessionEvent{
                                     .id = "", .method = "session/update", .params = std::move(params), .time = 0,
                                     .ordinal = 0, .seq = 0, .track = ""})));
  }
  // The payload is taken by value, so the kind can be added to it before it is wrapped as the
  // update.
  static Json Update(const std::string& session_id, std::string kind, Json payload) {
    payload["sessionUpdate"] = std::move(kind);
    return Json{{"sessionId", session_id}, {"update", std::move(payload)}};
  }

  executor::Options options_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::vector<std::string> decisions_;
  std::set<std::string> cancelled_;
  // Holds the latest opening, whether it came through NewSession or ResumeSession.
  executor::NewSessionRequest opened_;
  executor::PromptRequest prompted_;
};

// The live stream of the server, read on a thread of its own.
class EventReader {
 public:
  // Sends the request and reads the response head before the thread starts, so a constructed
  // reader already has the server's answer.
  explicit EventReader(const std::string& address) {
    auto c = http::testing::Client::Dial(address);
    EXPECT_TRUE(c);
    client_ = std::make_unique<http::testing::Client>(std::move(*c));
    EXPECT_TRUE(client_->SendRequest("GET", "/events", {{"X-Tulm-Token", "t"}}));
    EXPECT_TRUE(client_->ReadHead());
    thread_ = std::thread([this] {
      std::string pending;
      while (!stop_) {
        // The short timeout brings the loop back to stop_ about every 100 ms when no events
        // arrive.
        auto more = client_->ReadBodyUntil("\n\n", 100ms);
        if (!more) {
          // Nothing was read: either the server ended the stream, which ends the thread, or it was
          // only a timeout.
          if (client_->BodyDone()) return;
          continue;
        }
        // A read can stop in the middle of a frame, so the rest stays in pending until its blank
        // line arrives.
        pending += *more;
        size_t end;
        while ((end = pending.find("\n\n")) != std::string::npos) {
          std::string frame = pending.substr(0, end);
          // The two extra characters are the blank line that ends the frame.
          pending.erase(0, end + 2);
          for (std::string_view line : Split(frame, "\n")) {
            if (!line.starts_with("data: ")) continue;
            // Skips the six characters of "data: ". Other lines of a frame and data that does not
            // parse are passed over.
            auto value = json::Parse(line.substr(6));
            if (!value) continue;
            std::lock_guard lock(mu_);
            events_.push_back(std::move(*value));
          }
        }
      }
    });
  }
  ~EventReader() {
    // Set before the join, or the thread would go on reading for as long as the server keeps the
    // stream open.
    stop_ = true;
    thread_.join();
  }
  std::vector<Json> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Compact labels of one session's events: "update", "state:idle:end_turn",
  // "session/prompt", "agent_message_chunk", "system:<text>", ...
  std::vector<std::string> Labels(const std::string& session_id) {
    std::vector<std::string> out;
    for (const Json& e : Events()) {
      const Json& data = e["data"];
      if (e["type"] == "session:update") {
        // Session updates carry the session's id as data.id, while events carry it as
        // params.sessionId, hence the two different filters.
        if (data.value("id", "") == session_id) out.push_back("update");
        continue;
      }
      if (e["type"] != "session:event") continue;
      const Json& params = data["params"];
      if (params.value("sessionId", "") != session_id) continue;
      std::string method = data["method"];
      if (method == "session/update") {
        const Json& u = params["update"];
        if (u["sessionUpdate"] == "state_update") {
          // The stop reason is added only when present, which tells the idle after an opening,
          // "state:idle", from the end of a turn, "state:idle:end_turn".
          out.push_back("state:" + u.value("state", "") +
                        (u.contains("stopReason") ? ":" + u["stopReason"].get<std::string>() : ""));
        } else {
          out.push_back(u["sessionUpdate"]);
        }
      } else if (method == "_tulm/system/text") {
        out.push_back("system:" + params["data"].get<std::string>());
      } else {
        out.push_back(method);
      }
    }
    return out;
  }

 private:
  std::unique_ptr<http::testing::Client> client_;
  std::thread thread_;
  // Atomic because the destructor writes it while the reading thread checks it.
  std::atomic<bool> stop_ = false;
  std::mutex mu_;
  std::vector<Json> events_;
};

// Runs a real handler and server for each test. Start and Stop can also be called in the middle of
// a test to play a restart, because the directories in tmp_ and the fake orchestrator outlive
// both.
class TurnsTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }
  void TearDown() override { Stop(); }

  // The order matters: the executor kind is registered before the handler that is given the table,
  // the endpoint is set once the port is known, and the event reader comes last because it needs a
  // running server.
  void Start() {
    kinds_ = std::make_unique<executor::KindTable>();
    // The handler makes its executors through this factory, which keeps the newest one for the
    // tests. Until it has run, Fake() is null.
    kinds_->Register("fake", "scripted", true, [this](const executor::Options& o) -> Result<std::shared_ptr<executor::Executor>> {
      auto e = std::make_shared<FakeExecutor>(o);
      std::lock_guard lock(fake_mu_);
      fake_ = e;
      return std::shared_ptr<executor::Executor>(e);
    });
    gateway::Config gw;
    gateway::Provider p;
    p.kind = "openai-compatible";
    p.base_url = "http://127.0.0.1:9/v1";
    p.model = "m1";
    // Two models, so a turn can ask for another one than the profile's "m1", and the prompt's
    // catalog has two entries.
    p.models.resize(2);
    p.models[0].id = "m1";
    p.models[1].id = "m2";
    gw.providers["up"] = p;
    gw.default_provider = "up";
    auto h = NewHandler(Options{.config_dir = tmp_.path("config"),
                                .work_root = tmp_.path("work"),
                                .local_api_token = "t",
                                .gateway = gw,
                                .executor_kinds = kinds_.get(),
                                .orchestrator = orchestrator_});
    ASSERT_TRUE(h) << h.error().Message();
    h_ = std::move(*h);
    server_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) { h_->ServeHTTP(w, r); });
    // Port 0 lets the system pick a free one, and the returned address contains it.
    address_ = server_->Listen("127.0.0.1", "0").value();
    // HappyTurn expects "/v1" right after the address, so the trailing slash given here must not
    // be doubled.
    h_->SetEndpoint("http://" + address_ + "/");
    thread_ = std::thread([this] { (void)server_->Serve(); });
    agent::Profile k;
    k.ID = "k";
    k.Name = "K";
    k.Executor = "fake";
    k.Provider = "up";
    k.Model = "m1";
    // The spaces around the text show that the system prompt is trimmed.
    k.SystemPrompt = " be brief ";
    k.Enabled = true;
    ASSERT_TRUE(h_->Agents()->Put(Context::Background(), k));
    events_ = std::make_unique<EventReader>(address_);
  }
  // Takes things down in reverse: the reader, the server and its thread, then the handler. The
  // null checks let it run after a Start that stopped early.
  void Stop() {
    events_.reset();
    if (server_) {
      // Close makes Serve return, which the join waits for.
      server_->Close();
      thread_.join();
      server_.reset();
    }
    if (h_) {
      (void)h_->Close();
      h_.reset();
    }
    std::lock_guard lock(fake_mu_);
    // Forgets the old executor, so that after a restart Fake() cannot show calls made before it.
    fake_.reset();
  }

  // Sends the token with each request. When no response arrives the test is marked as failed and
  // an empty response is returned, so the caller can carry on.
  http::testing::Response Call(const std::string& method, const std::string& target, const std::string& body = "") {
    auto r = http::testing::Do(address_, method, target, {{"X-Tulm-Token", "t"}}, body);
    EXPECT_TRUE(r) << target;
    return r ? *r : http::testing::Response{};
  }
  // Goes to the store directly and not through POST /sessions, so no turn starts and the test
  // decides when the first input comes.
  std::string NewSession(const std::string& id, sessionstore::CreateSession extra = {}) {
    extra.ID = id;
    if (extra.Agent.empty()) extra.Agent = "k";
    auto s = h_->SessionStore().CreateSession(extra);
    EXPECT_TRUE(s) << s.error().Message();
    return id;
  }
  bool WaitLabel(const std::string& id, const std::string& label, size_t count = 1) {
    // Counts from the start of the event stream, so to wait for a second turn's end a test must
    // ask for a count of 2.
    return Eventually([&] { return std::ranges::count(events_->Labels(id), label) >= static_cast<long>(count); });
  }
  std::vector<acp::SessionEvent> Log(const std::string& id) {
    return h_->SessionStore().Events(id).value_or(std::vector<acp::SessionEvent>{});
  }
  // The pending approval's request id once it is shown under `id`.
  std::string PendingRequestID(const std::string& id, size_t nth = 0) {
    std::string found;
    EXPECT_TRUE(Eventually([&] {
      size_t seen = 0;
      for (const Json& e : events_->Events()) {
        if (e["type"] != "session:event" || e["data"]["method"] != "session/request_permission") continue;
        const Json& params = e["data"]["params"];
        // The decided form of a request is sent as an event too; its "decision" key keeps it from
        // being counted as another pending one.
        if (params["sessionId"] != id || params["_meta"].contains("decision")) continue;
        // Decided requests still count here, since their first event stays in the stream: after
        // one finished approval the next request is at nth 1.
        if (seen++ == nth) {
          found = params["_meta"]["requestId"];
          return true;
        }
      }
      return false;
    }));
    return found;
  }

  testutil::TempDir tmp_{"turns_test"};
  std::unique_ptr<executor::KindTable> kinds_;
  // Shared with the handler, so a test can set results and read calls while turns run.
  std::shared_ptr<testing::FakeTurnOrchestrator> orchestrator_ = std::make_shared<testing::FakeTurnOrchestrator>();
  std::shared_ptr<FakeExecutor> Fake() {
    std::lock_guard lock(fake_mu_);
    return fake_;
  }
  // Guards fake_, because the factory may run on a turn's thread while the test asks for Fake().
  std::mutex fake_mu_;
  std::shared_ptr<FakeExecutor> fake_;
  std::unique_ptr<Handler> h_;
  std::unique_ptr<http::Server> server_;
  std::string address_;
  std::thread thread_;
  std::unique_ptr<EventReader> events_;
};

// Follows one turn from the creating request to its end and compares what clients saw, what was
// stored and what the executor was given.
TEST_F(TurnsTest, HappyTurn) {
  auto created = Call("POST", "/sessions", R"({"agent":"k","instruction":"hi there"})");
  ASSERT_EQ(created.status, 201) << created.body;
  std::string id = json::Parse(created.body).value()["session"]["id"];
  ASSERT_TRUE(WaitLabel(id, "state:idle:end_turn"));
  // The first update comes from the creation. The two in a row later are the metadata emitted in
  // mid-turn and the merge of the result's metadata at the end.
  EXPECT_THAT(events_->Labels(id),
              ElementsAre("update", "state:_initializing", "state:idle", "session/prompt", "state:running",
                          "agent_message_chunk", "tool_call_update", "agent_message", "update", "update",
                          "system:all done", "state:idle:end_turn"));

  auto log = Log(id);
  int64_t ordinal = 0;
  for (const auto& e : log) {
    // Ordinals run 1, 2, 3 without a gap, although the chunk was streamed between stored events.
    EXPECT_EQ(e.ordinal, ++ordinal) << e.method;
    EXPECT_FALSE(acp::IsChunkMessage(e.method, e.params));
    if (e.track == "model") {
      EXPECT_GT(e.seq, 0);
      EXPECT_EQ((*e.params.AsJson())["_meta"]["tulm"]["seq"], e.seq);
    }
  }
  auto session = h_->SessionStore().GetSession(id);
  // The first key came through the emitted metadata and the second through the prompt's result, so
  // both ways reach the Addition.
  EXPECT_EQ(session->Addition["codexThreadId"], "th1");
  EXPECT_EQ(session->Addition["lastTurn"], "hi there");

  auto opened = Fake()->Opened();
  EXPECT_EQ(opened.cwd, session->Workdir);
  EXPECT_EQ(opened.gateway_url, "http://" + address_ + "/v1");
  EXPECT_EQ(opened.mcp_url, "http://" + address_ + "/mcp");
  EXPECT_EQ(opened.local_api_token, "t");
  // An ordinary session is told when to hand its request over.
  EXPECT_EQ(opened.system_prompt, "be brief\n\n" + std::string(orchestrator::kGeneralSessionPrompt));
  EXPECT_EQ(opened.provider, "up");
  EXPECT_EQ(opened.model, "m1");
  auto prompted = Fake()->Prompted();
  EXPECT_EQ(acp::ContentText(std::span<const acp::ContentBlock>(prompted.prompt)), "hi there");
  EXPECT_EQ(prompted.permission_mode, session->PermissionMode);
  EXPECT_EQ(prompted.cwd, session->Workdir);
  ASSERT_EQ(prompted.gateway_models.size(), 2u);
  EXPECT_EQ(prompted.gateway_models[0].slug, "up/m1");
  EXPECT_THAT(Fake()->Calls(), ElementsAre("NewSession " + id, "Prompt " + id + " hi there"));
}

TEST_F(TurnsTest, Approvals) {
  std::string id = NewSession("s");
  ASSERT_EQ(Call("POST", "/sessions/s/input", R"({"input":"approve now"})").status, 202);
  std::string r = PendingRequestID(id);
  ASSERT_TRUE(WaitLabel(id, "state:requires_action"));

  // The wrong case is refused and decides nothing: the same request is accepted a few lines below.
  auto bad = Call("POST", "/sessions/s/approvals/" + r, R"({"decision":"Accept"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"message":"decision must be accept, acceptForSession, decline, or cancel"})" "\n");
  EXPECT_EQ(Call("POST", "/sessions/nobody/approvals/" + r, R"({"decision":"accept"})").body,
            R"({"message":"not found"})" "\n");
  auto ok = Call("POST", "/sessions/s/approvals/" + r, R"({"decision":"accept"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"ok":true,"requestId":")" + r + R"(","sessionId":"s"})" "\n");
  ASSERT_TRUE(WaitLabel(id, "state:idle:end_turn"));
  EXPECT_THAT(Fake()->Decisions(), ElementsAre("accept"));
  // Once the turn is over its request is no longer known, so deciding it again gives 404.
  auto again = Call("POST", "/sessions/s/approvals/" + r, R"({"decision":"accept"})");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, R"({"message":"approval request not found or already resolved"})" "\n");

  auto labels = events_->Labels(id);
  auto at = std::ranges::find(labels, "state:requires_action");
  ASSERT_NE(at, labels.end());
  // The state is announced before the request itself.
  EXPECT_EQ(*(at + 1), "session/request_permission");
  // The request was stored twice under one id; the decided line is last.
  std::vector<std::string> lines = Split(TrimSpace(testutil::ReadAll(fs::path(h_->SessionStore().GetSession(id)->Workdir) / ".tulm" / "session.jsonl")), "\n");
  std::vector<std::string> requests;
  for (const auto& l : lines) {
    if (l.find("session/request_permission") != std::string::npos) requests.push_back(l);
  }
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[1], HasSubstr(R"("decision":"accept")"));
  EXPECT_THAT(requests[0], HasSubstr(R"("title":"ls 0")"));

  // Two at once: "running" only after the second decision.
  ASSERT_EQ(Call("POST", "/sessions/s/input", R"({"input":"approve2"})").status, 202);
  // Index 0 is still the request of the first turn, so the two new ones are at 1 and 2.
  std::string first = PendingRequestID(id, 1);
  std::string second = PendingRequestID(id, 2);
  // Counted while both questions are open; the count must stay the same after the first decision
  // and grow by one after the second.
  size_t running = std::ranges::count(events_->Labels(id), "state:running");
  ASSERT_EQ(Call("POST", "/sessions/s/approvals/" + first, R"({"decision":"decline"})").status, 200);
  // The earlier "accept" and this "decline" make two. Waiting for them ensures that the first
  // decision has reached the turn before the states are compared.
  EXPECT_TRUE(Eventually([&] { return Fake()->Decisions().size() == 2; }));
  EXPECT_EQ(std::ranges::count(events_->Labels(id), "state:running"), static_cast<long>(running));
  ASSERT_EQ(Call("POST", "/sessions/s/approvals/" + second, R"({"decision":"acceptForSession"})").status, 200);
  EXPECT_TRUE(WaitLabel(id, "state:running", running + 1));
  EXPECT_TRUE(WaitLabel(id, "state:idle:end_turn", 2));
}

TEST_F(TurnsTest, ActorApprovalsAreDecidedUnderTheParent) {
  NewSession("parent");
  // The Addition names the parent session, under which the actor's questions are shown.
  NewSession("actor", {.Source = "orchestrator-actor",
                       .Addition = Json{{"orchestrator", {{"parentSessionId", "parent"}, {"role", "worker"}}}}});
  // Calls the locked steps directly, without the queue or a lease, on a thread of its own because
  // the prompt blocks until the approval is decided.
  std::thread turn([&] {
    auto session = h_->SessionStore().GetSession("actor");
    ASSERT_TRUE(h_->StartSessionLocked(Context::Background(), *session, session->Workdir, ""));
    EXPECT_TRUE(h_->RunPromptLocked(Context::Background(), "actor", session->Workdir, "approve", ""));
  });
  std::string r = PendingRequestID("parent");
  EXPECT_TRUE(WaitLabel("parent", "state:requires_action"));
  // The request was found in the parent's events but is decided through the actor's id.
  EXPECT_EQ(Call("POST", "/sessions/actor/approvals/" + r, R"({"decision":"accept"})").status, 200);
  turn.join();
  EXPECT_THAT(Fake()->Decisions(), ElementsAre("accept"));
  // The pending and the decided form share one id and are read back as one event, which makes
  // three and not four.
  EXPECT_EQ(Log("parent").size(), 3u) << "requires_action, the decided request, running";
}

TEST_F(TurnsTest, Cancel) {
  std::string id = NewSession("s");
  // The session was not opened yet, so no executor is asked and nothing is recorded.
  auto before_idle = Call("POST", "/sessions/s/cancel");
  EXPECT_EQ(before_idle.status, 200);
  EXPECT_EQ(before_idle.body, R"({"ok":true,"sessionId":"s"})" "\n");
  EXPECT_TRUE(Log(id).empty()) << "nothing was busy";

  ASSERT_EQ(Call("POST", "/sessions/s/input", R"({"input":"approve"})").status, 202);
  std::string r = PendingRequestID(id);
  // The turn is waiting for an approval, so the cancel has to reach the executor and the open
  // question as well.
  EXPECT_EQ(Call("POST", "/sessions/s/cancel").status, 200);
  EXPECT_TRUE(WaitLabel(id, "state:idle:cancelled"));
  // The answer is noted on the turn's own threads, possibly after the cancel request has returned.
  EXPECT_TRUE(Eventually([&] { return Fake()->Decisions() == std::vector<std::string>{"cancel"}; }));
  EXPECT_THAT(Fake()->Calls(), ::testing::Contains("Cancel s"));
  bool stored = false;
  for (const auto& e : Log(id)) {
    const Json* meta = acp::MetaOf(e.method, e.params);
    // The cancelled request must also be stored with its decision, not just answered in memory.
    if (e.method == "session/request_permission" && meta && meta->value("decision", "") == "cancel") stored = true;
  }
  EXPECT_TRUE(stored);
}

TEST_F(TurnsTest, InputErrorsAndFailures) {
  testutil::LogCapture logs;
  struct Case {
    std::string target;
    std::string body;
    int status;
    std::string reply;
  };
  NewSession("orch");
  // A "running" orchestration refuses input, which gives the 409 below.
  auto orchestration = sessionstore::Orchestration::FromJson(
      json::OrderedJson{{"schemaVersion", 1}, {"id", "o1"}, {"status", "running"}, {"revision", 1}});
  ASSERT_TRUE(orchestration);
  ASSERT_TRUE(h_->SessionStore().UpdateSession("orch", {{"orchestration", *orchestration}}));
  // The first three cases use the same unknown session and show the order of the checks: an
  // unreadable body, then blank text, then the missing session.
  std::vector<Case> cases = {
      {"/sessions/nobody/input", "", 400, R"({"message":"EOF"})"},
      {"/sessions/nobody/input", R"({"input":"  "})", 400, R"({"message":"input is required"})"},
      {"/sessions/nobody/input", R"({"input":"go"})", 404, R"({"message":"not found"})"},
      {"/sessions/orch/input", R"({"input":"go"})", 409, R"({"message":"orchestration is not accepting input"})"},
      {"/sessions/nobody/resume", "", 404, R"({"message":"not found"})"},
      {"/sessions/nobody/cancel", "", 404, R"({"message":"not found"})"},
  };
  for (const Case& c : cases) {
    auto r = Call("POST", c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
    EXPECT_EQ(r.body, c.reply + "\n") << c.target << " " << c.body;
  }

  std::string id = NewSession("s");
  // The empty input falls back to the instruction, so the executor gets "fail hard". The reply is
  // 202 all the same, as the failure comes later in the turn.
  ASSERT_EQ(Call("POST", "/sessions/s/input", R"({"input":"","instruction":"fail hard"})").status, 202);
  // This event comes after the prompt has recorded its idle state, so the labels read next hold
  // the end of the turn.
  ASSERT_TRUE(WaitLabel(id, "system:session prompt error: boom", 1));
  auto labels = events_->Labels(id);
  std::vector<std::string> tail(labels.end() - 5, labels.end());
  // The turn ends once: the failed prompt recorded its idle state.
  EXPECT_THAT(tail, ElementsAre("session/prompt", "state:running", "system:k prompt error: boom", "state:idle:refusal",
                                "system:session prompt error: boom"));
  EXPECT_EQ(logs.With("session prompt failed").size(), 1u);
  EXPECT_THAT(Fake()->Calls(), ::testing::Contains("Prompt s fail hard"));
}

TEST_F(TurnsTest, OpeningAndResume) {
  std::string id = NewSession("s", {.Model = "m1"});
  // A log of state and system events only opens a new executor session.
  h_->RecordSystemEvent(id, "note");
  ASSERT_EQ(Call("POST", "/sessions/s/input", R"({"input":"first","model":"m2"})").status, 202);
  ASSERT_TRUE(WaitLabel(id, "state:idle:end_turn"));
  EXPECT_EQ(Fake()->Opened().model, "m2");
  EXPECT_EQ(Fake()->Prompted().model, "m2");
  EXPECT_EQ(h_->SessionStore().GetSession(id)->Model, "m1") << "the turn's model is the turn's only";

  // A started session: resume with an empty body opens nothing again.
  EXPECT_EQ(Call("POST", "/sessions/s/resume").status, 202);
  ASSERT_EQ(Call("POST", "/sessions/s/input", R"({"input":"second"})").status, 202);
  ASSERT_TRUE(WaitLabel(id, "state:idle:end_turn", 2));
  // No model was given this time, so the session's own "m1" is used again.
  EXPECT_EQ(Fake()->Prompted().model, "m1");
  EXPECT_THAT(Fake()->Calls(), ElementsAre("NewSession s", "Prompt s first", "Prompt s second"));
  EXPECT_EQ(std::ranges::count(events_->Labels(id), "state:_initializing"), 1);

  // After a restart the stored conversation is resumed, whole.
  Stop();
  Start();
  // Counted before the resume. The opening records its initializing state before it reads the log,
  // hence the one more below.
  size_t logged = Log(id).size();
  EXPECT_EQ(Call("POST", "/sessions/s/resume").status, 202);
  // The new handler has made no executor until the resume needs one, so Fake() may still be null
  // here.
  ASSERT_TRUE(Eventually([&] { return Fake() && !Fake()->Calls().empty(); }));
  EXPECT_THAT(Fake()->Calls(), ElementsAre("ResumeSession s history=" + std::to_string(logged + 1)))
      << "every stored event and the opening's own state";
}

TEST_F(TurnsTest, ExecutorEvents) {
  testutil::LogCapture logs;
  NewSession("a");
  NewSession("b");
  // Gives the null value sent by the turn something to remove.
  ASSERT_TRUE(h_->SessionStore().MergeSessionAddition("b", Json{{"x", 1}}, false));
  // The turn runs in "a", but its metadata names "b" and must change only that session.
  ASSERT_EQ(Call("POST", "/sessions/a/input", R"({"input":"meta b"})").status, 202);
  ASSERT_TRUE(WaitLabel("a", "state:idle:end_turn"));
  auto b = h_->SessionStore().GetSession("b");
  EXPECT_EQ(b->Addition["codexThreadId"], "th2");
  EXPECT_FALSE(b->Addition.contains("sessionId"));
  EXPECT_FALSE(b->Addition.contains("x")) << "a null value removes its key";
  EXPECT_FALSE(h_->SessionStore().GetSession("a")->Addition.contains("codexThreadId"));
  // The direct merge at the start sends no event, so the single update comes from the turn in "a".
  EXPECT_THAT(events_->Labels("b"), ElementsAre("update"));

  // An unknown target is ignored.
  h_->HandleExecutorEvent(Ev("a", nullptr, Json{{"sessionId", "nobody"}, {"x", 1}}));
  ASSERT_EQ(Call("POST", "/sessions/a/input", R"({"input":"plan"})").status, 202);
  ASSERT_TRUE(WaitLabel("a", "state:idle:end_turn", 2));
  EXPECT_EQ(logs.With("agent plan updated").size(), 1u);
}

// An orchestrated session's input, resume and cancel go to the orchestrator,
// and its errors reach the session's log or the caller.
TEST_F(TurnsTest, OrchestratedSessionsGoThroughTheOrchestrator) {
  NewSession("o");
  auto waiting = sessionstore::Orchestration::FromJson(
      json::OrderedJson{{"schemaVersion", 1}, {"id", "o1"}, {"status", "waiting_user"}, {"revision", 1}});
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(h_->SessionStore().UpdateSession("o", {{"orchestration", *waiting}}));
  auto calls = [&] { return orchestrator_->Calls(); };

  ASSERT_EQ(Call("POST", "/sessions/o/input", R"({"input":"go on"})").status, 202);
  // The input runs in the background, so each call is awaited before the next request to make the
  // order of the lines certain.
  ASSERT_TRUE(Eventually([&] { return calls().size() == 1; }));
  EXPECT_EQ(Call("POST", "/sessions/o/resume").status, 202);
  ASSERT_TRUE(Eventually([&] { return calls().size() == 2; }));
  EXPECT_EQ(Call("POST", "/sessions/o/cancel").status, 200);
  EXPECT_THAT(calls(), ElementsAre("ContinueTurnLocked o go on", "ResumeAsync o", "Cancel o"));

  // The input is still accepted with 202; the orchestrator's error appears later as a system
  // event. The cancel below runs within its request, so its error reaches the caller as 500.
  orchestrator_->SetResult("ContinueTurnLocked", std::unexpected(Error("planner down")));
  ASSERT_EQ(Call("POST", "/sessions/o/input", R"({"input":"again"})").status, 202);
  EXPECT_TRUE(WaitLabel("o", "system:session prompt error: planner down"));
  orchestrator_->SetResult("Cancel", std::unexpected(Error("stuck")));
  EXPECT_EQ(Call("POST", "/sessions/o/cancel").status, 500);
  // Null means that the handler did not even make an executor.
  EXPECT_TRUE(Fake() == nullptr || Fake()->Calls().empty()) << "the executor is not involved";
}

TEST_F(TurnsTest, TurnsRunInPostingOrderAndShutdownRefusesInput) {
  std::string id = NewSession("s");
  ASSERT_EQ(Call("POST", "/sessions/s/input", R"({"input":"block"})").status, 202);
  // The first turn now holds the session, so the inputs posted next have to queue behind it.
  ASSERT_TRUE(WaitLabel(id, "state:running"));
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(Call("POST", "/sessions/s/input", R"({"input":"n )" + std::to_string(i) + R"("})").status, 202);
  }
  // Ends only the blocked turn; the 20 queued inputs are kept and run after it.
  ASSERT_EQ(Call("POST", "/sessions/s/cancel").status, 200);
  // One NewSession, the "block" prompt, the Cancel and 20 prompts make 23 calls, so the queued
  // ones start at index 3.
  ASSERT_TRUE(Eventually([&] { return Fake()->Calls().size() == 23; }, 10s));
  auto calls = Fake()->Calls();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(calls[3 + i], "Prompt s n " + std::to_string(i));

  // A turn waiting for a lease that another holder keeps: Close returns.
  auto held = h_->SessionStore().AcquireExecution(Context::Background(), "s");
  ASSERT_TRUE(held);
  ASSERT_EQ(Call("POST", "/sessions/s/input", R"({"input":"waits"})").status, 202);
  // On its own thread, so that the test can post another input while the handler is closing.
  std::thread closer([&] { (void)h_->Close(); });
  EXPECT_TRUE(Eventually([&] { return h_->ShutdownContext()->IsDone(); }));
  auto refused = Call("POST", "/sessions/s/input", R"({"input":"late"})");
  closer.join();
  (void)lock::Release(held->get());
  // Status 0 means that no response came back; when one did, it must be the refusal.
  if (refused.status != 0) {
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, R"({"message":"server is shutting down"})" "\n");
  }
}

}  // namespace
}  // namespace tulm::handler
