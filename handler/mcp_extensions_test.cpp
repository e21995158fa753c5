/*
 * Runs the extension groups against a real registry and real child processes of a fake Python
 * server. Tests write manifests to a temporary directory, call Sync and then look at three things:
 * the registry's groups, the number of discovery rebuilds, and the events the fake processes
 * append to a shared log. The process id returned by the "echo" tool tells whether a process was
 * kept or restarted. The last test needs no process and compares fingerprints only.
 */
#include "handler/mcp_extensions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "base/testutil/eventually.h"
#include "base/testutil/files.h"
#include "base/testutil/log_capture.h"

namespace tulm::handler {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kFakeExtension = std::string(TULM_SOURCE_DIR) + "/tests/e2e/fakes/fake_extension.py";

// The order of the fields matters: New() reads dir, root, registry and discoveries, so ext has to
// be initialised after them.
struct ExtensionsTest : ::testing::Test {
  testutil::TempDir dir{"mcpextpkg"};
  std::string root = dir.path("extensions");
  std::string log = dir.path("events.log");
  MCPServer registry;
  std::atomic<int> discoveries{0};
  std::shared_ptr<ExtensionMCP> ext = New();

  std::shared_ptr<ExtensionMCP> New() {
    ExtensionMCPHost h;
    h.registry = &registry;
    // Counts the rebuilds, so a test can tell a pass that changed something from one that didn't.
    h.refresh_discovery = [this]() -> Status {
      ++discoveries;
      return {};
    };
    h.caller_meta = [](const mcp::CallToolRequest&) { return Json{{"sessionId", "s1"}}; };
    extpkg::PoolOptions o;
    o.WorkDir = dir.path();
    o.StopGrace = 2s;
    return ExtensionMCP::New({extpkg::Root{root}}, std::move(o), std::move(h));
  }
  void TearDown() override { (void)ext->Close(); }

  // A package of the fake server in root/acme/<name>.
  void Install(const std::string& name, Json extra = Json::object(), std::string folder = "") {
    Json m = {{"name", name},
              {"version", "1"},
              {"type", "conversation-tool"},
              {"server",
               {{"type", "python"},
                {"mcp_config", {{"command", "/usr/bin/python3"}, {"args", {kFakeExtension, "--log", log}}}}}}};
    // Replaces whole top-level keys: an extra "server" must be complete. Each install also starts
    // from the defaults, so a second one has to repeat earlier extras or they are dropped.
    m.update(extra);
    std::string path = root + "/acme/" + (folder.empty() ? name : folder);
    std::filesystem::create_directories(path);
    // The temporary stream is closed at the end of this statement, so a following Sync reads the
    // whole manifest.
    std::ofstream(path + "/manifest.json") << m.dump();
  }
  std::vector<std::string> GroupNames() {
    std::vector<std::string> out;
    for (const auto& g : registry.Groups()) out.push_back(g.Name);
    return out;
  }
  Result<mcp::CallToolResult> Call(std::string_view group, std::string_view tool) {
    return registry.CallGroupTool(Context::Background(), group, tool,
                                  mcp::CallToolRequest{std::string(tool), Json::object(), std::nullopt, std::nullopt});
  }
  // Identifies the process behind a group, starting it if needed. Gives -1 when the call fails or
  // has no structured content.
  int EchoPid(std::string_view group) {
    auto out = Call(group, "echo");
    EXPECT_TRUE(out && !out->is_error) << (out ? out->ToJson().dump() : out.error().Message());
    return out && out->structured_content ? out->structured_content->at("pid").get<int>() : -1;
  }
  int Count(std::string_view kind) {
    int n = 0;
    std::ifstream in(log);
    // Each matching line adds 1. A log that doesn't exist yet yields no lines, so the count is 0
    // before any process has started.
    for (std::string line; std::getline(in, line);) n += Json::parse(line)["event"] == kind;
    return n;
  }
};

TEST_F(ExtensionsTest, GroupsFollowThePackages) {
  Install("tool1", {{"display_name", "Tool One"}});
  Install("plain", {{"description", "Plain tools"}});
  ext->Sync();
  auto groups = registry.Groups();
  ASSERT_EQ(groups.size(), 2u);
  // Groups come back sorted by name, so "plain" is at 0 although "tool1" was installed first.
  EXPECT_EQ(groups[1].Name, "tool1");
  EXPECT_EQ(groups[1].Description, "Tool One");  // no description: the label
  EXPECT_EQ(groups[1].Source, "extension");
  EXPECT_EQ(groups[0].Description, "Plain tools");
  // Two new groups in one pass make one rebuild.
  EXPECT_EQ(discoveries, 1);
  EXPECT_EQ(Count("start"), 0);  // nothing starts before first use

  auto listed = registry.ListGroupTools(Context::Background(), "tool1");
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->tools.size(), 4u);
  int pid = EchoPid("tool1");
  auto echoed = Call("tool1", "echo");
  ASSERT_TRUE(echoed);
  // The fake echoes the metadata it received, which shows that the host's callback result arrives
  // under "tulm".
  EXPECT_EQ(echoed->structured_content->at("_meta"), (Json{{"tulm", {{"sessionId", "s1"}}}}));
  // The listing and both echo calls shared one process.
  EXPECT_EQ(Count("start"), 1);

  // A tool error and a JSON-RPC error answer both leave the process alone.
  auto failed = Call("tool1", "fail");
  ASSERT_TRUE(failed);
  // The call itself succeeds and the failure is inside the result, for a tool's own error as well
  // as for the JSON-RPC error below.
  EXPECT_TRUE(failed->is_error);
  auto broke = Call("tool1", "rpc_error");
  ASSERT_TRUE(broke);
  EXPECT_TRUE(broke->is_error);
  EXPECT_THAT(broke->content[0].text, HasSubstr("it broke"));
  EXPECT_EQ(EchoPid("tool1"), pid);

