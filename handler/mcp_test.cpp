/*
 * Covers the MCP side of a Handler: the text that announces the tool groups, the entry tools with
 * the session tools behind them, and the /mcp route. Each fixture test gets a fresh Handler over a
 * temporary directory. The fixture's CallTool hands requests straight to the hub's server, with
 * the caller named in headers or metadata, while the route tests send HTTP requests through
 * ServeHTTP, where token and address are checked first. Session() wraps a session tool in
 * call_group_tool, so those tests also cover the forwarding. Stored sessions from MakeSession act
 * as callers and as targets.
 */
#include "handler/mcp.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testutil/files.h"
#include "handler/actors.h"
#include "handler/handler.h"
#include "handler/mcp_testing.h"
#include "internal/httpserver/testing.h"

namespace tulm::handler {
namespace {

namespace fs = std::filesystem;
using http::testing::NewRequest;
using http::testing::ResponseRecorder;
using testutil::TempDir;

using testing::ParseJson;

// Start of the text when there is at least one group. With no groups the base text stands alone,
// without the "Available groups" line.
const std::string kDiscoveryHead = std::string(kListGroupToolsBase) +
                                   "\nAvailable groups (pass one of these names as groupName):";

TEST(MCPDiscoveryTest, TextOfTheRegisteredGroups) {
  std::string long_description(250, 'd');
  struct Case {
    const char* what;
    std::vector<MCPToolGroup> groups;
    std::string text;
  } cases[] = {
      {"none", {}, std::string(kListGroupToolsBase)},
      {"built in",
       {{"orchestrator", "Plan and run workers"}, {"session", "Create and control Tulm sessions"}},
       kDiscoveryHead + "\n- orchestrator [builtin]: Plan and run workers\n- session [builtin]: Create and control Tulm sessions"},
      {"sources and cleaned descriptions",
       {{"a", "  two\n lines\t\tand   runs \u3000", "external"}, {"b", "", "extension"}, {"c", " ", "  "}},
       kDiscoveryHead + "\n- a [external]: two lines and runs\n- b [extension]\n- c [builtin]"},
      {"long description", {{"x", long_description}}, kDiscoveryHead + "\n- x [builtin]: " + std::string(200, 'd') + "…"},
  };
  // Runs of whitespace in a description become one space and the ends are trimmed, including the
  // wide space U+3000. An empty description drops the colon as well, and a blank source is shown
  // as "builtin". The 250-character description is cut to 200 characters plus an ellipsis.
  for (const Case& c : cases) EXPECT_EQ(BuildGroupDiscoveryDescription(c.groups), c.text) << c.what;

  // The limit counts characters, not bytes: 199 + 2 makes 201 characters, so one "é" stays and the
  // other gives way to the ellipsis. A byte-based cut at 200 would split the first "é" in half.
  EXPECT_EQ(SanitizeGroupDescription(std::string(199, 'e') + "éé"), std::string(199, 'e') + "é…");
  // Three characters in six bytes are within a limit of 3, so nothing is cut and no ellipsis is
  // added.
  EXPECT_EQ(TruncateRunes("äöü", 3), "äöü");

  // Lines that would pass 8000 bytes are counted, not listed.
  std::vector<MCPToolGroup> many;
  // Each line takes 23 bytes up to the description plus 150 for it, 173 in all. A hundred of them
  // would need 17300 bytes, well past the limit.
  for (int i = 0; i < 100; ++i) many.push_back({fmt::format("group{:03}", i), std::string(150, 'x')});
  std::string text = BuildGroupDiscoveryDescription(many);
  size_t listed = 0;
  // Counts the group lines by their "\n- " prefix. The closing "\n... and" line does not match it.
  for (size_t at = text.find("\n- "); at != std::string::npos; at = text.find("\n- ", at + 1)) ++listed;
  ASSERT_LT(listed, 100u);
  EXPECT_TRUE(text.ends_with(fmt::format("\n... and {} more groups", 100 - listed))) << text.substr(text.size() - 60);
  // The closing line is taken off before comparing, because the limit applies to the text in front
  // of it.
  EXPECT_LE(text.size() - fmt::format("\n... and {} more groups", 100 - listed).size(), kDiscoveryMaxBytes);
  // The list must also not stop too early. Groups are listed in order from 000, so the number
  // listed is also the index of the first one left out; adding its line would have to pass the
  // limit.
  EXPECT_GT(text.size() - fmt::format("\n... and {} more groups", 100 - listed).size() +
                fmt::format("\n- group{:03} [builtin]: ", listed).size() + 150,
            kDiscoveryMaxBytes);
}

// Gives each test a Handler of its own with separate configuration and work directories, so
// sessions and agents made in one test are not seen by another.
class MCPHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The token "t" is what the route tests send. The flush interval of an hour is far longer than
    // a test, which keeps the timed flush out of the way.
    auto built = NewHandler(Options{.config_dir = dir.path("config"), .work_root = dir.path("work"),
                                    .local_api_token = "t", .store = {.flush_interval = std::chrono::hours(1)}});
    // A fatal failure here also makes gtest skip the test body, so no test runs with a null
    // handler.
    ASSERT_TRUE(built) << built.error().Message();
    h = std::move(*built);
  }

