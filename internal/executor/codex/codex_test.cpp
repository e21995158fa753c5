// The executor against the scripted fake app-server
// (tests/e2e/fakes/fake_codex.py), started as a real child.
#include "internal/executor/codex/codex.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/fileio.h"
#include "base/json.h"
#include "base/testutil/env.h"
#include "base/testutil/eventually.h"
#include "base/testutil/files.h"
#include "base/testutil/log_capture.h"
#include "internal/acp/content.h"
#include "internal/executor/line_io.h"

#ifndef TULM_FAKE_CODEX
#error "TULM_FAKE_CODEX names tests/e2e/fakes/fake_codex.py"
#endif

namespace tulm::executor::codex {
namespace {

using testutil::Eventually;

// A recognisable value, so that a test can search the child's whole command line for it. It may
// reach the child through the environment variable alone.
constexpr char kToken[] = "tok-secret-123";
// Nothing in these tests expects an answer from this address. It is compared as text, in the
// base_url override on the child's command line.
constexpr char kGateway[] = "http://127.0.0.1:9/v1";

// The fixture steers the fake through a script file and learns what happened from a log file, both
// named to the child by environment variables. The log gathers the records of all children a test
// starts, so the counts taken from it run over the whole test and not over one child.
class CodexTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // As the program does: an answer to a child that died is an error of
    // the write, not the end of the process.
    ::signal(SIGPIPE, SIG_IGN);
  }

  // The initialisers build on each other: the log and script paths need the directory, and the
  // environment needs both paths. They run in the order the members are declared, whatever the
  // order written here. The environment is set before a test can start a child, which inherits it.
  CodexTest()
      : dir_("codex-exec"),
        log_(dir_.path("fake.jsonl")),
        script_(dir_.path("script.json")),
        env_({{"FAKE_CODEX_LOG", log_.c_str()}, {"FAKE_CODEX_SCRIPT", script_.c_str()}}) {
    // An empty script is written first, so that the file exists for tests that set none of their
    // own. A later call replaces it.
    Script(Json::object());
  }

  std::shared_ptr<Codex> Make(std::vector<std::string> args = {}, CodexApproveFunc approve = nullptr,
                              ListToolsFunc list_tools = nullptr) {
    // call_dynamic_tool stays unset in each instance made here, which is why a tool call is
    // expected to be answered with "dynamic tool routing is unavailable". The version check stays
    // on too, so the fake is also run for that before it serves.
    CodexConfig config;
    config.approve = std::move(approve);
    config.list_tools = std::move(list_tools);
    config.command = TULM_FAKE_CODEX;
    config.args = std::move(args);
    config.runtime_dir = dir_.path("runtime");
    config.home_dir = dir_.path("runtime/codex");
    // Events arrive on the executor's threads while the test thread reads them, hence the lock.
    // The lambda keeps a bare pointer to the fixture; that holds because the instance is a local
    // of the test body and goes before the fixture does.
    config.on_event = [this](CodexEvent e) {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
    };
    return std::make_shared<Codex>(std::move(config));
  }

  void Script(const Json& script) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // full script is on disk when the function returns. Opening it truncates the file, so nothing
    // of an earlier script remains.
    std::ofstream(script_) << script.dump();
  }

  PromptRequest Req(std::string text, Json metadata = Json::object()) {
    PromptRequest r;
    // One fixed session id lets successive prompts of a test count as turns of the same session. A
    // test that needs a second session overwrites it.
    r.session_id = "s1";
    r.cwd = dir_.path();
    r.prompt = {acp::Text(std::move(text))};
    r.provider = "p1";
    r.model = "m1";
    r.metadata = std::move(metadata);
    r.gateway_url = kGateway;
    r.local_api_token = kToken;
    // The blanks around the text are deliberate: the thread parameters must carry "be brief\n",
    // trimmed and ended with one newline.
    r.system_prompt = "  be brief  ";
    // The request asks for "m1", and this entry maps it to "p1/m1", the name the child must see.
    // The "pdf" modality is there to be dropped: the catalog is expected to list "text" alone.
    r.gateway_models = {{"m1", "p1/m1", "M one", 1000, {"text", "pdf"}}};
    return r;
  }

  std::vector<Json> Records() {
    std::vector<Json> out;
    auto text = fileio::ReadFile(log_);
    // No log yet means that no child has written, which is a normal state for a test that polls.
    // It gives an empty list, not a failure.
    if (!text) return out;
    std::string_view all(*text);
    // The child may be in the middle of a write, so the text is cut after its last newline. For
    // "{a}\n{b" that leaves "{a}\n". With no newline at all, rfind gives npos, npos + 1 wraps to
    // 0, and nothing is left.
    all = all.substr(0, all.rfind('\n') + 1);
    size_t start = 0;
    while (start < all.size()) {
      // After the cut each remaining line ends in a newline, so this search succeeds and start
      // moves forward on every round. A line that does not parse is skipped.
      size_t nl = all.find('\n', start);
      if (auto j = json::Parse(all.substr(start, nl - start))) out.push_back(std::move(*j));
      start = nl + 1;
    }
    return out;
  }
  // The lines the fake read, in order (of one process when pid != 0).
  std::vector<std::string> Read(int64_t pid = 0) {
    std::vector<std::string> out;
    for (const Json& r : Records()) {
      // The line is kept as the raw text the child received, so a test can compare exact bytes,
      // key order included.
      if (r["kind"] == "in" && (pid == 0 || r["pid"] == pid)) out.push_back(r["line"]);
    }
    return out;
  }
  // Messages come back in the order they were read, over all children, so index 1 is the second
  // such request of the test. Answers have no "method" and give the empty default, which matches
  // none of the names asked for.
  std::vector<Json> ReadMessages(std::string_view method) {
    std::vector<Json> out;
    for (const std::string& line : Read()) {
      auto j = json::Parse(line);
      if (j && j->is_object() && j->value("method", "") == method) out.push_back(*j);
    }
    return out;
  }
  std::vector<Json> Starts() {
    std::vector<Json> out;
    // The temporary vector lives as long as the loop, so its elements can be moved out instead of
    // copied.
    for (Json& r : Records()) {
      // The program is also run for the version check, and that run may log a start as well. Only
      // a command line ending in "app-server" is a serving child.
      if (r["kind"] == "start" && r["argv"].back() == "app-server") out.push_back(std::move(r));
    }
    return out;
  }
  std::vector<Json> Answers() {
    std::vector<Json> out;
    for (Json& r : Records()) {
      // These records hold what the fake got back for the requests it sent itself, in the order
      // the answers came in.
      if (r["kind"] == "answer") out.push_back(std::move(r));
    }
    return out;
  }
  std::vector<std::string> Methods() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    // The star marks an event the executor made itself, so "turn/started*" can be told from a
    // "turn/started" sent by the child.
    for (const CodexEvent& e : events_) out.push_back(e.method + (e.synthetic ? "*" : ""));
    return out;
  }

  // Declared first, so it is built before the paths that need it and destroyed after everything
  // that uses files in it.
  testutil::TempDir dir_;
  std::string log_;
  std::string script_;
  testutil::ScopedEnv env_;
  std::mutex mu_;
  std::vector<CodexEvent> events_;
};

