/*
 * Tests of how an extension package goes from a manifest on disk to a command that can be started.
 * The first group decodes manifests, finds them below the roots and merges them by name. The next
 * reads stored parameters from an SQLite file and puts them into placeholders. The last feeds a
 * manifest and its parameters to BuildCommand and checks the program, arguments and environment.
 * Files live in temporary folders, and most launch tests use a FakeResolver, so no Python or Node
 * has to be installed.
 */
#include "internal/extpkg/extpkg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "base/testutil/files.h"
#include "base/testutil/log_capture.h"
#include "internal/sqlite/sqlite.h"

namespace tulm::extpkg {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The parent folders are made first because an output stream does not create them. An existing
// file is truncated, so a second call replaces the text, which the signature test relies on. The
// stream is a temporary, closed at the end of its statement, so the text is in the file before the
// function returns.
void WriteText(const std::string& file, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  std::ofstream(file) << text;
}

// A std::map iterates in key order, so the result is sorted and can be compared with ElementsAre
// directly.
std::vector<std::string> Keys(const std::map<std::string, Manifest>& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

// Decodes the two layers from JSON text, the user's values first and the defaults second, so a
// test can show which layer wins without a database.
AgentParam ParamsOf(std::string_view user, std::string_view defaults) {
  return AgentParam{ParamSection::Decode(std::string(user)), ParamSection::Decode(std::string(defaults))};
}

// ---- manifests and roots ------------------------------------------------------

TEST(ManifestTest, DecodingAndClassification) {
  // The last two flags are compared only when the manifest is readable; in the unreadable rows
  // they are just filler.
  struct Case {
    std::string_view json;
    bool readable;
    bool conversation;
    bool runnable;
  };
  const Case cases[] = {
      {R"({"name":"a","type":"conversation-tool","server":{"type":"python","mcp_config":{"command":"python3"}}})",
       true, true, true},
      // Keys match without regard to case; unknown keys are ignored.
      {R"({"NAME":"a","Type":"conversation-tool","other":1,"server":{"type":"x","mcp_config":{"Command":"x"}}})",
       true, true, true},
      // The keyword alone marks a conversation tool.
      {R"({"name":"a","type":"app","keywords":["conversation-tool"],"server":{"type":"x","mcp_config":{"command":"x"}}})",
       true, true, true},
      // Node-based: the entry point counts, the command does not.
      {R"({"name":"a","type":"conversation-tool","server":{"type":"node","entry_point":"i.js","mcp_config":{}}})",
       true, true, true},
      {R"({"name":"a","type":"conversation-tool","server":{"type":"node","mcp_config":{"command":"node"}}})", true,
       true, false},
      // Without mcp_config nothing is runnable, entry point or not.
      {R"({"name":"a","type":"conversation-tool","server":{"type":"node","entry_point":"i.js"}})", true, true, false},
      {R"({"name":"a","type":"conversation-tool"})", true, true, false},
      {R"({"name":"a","type":"skill","server":{"type":"x","mcp_config":{"command":"x"}}})", true, false, true},
      // Members of the wrong type make the manifest unreadable.
      {R"({"name":"a","keywords":"conversation-tool"})", false, false, false},
      {R"({"name":"a","keywords":[1]})", false, false, false},
      {R"({"name":"a","server":{"mcp_config":{"args":"x"}}})", false, false, false},
      {R"({"name":"a","server":{"mcp_config":{"env":{"K":1}}}})", false, false, false},
      {R"({"name":5})", false, false, false},
      {R"([1])", false, false, false},
  };
  for (const Case& c : cases) {
    // Each row has to be valid JSON, since value() throws on a parse error. An unreadable row is
    // therefore one that parses but that FromJson refuses.
    auto m = Manifest::FromJson(json::Parse(c.json).value());
    ASSERT_EQ(m.has_value(), c.readable) << c.json;
    if (!m) continue;
    EXPECT_EQ(m->IsConversationTool(), c.conversation) << c.json;
    EXPECT_EQ(m->Runnable(), c.runnable) << c.json;
  }
  // A display name of blanks counts as none, so Label falls back to the name. The default is an
  // array here to show that it is kept as JSON of whatever type the manifest gives.
  auto m = Manifest::FromJson(json::Parse(R"({"name":"n","display_name":"  ","user_config":{"k":{"default":[1]}}})").value());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Label(), "n");
  EXPECT_EQ(m->UserConfig.at("k").Default, Json::array({1}));
  m->DisplayName = "Nice";
  EXPECT_EQ(m->Label(), "Nice");
}

TEST(ManifestTest, RootsInOrderAndOverrides) {
  testutil::TempDir dir("extroots");
  // The depth matters because the candidates climb out of this folder: two levels up plus
  // "extensions" gives app/Contents/Resources/extensions, and one level up plus
  // "extra_resources/extensions" gives a folder below desktop.
  std::string resources = dir.path("app/Contents/Resources/desktop/resources");
  std::filesystem::create_directories(resources);
  // No built-in folder yet: only the user root, which need not exist.
  auto roots = RootsFor(resources, dir.path("user"));
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].Path, dir.path("user/extensions"));
  // The second candidate is created before the first, since it can be returned only while the
  // first is absent.
  std::filesystem::create_directories(dir.path("app/Contents/Resources/desktop/extra_resources/extensions"));
  // An empty user data folder adds no root, so index 0 must be the built-in one.
  EXPECT_EQ(RootsFor(resources, "")[0].Path, dir.path("app/Contents/Resources/desktop/extra_resources/extensions"));
  // Both built-in candidates exist from here on, yet only one may be used: two roots are expected,
  // not three.
  std::filesystem::create_directories(dir.path("app/Contents/Resources/extensions"));
  roots = RootsFor(resources, dir.path("user"));
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0].Path, dir.path("app/Contents/Resources/extensions"));  // the first existing one, cleaned
  EXPECT_TRUE(RootsFor("", "").empty());

  // The doubled braces are fmt's escape for literal ones; only the name and the description are
  // filled in.
  auto manifest = [](std::string_view name, std::string_view description) {
    return fmt::format(R"({{"name":"{}","description":"{}","type":"conversation-tool",
        "server":{{"type":"python","mcp_config":{{"command":"python3"}}}}}})",
                       name, description);
  };
  // The built-in root comes before the user root, and Scan lets later entries replace earlier
  // ones. That order is what makes the user's tool1 win below.
  std::string builtin = roots[0].Path;
  std::string user = roots[1].Path;
  WriteText(builtin + "/acme/tool1/manifest.json", manifest("tool1", "built-in"));
  WriteText(builtin + "/acme/only/manifest.json", manifest("only", "built-in"));
  WriteText(builtin + "/acme/deep/x/manifest.json", manifest("deep", ""));  // three levels: not a package
  // The name inside the manifest is the key, not the folder. Both files say "dup", and a/x sorts
  // before b/x, so the description "last" survives.
  WriteText(user + "/a/x/manifest.json", manifest("dup", "first"));
  WriteText(user + "/b/x/manifest.json", manifest("dup", "last"));
  WriteText(user + "/acme/tool1/manifest.json", manifest("tool1", "user"));
  // The blank name parses and decodes but is refused by ReadManifest, while the next file is not
  // JSON at all. These two account for the two warnings expected below.
  WriteText(user + "/acme/blank/manifest.json", R"({"name":"   "})");
  WriteText(user + "/acme/broken/manifest.json", "{");
  // Readable and named, so Scan keeps it; ConversationTools drops it because its type is "skill"
  // and it has no server.
  WriteText(user + "/acme/notool/manifest.json", R"({"name":"notool","type":"skill"})");

  // The capture has to exist before Scan runs, or its warnings would be missed.
  testutil::LogCapture logs;
  auto all = Scan(roots);
  EXPECT_THAT(Keys(all), ElementsAre("dup", "notool", "only", "tool1"));
  EXPECT_EQ(all.at("tool1").Description, "user");
  EXPECT_EQ(all.at("tool1").Dir, user + "/acme/tool1");
  EXPECT_EQ(all.at("dup").Description, "last");
  auto skipped = logs.With("skip unreadable extension manifest");
  ASSERT_EQ(skipped.size(), 2u);
  // The two messages are joined so that the check does not depend on which file was skipped first.
  EXPECT_THAT(skipped[0] + skipped[1], HasSubstr("extension manifest has no name"));
  EXPECT_THAT(Keys(ConversationTools(all)), ElementsAre("dup", "only", "tool1"));
}