  // Creates the session directly in the store, without the session tools, so a test can choose any
  // permission mode and source for it. An empty mode counts as full access.
  sessionstore::Session MakeSession(std::string mode, std::string source = "local") {
    sessionstore::CreateSession req;
    req.PermissionMode = std::move(mode);
    req.Source = std::move(source);
    auto s = h->SessionStore().CreateSessionContext(Context::Background(), req);
    EXPECT_TRUE(s) << s.error().Message();
    return *s;
  }

  // A call as it comes over /mcp, with these headers.
  Result<mcp::CallToolResult> CallTool(const std::string& name, const Json& arguments,
                                       std::vector<std::pair<std::string, std::string>> headers = {},
                                       std::optional<Json> meta = std::nullopt) {
    mcp::CallToolRequest req;
    req.name = name;
    req.arguments = arguments;
    req.meta = std::move(meta);
    // A header object is set even when there are no fields, as for a request that came over HTTP.
    // A request without any header object is covered in CallerMetadata.
    req.headers = http::Header();
    for (auto& [k, v] : headers) req.headers->Set(k, v);
    // Goes around ServeHTTP, so neither the token nor the caller's address is checked on this way
    // in.
    return h->MCP().Server().CallTool(Context::Background(), req);
  }

  // call_group_tool of a "session" tool.
  mcp::CallToolResult Session(const std::string& tool, Json params, const std::string& caller = "",
                              std::optional<Json> meta = std::nullopt) {
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty caller sends no session header at all, which is how the tests make a call without a
    // calling session.
    if (!caller.empty()) headers.push_back({"X-Tulm-Session-ID", caller});
    auto r = CallTool("call_group_tool", Json{{"groupName", "session"}, {"toolName", tool}, {"params", params}},
                      headers, std::move(meta));
    EXPECT_TRUE(r) << r.error().Message();
    // If the call itself failed, the expectation above has recorded it and the test goes on with
    // an empty result.
    return r.value_or(mcp::CallToolResult{});
  }

  // Reads the description from a new listing each time, so it shows the text as currently
  // published. An empty string means the tool was not found.
  std::string Discovery() {
    for (const mcp::Tool& t : h->MCP().Server().ListTools()) {
      if (t.name == "list_group_tools") return t.description.value_or("");
    }
    return "";
  }

  size_t SessionCount() { return h->SessionStore().ListSessions(0, 0).size(); }

  // Declared before the handler on purpose: members are destroyed in reverse order, so the handler
  // is gone before its directory is removed.
  TempDir dir{"mcp_hub_test"};
  std::unique_ptr<Handler> h;
};

std::string Text(const mcp::CallToolResult& r) { return r.content.empty() ? "" : r.content[0].text; }

