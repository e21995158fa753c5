/*
 * Runs ExternalMCP with a real registry, an mcp.json in a temporary directory and a Python fake
 * server that logs its starts. The usual path is Write, Sync, then List: Sync only changes groups,
 * while List or a call may start a process, which the tests prove from the start log. The fixture
 * fixes the clock and queues background tasks until RunTasks, so a test decides the age of a cache
 * and what happens before a refresh. Further tests cover the result and fingerprint helpers, and
 * the watcher on its real thread with a short interval.
 */
#include "handler/mcp_external.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "base/testutil/eventually.h"
#include "base/testutil/files.h"
#include "base/timeutil.h"

namespace tulm::handler {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kFake = std::string(TULM_SOURCE_DIR) + "/tests/e2e/fakes/fake_stdio_mcp.py";

std::vector<std::string> ToolNames(const std::vector<mcp::Tool>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

// The order of the members matters: ext is built by calling Host(), which takes the address of
// registry, and it needs dir to exist already.
struct ExternalTest : ::testing::Test {
  testutil::TempDir dir{"mcpext"};
  std::string log = dir.path("fake.log");
  MCPServer registry;
  std::atomic<int> discoveries{0};
  std::mutex tasks_mu;
  std::vector<std::function<void()>> tasks;
  // Against this clock a cache written at 09:00 the same day is one hour old and counts as fresh;
  // one from 09:00 the day before is 25 hours old and counts as stale.
  mcpjson::SystemTime now = *ParseRFC3339("2026-03-02T10:00:00Z");
  std::shared_ptr<ExternalMCP> ext = ExternalMCP::New(dir.path(), Host());

  ExternalMCPHost Host() {
    ExternalMCPHost h;
    h.registry = &registry;
    h.refresh_discovery = [this]() -> Status {
      ++discoveries;
      return {};
    };
    h.caller_meta = [](const mcp::CallToolRequest&) { return Json{{"sessionId", "s1"}}; };
    // Only queues the task, which leaves room to look at the stale answer, or to sync again,
    // before the refresh runs.
    h.start_async = [this](std::function<void()> task) {
      std::lock_guard lock(tasks_mu);
      tasks.push_back(std::move(task));
    };
    h.pool_options.Stderr = process::Stdio::kNull;
    h.now = [this] { return now; };
    return h;
  }

  // The tag comes last among the arguments. It makes two entries differ in their connection
  // settings, and Starts() reads it back to tell which settings a process was started with.
  Json FakeEntry(std::string_view tag) {
    return Json{{"command", "python3"}, {"args", Json::array({kFake, "--log", log, std::string(tag)})}};
  }
  // The temporary stream is closed at the end of the statement, so the whole text is on disk
  // before the next Sync reads it.
  void Write(const Json& servers) { std::ofstream(dir.path("mcp.json")) << Json{{"mcpServers", servers}}.dump(); }
  // The start events of the fake server, as their last argument.
  std::vector<std::string> Starts() {
    std::vector<std::string> out;
    // Before the first start there is no log; the loop then reads nothing and the result is empty.
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      Json e = Json::parse(line);
      if (e["event"] == "start") out.push_back(e["argv"].back());
    }
    return out;
  }
  Result<std::vector<mcp::Tool>> List(std::string_view group) {
    // Listing runs the group's loader when its tools are not installed yet, so this call may start
    // the server.
    auto listed = registry.ListGroupTools(Context::Background(), group);
    if (!listed) return std::unexpected(listed.error());
    return listed->tools;
  }
  // Builds the "_meta" value of an entry. The hash has to be that of the entry's own settings for
  // the cache to be used.
  Json CacheOf(const std::string& hash, std::string_view update_at, Json tools) {
    return Json{{"cache", {{"tools", std::move(tools)}, {"updateAt", update_at}, {"configHash", hash}}}};
  }
  void RunTasks() {
    std::vector<std::function<void()>> run;
    {
      // The tasks are moved out under the lock and run without it, since a task that queued
      // another one would otherwise block on tasks_mu.
      std::lock_guard lock(tasks_mu);
      run.swap(tasks);
    }
    for (auto& t : run) t();
  }
  void TearDown() override { ext->Close(); }
};

TEST_F(ExternalTest, GroupsFollowTheFile) {
  // Only "a" is enabled, so "off" must not appear as a group.
  Write({{"a", FakeEntry("v1")}, {"off", Json{{"command", "x"}, {"disabled", true}}}});
  ext->Sync();
  auto groups = registry.Groups();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].Name, "mcp_a");
  EXPECT_EQ(groups[0].Description, "外部 MCP 服务: a");
  EXPECT_EQ(groups[0].Source, "external");
  EXPECT_EQ(discoveries, 1);
  EXPECT_TRUE(Starts().empty());  // nothing starts before first use

  auto tools = List("mcp_a");
  ASSERT_TRUE(tools) << tools.error().Message();
  EXPECT_THAT(ToolNames(*tools), ElementsAre("boom", "echo", "fail", "odd", "sleep"));
  EXPECT_THAT(Starts(), ElementsAre("v1"));

  // Only the description: updated in place, tools and process kept.
  Json described = FakeEntry("v1");
  // Changes MetaHash but not ConfigHash, which selects the branch that updates in place.
  described["description"] = "Mine";
  Write({{"a", described}});
  ext->Sync();
  EXPECT_EQ(registry.Groups()[0].Description, "Mine");
  ASSERT_TRUE(List("mcp_a"));
  auto call = registry.CallGroupTool(Context::Background(), "mcp_a", "echo",
                                     mcp::CallToolRequest{"echo", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(call);
  // The fake echoes what it received: the caller's metadata arrives under "tulm", and the missing
  // arguments arrive as an empty object.
  EXPECT_EQ(call->structured_content->at("_meta"), (Json{{"tulm", {{"sessionId", "s1"}}}}));
  EXPECT_EQ(call->structured_content->at("arguments"), Json::object());
  // Two listings and a call have shared one process.
  EXPECT_THAT(Starts(), ElementsAre("v1"));
  // One rebuild for the new group and one for its description.
  EXPECT_EQ(discoveries, 2);
  ext->Sync();  // nothing changed
  EXPECT_EQ(discoveries, 2);

  // New arguments: reconnect and load again.
  Write({{"a", FakeEntry("v2")}});
  // This only drops the old session; the "v2" process is started by the listing that follows.
  ext->Sync();
  ASSERT_TRUE(List("mcp_a"));
  EXPECT_THAT(Starts(), ElementsAre("v1", "v2"));

  // Text that cannot be parsed counts as a file without servers, so the group disappears.
  std::ofstream(dir.path("mcp.json")) << "{broken";
  ext->Sync();
  EXPECT_TRUE(registry.Groups().empty());
}

TEST_F(ExternalTest, AFreshCacheNeedsNoServer) {
  // This command cannot be started, so a successful listing proves that the tools came from the
  // cache.
  Json entry = {{"command", "/nonexistent/server"}};
  std::string hash = mcpjson::ConfigHash(*mcpjson::Server::FromJson(entry));
  // The three tools cover one without a schema, which gets {"type":"object"}, one whose schema
  // must be kept, and one that requires tasks and is left out.
  entry["_meta"] = CacheOf(hash, "2026-03-02T09:00:00.000Z",
                           Json::parse(R"([{"name":"t"},{"name":"u","inputSchema":{"type":"object","required":["x"]}},
                                          {"name":"v","execution":{"taskSupport":"required"}}])"));
  Write({{"x", entry}});
  ext->Sync();
  auto tools = List("mcp_x");
  ASSERT_TRUE(tools) << tools.error().Message();
  ASSERT_THAT(ToolNames(*tools), ElementsAre("t", "u"));
  EXPECT_EQ((*tools)[0].input_schema, (Json{{"type", "object"}}));
  EXPECT_EQ((*tools)[1].input_schema->at("required"), Json::array({"x"}));
  // The call does need the server. Its failure comes back as a result with is_error set, so the
  // outer Result still holds a value.
  auto call = registry.CallGroupTool(Context::Background(), "mcp_x", "t", mcp::CallToolRequest{"t", Json::object(), std::nullopt, std::nullopt});
  ASSERT_TRUE(call);
  EXPECT_TRUE(call->is_error);
  EXPECT_THAT(call->content[0].text, HasSubstr("external MCP server \"x\" is unavailable: "));
}

TEST_F(ExternalTest, AStaleCacheIsServedThenRefreshed) {
  Json entry = FakeEntry("v1");
  std::string hash = mcpjson::ConfigHash(*mcpjson::Server::FromJson(entry));
  // The cached name is one the fake does not offer, which shows which of the two lists was served.
  entry["_meta"] = CacheOf(hash, "2026-03-01T09:00:00.000Z", Json::parse(R"([{"name":"cached"}])"));
  Write({{"a", entry}});
  ext->Sync();
  auto tools = List("mcp_a");
  ASSERT_TRUE(tools);
  EXPECT_THAT(ToolNames(*tools), ElementsAre("cached"));
  EXPECT_TRUE(Starts().empty());
  // Runs the refresh queued by the first listing; the next listing finds the live tools already
  // installed.
  RunTasks();
  tools = List("mcp_a");
  ASSERT_TRUE(tools);
  EXPECT_THAT(ToolNames(*tools), ElementsAre("boom", "echo", "fail", "odd", "sleep"));
  auto file = mcpjson::DecodeFile(testutil::ReadAll(dir.path("mcp.json")));
  ASSERT_TRUE(file);
  // The cache in the file carries the fixture's clock, so it would count as fresh at the next
  // load.
  EXPECT_EQ(file->MCPServers.at("a").CacheValue->UpdateAt, "2026-03-02T10:00:00.000Z");
}

TEST_F(ExternalTest, ARefreshForAReplacedGroupInstallsNothing) {
  Json entry = FakeEntry("v1");
  std::string hash = mcpjson::ConfigHash(*mcpjson::Server::FromJson(entry));
  entry["_meta"] = CacheOf(hash, "2026-03-01T09:00:00.000Z", Json::parse(R"([{"name":"cached"}])"));
  Write({{"a", entry}});
  ext->Sync();
  ASSERT_TRUE(List("mcp_a"));
  Write({{"a", FakeEntry("v2")}});
  ext->Sync();  // the group is replaced before its refresh runs
  // The queued refresh still holds the old settings and generation. It starts "v1" and fetches its
  // tools, but the group has a newer generation by then, so the list is dropped.
  RunTasks();
  EXPECT_THAT(Starts(), ElementsAre("v1"));
  // Had the refresh installed its tools, this would need no start.
  ASSERT_TRUE(List("mcp_a"));
  EXPECT_THAT(Starts(), ElementsAre("v1", "v2"));
}

TEST(ExternalResultTest, UnknownContentKindsBecomeText) {
  auto result = mcp::CallToolResult::FromJson(Json::parse(
      R"({"content":[{"type":"text","text":"a"},{"type":"hologram","d":1},{"type":"image","data":"AA==","mimeType":"image/png"}],"isError":true,"_meta":{"k":1}})"));
  ASSERT_TRUE(result);
  // Only the middle item changes, and it loses its "d" field; the error flag and the metadata pass
  // through.
  Json out = PassOnResult(*result).ToJson();
  EXPECT_EQ(out, Json::parse(R"({"content":[{"type":"text","text":"a"},
      {"type":"text","text":"[unsupported content type \"hologram\"]"},
      {"type":"image","data":"AA==","mimeType":"image/png"}],"isError":true,"_meta":{"k":1}})"));
}