TEST(ManifestTest, RootsSignatureFollowsManifestsOnly) {
  testutil::TempDir dir("extsig");
  // An empty path and a missing folder are passed along with the real root to show that neither
  // adds an entry nor causes a failure.
  std::vector<Root> roots = {Root{dir.path("a")}, Root{""}, Root{dir.path("missing")}};
  EXPECT_EQ(RootsSignature(roots), "null");
  WriteText(dir.path("a/p/q/manifest.json"), "{}");
  std::string one = RootsSignature(roots);
  auto list = json::Parse(one).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0][0], dir.path("a/p/q/manifest.json"));
  // An entry is path, modification time, size. The text "{}" is 2 bytes long; the time at index 1
  // is left unchecked because it cannot be predicted.
  EXPECT_EQ(list[0][2], 2);
  WriteText(dir.path("a/p/q/server.py"), "print()");  // not a manifest
  EXPECT_EQ(RootsSignature(roots), one);
  // This text has 3 bytes instead of 2, so the signature differs even if both writes get the same
  // timestamp.
  WriteText(dir.path("a/p/q/manifest.json"), "{ }");
  EXPECT_NE(RootsSignature(roots), one);
}

// ---- parameters ---------------------------------------------------------------

struct ParamStoreTest : ::testing::Test {
  // Must stay declared before db, whose initializer calls dir.path(); members are initialized in
  // order of declaration.
  testutil::TempDir dir{"extparams"};
  // A name with characters a URI would read: the store must not.
  std::string db = dir.path("tulm?mode=rw#x");