TEST_F(CodexTest, StartHandshakeAndOneTurn) {
  auto codex = Make({"--flag"});
  PromptResult result;
  auto st = codex->Prompt(Context::Background(), Req("hi"), &result);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(result.stop_reason, "end_turn");
  EXPECT_EQ(result.summary, "");
  // The caller stores these ids and hands them back with the next prompt; that is how a later turn
  // finds its thread.
  EXPECT_EQ(result.metadata, (Json{{"codexThreadId", "thr-1"}, {"codexTurnId", "turn-1"}}));

  auto starts = Starts();
  ASSERT_EQ(starts.size(), 1u);
  const std::string home = dir_.path("runtime/codex");
  const std::string catalog = home + "/model_catalog.json";
  // The order matters here: the configured arguments, then the overrides, then "app-server" last.
  // The token's place is taken by the name of its variable, which stands in two of the overrides.
  EXPECT_EQ(starts[0]["argv"],
            (Json{TULM_FAKE_CODEX, "--flag",
                  "--config", "model_provider=\"tulm\"",
                  "--config", "model_providers.tulm.name=\"Tulm Gateway\"",
                  "--config", "model_providers.tulm.base_url=\"http://127.0.0.1:9/v1\"",
                  "--config", "model_providers.tulm.wire_api=\"responses\"",
                  "--config", "model_providers.tulm.requires_openai_auth=false",
                  "--config", "model_providers.tulm.env_key=\"TULM_CODEX_GATEWAY_TOKEN\"",
                  "--config", "model_providers.tulm.env_http_headers.X-Tulm-Token=\"TULM_CODEX_GATEWAY_TOKEN\"",
                  "--config", "shell_environment_policy.exclude=[\"TULM_*\"]",
                  "--config", "features.plugins=false",
                  "--config", "model_catalog_json=\"" + catalog + "\"",
                  "app-server"}));
  EXPECT_EQ(starts[0]["env"]["TULM_CODEX_GATEWAY_TOKEN"], kToken);
  EXPECT_EQ(starts[0]["env"]["CODEX_HOME"], home);
  // The child leads a process group of its own, so killing that group reaches its descendants but
  // not the host.
  EXPECT_EQ(starts[0]["pgid"], starts[0]["pid"]);
  EXPECT_EQ(starts[0]["argv"].dump().find(kToken), std::string::npos);
  struct stat st_home;
  ASSERT_EQ(::stat(home.c_str(), &st_home), 0);
  EXPECT_EQ(st_home.st_mode & 0777, 0700u);
  auto entries = json::Parse(*fileio::ReadFile(catalog));
  ASSERT_TRUE(entries);
  EXPECT_EQ((*entries)["models"][0]["slug"], "p1/m1");
  EXPECT_EQ((*entries)["models"][0]["shell_type"], "shell_command");  // the plain template
  EXPECT_EQ((*entries)["models"][0]["input_modalities"], Json({"text"}));

  auto lines = Read(starts[0]["pid"]);
  // The first four lines are fixed: initialize, initialized, thread/start, turn/start. The bound
  // is a lower one because anything sent later is of no concern here.
  ASSERT_GE(lines.size(), 4u);
  // The handshake is compared as raw text, which also pins the key order and the missing "jsonrpc"
  // member. The two requests after it are parsed first, so their key order is free.
  EXPECT_EQ(lines[0],
            R"({"id":1,"method":"initialize","params":{"capabilities":{"experimentalApi":true},)"
            R"("clientInfo":{"name":"tulm-go-cli","title":"Tulm","version":"1"}}})");
  EXPECT_EQ(lines[1], R"({"method":"initialized","params":{}})");
  EXPECT_EQ(*json::Parse(lines[2]),
            (Json{{"id", 2}, {"method", "thread/start"},
                  {"params", {{"cwd", dir_.path()}, {"approvalPolicy", "never"}, {"approvalsReviewer", "user"},
                              {"sandbox", "danger-full-access"}, {"model", "p1/m1"},
                              {"developerInstructions", "be brief\n"}}}}));
  // The thread id comes from the answer to the request before, so turn/start cannot go out
  // earlier. The sandbox is spelled differently in the two calls: "danger-full-access" for the
  // thread, an object with type "dangerFullAccess" for the turn.
  EXPECT_EQ(*json::Parse(lines[3]),
            (Json{{"id", 3}, {"method", "turn/start"},
                  {"params", {{"threadId", "thr-1"}, {"input", {{{"type", "text"}, {"text", "hi"}}}},
                              {"approvalPolicy", "never"}, {"approvalsReviewer", "user"},
                              {"sandboxPolicy", {{"type", "dangerFullAccess"}}}, {"model", "p1/m1"}}}}));
  for (const std::string& line : lines) EXPECT_EQ(line.find("jsonrpc"), std::string::npos);

  // The synthetic events name thread and turn. (Only metadata: a
  // "turn/completed" that overtakes the answer to turn/start may come
  // before the turn's name, as it does from a child that answers at once.)
  auto methods = Methods();
  ASSERT_GE(methods.size(), 3u);
  EXPECT_EQ(methods.front(), "thread/started*");
  EXPECT_NE(std::find(methods.begin(), methods.end(), "turn/started*"), methods.end());
  EXPECT_NE(std::find(methods.begin(), methods.end(), "turn/completed"), methods.end());

  // A second prompt reuses the child and resumes nothing: the thread is
  // the stored one.
  ASSERT_TRUE(codex->Prompt(Context::Background(), Req("again", result.metadata), &result));
  EXPECT_EQ(Starts().size(), 1u);
  auto resumes = ReadMessages("thread/resume");
  // One thread/resume goes to the same child, by id alone. It repeats the directory, model and
  // instructions, but no approval policy and no sandbox.
  ASSERT_EQ(resumes.size(), 1u);
  EXPECT_EQ(resumes[0]["params"], (Json{{"cwd", dir_.path()}, {"threadId", "thr-1"}, {"model", "p1/m1"},
                                        {"developerInstructions", "be brief\n"}}));
}