  // Only the description: updated in place, same process.
  Install("tool1", {{"display_name", "Tool One"}, {"description", "Now described"}});
  ext->Sync();
  EXPECT_EQ(registry.Groups()[1].Description, "Now described");
  EXPECT_EQ(EchoPid("tool1"), pid);
  // The registration was the first rebuild, the new description is the second.
  EXPECT_EQ(discoveries, 2);
  ext->Sync();  // nothing changed
  EXPECT_EQ(discoveries, 2);

  // A new version restarts it.
  Install("tool1", {{"version", "2"}, {"description", "Now described"}});
  // The display name is dropped here as well, so both hashes differ and the group is replaced
  // instead of updated in place.
  ext->Sync();
  // Read without waiting: by the time Sync returns, the old process must have logged its end.
  EXPECT_EQ(Count("term"), 1);
  int second = EchoPid("tool1");
  EXPECT_NE(second, pid);

  // A killed process is started again by the next call.
  ASSERT_EQ(::kill(second, SIGKILL), 0);
  // Signal 0 only tests for existence. A killed child still counts as existing until it has been
  // reaped, hence the polling.
  ASSERT_TRUE(testutil::Eventually([&] { return ::kill(second, 0) != 0; }));
  // No Sync in between: the tool handler asks the pool for a session on each call, and that brings
  // up a new process.
  int third = EchoPid("tool1");
  EXPECT_NE(third, second);

  // Removed: the group goes and the process ends.
  std::filesystem::remove_all(root + "/acme/tool1");
  ext->Sync();
  EXPECT_THAT(GroupNames(), ElementsAre("plain"));
  // The process killed by SIGKILL could log nothing, so the two are the version change and this
  // removal.
  EXPECT_EQ(Count("term"), 2);
  // One rebuild each for the registration, the description, the version and the removal; the
  // restart after the kill added none.
  EXPECT_EQ(discoveries, 4);
}

TEST_F(ExtensionsTest, HostGroupNamesAndFailedStarts) {
  // Takes the name "session" first, so the check of its description below would reveal a package
  // that replaced it.
  MCPToolGroup session{"session", "Built in", "", nullptr};
  ASSERT_TRUE(registry.RegisterGroup(session, {}));
  Install("session");
  Install("mcp_x");
  Install("orchestrator");
  // This fake exits before it announces a port, so each attempt to load the group fails.
  Install("bad", {{"server", {{"type", "python"}, {"mcp_config", {{"command", "/usr/bin/python3"},
                                                                  {"args", {kFakeExtension, "--log", log, "--announce", "exit"}}}}}}});
  testutil::LogCapture logs;
  ext->Sync();
  ext->Sync();
  // Only the description differs; the server entry is repeated so that StartHash stays the same.
  // The third pass thus has a real change to apply and still must not repeat the warnings.
  Install("bad", {{"description", "changed"}, {"server", {{"type", "python"}, {"mcp_config", {{"command", "/usr/bin/python3"},
      {"args", {kFakeExtension, "--log", log, "--announce", "exit"}}}}}}});
  ext->Sync();
  auto warned = logs.With("skip extension named like a group of the host");
  ASSERT_EQ(warned.size(), 3u);  // once each, not at every synchronisation
  // "bad" is registered although its process can't start, because Sync starts nothing.
  EXPECT_THAT(GroupNames(), ElementsAre("bad", "session"));
  EXPECT_EQ(registry.Groups()[1].Description, "Built in");

  for (int attempt = 0; attempt < 2; ++attempt) {  // each call tries again
    auto listed = registry.ListGroupTools(Context::Background(), "bad");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().Message(), "extension \"bad\" exited before announcing its MCP port");
  }
  // One start per attempt: a failed load is not remembered.
  EXPECT_EQ(Count("start"), 2);
}

TEST(ExtensionFingerprintTest, StartAndDescriptionApart) {
  auto fp = [](std::string_view text, std::string dir = "/d") {
    auto m = extpkg::Manifest::FromJson(Json::parse(text)).value();
    // The directory is no part of the JSON text, so it is set by hand; the default keeps it equal
    // wherever a case doesn't vary it.
    m.Dir = std::move(dir);
    return ExtensionFingerprintOf(m);
  };
  auto base = fp(R"({"name":"a","server":{"type":"python","mcp_config":{"command":"x"}}})");
  auto described = fp(R"({"name":"a","description":"d","keywords":["k"],"server":{"type":"python","mcp_config":{"command":"x"}}})");
  auto versioned = fp(R"({"name":"a","version":"2","server":{"type":"python","mcp_config":{"command":"x"}}})");
  auto configured = fp(R"({"name":"a","user_config":{"k":{"default":1}},"server":{"type":"python","mcp_config":{"command":"x"}}})");
  auto moved = fp(R"({"name":"a","server":{"type":"python","mcp_config":{"command":"x"}}})", "/elsewhere");
  EXPECT_EQ(base.StartHash, described.StartHash);
  EXPECT_NE(base.MetaHash, described.MetaHash);
  // Each of these changes a single input of StartHash (version, user configuration or directory)
  // and must leave MetaHash alone.
  for (const auto& other : {versioned, configured, moved}) {
    EXPECT_NE(base.StartHash, other.StartHash);
    EXPECT_EQ(base.MetaHash, other.MetaHash);
  }
  EXPECT_TRUE(IsHostGroupName("mcp_") && IsHostGroupName("orchestrator") && !IsHostGroupName("Session"));
}

}  // namespace
}  // namespace tulm::handler
