/*
 * Exercises an MCPServer as a registry of single tools and named tool groups, then the typed
 * adapters that turn C++ records into tool schemas, arguments and results. The registry tests
 * build registrations with small helpers, pass them through the register, replace and call
 * methods, and read the outcome back from listings and error texts. Tests of concurrent loads hold
 * a loader on a promise, so the test thread decides what happens while the load runs; the promise
 * has to be fulfilled before the held call is waited for. The typed tests use registrations
 * directly, with no server in between.
 */
#include "handler/mcp_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/testutil/eventually.h"
#include "handler/mcp.h"
#include "handler/mcp_testing.h"

namespace tulm::handler {
namespace {

using namespace std::chrono_literals;

using testing::ParseJson;

ContextPtr Bg() { return Context::Background(); }

// The plain object schema is what registration asks for at least; a tool whose input schema has
// another type is refused, as the "open" case below shows.
mcp::Tool ToolDef(std::string name) {
  mcp::Tool t;
  t.name = std::move(name);
  t.input_schema = Json{{"type", "object"}};
  return t;
}

// A tool that answers with its own name and the arguments it got.
MCPToolRegistration Named(std::string name, std::string answer = "") {
  // Without an answer the tool replies with its name. A separate answer lets a test tell which of
  // several registrations under one name is serving: Named("top", "third") is called as "top" but
  // replies "third".
  if (answer.empty()) answer = name;
  return MCPToolRegistration{ToolDef(name), [answer](const ContextPtr&, const mcp::CallToolRequest& r) {
                               mcp::CallToolResult out;
                               out.content.push_back(mcp::Content::Text(answer));
                               // Absent arguments are echoed as JSON null, so they stay distinct
                               // from an empty object. The wrapping object matters too, because
                               // the server passes structured content on only when it is an
                               // object.
                               out.structured_content = Json{{"arguments", r.arguments.value_or(Json(nullptr))}};
                               return Result<mcp::CallToolResult>(std::move(out));
                             }};
}

// Order and duplicates are kept, since the tests rely on both: {"a", "b", "a"} must reach the
// registry as three entries, and unsorted input shows that listings are sorted.
std::vector<MCPToolRegistration> Tools(std::initializer_list<std::string> names) {
  std::vector<MCPToolRegistration> out;
  for (const std::string& n : names) out.push_back(Named(n));
  return out;
}

// Keeps the order of the listing, so comparing the result with a vector checks sorting as well as
// membership.
std::vector<std::string> Names(const std::vector<mcp::Tool>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

std::string FirstText(const mcp::CallToolResult& r) { return r.content.empty() ? "" : r.content[0].text; }

// Leaving out the arguments gives a request that has none, which is not the same as passing an
// empty object.
mcp::CallToolRequest Call(std::string name, std::optional<Json> arguments = std::nullopt) {
  mcp::CallToolRequest r;
  r.name = std::move(name);
  r.arguments = std::move(arguments);
  return r;
}

// A Status is true on success, so the empty string stands for success and one table column can
// hold both outcomes.
std::string ErrText(const Status& st) { return st ? "" : st.error().Message(); }

// The cases share one server and run in table order, so later rows build on earlier ones: "again"
// fails only because "first" succeeded, and "group" succeeds only because the refused lists before
// it left no group "g" behind. The checks after the loop read the state that all the rows together
// produced.
TEST(MCPRegistryTest, RegistrationRules) {
  MCPServer s;
  MCPToolRegistration no_handler{ToolDef("x"), nullptr};
  // The handler is taken from a complete registration, so the missing tool definition is the one
  // thing wrong here.
  MCPToolRegistration no_tool{std::nullopt, Named("x").Handler};
  MCPToolRegistration no_name = Named("x");
  no_name.Tool->name = "";
  MCPToolRegistration open_input = Named("open");
  open_input.Tool->input_schema = Json{{"type", "string"}};
  struct Case {
    const char* what;
    std::function<Status()> op;
    std::string error;
  } cases[] = {
      {"no handler", [&] { return s.Register(no_handler); }, "MCP tool registration is incomplete"},
      {"no tool", [&] { return s.Register(no_tool); }, "MCP tool registration is incomplete"},
      {"no name", [&] { return s.RegisterGroup({"g"}, {no_name}); }, "MCP tool registration is incomplete"},
      {"twice in one list", [&] { return s.RegisterGroup({"g"}, Tools({"a", "b", "a"})); },
       R"(MCP tool "a" is registered twice)"},
      {"no object input schema", [&] { return s.Register(open_input); },
       R"(MCP tool "open": the input schema must be an object schema)"},
      {"first", [&] { return s.Register(Named("top")); }, ""},
      {"again", [&] { return s.Register(Named("top", "second")); }, R"(MCP tool "top" is already registered)"},
      {"upsert replaces", [&] { return s.UpsertTool(Named("top", "third")); }, ""},
      {"empty group name before tools", [&] { return s.RegisterGroup({""}, {no_tool}); }, "MCP group name is required"},
      {"empty name on replace", [&] { return s.ReplaceGroup({""}, {}); }, "MCP group name is required"},
      {"empty name on update", [&] { return s.UpdateGroupMetadata({""}); }, "MCP group name is required"},
      {"group", [&] { return s.RegisterGroup({"g", "one"}, Tools({"a"})); }, ""},
      {"group again", [&] { return s.RegisterGroup({"g"}, {}); }, R"(MCP group "g" is already registered)"},
      {"update unknown", [&] { return s.UpdateGroupMetadata({"nosuch", "d"}); }, R"(MCP group "nosuch" is not registered)"},
      {"bad replace changes nothing", [&] { return s.ReplaceGroup({"g", "two"}, {no_handler}); },
       "MCP tool registration is incomplete"},
  };
  // The row with both an empty group name and an incomplete tool expects the name error, which
  // fixes the order of the two checks.
  for (const Case& c : cases) EXPECT_EQ(ErrText(c.op()), c.error) << c.what;

  // Removing a group that does not exist is a no-op; the state checked below is unaffected.
  s.RemoveGroup("nosuch");
  // Only the tool registered on its own is listed. Tool "a" of group "g" can be reached through
  // the group alone.
  EXPECT_EQ(Names(s.ListTools()), std::vector<std::string>{"top"});
  auto top = s.CallTool(Bg(), Call("top"));
  ASSERT_TRUE(top);
  // "second" was refused by Register and left the old handler in place, then UpsertTool put
  // "third" over it.
  EXPECT_EQ(FirstText(*top), "third");
  auto listed = s.ListGroupTools(Bg(), "g");
  ASSERT_TRUE(listed);
  // The failed replacement carried the description "two" along with its bad tool. Still reading
  // "one" proves that the tools are checked before any metadata is merged.
  EXPECT_EQ(listed->group.Description, "one");
  EXPECT_EQ(Names(listed->tools), std::vector<std::string>{"a"});
  auto unknown = s.CallTool(Bg(), Call("nosuch"));
  ASSERT_FALSE(unknown);
  // A missing top-level tool is a protocol error with a code. It is not a tool result marked as an
  // error, which is how the entry tools report their failures.
  ASSERT_NE(mcp::AsRpcError(unknown.error()), nullptr);
  EXPECT_EQ(mcp::AsRpcError(unknown.error())->code, mcp::kInvalidParams);
}

TEST(MCPRegistryTest, GroupsListAndCallByExactName) {
  MCPServer s;
  ASSERT_TRUE(s.RegisterGroup({"beta", "b", "external"}, Tools({"zed", "alpha", "mid"})));
  ASSERT_TRUE(s.RegisterGroup({"alpha"}, {}));
  auto groups = s.Groups();
  ASSERT_EQ(groups.size(), 2u);
  // Groups come back sorted by name: "alpha" was registered second but is listed first.
  EXPECT_EQ(groups[0].Name, "alpha");
  EXPECT_EQ(groups[1].Source, "external");

  auto listed = s.ListGroupTools(Bg(), "beta");
  ASSERT_TRUE(listed);
  EXPECT_EQ(Names(listed->tools), (std::vector<std::string>{"alpha", "mid", "zed"}));
  // Copies: changing them changes nothing in the registry.
  listed->tools[0].description = "changed";
  // A second listing is fetched because the first one is the copy that was just changed.
  EXPECT_FALSE(s.ListGroupTools(Bg(), "beta")->tools[0].description.has_value());

  // The group tool is looked up by the separate name argument; the request carries the arguments
  // on to the handler, which echoes them in its structured content.
  auto called = s.CallGroupTool(Bg(), "beta", "mid", Call("mid", Json{{"k", 1}}));
  ASSERT_TRUE(called);
  EXPECT_EQ(FirstText(*called), "mid");
  EXPECT_EQ(called->structured_content, ParseJson(R"({"arguments":{"k":1}})"));

  // Names match byte for byte, with no trimming and no case folding. The last row asks "alpha" for
  // a tool that only "beta" has, so a lookup must not fall through to another group.
  struct Miss {
    std::string group, tool, error;
  } misses[] = {
      {" beta", "mid", R"(MCP group " beta" is not registered)"},
      {"Beta", "mid", R"(MCP group "Beta" is not registered)"},
      {"beta", "MID", R"(MCP tool "MID" is not registered in group "beta")"},
      {"alpha", "mid", R"(MCP tool "mid" is not registered in group "alpha")"},
  };
  for (const Miss& m : misses) {
    auto r = s.CallGroupTool(Bg(), m.group, m.tool, Call(m.tool));
    ASSERT_FALSE(r) << m.group << "/" << m.tool;
    EXPECT_EQ(r.error().Message(), m.error);
  }
  s.RemoveGroup("beta");
  // A removed group gives the same error as one that was never registered.
  EXPECT_EQ(s.ListGroupTools(Bg(), "beta").error().Message(), R"(MCP group "beta" is not registered)");
}

TEST(MCPRegistryTest, ReplaceMergesMetadataAndKeepsOldValuesForEmptyOnes) {
  MCPServer s;
  // Counts the loader's runs, so the test can tell tools that were loaded from tools that were
  // handed in.
  std::atomic<int> loads = 0;
  MCPGroupLoader loader = [&](const ContextPtr&) -> Result<std::vector<MCPToolRegistration>> {
    ++loads;
    return Tools({"loaded"});
  };
  // With both a loader and tools given, the group starts out as loaded and the loader is merely
  // kept for later.
  ASSERT_TRUE(s.RegisterGroup({"g", "old", "external", loader}, Tools({"cached"})));
  // Description, source and loader are empty here, which means "keep the old value". The tool list
  // is different: it is replaced outright.
  ASSERT_TRUE(s.ReplaceGroup({"g"}, Tools({"new"})));
  // The empty description keeps "old" while the source changes from "external" to "extension". The
  // tools are not touched.
  ASSERT_TRUE(s.UpdateGroupMetadata({"g", "", "extension"}));
  auto listed = s.ListGroupTools(Bg(), "g");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->group.Description, "old");
  EXPECT_EQ(listed->group.Source, "extension");
  EXPECT_FALSE(listed->group.Loader) << "copies never carry the loader";
  EXPECT_EQ(Names(listed->tools), std::vector<std::string>{"new"});
  EXPECT_EQ(loads, 0) << "a group with tools is loaded";
  // An empty list with the loader kept makes it lazy again.
  ASSERT_TRUE(s.ReplaceGroup({"g"}, {}));
  // The listing finds no tools but a loader, so it runs the loader first: the count goes from 0 to
  // 1.
  EXPECT_EQ(Names(s.ListGroupTools(Bg(), "g")->tools), std::vector<std::string>{"loaded"});
  EXPECT_EQ(loads, 1);
  // ReplaceGroup of a missing group creates it.
  ASSERT_TRUE(s.ReplaceGroup({"fresh", "d"}, Tools({"t"})));
  // The two groups are "g" and the newly created "fresh".
  EXPECT_EQ(s.Groups().size(), 2u);
}

// Two threads reach an unloaded group at about the same time, one listing and one calling. One of
// them runs the loader and the other has to wait for that same load. The order of the two does not
// matter to the test.
TEST(MCPRegistryTest, LazyGroupsLoadOnceOnFirstAccess) {
  MCPServer s;
  std::atomic<int> runs = 0;
  std::promise<void> release;
  // A shared future can be waited on by any number of loader runs. Should a second run start by
  // mistake, it shows up in the count instead of failing on a used-up future.
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(s.RegisterGroup({"lazy", "", "external",
                               [&](const ContextPtr&) -> Result<std::vector<MCPToolRegistration>> {
                                 ++runs;
                                 released.wait();
                                 return Tools({"t1", "t0"});
                               }},
                              {}));
  auto first = std::async(std::launch::async, [&] { return s.ListGroupTools(Bg(), "lazy"); });
  auto second = std::async(std::launch::async, [&] { return s.CallGroupTool(Bg(), "lazy", "t0", Call("t0")); });
  // Waits until a loader run has begun; checking earlier could pass simply because no load had
  // started yet.
  ASSERT_TRUE(testutil::Eventually([&] { return runs.load() == 1; }, 5s));
  // While the loader runs, nothing of the registry is held.
  EXPECT_TRUE(s.RegisterGroup({"other"}, Tools({"o"})));
  // Another group can be registered and called while the load hangs. If the registry lock were
  // held during the load, these calls would block, because the release comes only after them.
  EXPECT_TRUE(s.CallGroupTool(Bg(), "other", "o", Call("o")));
  // Listing the groups needs no tools, so it neither waits for the load nor starts one.
  EXPECT_EQ(s.Groups().size(), 2u);
  // Has to come before the futures are read, as both threads are blocked until the loader returns.
  release.set_value();
  auto listed = first.get();
  ASSERT_TRUE(listed);
  EXPECT_EQ(Names(listed->tools), (std::vector<std::string>{"t0", "t1"}));
  auto called = second.get();
  ASSERT_TRUE(called);
  EXPECT_EQ(FirstText(*called), "t0");
  // Both callers were served by a single run.
  EXPECT_EQ(runs, 1);
}

TEST(MCPRegistryTest, LoaderFailuresAndEmptyLoads) {
  MCPServer s;
  int runs = 0;
  // Read by the loader on each run, so the test can switch it from failing to succeeding without
  // registering the group again.
  bool fail = true;
  ASSERT_TRUE(s.RegisterGroup({"g", "", "", [&](const ContextPtr&) -> Result<std::vector<MCPToolRegistration>> {
                                 ++runs;
                                 if (fail) return std::unexpected(Error("connect: refused"));
                                 return std::vector<MCPToolRegistration>{};
                               }},
                              {}));
  auto failed = s.ListGroupTools(Bg(), "g");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "connect: refused");
  // The loader's error reaches a caller of CallGroupTool unchanged, just as it reached the listing
  // above.
  EXPECT_EQ(s.CallGroupTool(Bg(), "g", "t", Call("t")).error().Message(), "connect: refused");
  EXPECT_EQ(runs, 2) << "a failed load is tried again on the next access";
  fail = false;
  auto empty = s.ListGroupTools(Bg(), "g");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->tools.empty());
  // The message now speaks of the tool and not of the load, because the empty load succeeded and
  // the lookup went on to the tool name.
  EXPECT_EQ(s.CallGroupTool(Bg(), "g", "t", Call("t")).error().Message(),
            R"(MCP tool "t" is not registered in group "g")");
  EXPECT_EQ(runs, 3) << "loaded, even with nothing in it";
}