TEST_F(CodexTest, TurnEndsOnEarlyAndFailedCompletions) {
  // Under "turns" the prompt's text selects the steps, which the fake carries out in order.
  // "completeFirst" makes the completion overtake the answer to turn/start, so the executor sees
  // the end of a turn it has not registered yet and must keep it until then.
  Script({{"turns",
           {{"early", Json::array({{{"completeFirst", true}}})},
            {"fail", Json::array({{{"text", "not json"}},
                                  {{"text", R"({"id":99,"result":{}})"}},
                                  {{"delta", "x"}},
                                  {{"status", "failed"}, {"error", {{"message", "quota"}}}}})}}}});
  auto codex = Make();
  PromptResult result;
  auto st = codex->Prompt(Context::Background(), Req("early"), &result);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(result.stop_reason, "end_turn");

  // Before it fails, this turn sends a line that is not JSON and an answer to id 99, which nobody
  // asked for. Both must be passed over without ending the child or the turn.
  st = codex->Prompt(Context::Background(), Req("fail"), &result);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), R"(codex turn failed: {"message":"quota"})");
  EXPECT_EQ(result.stop_reason, "refusal");
  // The ids are reported for a failed turn too, so the session can go on from the same thread.
  EXPECT_EQ(result.metadata["codexTurnId"], "turn-2");
  EXPECT_EQ(Starts().size(), 1u);  // garbage in between harms nothing
}

TEST_F(CodexTest, CancelInterruptsWithARequest) {
  // "default" serves any prompt text that has no entry of its own. The stall keeps the turn open,
  // so that the interrupt is what ends it.
  Script({{"default", Json::array({{{"stall", 30}}})}});
  auto codex = Make();
  PromptResult result;
  Status st;
  // The thread writes both the status and the result, so the test reads them only after the join.
  std::thread turn([&] { st = codex->Prompt(Context::Background(), Req("wait"), &result); });
  ASSERT_TRUE(Eventually([&] { return !ReadMessages("turn/start").empty(); }));
  // Until the answer to turn/start is in, there may be no turn to cancel.
  ASSERT_TRUE(Eventually([&] {
    (void)codex->Cancel(Context::Background(), "s1");
    return !ReadMessages("turn/interrupt").empty();
  }));
  turn.join();
  ASSERT_TRUE(st) << st.error().Message();
  // A cancel through the session is a success with the stop reason "cancelled". A caller whose own
  // context ends gets the same stop reason further down, but with the error ErrCanceled.
  EXPECT_EQ(result.stop_reason, "cancelled");
  auto interrupt = ReadMessages("turn/interrupt");
  // An id makes this a request whose answer can be awaited; a notification would have none.
  EXPECT_TRUE(interrupt[0]["id"].is_number_integer());
  EXPECT_EQ(interrupt[0]["params"], (Json{{"threadId", "thr-1"}, {"turnId", "turn-1"}}));

  // Nothing runs: nothing is sent.
  size_t lines = Read().size();
  EXPECT_TRUE(codex->Cancel(Context::Background(), "s1"));
  EXPECT_EQ(Read().size(), lines);

  // The caller giving up interrupts the turn too.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The thread gets its own copy of the context pointer. The metadata is copied into the request
  // before Prompt starts to write to the same result.
  std::thread second([&, ctx = ctx] { st = codex->Prompt(ctx, Req("wait", result.metadata), &result); });
  ASSERT_TRUE(Eventually([&] { return ReadMessages("turn/start").size() == 2; }));
  cancel();
  second.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrCanceled()));
  EXPECT_EQ(result.stop_reason, "cancelled");
  // Also when the answer to turn/start was still on its way.
  EXPECT_TRUE(Eventually([&] { return ReadMessages("turn/interrupt").size() == 2; }));
  EXPECT_EQ(ReadMessages("turn/interrupt")[1]["params"]["turnId"], "turn-2");
}