  // Each row is agent name, user parameters, default parameters. The pool is closed before
  // returning, so a test opens a finished file. A failed ASSERT leaves only this function, not the
  // test that called it.
  void Make(const std::vector<std::array<sqlite::Value, 3>>& rows) {
    sqlite::Pool pool(sqlite::PoolOptions{.path = db});
    ASSERT_TRUE(pool.Exec("CREATE TABLE agent_param (agentname TEXT, params TEXT, default_params TEXT)"));
    for (const auto& row : rows) {
      ASSERT_TRUE(pool.Exec("INSERT INTO agent_param VALUES (?, ?, ?)", row));
    }
    ASSERT_TRUE(pool.Close());
  }
};

TEST_F(ParamStoreTest, ReadsRowsReadOnly) {
  Make({{"tool1", R"({"env":{"A":"user"},"userConfig":{"api_key":{"default":"k1"}}})",
         R"({"env":{"A":"default","B":"b"},"userConfig":{"api_key":{"default":"k0"},"n":{"default":3}}})"},
        {"nulls", nullptr, nullptr},
        {"bad", "{", R"({"env":{"A":1}})"}});
  // Taken after Make has closed the database and before the store opens it, so a later difference
  // could come only from the store.
  struct stat before {};
  ASSERT_EQ(::stat(db.c_str(), &before), 0);
  auto store = OpenParamStore(db);
  AgentParam p = store->Params("tool1");
  EXPECT_EQ(p.Params.Env, (std::map<std::string, std::string>{{"A", "user"}}));
  EXPECT_EQ(p.DefaultParams.Env.at("B"), "b");
  // The user's "k1" hides the default "k0". For "n" the user has no entry, so the default is used
  // and the number 3 comes back as the text "3".
  EXPECT_EQ(UserConfigDefault(p, "api_key"), "k1");
  EXPECT_EQ(UserConfigDefault(p, "n"), "3");
  AgentParam nulls = store->Params("nulls");
  EXPECT_TRUE(nulls.Params.Env.empty() && nulls.DefaultParams.UserConfig.empty());
  // Two kinds of damage in one row: the user column is not JSON, and the default column has a
  // number where a string is needed. Both sections come back empty instead of failing the call.
  AgentParam bad = store->Params("bad");
  EXPECT_TRUE(bad.Params.Env.empty() && bad.DefaultParams.Env.empty());
  EXPECT_TRUE(store->Params("absent").Params.Env.empty());
  EXPECT_TRUE(store->Close());
  // Nothing was written beside or into the file.
  struct stat after {};
  ASSERT_EQ(::stat(db.c_str(), &after), 0);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(ParamStoreTest, UnavailableStoresGiveNoParameters) {
  testutil::LogCapture logs;
  // The default logger is shared by the whole process, so its level is remembered here and put
  // back once the reads are done. Only EXPECT checks stand in between, as a failing ASSERT would
  // return before the level is restored.
  int level = log::Default().Level();
  log::Default().SetLevel(log::kDebug);
  EXPECT_TRUE(OpenParamStore("")->Params("x").Params.Env.empty());
  EXPECT_TRUE(OpenParamStore(dir.path("missing"))->Params("x").Params.Env.empty());
  WriteText(dir.path("not-a-db"), "plain text, not a database");
  auto store = OpenParamStore(dir.path("not-a-db"));
  EXPECT_TRUE(store->Params("x").DefaultParams.Env.empty());
  log::Default().SetLevel(level);
  // Three stores were read above, and exactly one of those reads may report a failure.
  EXPECT_THAT(logs.With("read extension parameters failed"), ::testing::SizeIs(1));
  // A database without the table is just as empty.
  sqlite::Pool(sqlite::PoolOptions{.path = db}).Exec("CREATE TABLE other (x)").value();
  EXPECT_TRUE(OpenParamStore(db)->Params("x").Params.UserConfig.empty());
}

TEST(ExpansionTest, PlaceholdersAndArguments) {
  // Each key covers one case: api_key is in both layers, "empty" is blank for the user only, n, f
  // and t exist only as defaults, and obj has an object in both layers.
  AgentParam p = ParamsOf(R"({"userConfig":{"api_key":{"default":"u"},"empty":{"default":""},"obj":{"default":{}}}})",
                          R"({"userConfig":{"api_key":{"default":"d"},"empty":{"default":"fallback"},
                              "n":{"default":3},"f":{"default":1.5},"t":{"default":true},"obj":{"default":{}}}})");
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // Malformed text passes through: an unclosed "${n" and an empty "${}" stay as written. In
  // "$${n}}" only the inner "${n}" is replaced, which leaves "$3}".
  const Case texts[] = {
      {"--key=${user_config.api_key}", "--key=u"},
      {"${api_key}", "u"},                    // the last dotted piece is the key
      {"${a.b.api_key}/${n}", "u/3"},
      {"${empty}", "fallback"},               // an empty user value falls through
      {"${f}-${t}", "1.5-true"},
      {"${obj}", "${obj}"},                   // an object is no value
      {"${user_config.token}", "${user_config.token}"},
      {"${}${n}", "${}3"},
      {"${n", "${n"},
      {"$${n}}", "$3}"},
  };
  for (const Case& c : texts) EXPECT_EQ(ExpandUserConfig(c.in, p), c.want) << c.in;

  const Case args[] = {
      {"${__dirname}/server.py", "/pkg/dir/server.py"},
      {"${__dirname}/../x/./y", "/pkg/x/y"},
      // A ${__dirname} argument is only cleaned, never filled in further.
      {"${__dirname}/${user_config.api_key}", "/pkg/dir/${user_config.api_key}"},
      {"--key=${user_config.api_key}", "--key=u"},
      {"--key=${api_key}", "--key=${api_key}"},  // not a user_config placeholder
      {"plain", "plain"},
  };
  // The package folder is "/pkg/dir" in every row, so "${__dirname}/../x/./y" becomes
  // "/pkg/dir/../x/./y" and is cleaned to "/pkg/x/y".
  for (const Case& c : args) EXPECT_EQ(ExpandArg(c.in, "/pkg/dir", p), c.want) << c.in;
  // With no parameters in either layer the placeholder stays visible in the argument and is not
  // replaced by an empty string.
  EXPECT_EQ(ExpandArg("--key=${user_config.api_key}", "/d", {}), "--key=${user_config.api_key}");
}