TEST_F(MCPHubTest, PublishesTheEntryToolsAndTheSessionGroup) {
  std::vector<mcp::Tool> tools = h->MCP().Server().ListTools();
  // Only the three entry tools are listed, sorted by name, which the fixed indexes below depend
  // on. The session tools have to be asked for through their group.
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0].name, "call_group_tool");
  EXPECT_EQ(tools[0].description,
            "Call one tool in a registered MCP group. Use list_group_tools first to inspect its input schema.");
  EXPECT_FALSE(tools[0].output_schema) << "it returns other tools' results as they are";
  EXPECT_EQ(tools[0].input_schema, ParseJson(R"({"type":"object","additionalProperties":false,
      "properties":{"groupName":{"type":"string","description":"registered MCP group name"},
                    "toolName":{"type":"string","description":"tool name within the group"},
                    "params":{"type":"object","description":"tool arguments, must be a JSON object"}},
      "required":["groupName","toolName"]})"));
  EXPECT_EQ(tools[1].name, "handoff");
  EXPECT_EQ(tools[1].description,
            "Start a prompt-defined orchestration for the current conversation. Available agent ids: codex, tulm.");
  EXPECT_EQ(tools[2].name, "list_group_tools");
  EXPECT_EQ(tools[2].description, kDiscoveryHead +
                                      "\n- orchestrator [builtin]: Orchestrator v1 planner/worker coordination tools"
                                      "\n- session [builtin]: Create and control Tulm sessions");
  // The server's own check for tools it can serve must accept each published definition, including
  // the one without an output schema.
  for (const mcp::Tool& t : tools) EXPECT_TRUE(mcp::CheckServableTool(t)) << t.name;

  auto listed = CallTool("list_group_tools", Json{{"groupName", "session"}});
  ASSERT_TRUE(listed);
  ASSERT_FALSE(listed->is_error) << Text(*listed);
  ASSERT_TRUE(listed->structured_content);
  // The text block repeats the structured content as JSON, for clients that read only text.
  EXPECT_EQ(ParseJson(Text(*listed)), *listed->structured_content);
  EXPECT_EQ(testing::SchemaViolation(*listed->structured_content, *tools[2].output_schema), "");
  const Json& out = *listed->structured_content;
  // The group has no source of its own, so the field is left out here, whereas the discovery text
  // shows the fallback "builtin".
  EXPECT_EQ(out["group"], ParseJson(R"({"name":"session","description":"Create and control Tulm sessions"})"));
  std::vector<std::string> names;
  for (const Json& t : out["tools"]) {
    names.push_back(t["name"]);
    EXPECT_EQ(t["inputSchema"]["type"], "object") << t["name"];
    EXPECT_FALSE(t.contains("outputSchema")) << t["name"] << ": open results publish none";
  }
  // The sorted order also fixes the positions used below: index 1 is session_create and index 4 is
  // session_list.
  EXPECT_EQ(names, (std::vector<std::string>{"session_cancel", "session_create", "session_get", "session_input",
                                             "session_list"}));
  EXPECT_EQ(out["tools"][1]["inputSchema"]["required"], ParseJson(R"(["instruction"])"));
  EXPECT_EQ(out["tools"][4]["inputSchema"], ParseJson(R"({"type":"object","properties":{},"additionalProperties":false})"));
}

// Errors inside an entry tool come back as successful calls with an error result, so the text
// reaches the client as tool output.
TEST_F(MCPHubTest, EntryToolFailuresAreErrorResults) {
  struct Case {
    std::string tool;
    std::string arguments;
    std::string text;
  } cases[] = {
      {"list_group_tools", R"({"groupName":""})", "groupName is required"},
      {"list_group_tools", R"({"groupName":"  "})", "groupName is required"},
      {"list_group_tools", R"({"groupName":" session"})", R"(MCP group " session" is not registered)"},
      {"list_group_tools", R"({"groupName":7})", R"(json: cannot unmarshal number into field "groupName" of type string)"},
      {"call_group_tool", R"({"groupName":"session"})", "groupName and toolName are required"},
      {"call_group_tool", R"({"groupName":"session","toolName":"nosuch"})",
       R"(MCP tool "nosuch" is not registered in group "session")"},
      {"call_group_tool", R"({"groupName":"session","toolName":"session_list","params":[1]})",
       R"(json: cannot unmarshal array into field "params" of type object)"},
      {"call_group_tool", R"({"groupName":"session","toolName":"session_get"})",
       "session not found"},  // no params: the tool gets {}
  };
  // Trimming serves only to detect a blank group name. The lookup uses the name as it came, so "
  // session" passes the first check and then fails as not registered.
  for (const Case& c : cases) {
    auto r = CallTool(c.tool, ParseJson(c.arguments));
    ASSERT_TRUE(r) << c.arguments;
    EXPECT_TRUE(r->is_error) << c.arguments;
    EXPECT_EQ(Text(*r), c.text) << c.arguments;
    EXPECT_FALSE(r->structured_content);
  }
}