TEST_F(CodexTest, ChildExitFailsTheTurnAndTheNextStartsAnew) {
  Script({{"turns", {{"crash", Json::array({{{"exit", 3}, {"stderr", "warming up\nboom\n"}}})}}}});
  auto codex = Make();
  PromptResult result;
  auto st = codex->Prompt(Context::Background(), Req("crash"), &result);
  ASSERT_FALSE(st);
  // The message joins the exit status and what the child wrote to stderr, less the final newline:
  // "warming up\nboom\n" ends as "warming up\nboom".
  EXPECT_EQ(st.error().Message(), "codex app-server exited: exit status 3: warming up\nboom");
  EXPECT_EQ(result.stop_reason, "refusal");
  // Taken aside because the next prompt overwrites the result. The thread id outlives the child
  // that made it, and the new child resumes by it.
  Json stored = result.metadata;
  EXPECT_EQ(stored["codexThreadId"], "thr-1");

  st = codex->Prompt(Context::Background(), Req("fine", stored), &result);
  ASSERT_TRUE(st) << st.error().Message();
  auto starts = Starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_NE(starts[0]["pid"], starts[1]["pid"]);
  auto resumes = ReadMessages("thread/resume");
  ASSERT_EQ(resumes.size(), 1u);
  EXPECT_EQ(resumes[0]["params"]["threadId"], "thr-1");
  EXPECT_FALSE(resumes[0]["params"].contains("approvalPolicy"));
  EXPECT_FALSE(resumes[0]["params"].contains("sandbox"));
}

// An id's JSON type as the child reads it back: 0 must not come back 0.0.
std::string IdKind(const Json& id) {
  // Comparing two Json numbers treats 0 and 0.0 as equal, so the type needs a check of its own.
  if (id.is_string()) return "string";
  if (id.is_number_integer()) return "integer";
  if (id.is_number_float()) return "float";
  return "other";
}

TEST_F(CodexTest, AnOverlongLineEndsTheChild) {
  // One byte over the limit: 8388609 characters against 8388608 allowed. The stall after it holds
  // back the completion, so the failure can come from the line alone.
  Script({{"turns", {{"long", Json::array({{{"text", std::string(kLineMax + 1, 'x')}}, {{"stall", 30}}})}}}});
  auto codex = Make();
  PromptResult result;
  auto st = codex->Prompt(Context::Background(), Req("long"), &result);
  ASSERT_FALSE(st);
  // rfind with position 0 tests for a prefix, as more text may follow the message.
  EXPECT_EQ(st.error().Message().rfind("codex app-server output: line longer than 8388608 bytes", 0), 0u)
      << st.error().Message();
  EXPECT_EQ(result.stop_reason, "refusal");
  ASSERT_TRUE(codex->Prompt(Context::Background(), Req("fine", result.metadata), &result));
  EXPECT_EQ(Starts().size(), 2u);
}

TEST_F(CodexTest, EveryRequestIsAnswered) {
  // Requests without an id of their own are numbered from 0, and those with one do not use up a
  // number: the second has "f-1", so the third gets 1. The ids cover an integer, a string and a
  // fraction, as each must come back unchanged.
  Script({{"default",
           Json::array({
               // Without an approval callback the approvals are declined.
               {{"request", "item/commandExecution/requestApproval"}, {"params", {{"itemId", "c1"}}}},
               {{"request", "item/fileChange/requestApproval"}, {"id", "f-1"}},
               {{"request", "item/permissions/requestApproval"}, {"params", {{"permissions", {{"network", true}}}}}},
               {{"request", "item/tool/requestUserInput"}},
               {{"request", "mcpServer/elicitation/request"}},
               {{"request", "execCommandApproval"}},
               {{"request", "applyPatchApproval"}},
               {{"request", "item/tool/call"}, {"params", {{"callId", "k"}, {"tool", "t"}}}},
               {{"request", "account/refresh"}, {"id", 7.5}},
           })}});
  auto codex = Make();
  PromptResult result;
  ASSERT_TRUE(codex->Prompt(Context::Background(), Req("ask"), &result));
  // The fake waits for each answer before it goes on, so the answers stand in the order of the
  // requests. Each method has its own form of refusal: the item approvals say "decline",
  // execCommandApproval and applyPatchApproval "denied", and a permission request gets an empty
  // grant. A method the executor does not know gets the JSON-RPC error -32601.
  std::vector<Json> want = {
      Json{{"id", 0}, {"result", {{"decision", "decline"}}}},
      Json{{"id", "f-1"}, {"result", {{"decision", "decline"}}}},
      Json{{"id", 1}, {"result", {{"permissions", Json::object()}, {"scope", "turn"}}}},
      Json{{"id", 2}, {"result", {{"answers", Json::object()}}}},
      Json{{"id", 3}, {"result", {{"action", "decline"}}}},
      Json{{"id", 4}, {"result", {{"decision", "denied"}}}},
      Json{{"id", 5}, {"result", {{"decision", "denied"}}}},
      Json{{"id", 6},
           {"result", {{"contentItems", {{{"type", "inputText"}, {"text", "dynamic tool routing is unavailable"}}}},
                       {"success", false}}}},
      Json{{"id", 7.5}, {"error", {{"code", -32601}, {"message", "method \"account/refresh\" not found"}}}},
  };
  auto answers = Answers();
  ASSERT_EQ(answers.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(answers[i]["message"], want[i]) << i;
    EXPECT_EQ(IdKind(answers[i]["message"]["id"]), IdKind(want[i]["id"])) << i;
  }
  // The requests of the session's thread are shown as its events.
  auto methods = Methods();
  EXPECT_NE(std::find(methods.begin(), methods.end(), "item/tool/requestUserInput"), methods.end());
}