// ---- the launch command ---------------------------------------------------------

struct FakeResolver : Resolver {
  // Results by program name. A name without an entry gives a "not found" error, whose wording the
  // failure cases below expect at the end of the message.
  std::map<std::string, Result<runtimebin::Runtime>> answers;
  Result<runtimebin::Runtime> Resolve(const std::string& name) override {
    if (auto it = answers.find(name); it != answers.end()) return it->second;
    return std::unexpected(Errorf("exec: {}: not found", Quote(name)));
  }
};

// FromJson does not set Dir, because the JSON does not know where it was stored; ReadManifest does
// that for real files, and here the test supplies it.
Manifest ManifestFrom(std::string_view text, std::string dir) {
  Manifest m = Manifest::FromJson(json::Parse(text).value()).value();
  m.Dir = std::move(dir);
  return m;
}

// Returns "<unset>" for a missing variable, so that it can be told apart from one that is set to
// nothing. The "=" in the prefix keeps a longer name with the same beginning from matching. Every
// lookup also checks that the name occurs at most once.
std::string EnvValue(const std::vector<std::string>& env, std::string_view key) {
  std::string prefix = std::string(key) + "=";
  int found = 0;
  std::string value;
  for (const std::string& e : env) {
    if (e.starts_with(prefix)) {
      ++found;
      value = e.substr(prefix.size());
    }
  }
  EXPECT_LE(found, 1) << key << " appears more than once";
  return found == 0 ? "<unset>" : value;
}