TEST_F(MCPHubTest, CallerMetadata) {
  // A stored session is needed because the working directory is filled in from the store when the
  // header names a known session.
  auto known = MakeSession("full-access");
  const MCPHub& hub = h->MCP();
  auto headers = [](std::vector<std::pair<std::string, std::string>> fields) {
    http::Header hd;
    for (auto& [k, v] : fields) hd.Set(k, v);
    return hd;
  };
  // Only the object under "tulm" is used; "other" must not show up in any of the results.
  Json meta = ParseJson(R"({"tulm":{"sessionId":"from-meta","workingDirectory":"/m","callId":"c1"},"other":1})");
  struct Case {
    const char* what;
    std::optional<Json> meta;
    std::optional<http::Header> headers;
    Json want;
  } cases[] = {
      {"nothing", std::nullopt, std::nullopt, Json::object()},
      {"meta only", meta, std::nullopt, meta["tulm"]},
      {"tulm not an object", ParseJson(R"({"tulm":"x"})"), std::nullopt, Json::object()},
      {"known session header wins",
       meta,
       headers({{"x-tulm-session-id", " " + known.ID + " "}, {"X-Tulm-Browser-Scope", "tab-1"}}),
       Json{{"sessionId", known.ID}, {"workingDirectory", known.Workdir}, {"callId", "c1"}, {"browserScope", "tab-1"}}},
      {"unknown session header", meta, headers({{"X-Tulm-Session-ID", "nosuch"}}),
       Json{{"sessionId", "nosuch"}, {"workingDirectory", "/m"}, {"callId", "c1"}}},
      {"blank headers", meta, headers({{"X-Tulm-Session-ID", "  "}, {"X-Tulm-Browser-Scope", ""}}), meta["tulm"]},
  };
  // A session header overrides the ID from the metadata, after trimming. For a known session the
  // working directory follows it; for an unknown one "/m" from the metadata stays. Blank headers
  // change nothing, and "callId" is kept in each of these cases.
  for (const Case& c : cases) {
    EXPECT_EQ(hub.RequestSessionMeta(c.meta, c.headers ? &*c.headers : nullptr), c.want) << c.what;
  }
}

// A session created through the tool must not gain rights its caller lacks, so it takes over the
// caller's mode. The request has no say in it: the test passes only an instruction and a title.
TEST_F(MCPHubTest, SessionCreateTakesTheCallersPermissionMode) {
  for (std::string mode : {"ask-for-approval", "approve-for-me", "full-access"}) {
    auto caller = MakeSession(mode);
    auto r = Session("session_create", Json{{"instruction", "hello"}, {"title", "child"}}, caller.ID);
    ASSERT_FALSE(r.is_error) << Text(r);
    ASSERT_TRUE(r.structured_content);
    const Json& made = *r.structured_content;
    EXPECT_EQ(ParseJson(Text(r)), made);
    EXPECT_EQ(made["permissionMode"], mode);
    EXPECT_EQ(made["source"], "mcp");
    EXPECT_EQ(made["title"], "child");
    // No agent was asked for, so the fallback agent is recorded.
    EXPECT_EQ(made["agent"], h->Agents()->Fallback().ID);
    EXPECT_FALSE(made.contains("state")) << "a record, not a view";
    // No workdir was given either; the call has to have made one on disk, not just recorded a
    // path.
    EXPECT_TRUE(fs::is_directory(made["workdir"].get<std::string>()));
  }
  // The caller may also come in _meta.tulm, as from the in-process client.
  auto caller = MakeSession("ask-for-approval");
  // The header is left out here, so the metadata alone identifies the caller.
  auto r = Session("session_create", Json{{"instruction", "hello"}}, "",
                   Json{{"tulm", {{"sessionId", caller.ID}}}});
  ASSERT_FALSE(r.is_error) << Text(r);
  EXPECT_EQ((*r.structured_content)["permissionMode"], "ask-for-approval");
}