// What the user (or the approval flow) decided, and what Codex is told.
TEST_F(CodexTest, ApprovalDecisionsReachCodexInItsTerms) {
  Json perms = {{"network", {{"enabled", true}}}};
  struct Case {
    std::string method;
    Json params;
    Result<std::string> decided;
    Json want;
  };
  // Permission requests have no decision word in their answer. Accepting returns the permissions
  // that were asked for, with the scope "turn" or, for "acceptForSession", "session". Declining
  // returns an empty object, which grants nothing.
  std::vector<Case> cases = {
      {"item/commandExecution/requestApproval", Json::object(), std::string("acceptForSession"),
       {{"decision", "acceptForSession"}}},
      {"item/fileChange/requestApproval", Json::object(), std::string("accept"), {{"decision", "accept"}}},
      {"item/commandExecution/requestApproval", Json::object(), std::string("decline"), {{"decision", "decline"}}},
      // Not one of the four: declined.
      {"item/commandExecution/requestApproval", Json::object(), std::string("yes"), {{"decision", "decline"}}},
      // A failed approval (its time-out) and a cancelled one are "cancel".
      {"item/fileChange/requestApproval", Json::object(),
       std::unexpected(Error("approval request x timed out after 1s")), {{"decision", "cancel"}}},
      {"item/commandExecution/requestApproval", Json::object(), std::unexpected(ErrCanceled()),
       {{"decision", "cancel"}}},
      {"item/permissions/requestApproval", {{"permissions", perms}}, std::string("acceptForSession"),
       {{"permissions", perms}, {"scope", "session"}}},
      {"item/permissions/requestApproval", {{"permissions", perms}}, std::string("accept"),
       {{"permissions", perms}, {"scope", "turn"}}},
      {"item/permissions/requestApproval", Json::object(), std::string("accept"),
       {{"permissions", Json::object()}, {"scope", "turn"}}},
      {"item/permissions/requestApproval", {{"permissions", perms}}, std::string("decline"),
       {{"permissions", Json::object()}, {"scope", "turn"}}},
  };
  Json steps = Json::array();
  for (size_t i = 0; i < cases.size(); ++i) {
    Json params = cases[i].params;
    // The case's index travels through the child and back inside the parameters, so the callback
    // can find which decision to give.
    params["case"] = i;
    steps.push_back({{"request", cases[i].method}, {"params", params}});
  }
  Script({{"default", steps}});
  std::mutex seen_mu;
  std::vector<CodexApproval> seen;
  // The callback runs on the executor's threads and uses the cases, the list and its mutex by
  // reference. They are declared before the instance and so outlive it.
  auto codex = Make({}, [&](const ContextPtr&, const CodexApproval& a) -> Result<std::string> {
    std::lock_guard lock(seen_mu);
    seen.push_back(a);
    return cases[a.params["case"].get<size_t>()].decided;
  });
  PromptResult result;
  ASSERT_TRUE(codex->Prompt(Context::Background(), Req("ask"), &result));
  auto answers = Answers();
  ASSERT_EQ(answers.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(answers[i]["message"]["result"], cases[i].want) << i;
    EXPECT_EQ(answers[i]["message"]["id"], Json(i)) << i;
  }
  ASSERT_EQ(seen.size(), cases.size());
  EXPECT_EQ(seen[0].session_id, "s1");
  // This is the id's JSON text, so the number 0 is "0", while a string id would keep its quotes.
  EXPECT_EQ(seen[0].request_id, "0");
  EXPECT_EQ(seen[0].method, "item/commandExecution/requestApproval");
  // Declined commands go on; only the failed permission request would
  // interrupt, and none failed here.
  EXPECT_TRUE(ReadMessages("turn/interrupt").empty());
}

TEST_F(CodexTest, AFailedPermissionRequestInterruptsItsTurn) {
  // An answer to a permission request cannot say "cancel". A failed approval is therefore answered
  // with an empty grant, and the turn is interrupted as well; the stall makes that interrupt the
  // thing that ends it.
  Script({{"default", Json::array({{{"request", "item/permissions/requestApproval"},
                                    {"params", {{"permissions", {{"network", true}}}}}},
                                   {{"stall", 30}}})}});
  auto codex = Make({}, [](const ContextPtr&, const CodexApproval&) -> Result<std::string> {
    return std::unexpected(Error("persist approval request: disk full"));
  });
  PromptResult result;
  ASSERT_TRUE(codex->Prompt(Context::Background(), Req("ask"), &result));
  EXPECT_EQ(result.stop_reason, "cancelled");
  auto answers = Answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["message"]["result"], (Json{{"permissions", Json::object()}, {"scope", "turn"}}));
  auto interrupts = ReadMessages("turn/interrupt");
  ASSERT_EQ(interrupts.size(), 1u);
  EXPECT_EQ(interrupts[0]["params"], (Json{{"threadId", "thr-1"}, {"turnId", "turn-1"}}));
}