TEST(BuildCommandTest, PythonPackageLayersTheEnvironmentInOrder) {
  FakeResolver resolver;
  // SHARED is given a value here, in the defaults, by the user and in the manifest. The runtime is
  // the lowest of these layers, so "runtime" must not survive.
  resolver.answers.emplace(
      "python3", runtimebin::Runtime{.Path = "/opt/py/bin/python3", .ExtraEnv = {"EXTRA=1", "SHARED=runtime"},
                                     .PrependBinToPATH = true});
  Manifest m = ManifestFrom(R"({"name":"tool1","type":"conversation-tool","server":{"type":"python",
      "mcp_config":{"command":"python3","args":["${__dirname}/server.py","--key=${user_config.api_key}"],
      "env":{"FROM_MANIFEST":"${user_config.api_key}","SHARED":"manifest","PWD":"/manifest/pwd",
             "EMPTY":"","BLANK":"${user_config.blank}","KEEP":"${user_config.token}"}}}})",
                            "/ext/acme/tool1");
  // The title is 90 characters between blanks. Trimming comes first and the cut to 80 second, so
  // exactly 80 x are expected.
  LaunchSpec launch{.manifest = m,
                    .Params = ParamsOf(R"({"env":{"SHARED":"user","USER_ONLY":"u"},
                                          "userConfig":{"api_key":{"default":"secret"},"blank":{"default":""}}})",
                                       R"({"env":{"SHARED":"default","DEFAULT_ONLY":"d","USER_ONLY":"d"}})"),
                    .WorkDir = "/work",
                    .TaskTitle = "  " + std::string(90, 'x') + "  "};
  auto cmd = BuildCommand(resolver, launch);
  ASSERT_TRUE(cmd) << cmd.error().Message();
  EXPECT_EQ(cmd->Program, "/opt/py/bin/python3");
  EXPECT_THAT(cmd->Args, ElementsAre("/ext/acme/tool1/server.py", "--key=secret"));
  EXPECT_EQ(cmd->Dir, "/work");
  const auto& env = cmd->Env;
  // PrependBinToPATH asks for the program's own folder in front of the inherited PATH.
  EXPECT_THAT(EnvValue(env, "PATH"), ::testing::StartsWith("/opt/py/bin:"));
  EXPECT_EQ(EnvValue(env, "EXTRA"), "1");
  EXPECT_EQ(EnvValue(env, "DEFAULT_ONLY"), "d");
  EXPECT_EQ(EnvValue(env, "USER_ONLY"), "u");         // the user's env over the defaults
  EXPECT_EQ(EnvValue(env, "SHARED"), "manifest");     // the manifest over both
  EXPECT_EQ(EnvValue(env, "FROM_MANIFEST"), "secret");
  EXPECT_EQ(EnvValue(env, "EMPTY"), "<unset>");       // empty after expansion: left out
  EXPECT_EQ(EnvValue(env, "KEEP"), "${user_config.token}");  // no value: the placeholder stays
  // The user's value is blank and there is no default, so the key has no value and the placeholder
  // stays. EMPTY differs: its manifest text is itself empty, so the variable is dropped.
  EXPECT_EQ(EnvValue(env, "BLANK"), "${user_config.blank}");
  EXPECT_EQ(EnvValue(env, "PWD"), "/manifest/pwd");   // the manifest over the Python variables
  EXPECT_EQ(EnvValue(env, "PYTHONIOENCODING"), "UTF-8");
  EXPECT_EQ(EnvValue(env, "UV_WORKING_DIRECTORY"), "/work");
  EXPECT_EQ(EnvValue(env, "UV_WORKING_DIR"), "/work");
  EXPECT_EQ(EnvValue(env, "VIRTUAL_ENV"), "/ext/acme/tool1/.venv");
  EXPECT_EQ(EnvValue(env, "UV_PROJECT"), "/ext/acme/tool1");
  EXPECT_EQ(EnvValue(env, "UV_PROJECT_ENVIRONMENT"), "/ext/acme/tool1/.venv");
  EXPECT_EQ(EnvValue(env, "TASK_WORKING_DIR"), "/work");
  // The task ID was not given, yet the variable is present with an empty value.
  EXPECT_EQ(EnvValue(env, "TULM_TASK_ID"), "");
  EXPECT_EQ(EnvValue(env, "TULM_BROWSER_SCOPE"), "");
  EXPECT_EQ(EnvValue(env, "TULM_TASK_TITLE"), std::string(80, 'x'));
  EXPECT_EQ(EnvValue(env, "TULM_LOCAL_API_TOKEN"), "<unset>");
  // The task variables come last, in this order.
  ASSERT_GE(env.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(env.end() - 4, env.end()),
              ElementsAre("TULM_BROWSER_SCOPE=", "TULM_TASK_ID=", "TULM_TASK_TITLE=" + std::string(80, 'x'),
                          "TASK_WORKING_DIR=/work"));
}