TEST(ExternalResultTest, FingerprintsSeparateConnectionFromDescription) {
  auto fp = [](std::string_view text) { return FingerprintOf(*mcpjson::Server::FromJson(Json::parse(text))); };
  auto base = fp(R"({"command":"x"})");
  auto described = fp(R"({"command":"x","description":"d"})");
  auto named = fp(R"({"command":"x","displayName":"d"})");
  auto moved = fp(R"({"command":"y"})");
  EXPECT_EQ(base.ConfigHash, described.ConfigHash);
  EXPECT_NE(base.MetaHash, described.MetaHash);
  // The same word in another field must change the hash, because the two fields are hashed as
  // separate array items.
  EXPECT_NE(described.MetaHash, named.MetaHash);
  EXPECT_NE(base.ConfigHash, moved.ConfigHash);
  EXPECT_EQ(base.MetaHash, moved.MetaHash);
}

TEST(MCPWatcherTest, RunsOncePerChangeUntilStopped) {
  std::mutex mu;
  std::string file = "a";
  std::string manifests = "m";
  std::atomic<int> file_syncs{0};
  std::atomic<int> manifest_syncs{0};
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The watcher's thread reads the strings while the test changes them, so both sides take the
  // mutex.
  auto read = [&](std::string* s) {
    std::lock_guard lock(mu);
    return *s;
  };
  MCPWatcher watcher({MCPWatch{[&] { return read(&file); }, [&] { ++file_syncs; }},
                      MCPWatch{[&] { return read(&manifests); }, [&] { ++manifest_syncs; }}},
                     ctx, 5ms);
  auto set = [&](std::string* s, std::string v) {
    std::lock_guard lock(mu);
    *s = std::move(v);
  };
  set(&file, "b");
  ASSERT_TRUE(testutil::Eventually([&] { return file_syncs == 1; }));
  EXPECT_EQ(manifest_syncs, 0);  // each signature runs only its own synchronisation
  set(&file, "");  // a deleted file is a change too
  ASSERT_TRUE(testutil::Eventually([&] { return file_syncs == 2; }));
  set(&manifests, "n");
  ASSERT_TRUE(testutil::Eventually([&] { return manifest_syncs == 1; }));
  EXPECT_EQ(file_syncs, 2);
  cancel();  // shutdown ends the watching
  // Once this returns no callback can run, so the two changes below must leave the counters as
  // they are.
  watcher.Stop();
  set(&file, "c");
  set(&manifests, "o");
  // Six intervals of 5 ms, enough for a watcher that was still polling to notice the changes.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(file_syncs, 2);
  EXPECT_EQ(manifest_syncs, 1);
}

TEST(MCPWatcherTest, StatSignature) {
  testutil::TempDir dir("mcpwatch");
  std::string path = dir.path("mcp.json");
  EXPECT_EQ(StatSignature(path), "");
  std::ofstream(path) << "{}";
  std::string first = StatSignature(path);
  // The 2 is the size in bytes of "{}".
  EXPECT_THAT(first, ::testing::MatchesRegex(R"(\[[0-9]+,2\])"));
  std::ofstream(path) << "{ }";
  // The new text has 3 bytes, so the signature differs even if both writes get the same
  // modification time.
  EXPECT_NE(StatSignature(path), first);
}

}  // namespace
}  // namespace tulm::handler