// A question nobody can answer any more ends: with its turn, with Codex's
// own word that it was resolved, and with the child.
TEST_F(CodexTest, AnApprovalEndsWithItsTurn) {
  // With "wait" false the fake goes on without the answer, so the turn can end while the question
  // is still open.
  Json ask = {{"request", "item/commandExecution/requestApproval"}, {"wait", false}};
  Json resolved_ask = ask;
  // A fixed id, so that the later "serverRequest/resolved" can name this request.
  resolved_ask["id"] = "r-1";
  Script({{"turns",
           {{"ends", Json::array({ask, {{"sleep", 0.3}}})},
            {"resolved", Json::array({resolved_ask,
                                      {{"sleep", 0.3}},
                                      {{"notify", "serverRequest/resolved"}, {"params", {{"requestId", "r-1"}}}},
                                      {{"sleep", 0.5}}})},
            {"dies", Json::array({ask, {{"sleep", 0.3}}, {{"exit", 3}}})}}}});
  std::mutex mu;
  std::vector<std::string> ends;
  auto codex = Make({}, [&](const ContextPtr& ctx, const CodexApproval& a) -> Result<std::string> {
    // Waits as the user would, for much longer than any of these turns.
    ctx->WaitFor(std::chrono::seconds(60));
    std::lock_guard lock(mu);
    // Recorded after the wait, so the list counts questions that have ended, not those that were
    // asked.
    ends.push_back(a.request_id);
    if (ctx->IsDone()) return std::unexpected(ErrCanceled());
    return std::string("accept");
  });
  PromptResult result;
  ASSERT_TRUE(codex->Prompt(Context::Background(), Req("ends"), &result));
  EXPECT_EQ(result.stop_reason, "end_turn");
  // The limit of 30 s is below the callback's 60 s, so an answer within it shows that the wait was
  // cut short and did not run out.
  ASSERT_TRUE(Eventually([&] { return Answers().size() == 1; }, std::chrono::seconds(30)));

  ASSERT_TRUE(codex->Prompt(Context::Background(), Req("resolved", result.metadata), &result));
  ASSERT_TRUE(Eventually([&] { return Answers().size() == 2; }, std::chrono::seconds(30)));
  auto answers = Answers();
  // The resolved request ended before its turn did.
  EXPECT_EQ(answers[1]["id"], "r-1");

  EXPECT_FALSE(codex->Prompt(Context::Background(), Req("dies", result.metadata), &result));
  // This child is dead, so its answer may never be logged. The test counts the callbacks that
  // returned instead.
  ASSERT_TRUE(Eventually(
      [&] {
        std::lock_guard lock(mu);
        return ends.size() == 3;
      },
      std::chrono::seconds(30)));
  for (const Json& a : Answers()) EXPECT_EQ(a["message"]["result"], (Json{{"decision", "cancel"}}));
}

std::vector<acp::SessionEvent> History() {
  acp::SessionEvent prompt;
  prompt.method = "session/prompt";
  // The word "earlier" is what the handoff test looks for in the rollout file to see that the
  // history went in.
  prompt.params = acp::Params(Json{{"sessionId", "s1"}, {"prompt", {{{"type", "text"}, {"text", "earlier"}}}}});
  return {prompt};
}

ListToolsFunc HostTools() {
  return [](const ContextPtr&, const std::string&) -> Result<std::vector<DynamicTool>> {
    // Two of the four get through. The blank name and the schema of type "string" are left out,
    // and "plain", which has no schema, is offered with {"type": "object"}.
    return std::vector<DynamicTool>{{"list_group_tools", "lists", Json{{"type", "object"}}},
                                    {" ", "blank", Json()},
                                    {"odd", "a schema Codex refuses", Json{{"type", "string"}}},
                                    {"plain", "no schema", Json()}};
  };
}

// A session with history and no thread is handed to Codex as a rollout;
// the file is consumed by the first thread, later turns resume by id.
TEST_F(CodexTest, HandoffResumesFromTheRolloutOnce) {
  auto codex = Make({}, nullptr, HostTools());
  ResumeSessionRequest resume;
  resume.session_id = "s1";
  resume.cwd = dir_.path();
  // A thread id of blanks alone counts as none, so the session is handed over from its history.
  resume.metadata = Json{{"codexThreadId", " "}};
  resume.history = History();
  ASSERT_TRUE(codex->ResumeSession(Context::Background(), resume));
  PromptResult result;
  ASSERT_TRUE(codex->Prompt(Context::Background(), Req("next"), &result));
  ASSERT_TRUE(codex->Prompt(Context::Background(), Req("again", result.metadata), &result));

  auto resumes = ReadMessages("thread/resume");
  ASSERT_EQ(resumes.size(), 2u);
  // The first resume names the file and the new thread id that also ends the file's name. The
  // second has the id but no path, since the file serves one thread start.
  const Json& by_path = resumes[0]["params"];
  std::string path = by_path["path"];
  EXPECT_TRUE(path.starts_with(dir_.path("runtime/codex/sessions/"))) << path;
  EXPECT_TRUE(path.ends_with("-" + by_path["threadId"].get<std::string>() + ".jsonl")) << path;
  EXPECT_FALSE(by_path.contains("approvalPolicy"));
  EXPECT_FALSE(by_path.contains("dynamicTools"));
  auto text = fileio::ReadFile(path);
  ASSERT_TRUE(text);
  // The first line of a rollout describes the session, and the history follows it.
  Json meta = json::Parse(std::string_view(*text).substr(0, text->find('\n'))).value();
  // The host's tools go with the file: a resumed thread gets no others.
  EXPECT_EQ(meta["payload"]["dynamic_tools"],
            (Json::array({{{"type", "function"}, {"name", "list_group_tools"}, {"description", "lists"},
                           {"inputSchema", {{"type", "object"}}}},
                          {{"type", "function"}, {"name", "plain"}, {"description", "no schema"},
                           {"inputSchema", {{"type", "object"}}}}})));
  EXPECT_NE(text->find("earlier"), std::string::npos);
  EXPECT_EQ(resumes[1]["params"], (Json{{"threadId", by_path["threadId"]}, {"cwd", dir_.path()},
                                         {"model", "p1/m1"}, {"developerInstructions", "be brief\n"}}));
  EXPECT_TRUE(ReadMessages("thread/start").empty());
}