TEST_F(MCPHubTest, SessionCreateRefusals) {
  auto caller = MakeSession("ask-for-approval");
  struct Case {
    const char* what;
    Json params;
    std::string caller;
    std::optional<Json> meta;
    std::string text;
  } cases[] = {
      {"no caller", Json{{"instruction", "hello"}}, "", std::nullopt, "session tools require a calling session"},
      {"unknown caller", Json{{"instruction", "hello"}}, "nosuch", std::nullopt, "session tools require a calling session"},
      {"unknown caller in meta", Json{{"instruction", "hello"}}, "", Json{{"tulm", {{"sessionId", "nosuch"}}}},
       "session tools require a calling session"},
      {"blank instruction", Json{{"instruction", "  "}}, caller.ID, std::nullopt, "instruction is required"},
      {"agent not enabled", Json{{"instruction", "hello"}, {"agent", "nosuch"}}, caller.ID, std::nullopt,
       R"(agent "nosuch" is not enabled)"},
      {"relative workdir", Json{{"instruction", "hello"}, {"workdir", "sub/dir"}}, caller.ID, std::nullopt,
       "workdir must be an existing absolute directory"},
      {"number", Json{{"instruction", 5}}, caller.ID, std::nullopt,
       R"(json: cannot unmarshal number into field "instruction" of type string)"},
  };
  // Taken after the caller was created, since that session is part of the count. From here on
  // neither number may change.
  size_t before = SessionCount();
  // Counts the entries directly below the work root. A refusal that came only after a directory
  // had been made would raise this number.
  size_t dirs = std::distance(fs::directory_iterator(dir.path("work")), fs::directory_iterator());
  // A caller ID that names no stored session is treated like no caller at all, whether it came in
  // the header or in the metadata. The rows with a fault in the parameters use a real caller, so
  // that check cannot hide the one being tested.
  for (const Case& c : cases) {
    auto r = Session("session_create", c.params, c.caller, c.meta);
    EXPECT_TRUE(r.is_error) << c.what;
    EXPECT_EQ(Text(r), c.text) << c.what;
  }
  EXPECT_EQ(SessionCount(), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path("work")), fs::directory_iterator()), dirs)
      << "no workdir was made";
}