// A load takes time, and the group may change under it. The loader's result may be installed only
// if the group is still as it was when the load began; both halves of the test break that
// condition while the loader is held.
TEST(MCPRegistryTest, ALoadOvertakenByAReplacementInstallsNothing) {
  MCPServer s;
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> runs = 0;
  ASSERT_TRUE(s.RegisterGroup({"g", "", "external",
                               [&](const ContextPtr&) -> Result<std::vector<MCPToolRegistration>> {
                                 // Only the first run is held. A later run would return "unused",
                                 // so a needless reload would be visible both in the names and in
                                 // the count.
                                 if (++runs == 1) {
                                   started.set_value();
                                   released.wait();
                                   return Tools({"stale"});
                                 }
                                 return Tools({"unused"});
                               }},
                              {}));
  auto listing = std::async(std::launch::async, [&] { return s.ListGroupTools(Bg(), "g"); });
  // Makes sure the loader is already running before the replacement. Otherwise ReplaceGroup could
  // come first and the group would not need loading at all.
  started.get_future().wait();
  // A configuration sync brings the group's current tools meanwhile.
  ASSERT_TRUE(s.ReplaceGroup({"g"}, Tools({"current"})));
  release.set_value();
  auto listed = listing.get();
  ASSERT_TRUE(listed);
  // The listing that started the load also gets the replacement's tools, although its own loader
  // returned "stale".
  EXPECT_EQ(Names(listed->tools), std::vector<std::string>{"current"});
  EXPECT_EQ(Names(s.ListGroupTools(Bg(), "g")->tools), std::vector<std::string>{"current"});
  EXPECT_EQ(runs, 1);

  // Removed while loading: the load's tools go nowhere.
  std::promise<void> started2, release2;
  // This loader can run only once, since a promise hands out its future a single time and takes a
  // single value. The test expects no more than that.
  ASSERT_TRUE(s.RegisterGroup({"h", "", "", [&](const ContextPtr&) -> Result<std::vector<MCPToolRegistration>> {
                                 started2.set_value();
                                 release2.get_future().wait();
                                 return Tools({"stale"});
                               }},
                              {}));
  auto gone = std::async(std::launch::async, [&] { return s.ListGroupTools(Bg(), "h"); });
  started2.get_future().wait();
  s.RemoveGroup("h");
  release2.set_value();
  // The group is gone when the load ends, so the listing fails as it would for an unknown group,
  // even though its loader succeeded.
  EXPECT_EQ(gone.get().error().Message(), R"(MCP group "h" is not registered)");
  // Only "g" is left; the finished load did not bring "h" back.
  EXPECT_EQ(s.Groups().size(), 1u);
}