TEST(BuildCommandTest, NodePackagesAndFailures) {
  testutil::TempDir dir("extnode");
  WriteText(dir.path("index.js"), "");
  // A folder with a script's name: it exists, so only the directory check in BuildCommand can
  // refuse it.
  std::filesystem::create_directories(dir.path("folder.js"));
  FakeResolver resolver;
  resolver.answers.emplace("node", runtimebin::Runtime{.Path = "/electron/Tulm", .ExtraEnv = {"ELECTRON_RUN_AS_NODE=1"}});
  // The command is "ignored" on purpose: for a Node package the resolver is asked for "node", and
  // no answer is registered under the manifest's command.
  auto node = [&](std::string_view entry) {
    return ManifestFrom(fmt::format(R"({{"name":"n","server":{{"type":"node","entry_point":"{}",
        "mcp_config":{{"command":"ignored","args":["--a"],"env":{{"PWD":"/p"}}}}}}}})",
                                    entry),
                        dir.path());
  };
  auto cmd = BuildCommand(resolver, LaunchSpec{.manifest = node("index.js"), .WorkDir = "/w"});
  ASSERT_TRUE(cmd) << cmd.error().Message();
  EXPECT_EQ(cmd->Program, "/electron/Tulm");
  // The entry file comes first and the manifest's arguments follow, as Node expects.
  EXPECT_THAT(cmd->Args, ElementsAre(dir.path("index.js"), "--a"));
  EXPECT_EQ(EnvValue(cmd->Env, "ELECTRON_RUN_AS_NODE"), "1");
  EXPECT_EQ(EnvValue(cmd->Env, "PWD"), "/p");
  EXPECT_EQ(EnvValue(cmd->Env, "VIRTUAL_ENV"), "<unset>");  // no Python variables for node
  EXPECT_EQ(EnvValue(cmd->Env, "UV_PROJECT"), "<unset>");

  struct Case {
    Manifest manifest;
    std::string want;
  };
  // The messages are compared in full. The first two cases fail at the entry file, the third has
  // no mcp_config and fails before anything is resolved, and the last fails in the resolver.
  const Case failures[] = {
      {node("missing.js"), "extension \"n\": entry file not found: " + dir.path("missing.js")},
      {node("folder.js"), "extension \"n\": entry file not found: " + dir.path("folder.js")},
      {ManifestFrom(R"({"name":"p","server":{"type":"python"}})", "/d"),
       "extension \"p\": manifest does not describe a runnable server"},
      {ManifestFrom(R"({"name":"p","server":{"type":"python","mcp_config":{"command":"nosuch"}}})", "/d"),
       "extension \"p\": cannot resolve \"nosuch\": exec: \"nosuch\": not found"},
  };
  for (const Case& c : failures) {
    auto failed = BuildCommand(resolver, LaunchSpec{.manifest = c.manifest});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(), c.want);
  }
  FakeResolver none;
  // The entry file exists, so the file check passes and the resolver's error is the one reported.
  auto no_node = BuildCommand(none, LaunchSpec{.manifest = node("index.js")});
  ASSERT_FALSE(no_node);
  EXPECT_EQ(no_node.error().Message(), "extension \"n\": no Node runtime available: exec: \"node\": not found");
}