// A thread id Codex no longer knows is not the end of the session: the
// stored history becomes a rollout, resumed once.
TEST_F(CodexTest, AnUnknownThreadIsHandedOverFromTheHistory) {
  // Made before the instance, so it is there for every line the instance logs and outlasts it.
  testutil::LogCapture logs;
  Script({{"unknownThreads", {"gone"}}});
  auto codex = Make({}, nullptr, HostTools());
  ResumeSessionRequest resume;
  resume.session_id = "s1";
  resume.cwd = dir_.path();
  // With a thread id present the history is only kept in reserve. It is needed when the resume of
  // "gone" fails, and then the second resume names a rollout made from it.
  resume.metadata = Json{{"codexThreadId", "gone"}};
  resume.history = History();
  ASSERT_TRUE(codex->ResumeSession(Context::Background(), resume));
  PromptResult result;
  auto st = codex->Prompt(Context::Background(), Req("next", resume.metadata), &result);
  ASSERT_TRUE(st) << st.error().Message();
  auto resumes = ReadMessages("thread/resume");
  ASSERT_EQ(resumes.size(), 2u);
  EXPECT_EQ(resumes[0]["params"]["threadId"], "gone");
  ASSERT_TRUE(resumes[1]["params"].contains("path"));
  EXPECT_EQ(result.metadata["codexThreadId"], resumes[1]["params"]["threadId"]);
  EXPECT_NE(result.metadata["codexThreadId"], "gone");

  // Without a history at hand (the session went on in this process), a
  // fresh thread starts; and the second loss is no loop either.
  st = codex->Prompt(Context::Background(), Req("more", resume.metadata), &result);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(ReadMessages("thread/resume").size(), 3u);
  auto starts = ReadMessages("thread/start");
  ASSERT_EQ(starts.size(), 1u);
  std::vector<std::string> offered;
  for (const Json& t : starts[0]["params"]["dynamicTools"]) offered.push_back(t["name"]);
  EXPECT_EQ(offered, (std::vector<std::string>{"list_group_tools", "plain"}));
  // The tool Codex would refuse was left out at each listing, named once.
  auto refused = logs.With("host tool left out of Codex");
  // The tools were listed twice, once for the rollout and once for the new thread, but the warning
  // for "odd" comes once. The tool with the blank name is dropped without one.
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("odd"), std::string::npos) << refused[0];
  EXPECT_EQ(logs.With("codex thread unknown; handing over the stored history").size(), 2u);
}

TEST_F(CodexTest, EndpointAndCatalogChanges) {
  auto codex = Make();
  PromptResult result;
  ASSERT_TRUE(codex->Prompt(Context::Background(), Req("one"), &result));
  int pid = codex->ChildPid();
  ASSERT_GT(pid, 0);

  PromptRequest other_token = Req("two", result.metadata);
  // A running child got its token at its start, so another token is refused with an error; the
  // child is neither restarted nor disturbed.
  other_token.local_api_token = "another";
  auto st = codex->Prompt(Context::Background(), other_token, &result);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "codex runtime endpoint configuration changed; restart the Agent runtime");
  EXPECT_EQ(codex->ChildPid(), pid);
  // A turn that never reached its thread leaves the stored thread id alone.
  EXPECT_EQ(result.metadata, Json::object());

  PromptRequest no_models = Req("three");
  // An empty model list does not count as a change: the child keeps the catalog it has.
  no_models.gateway_models.clear();
  ASSERT_TRUE(codex->Prompt(Context::Background(), no_models, &result));
  EXPECT_EQ(codex->ChildPid(), pid);

  PromptRequest new_models = Req("four");
  // A second model changes the catalog, which the child is given at its start, so a new child is
  // needed. No turn is running, so the old one can be replaced at once.
  new_models.gateway_models.push_back({"m2", "p1/m2", "", 0, {"text"}});
  ASSERT_TRUE(codex->Prompt(Context::Background(), new_models, &result));
  EXPECT_NE(codex->ChildPid(), pid);
  EXPECT_EQ(Starts().size(), 2u);
  // The replaced child left on its closed input, as Codex does.
  EXPECT_TRUE(Eventually([&] { return ::kill(pid, 0) != 0; }));
}

TEST_F(CodexTest, CloseEndsTheTurnAndRefusesLaterPrompts) {
  Script({{"default", Json::array({{{"stall", 30}}})}});
  auto codex = Make();
  PromptResult result;
  Status st;
  std::thread turn([&] { st = codex->Prompt(Context::Background(), Req("wait"), &result); });
  ASSERT_TRUE(Eventually([&] { return !ReadMessages("turn/start").empty(); }));
  // The event shows that the executor knows the turn by its id, so Close meets a turn in progress
  // and not a prompt still starting.
  ASSERT_TRUE(Eventually([&] {
    auto m = Methods();
    return std::find(m.begin(), m.end(), "turn/started*") != m.end();
  }));
  int pid = codex->ChildPid();
  EXPECT_TRUE(codex->Close());
  turn.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "codex runtime is closing");
  EXPECT_EQ(result.stop_reason, "cancelled");
  // Checked without polling: the child must be gone by the time Close returns.
  EXPECT_NE(::kill(pid, 0), 0);
  st = codex->Prompt(Context::Background(), Req("later"), &result);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "codex runtime is closing");
}