// Input makes the target session act with its own permissions, so a stricter caller could
// otherwise get more done through a looser session. The modes rank from ask-for-approval over
// approve-for-me to full-access.
TEST_F(MCPHubTest, SessionInputNeverReachesAMorePermissiveSession) {
  auto ask = MakeSession("ask-for-approval");
  auto auto_review = MakeSession("approve-for-me");
  auto full = MakeSession("");  // empty is full access
  struct Case {
    std::string caller, target;
    bool allowed;
  } cases[] = {
      {ask.ID, full.ID, false},         {ask.ID, auto_review.ID, false}, {auto_review.ID, full.ID, false},
      {ask.ID, ask.ID, true},           {full.ID, ask.ID, true},         {auto_review.ID, auto_review.ID, true},
      {full.ID, full.ID, true},
  };
  // Equal modes are allowed and so is a stricter target. Only a target that ranks above its caller
  // is refused, for example approve-for-me sending to full-access.
  for (const Case& c : cases) {
    auto r = Session("session_input", Json{{"session_id", c.target}, {"input", "go on"}}, c.caller);
    if (c.allowed) {
      EXPECT_FALSE(r.is_error) << Text(r);
      EXPECT_EQ(*r.structured_content, (Json{{"ok", true}, {"session_id", c.target}}));
    } else {
      EXPECT_TRUE(r.is_error);
      // The ID is quoted as a JSON string in the message, so the expected text is built with the
      // same encoder.
      EXPECT_EQ(Text(r), "session " + json::EncodeString(c.target) + " is more permissive than the calling session");
    }
  }
  struct Refusal {
    Json params;
    std::string caller, text;
  } refusals[] = {
      {Json{{"session_id", full.ID}, {"input", "x"}}, "", "session tools require a calling session"},
      {Json{{"session_id", "nosuch"}, {"input", "x"}}, full.ID, "file does not exist"},
      {Json{{"session_id", full.ID}, {"input", " "}}, full.ID, "input is required"},
  };
  // Each row has a single fault. An unknown target is reported with the text "file does not exist"
  // here, while session_get and session_cancel say "session not found".
  for (const Refusal& c : refusals) {
    auto r = Session("session_input", c.params, c.caller);
    EXPECT_TRUE(r.is_error) << c.params.dump();
    EXPECT_EQ(Text(r), c.text);
  }
}

TEST_F(MCPHubTest, SessionListGetAndCancel) {
  auto a = MakeSession("full-access");
  auto b = MakeSession("full-access");
  // A session with this source is hidden from the session tools. It is made as a third one so that
  // the listing has something to leave out.
  auto actor = MakeSession("full-access", std::string(kOrchestratorActorSource));

  // No caller is passed in this test: listing, reading and cancelling work without a calling
  // session, unlike creating and sending input.
  auto listed = Session("session_list", Json::object());
  ASSERT_FALSE(listed.is_error) << Text(listed);
  const Json& out = *listed.structured_content;
  // The total leaves the hidden session out too, so it does not give away that there is a third.
  EXPECT_EQ(out["total"], 2);
  ASSERT_EQ(out["sessions"].size(), 2u);
  for (const Json& s : out["sessions"]) EXPECT_NE(s["id"], actor.ID);
  EXPECT_EQ(ParseJson(Text(listed)), out);

  auto got = Session("session_get", Json{{"session_id", a.ID}});
  ASSERT_FALSE(got.is_error) << Text(got);
  EXPECT_EQ((*got.structured_content)["session"]["id"], a.ID);
  EXPECT_TRUE((*got.structured_content)["events"].is_array());
  // Asking for the hidden session by its ID gives the same answer as an ID that does not exist.
  EXPECT_EQ(Text(Session("session_get", Json{{"session_id", actor.ID}})), "session not found");
  auto number = Session("session_get", Json{{"session_id", 5}});
  EXPECT_TRUE(number.is_error);
  EXPECT_EQ(Text(number), R"(json: cannot unmarshal number into field "session_id" of type string)");

  // Cancelling an idle session that never ran here records "idle" again.
  auto cancelled = Session("session_cancel", Json{{"session_id", b.ID}});
  ASSERT_FALSE(cancelled.is_error) << Text(cancelled);
  EXPECT_EQ(*cancelled.structured_content, (Json{{"ok", true}, {"session_id", b.ID}}));
  EXPECT_EQ(h->SessionViewState(*h->PublicSession(b.ID)), "idle");
  EXPECT_EQ(Text(Session("session_cancel", Json{{"session_id", "nosuch"}})), "session not found");
}