TEST(BuildCommandTest, TheDefaultResolverPutsThePathFoundFirst) {
  // Uses the real PATH of the test process, so the machine must have a program called "sh" on it.
  DefaultResolver resolver;
  auto sh = resolver.Resolve("sh");
  ASSERT_TRUE(sh) << sh.error().Message();
  EXPECT_TRUE(sh->PrependBinToPATH);
  EXPECT_THAT(sh->Path, ::testing::EndsWith("/sh"));
  EXPECT_FALSE(resolver.Resolve("no-such-program-here"));
}

TEST(BuildCommandTest, DedupKeepsTheLastValueOfEachName) {
  // Names are compared with regard to case, so "A" and "a" both stay. "bad" has no "=" and is
  // dropped, while "=x" counts as an entry with an empty name.
  EXPECT_THAT(DedupEnviron({"A=1", "B=2", "bad", "A=3", "a=4", "=x", "B=5"}), ElementsAre("A=3", "a=4", "=x", "B=5"));
  // A title is cut by characters, not bytes.
  LaunchSpec launch{.TaskTitle = std::string(100, 'x') + "é"};
  launch.manifest.Server = ServerSpec{.Type = "node"};
  // 81 characters, of which the last two take two bytes each in UTF-8. The cut keeps 80
  // characters, that is 81 bytes; a cut at 80 bytes would split the first "é".
  launch.TaskTitle = std::string(79, 'x') + "éé";
  auto env = BuildEnv({"TASK_WORKING_DIR=/old", "task_working_dir=/older"}, {}, launch);
  EXPECT_EQ(EnvValue(env, "TULM_TASK_TITLE"), std::string(79, 'x') + "é");
  EXPECT_EQ(EnvValue(env, "TASK_WORKING_DIR"), "");
  // DedupEnviron alone would keep this spelling, since it compares names exactly. That it is gone
  // shows that Override matches names without regard to case.
  EXPECT_EQ(EnvValue(env, "task_working_dir"), "<unset>");
}

}  // namespace
}  // namespace tulm::extpkg