// A prompt with a new model list waits for the running turn under the
// start lock; Close must still end both.
TEST_F(CodexTest, CloseEndsAPromptWaitingForANewCatalog) {
  Script({{"default", Json::array({{{"stall", 30}}})}});
  auto codex = Make();
  PromptResult first_result, second_result;
  Status first, second;
  std::thread turn([&] { first = codex->Prompt(Context::Background(), Req("wait"), &first_result); });
  ASSERT_TRUE(Eventually([&] {
    auto m = Methods();
    return std::find(m.begin(), m.end(), "turn/started*") != m.end();
  }));
  PromptRequest other = Req("other");
  other.session_id = "s2";
  // The longer model list calls for a new child, while the first session's turn still uses the old
  // one. That is what makes this prompt wait.
  other.gateway_models.push_back({"m2", "p1/m2", "", 0, {"text"}});
  std::atomic<bool> waiting_done{false};
  std::thread waiting([&] {
    second = codex->Prompt(Context::Background(), other, &second_result);
    waiting_done = true;
  });
  // The false result is the wanted one: after 200 ms the second prompt has still not returned. The
  // flag is atomic because it is read while the thread runs; the status itself is read after the
  // join.
  EXPECT_FALSE(Eventually([&] { return waiting_done.load(); }, std::chrono::milliseconds(200)));
  EXPECT_TRUE(codex->Close());
  turn.join();
  waiting.join();
  EXPECT_EQ(first.error().Message(), "codex runtime is closing");
  EXPECT_EQ(second.error().Message(), "codex runtime is closing");
  // The waiting prompt gave up without starting a child for its new catalog.
  EXPECT_EQ(Starts().size(), 1u);
}

TEST_F(CodexTest, StartFailures) {
  PromptResult result;
  auto codex = Make();
  PromptRequest no_gateway = Req("x");
  no_gateway.gateway_url.clear();
  EXPECT_EQ(codex->Prompt(Context::Background(), no_gateway, &result).error().Message(),
            "codex executor requires the Tulm gateway");

  // The instance made above has started no child yet, so the script can still be changed for it.
  Script({{"initialize", "never"}});
  // Room for the version check (a Python start on a loaded machine) before
  // the handshake that never ends.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  PromptRequest no_catalog = Req("x");
  no_catalog.gateway_models.clear();
  auto st = codex->Prompt(ctx, no_catalog, &result);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "codex initialize: context deadline exceeded");
  // A child whose handshake failed is not kept as the running one.
  EXPECT_EQ(codex->ChildPid(), 0);

  CodexConfig config;
  config.command = dir_.path("nowhere/codex");
  config.runtime_dir = dir_.path("empty-runtime");
  config.home_dir = dir_.path("empty-runtime/codex");
  // No Codex and no npm anywhere, and a managed Node.js (so nothing is
  // downloaded) without npm: the install fails and says why.
  std::string node = dir_.path("cache/tulm-runtimes/node/bin/node");
  ASSERT_TRUE(fileio::MkdirAll(dir_.path("cache/tulm-runtimes/node/bin"), 0755));
  ASSERT_TRUE(fileio::WriteFile(node, "#!/bin/sh\n", 0755));
  // A named string, because the environment entry takes a pointer into it. The scoped environment
  // is declared before the instance, so PATH stays empty of programs for as long as the instance
  // lives.
  std::string cache = dir_.path("cache");
  testutil::ScopedEnv no_path({{"PATH", "/nonexistent"}, {"XDG_CACHE_HOME", cache.c_str()}});
  Codex missing(std::move(config));
  st = missing.Prompt(Context::Background(), Req("x"), &result);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with(
      "codex unavailable and auto-install failed: resolve npm: npm not found in managed Node.js at " +
      dir_.path("cache/tulm-runtimes/node/bin/npm")))
      << st.error().Message();
}

TEST(CodexCommandLine, QuotingAndEnvironment) {
  EXPECT_EQ(QuoteCodexConfig("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\u0001\"");
  // Without a gateway only the fixed overrides go.
  EXPECT_EQ(CodexAppServerArgs({}, "", true, ""),
            (std::vector<std::string>{"--config", "shell_environment_policy.exclude=[\"TULM_*\"]", "--config",
                                      "features.plugins=false", "app-server"}));
  // An inherited CODEX_HOME is replaced, not followed by a second entry, and unrelated variables
  // pass through.
  auto env = CodexProcessEnv({"PATH=/usr/bin:/bin", "CODEX_HOME=/old", "A=1"}, "/h", "t");
  EXPECT_EQ(env.back(), std::string(kCodexTokenEnv) + "=t");
  EXPECT_NE(std::find(env.begin(), env.end(), "CODEX_HOME=/h"), env.end());
  EXPECT_EQ(std::find(env.begin(), env.end(), "CODEX_HOME=/old"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "A=1"), env.end());
  env = CodexProcessEnv({"PATH=/nonexistent"}, "/h", "");
  // With an empty token the variable is missing altogether, not present with an empty value.
  for (const std::string& e : env) EXPECT_NE(e.rfind(std::string(kCodexTokenEnv), 0), 0u);
  // No node on PATH: the managed one's directory comes first.
  auto path = std::find_if(env.begin(), env.end(), [](const std::string& e) { return e.rfind("PATH=", 0) == 0; });
  ASSERT_NE(path, env.end());
  // Only the end of the managed directory is compared, as the cache directory before it depends on
  // the machine.
  EXPECT_NE(path->find("tulm-runtimes/node/bin:/nonexistent"), std::string::npos) << *path;
}

}  // namespace
}  // namespace tulm::executor::codex