TEST_F(MCPHubTest, AnAgentChangeRebuildsTheSessionGroupAndTheDiscoveryText) {
  // A group registered after the last rebuild shows once the next one ran.
  ASSERT_TRUE(h->MCP().Server().RegisterGroup({"zeta", "late group"}, {}));
  // Registering a group on the server does not refresh the published text, which is built ahead of
  // time and kept.
  EXPECT_EQ(Discovery().find("zeta"), std::string::npos);
  // Saving an agent through the HTTP API is what triggers the rebuild. The agent has to be enabled
  // for the session tool to accept it later.
  auto put = NewRequest("PUT", "/agents/x", R"({"name":"X","executor":"tulm","enabled":true})");
  put.header.Set("X-Tulm-Token", "t");
  ResponseRecorder w;
  h->ServeHTTP(w, put);
  ASSERT_EQ(w.code, 200) << w.body;
  // The rebuilt text lists the late group as well, so the rebuild reads all groups from the server
  // and keeps those it did not register itself.
  EXPECT_EQ(Discovery(), kDiscoveryHead +
                             "\n- orchestrator [builtin]: Orchestrator v1 planner/worker coordination tools" +
                             "\n- session [builtin]: Create and control Tulm sessions" +
                             "\n- zeta [builtin]: late group");
  // The rebuilt group serves as before; the new agent is now accepted.
  auto caller = MakeSession("full-access");
  auto r = Session("session_create", Json{{"instruction", "hello"}, {"agent", "X"}}, caller.ID);
  ASSERT_FALSE(r.is_error) << Text(r);
  // The agent was asked for as "X" but is recorded under its ID "x", the one from the request
  // path.
  EXPECT_EQ((*r.structured_content)["agent"], "x");
}

// The token comes first: a remote address without one gets 401, and only with a valid token does
// it learn with 403 that the route is limited to loopback. An IPv4 loopback address mapped into
// IPv6 counts as loopback.
TEST_F(MCPHubTest, TheRouteChecksTheTokenThenTheCallersAddress) {
  struct Case {
    std::string remote;
    bool token;
    int status;
    std::string body;
  } cases[] = {
      {"10.0.0.5:4000", true, 403, "MCP is only available on loopback\n"},
      {"192.168.1.2:1", false, 401, "{\"error\":\"unauthorized\"}\n"},
      {"127.0.0.1:1", false, 401, "{\"error\":\"unauthorized\"}\n"},
      {"[::1]:5", true, 405, ""},
      {"[::ffff:127.0.0.1]:5", true, 405, ""},
  };
  // Passing both checks shows as 405, because GET is not a method the endpoint serves. These rows
  // leave the body empty, which skips the body comparison.
  for (const Case& c : cases) {
    auto r = NewRequest("GET", "/mcp");
    r.remote_addr = c.remote;
    // The token is sent as a bearer token here, while other tests use the X-Tulm-Token header;
    // both are accepted.
    if (c.token) r.header.Set("Authorization", "Bearer t");
    ResponseRecorder w;
    h->ServeHTTP(w, r);
    EXPECT_EQ(w.code, c.status) << c.remote;
    if (!c.body.empty()) {
      EXPECT_EQ(w.body, c.body) << c.remote;
    }
  }
  auto below = NewRequest("POST", "/mcp/x");
  below.header.Set("X-Tulm-Token", "t");
  ResponseRecorder w;
  h->ServeHTTP(w, below);
  EXPECT_EQ(w.code, 404) << "only the exact path";
}

TEST_F(MCPHubTest, CloseEndsTheProtocolSessions) {
  // Sends one JSON-RPC message through the full route. The session header is left out when empty,
  // as the first request has no session yet.
  auto post = [&](const std::string& body, const std::string& session) {
    auto r = NewRequest("POST", "/mcp", body);
    r.header.Set("X-Tulm-Token", "t");
    if (!session.empty()) r.header.Set("Mcp-Session-Id", session);
    ResponseRecorder w;
    h->ServeHTTP(w, r);
    return w;
  };
  auto init = post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})", "");
  ASSERT_EQ(init.code, 200) << init.body;
  // The server assigns the session ID in its answer to initialize, and later requests have to send
  // it back.
  std::string session = init.sent_header.Get("Mcp-Session-Id");
  ASSERT_EQ(session.size(), 32u);
  // Shows that the session works before closing, so the 404 below can only come from Close.
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})", session).code, 200);
  ASSERT_TRUE(h->Close());
  // The handler still answers requests after Close, but the old session ID is no longer known.
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":3,"method":"ping"})", session).code, 404);
}

}  // namespace
}  // namespace tulm::handler