TEST(MCPRegistryTest, AWaiterForALoadLeavesWhenItsContextEnds) {
  MCPServer s;
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(s.RegisterGroup({"slow", "", "", [&](const ContextPtr&) -> Result<std::vector<MCPToolRegistration>> {
                                 started.set_value();
                                 released.wait();
                                 return Tools({"t"});
                               }},
                              {}));
  auto loading = std::async(std::launch::async, [&] { return s.ListGroupTools(Bg(), "slow"); });
  // The load must belong to the other thread. If the call below got there first, it would run the
  // loader itself instead of waiting for a load.
  started.get_future().wait();
  auto [ctx, cancel] = WithTimeout(Bg(), 50ms);
  // Joins the load in progress and gives up after 50 ms. The loader is still held at that point,
  // so nothing but the deadline can end this wait.
  auto waited = s.CallGroupTool(ctx, "slow", "t", Call("t"));
  ASSERT_FALSE(waited);
  EXPECT_TRUE(Is(waited.error(), ErrDeadlineExceeded()));
  release.set_value();
  // A waiter that leaves does not cancel the load: the thread that started it still gets its
  // tools.
  EXPECT_TRUE(loading.get());
}

TEST(MCPRegistryTest, HandlersRunWithoutTheRegistryLock) {
  MCPServer s;
  // A handler that changes the registry would deadlock under its lock.
  ASSERT_TRUE(s.Register(MCPToolRegistration{
      ToolDef("reentrant"), [&](const ContextPtr&, const mcp::CallToolRequest&) -> Result<mcp::CallToolResult> {
        // Takes the write path and then the call path of the same server from inside a running
        // handler, so both would have to wait for a lock held by the outer call.
        if (auto st = s.ReplaceGroup({"made"}, Tools({"t"})); !st) return std::unexpected(st.error());
        return s.CallGroupTool(Bg(), "made", "t", Call("t"));
      }}));
  auto r = s.CallTool(Bg(), Call("reentrant"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(FirstText(*r), "t");
}

TEST(MCPRegistryTest, ResultsCarryStructuredContentOnlyAsAnObject) {
  MCPServer s;
  // Builds a tool "v" that sets structured content and no text, so any text in the result was
  // added by the server.
  auto returning = [](Json value) {
    return MCPToolRegistration{ToolDef("v"), [value](const ContextPtr&, const mcp::CallToolRequest&) {
                                 mcp::CallToolResult r;
                                 r.structured_content = value;
                                 return Result<mcp::CallToolResult>(r);
                               }};
  };
  ASSERT_TRUE(s.UpsertTool(returning(Json::array({1, 2}))));
  auto r = s.CallTool(Bg(), Call("v"));
  ASSERT_TRUE(r);
  // An array is not allowed as structured content. The server moves it into the text as compact
  // JSON, so [1, 2] arrives as "[1,2]".
  EXPECT_FALSE(r->structured_content);
  EXPECT_EQ(FirstText(*r), "[1,2]");
  ASSERT_TRUE(s.UpsertTool(returning(Json{{"a", 1}})));
  EXPECT_EQ(s.CallTool(Bg(), Call("v"))->structured_content, ParseJson(R"({"a":1})"));
}

// ---- typed tools ----

struct Sample {
  std::string Name;
  std::string Note;
  McpObject Extra;
};
// The pointer only selects the overload for the type and is not read. Each entry gives the JSON
// name, the member and a description; the trailing true marks a field as optional, which keeps it
// out of the schema's "required" list.
constexpr auto McpFieldsOf(const Sample*) {
  return std::make_tuple(McpFieldDef("name", &Sample::Name, "the name"), McpFieldDef("note", &Sample::Note, "", true),
                         McpFieldDef("extra", &Sample::Extra, "an object", true));
}

struct SampleOut {
  MCPToolGroup Group;
  std::vector<mcp::Tool> Tools;
  std::vector<std::string> Tags;
};
// "group" and "tools" are required and "tags" is optional, so an empty list can be tested in both
// roles: as a required field it has to appear, as an optional one it is left out.
constexpr auto McpFieldsOf(const SampleOut*) {
  return std::make_tuple(McpFieldDef("group", &SampleOut::Group), McpFieldDef("tools", &SampleOut::Tools),
                         McpFieldDef("tags", &SampleOut::Tags, "", true));
}

TEST(MCPTypedToolTest, SchemasComeFromTheFieldList) {
  EXPECT_EQ(McpSchemaOf<Sample>(), ParseJson(R"({"type":"object","additionalProperties":false,
      "properties":{"name":{"type":"string","description":"the name"},"note":{"type":"string"},
                    "extra":{"type":"object","description":"an object"}},
      "required":["name"]})"));
  EXPECT_EQ(McpSchemaOf<McpNoInput>(), ParseJson(R"({"type":"object","properties":{},"additionalProperties":false})"));
  Json out = McpSchemaOf<SampleOut>();
  EXPECT_EQ(out["required"], ParseJson(R"(["group","tools"])"));
  // The schema of a nested record comes from that record's own field list, in which only the name
  // is required.
  EXPECT_EQ(out["properties"]["group"]["required"], ParseJson(R"(["name"])"));
  EXPECT_EQ(out["properties"]["tools"]["type"], "array");
  EXPECT_EQ(out["properties"]["tools"]["items"]["type"], "object");

  auto typed = NewMCPToolRegistration<Sample, SampleOut>(
      ToolDef("typed"), [](const ContextPtr&, const mcp::CallToolRequest&, const Sample&) -> Result<SampleOut> {
        return SampleOut{};
      });
  EXPECT_EQ(typed.Tool->input_schema, ParseJson(R"({"type":"object"})")) << "a definition's own schema is kept";
  EXPECT_EQ(typed.Tool->output_schema, McpSchemaOf<SampleOut>());
  // This definition has no input schema, unlike those from ToolDef, so the one derived from the
  // input type is filled in.
  mcp::Tool bare;
  bare.name = "open";
  auto open = NewMCPToolRegistration<McpNoInput, McpOpenValue>(
      bare, [](const ContextPtr&, const mcp::CallToolRequest&, const McpNoInput&) -> Result<McpOpenValue> {
        return McpOpenValue();
      });
  EXPECT_EQ(open.Tool->input_schema, McpSchemaOf<McpNoInput>());
  EXPECT_FALSE(open.Tool->output_schema) << "an open result publishes no output schema";
  // A handler that returns a finished CallToolResult decides on the content itself, so there is no
  // record type to derive an output schema from.
  auto passed = NewMCPToolRegistration<Sample, mcp::CallToolResult>(
      ToolDef("passed"), [](const ContextPtr&, const mcp::CallToolRequest&, const Sample&) -> Result<mcp::CallToolResult> {
        return mcp::CallToolResult{};
      });
  EXPECT_FALSE(passed.Tool->output_schema);
}

TEST(MCPTypedToolTest, ArgumentsDecodeAsARecordAndFailuresAreToolErrors) {
  // Holds the input of the latest handler call, which lets the end of the test check that the
  // handler was not entered.
  std::optional<Sample> seen;
  auto reg = NewMCPToolRegistration<Sample, McpOpenValue>(
      ToolDef("t"), [&](const ContextPtr&, const mcp::CallToolRequest&, const Sample& in) -> Result<McpOpenValue> {
        seen = in;
        if (in.Name == "boom") return std::unexpected(Error("it broke"));
        if (in.Name == "null") return McpOpenValue();
        if (in.Name == "list") return McpOpenValue::array({1, "two"});
        // The keys are added in non-alphabetical order on purpose. The expected text has "zeta"
        // first, so the open value must keep insertion order.
        McpOpenValue out = McpOpenValue::object();
        out["zeta"] = in.Name;
        out["alpha"] = in.Note;
        return out;
      });
  struct Case {
    std::optional<std::string> arguments;
    bool is_error;
    std::string text;
    std::optional<std::string> structured;
  } cases[] = {
      {R"({"name":"x","note":"n","unknown":[1]})", false, R"({"zeta":"x","alpha":"n"})", R"({"zeta":"x","alpha":"n"})"},
      {R"({"NAME":"x","note":null})", false, R"({"zeta":"x","alpha":""})", R"({"zeta":"x","alpha":""})"},
      {std::nullopt, false, R"({"zeta":"","alpha":""})", R"({"zeta":"","alpha":""})"},
      {R"({"name":5})", true, R"(json: cannot unmarshal number into field "name" of type string)", std::nullopt},
      {R"({"name":"x","extra":"no"})", true, R"(json: cannot unmarshal string into field "extra" of type object)",
       std::nullopt},
      {R"({"name":"boom"})", true, "it broke", std::nullopt},
      {R"({"name":"list"})", false, R"([1,"two"])", std::nullopt},
  };
  // Decoding is more lenient than the published schema: unknown fields are ignored, "NAME" fills
  // "name", null leaves a field empty, and absent arguments give an empty record although "name"
  // is required. Only a value of the wrong type is refused.
  for (const Case& c : cases) {
    mcp::CallToolRequest req = Call("t", c.arguments ? std::optional<Json>(ParseJson(*c.arguments)) : std::nullopt);
    auto r = reg.Handler(Bg(), req);
    // Both decoding errors and errors from the handler arrive as a successful call whose result is
    // marked as an error, with the message as its text.
    ASSERT_TRUE(r) << c.arguments.value_or("none");
    EXPECT_EQ(r->is_error, c.is_error) << c.arguments.value_or("none");
    ASSERT_EQ(r->content.size(), 1u);
    EXPECT_EQ(r->content[0].text, c.text);
    EXPECT_EQ(r->structured_content, c.structured ? std::optional<Json>(ParseJson(*c.structured)) : std::nullopt);
  }
  auto none = reg.Handler(Bg(), Call("t", ParseJson(R"({"name":"null"})")));
  ASSERT_TRUE(none);
  // A null result produces no content block at all, not the text "null".
  EXPECT_TRUE(none->content.empty());
  EXPECT_FALSE(none->structured_content);
  // Clears the record left by the calls above; without this the check below would fail whatever
  // the adapter did.
  seen.reset();
  (void)reg.Handler(Bg(), Call("t", ParseJson(R"({"name":3})")));
  EXPECT_FALSE(seen) << "the handler is not called with arguments that do not decode";
}

TEST(MCPTypedToolTest, RecordResultsMeetTheirOwnOutputSchema) {
  auto reg = NewMCPToolRegistration<McpNoInput, SampleOut>(
      ToolDef("t"), [](const ContextPtr&, const mcp::CallToolRequest&, const McpNoInput&) -> Result<SampleOut> {
        SampleOut out;
        out.Group = MCPToolGroup{"g", "", "external", nullptr};
        mcp::Tool tool = ToolDef("x");
        // Entries in extra are written beside the tool's known fields, as the expected JSON shows,
        // and not under a key named "extra".
        tool.extra["annotations"] = Json{{"readOnlyHint", true}};
        out.Tools.push_back(tool);
        return out;
      });
  auto r = reg.Handler(Bg(), Call("t"));
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->structured_content);
  EXPECT_EQ(*r->structured_content, ParseJson(R"({"group":{"name":"g","source":"external"},
      "tools":[{"name":"x","inputSchema":{"type":"object"},"annotations":{"readOnlyHint":true}}]})"));
  // An empty string means that no violation was found. The value is held against the schema that
  // this same registration publishes.
  EXPECT_EQ(testing::SchemaViolation(*r->structured_content, *reg.Tool->output_schema), "");
  EXPECT_EQ(ParseJson(r->content[0].text), *r->structured_content);
  // An empty list is [], never null: null would break the schema.
  auto empty = NewMCPToolRegistration<McpNoInput, SampleOut>(
      ToolDef("e"), [](const ContextPtr&, const mcp::CallToolRequest&, const McpNoInput&) -> Result<SampleOut> {
        return SampleOut{MCPToolGroup{"g"}, {}, {}};
      });
  auto e = empty.Handler(Bg(), Call("e"));
  // "tools" is required and appears as an empty list, while the empty optional fields, such as the
  // group's source and the tags, are left out.
  EXPECT_EQ(*e->structured_content, ParseJson(R"({"group":{"name":"g"},"tools":[]})"));
  EXPECT_EQ(testing::SchemaViolation(*e->structured_content, *empty.Tool->output_schema), "");
  // The check itself catches a result that breaks its schema.
  EXPECT_NE(testing::SchemaViolation(ParseJson(R"({"group":{"name":"g"},"tools":null})"), *empty.Tool->output_schema),
            "");
}

}  // namespace
}  // namespace tulm::handler
