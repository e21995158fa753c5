/*
 * Checks the mcp.json code from the hash over single entries up to the Refresher working on a real
 * file. The early tests parse literal entries and compare hashes, canonical text, decoded fields
 * and switches, without touching the disk. The cache tests pass fixed times in, so the 24-hour
 * limit is tested to the second, and the edit tests compare whole texts to prove that nothing else
 * moved. The Refresher tests share a fixture with a temporary directory, a store and a fixed
 * clock; their fetch functions change the file or block on purpose to bring about races in a set
 * order.
 */
#include "internal/mcpjson/mcpjson.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/testutil/eventually.h"
#include "base/testutil/files.h"
#include "base/testutil/log_capture.h"
#include "base/timeutil.h"

namespace tulm::mcpjson {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Pair;

Server Entry(std::string_view text) {
  auto parsed = json::Parse(text);
  EXPECT_TRUE(parsed) << text;
  auto s = Server::FromJson(*parsed);
  // EXPECT is used because ASSERT needs a function returning void. A refused entry is reported
  // here and an empty Server is handed back.
  EXPECT_TRUE(s) << text;
  return s ? *s : Server{};
}

// The text must be valid RFC 3339, since the result is taken without a check.
SystemTime At(std::string_view rfc3339) { return *ParseRFC3339(rfc3339); }

void WriteText(const std::string& path, std::string_view text) {
  // Writes past the store, as a user's editor would, and replaces what was there. The temporary
  // stream is closed at the end of the statement, so the text can be read back at once; binary
  // mode keeps every byte.
  std::ofstream(path, std::ios::binary) << text;
}

// Each case pairs two entries and says whether they must hash alike. The pairs cover ignored
// members, defaults that equal an absent member, and members of the wrong type. Note that an
// absent transport and {} differ, while {} and an explicit "streamable_http" do not.
TEST(ConfigHashTest, OnlyConnectionSettingsCount) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {R"({"command":"npx","args":["-y","srv"]})",
       R"({"command":"npx","args":["-y","srv"],"description":"d","displayName":"D","enabled":true,"_meta":{"x":1},"zz":2})",
       true},
      {R"({"command":"npx","args":["-y","srv"]})", R"({"command":"npx","args":["-y","srv"],"env":{}})", true},
      {R"({"command":"npx"})", R"({"command":"npx","args":[]})", true},
      {R"({"command":"npx","args":"x"})", R"({"command":"npx"})", true},  // args taken only as array or object
      {R"({"command":"npx","args":["a"]})", R"({"command":"npx","args":["b"]})", false},
      {R"({"command":"npx","url":"http://a"})", R"({"command":"npx","url":"http://b"})", true},
      {R"({"command":"","url":"http://a"})", R"({"command":"","url":"http://b"})", true},  // an empty command still counts
      {R"({"url":"http://a"})", R"({"url":"http://a","transport":{}})", false},
      {R"({"url":"http://a","transport":{}})", R"({"url":"http://a","transport":{"type":""}})", true},
      {R"({"url":"http://a","transport":{}})", R"({"url":"http://a","transport":{"type":"streamable_http"}})", true},
      {R"({"url":"http://a"})", R"({"url":"http://a","transport":"sse"})", true},  // transport only as object or array
      {R"({"url":"http://a","headers":{"k":"1"}})", R"({"url":"http://a","headers":{"k":"2"}})", false},
      {R"({"url":"http://a","args":["x"]})", R"({"url":"http://a"})", true},
      {R"({"description":"x"})", R"({})", true},
  };
  for (const Case& c : cases) {
    // Comparing the equality with the flag lets one line check both directions: hashes that must
    // match and hashes that must not.
    EXPECT_EQ(ConfigHash(Entry(c.a)) == ConfigHash(Entry(c.b)), c.same) << c.a << " vs " << c.b;
  }
}

TEST(ConfigHashTest, MatchesTheCanonicalTextOtherWritersHash) {
  // The entry has odd spacing, args before command and a description. The canonical text has
  // sorted keys, no spaces, no description and an added empty env, so the hash cannot depend on
  // how the entry was typed.
  Server s = Entry(R"({ "args" : [ "-y", "srv" ],  "command":"npx", "description":"ignored" })");
  EXPECT_EQ(CanonicalJSON(ConnectionConfig(s)), R"({"args":["-y","srv"],"command":"npx","env":{}})");
  // sha256 of that text, as any other implementation computes it.
  EXPECT_EQ(ConfigHash(s), "149b995c8ac9e871839d64f61f776c8e0d9caed62f44fb6ae1f8b5543710fbdc");
  // Arrays pass as containers too: the transport array has no type and gets the default, while the
  // headers array is copied as it is.
  EXPECT_EQ(CanonicalJSON(ConnectionConfig(Entry(R"({"url":"u","transport":[],"headers":[1]})"))),
            R"({"headers":[1],"transport":{"type":"streamable_http"},"url":"u"})");
  EXPECT_EQ(CanonicalJSON(ConnectionConfig(Entry(R"({"enabled":false})"))), "{}");
}

// The numbers sit at the points where ECMAScript changes notation: 1e20 is written out in full and
// 1e21 is not, 0.000001 is and 1e-7 is not. Integers that double cannot hold come out rounded.
// Among the strings, the slash, angle brackets and é stay unescaped, and a stray 0xff byte becomes
// the three bytes of U+FFFD. The last case would fail with a plain sort by UTF-8 bytes, which puts
// U+FF61 before U+1F600.
TEST(CanonicalJSONTest, FollowsRFC8785) {
  struct Case {
    Json value;
    const char* want;
  } cases[] = {
      {Json(nullptr), "null"},
      {Json(true), "true"},
      {Json(100), "100"},
      {Json(-0.0), "0"},
      {Json(1.5), "1.5"},
      {Json(1e21), "1e+21"},
      {Json(1e20), "100000000000000000000"},
      {Json(1e-7), "1e-7"},
      {Json(0.000001), "0.000001"},
      {Json(123456789012345680000.0), "123456789012345680000"},
      {Json(4.5e-300), "4.5e-300"},
      {Json(uint64_t{18446744073709551615u}), "18446744073709552000"},
      {Json(9007199254740993), "9007199254740992"},
      {Json(std::numeric_limits<double>::quiet_NaN()), "null"},
      {Json("a\b\t\n\f\r\"\\\x01\x1f/<>é"), "\"a\\b\\t\\n\\f\\r\\\"\\\\\\u0001\\u001f/<>é\""},
      {Json(std::string("x\xff")), "\"x\xef\xbf\xbd\""},
      {Json::parse(R"([1,[],{}])"), "[1,[],{}]"},
      {Json::parse(R"({"b":1,"a":{"d":2,"c":3},"ab":0,"":4})"), R"({"":4,"a":{"c":3,"d":2},"ab":0,"b":1})"},
      // U+1F600 (surrogates from 0xD800) before U+FF61; "\u00e9" after "z".
      {Json::parse("{\"\xef\xbd\xa1\":1,\"\xf0\x9f\x98\x80\":2,\"z\":3,\"\xc3\xa9\":4}"),
       "{\"z\":3,\"\xc3\xa9\":4,\"\xf0\x9f\x98\x80\":2,\"\xef\xbd\xa1\":1}"},
  };
  for (const Case& c : cases) EXPECT_EQ(CanonicalJSON(c.value), c.want) << c.value.dump();
}

TEST(ServerTest, DecodesEntries) {
  Server s = Entry(
      R"({"command":"node","args":["a",8080,1.5,true,null,{"x":1}],"env":{"PORT":8080,"ON":false,"N":null,"S":"v"},)"
      R"("url":"http://x","transport":{"type":7},"headers":{"x-api-key":"k"},"description":"d","displayName":5})");
  // An entry with both a command and a url answers yes to both questions; decoding does not choose
  // between them.
  EXPECT_TRUE(s.IsStdio());
  EXPECT_TRUE(s.IsRemote());
  // The null and the object are dropped, and the number and boolean become text.
  EXPECT_THAT(s.Args, ElementsAre("a", "8080", "1.5", "true"));
  // Sorted by name, not in the order written, and without N, whose value is null.
  EXPECT_THAT(s.Env, ElementsAre(Pair("ON", "false"), Pair("PORT", "8080"), Pair("S", "v")));
  ASSERT_TRUE(s.TransportConfig);
  // The transport object exists, but its type is the number 7, which is not converted: it reads as
  // empty and the default applies.
  EXPECT_EQ(s.TransportConfig->Type, "");
  EXPECT_EQ(s.TransportType(), "streamable_http");
  EXPECT_EQ(s.Description, "d");
  // Named text fields take only strings, so 5 reads as empty, although the same number in args
  // would become "5".
  EXPECT_EQ(s.DisplayName, "");
  // Blanks are trimmed only to test for an empty type; the value returned keeps its leading space.
  EXPECT_EQ(Entry(R"({"url":"u","transport":{"type":" sse"}})").TransportType(), " sse");
  // A default Server has a null Raw, which must be written as an empty object and not as null.
  EXPECT_EQ(Server{}.MarshalJSON(), "{}");
}

// The two members follow different rules: enabled matters only as the literal false, while
// disabled goes by truthiness. So "enabled":0 keeps a server on, and "disabled":"no" or
// "disabled":{} switches it off.
TEST(ServerTest, Switches) {
  struct Case {
    const char* entry;
    bool enabled;
  } cases[] = {
      {R"({})", true},
      {R"({"enabled":false})", false},
      {R"({"enabled":"false"})", true},
      {R"({"enabled":0})", true},
      {R"({"enabled":true,"disabled":true})", false},
      {R"({"disabled":null})", true},
      {R"({"disabled":false})", true},
      {R"({"disabled":0})", true},
      {R"({"disabled":""})", true},
      {R"({"disabled":1})", false},
      {R"({"disabled":-0.5})", false},
      {R"({"disabled":"no"})", false},
      {R"({"disabled":{}})", false},
      {R"({"disabled":[]})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Entry(c.entry).IsEnabled(), c.enabled) << c.entry;
}

TEST(FileTest, UnusableFilesHaveNoServers) {
  testutil::TempDir dir("mcpjson");
  auto store = NewStore(dir.path());
  EXPECT_TRUE(Load(*store).MCPServers.empty());  // missing
  // The last text holds one good entry and one string: the bad one makes the whole file count as
  // empty, including the good one.
  for (const char* text : {"", "nope", "[]", R"({"mcpServers":[]})", R"({"mcpServers":{"a":{"command":"x"},"b":"str"}})"}) {
    WriteText(store->Path(), text);
    EXPECT_TRUE(Load(*store).MCPServers.empty()) << text;
  }
  WriteText(store->Path(), R"({"other":1,"mcpServers":{"a":{"command":"x"},"b":{"command":"y","enabled":false}}})");
  File f = Load(*store);
  // A switched-off server stays in MCPServers and is left out only by EnabledServers.
  EXPECT_EQ(f.MCPServers.size(), 2u);
  EXPECT_EQ(f.EnabledServers().size(), 1u);
  EXPECT_TRUE(f.EnabledServers().contains("a"));
}

std::string CacheEntry(std::string_view update_at, std::string_view hash, std::string_view tools = R"([{"name":"t"}])") {
  // Doubled braces are literal ones for fmt. The tools text goes in unquoted, so a case can pass
  // any JSON there, while the time and the hash are quoted.
  return fmt::format(R"({{"command":"x","_meta":{{"cache":{{"tools":{},"updateAt":"{}","configHash":"{}"}}}}}})", tools,
                     update_at, hash);
}

TEST(CacheTest, FreshnessAndValidity) {
  // The hash comes from the bare entry and still fits the one with the cache, because _meta is not
  // part of the connection settings. Were it hashed, storing a cache would invalidate that same
  // cache.
  std::string hash = ConfigHash(Entry(R"({"command":"x"})"));
  Server s = Entry(CacheEntry("2026-03-01T10:00:00.000Z", hash));
  auto cache = ServerCache(s);
  ASSERT_TRUE(cache);
  ASSERT_EQ(cache->Tools.size(), 1u);
  EXPECT_EQ(cache->Tools[0].name, "t");

  struct Case {
    const char* now;
    bool fresh;
  } cases[] = {
      {"2026-03-01T10:00:00Z", true},
      {"2026-03-02T09:59:59Z", true},
      {"2026-03-02T10:00:00Z", false},
      {"2026-03-01T09:59:59Z", false},  // a cache from the future
  };
  // The update was at 10:00:00, so the second case is 23:59:59 old and the third exactly 24 hours,
  // which is already too old. For a complete cache with the right hash, expired is the exact
  // opposite of fresh, also for a time in the future.
  for (const Case& c : cases) {
    EXPECT_EQ(IsCacheFresh(cache, hash, At(c.now)), c.fresh) << c.now;
    EXPECT_EQ(IsCacheExpired(cache, hash, At(c.now)), !c.fresh) << c.now;
  }
  // Made for other settings: neither fresh nor expired, and not used.
  EXPECT_FALSE(IsCacheFresh(cache, "other", At("2026-03-01T10:00:00Z")));
  // Expired would suggest a cache that is merely old; one made for other settings must not be
  // reported that way.
  EXPECT_FALSE(IsCacheExpired(cache, "other", At("2026-03-01T10:00:00Z")));
  EXPECT_FALSE(ServerCache(Entry(CacheEntry("2026-03-01T10:00:00.000Z", "other"))));
  // Unreadable time: expired.
  auto bad_time = ServerCache(Entry(CacheEntry("yesterday", hash)));
  // ServerCache asks only that the time is not empty, so "yesterday" gets through and the age
  // check has to deal with it.
  ASSERT_TRUE(bad_time);
  EXPECT_TRUE(IsCacheExpired(bad_time, hash, At("2026-03-01T10:00:00Z")));
  // No tools array, an unreadable tool, no time: no cache.
  EXPECT_FALSE(ServerCache(Entry(CacheEntry("2026-03-01T10:00:00.000Z", hash, "{}"))));
  EXPECT_FALSE(ServerCache(Entry(CacheEntry("2026-03-01T10:00:00.000Z", hash, "[5]"))));
  EXPECT_FALSE(ServerCache(Entry(CacheEntry("", hash))));
  EXPECT_FALSE(IsCacheExpired(std::nullopt, hash, At("2026-03-01T10:00:00Z")));
}

TEST(CacheTest, UpdateAtHasMilliseconds) {
  EXPECT_EQ(FormatUpdateAt(At("2026-03-01T08:05:09.042Z")), "2026-03-01T08:05:09.042Z");
  // Whole seconds still get three digits, so the text always has the same length.
  EXPECT_EQ(FormatUpdateAt(At("2026-03-01T08:05:09Z")), "2026-03-01T08:05:09.000Z");
}

TEST(EditCacheTest, KeepsEveryOtherByte) {
  Cache cache;
  cache.has_tools = true;
  cache.UpdateAt = "2026-03-01T08:05:09.042Z";
  std::string cache_text = json::Encode(cache.ToJson());
  // ConfigHash is still empty here, so the member is missing from the text; it is set below and
  // the text made again.
  EXPECT_EQ(cache_text, R"({"tools":[],"updateAt":"2026-03-01T08:05:09.042Z"})");
  std::string file = "{ \"x\" : [1,2] ,\n \"mcpServers\":{\n  \"my.server\" : { \"command\" :\"run\" } ,\"b\":{}}}\n";
  std::string hash = ConfigHash(Entry(R"({"command":"run"})"));
  cache.ConfigHash = hash;
  cache_text = json::Encode(cache.ToJson());

  // The dot in "my.server" matters: the path is given as separate keys, so the name must be found
  // as one key and not split in two.
  auto edited = EditCache(file, "my.server", hash, cache);
  ASSERT_TRUE(edited && *edited);
  // The new member follows "run" directly, and the space that stood before the closing brace now
  // stands after it. The uneven spacing elsewhere would show any reformatting.
  EXPECT_EQ(**edited, "{ \"x\" : [1,2] ,\n \"mcpServers\":{\n  \"my.server\" : { \"command\" :\"run\",\"_meta\":{\"cache\":" +
                          cache_text + "} } ,\"b\":{}}}\n");
  // A second write replaces the cache only; other _meta members stay.
  std::string with_meta = R"({"mcpServers":{"s":{"command":"run","_meta":{"keep":1,"cache":{"old":true}}}}})";
  auto again = EditCache(with_meta, "s", hash, cache);
  ASSERT_TRUE(again && *again);
  // The old cache is replaced as a whole, not merged: its member "old" is gone, while "keep"
  // beside it stays.
  EXPECT_EQ(**again, R"({"mcpServers":{"s":{"command":"run","_meta":{"keep":1,"cache":)" + cache_text + "}}}}");
  // A _meta that is no object is replaced by one holding the cache.
  auto replaced = EditCache(R"({"mcpServers":{"s":{"_meta":"x","command":"run"}}})", "s", hash, cache);
  ASSERT_TRUE(replaced && *replaced);
  // The replaced _meta keeps its place before command, so the order of the members does not
  // change.
  EXPECT_EQ(**replaced, R"({"mcpServers":{"s":{"_meta":{"cache":)" + cache_text + R"(},"command":"run"}}})");
}

TEST(EditCacheTest, WritesNothingUnlessTheEntryIsStillThere) {
  // Captures the log, because the quiet skips and the ones with a warning return the same value
  // and differ only there.
  testutil::LogCapture logs;
  Cache cache;
  cache.has_tools = true;
  std::string hash = ConfigHash(Entry(R"({"command":"run"})"));
  struct Case {
    std::optional<std::string> bytes;
    const char* warning;
  } cases[] = {
      {std::nullopt, nullptr},
      {"", nullptr},
      {"{oops", "skip MCP tool cache writeback: mcp.json is not valid JSON"},
      {R"({"mcpServers":{"other":{"command":"run"}}})", nullptr},
      {R"({"mcpServers":{"s":{"command":"run","args":["new"]}}})",
       "skip stale MCP tool cache writeback: config changed during refresh"},
  };
  for (const Case& c : cases) {
    // Counting the lines before each case ties a warning to the case that caused it.
    size_t before = logs.Lines().size();
    auto edited = EditCache(c.bytes, "s", hash, cache);
    // Two layers are checked: the call succeeds, and the optional inside is empty, which means
    // write nothing.
    ASSERT_TRUE(edited);
    EXPECT_FALSE(*edited) << c.bytes.value_or("<none>");
    auto lines = logs.Lines();
    if (c.warning) {
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_NE(lines.back().find(c.warning), std::string::npos) << lines.back();
    } else {
      EXPECT_EQ(lines.size(), before);
    }
  }
  // A description edit keeps the hash, so the write goes ahead.
  auto edited = EditCache(std::string(R"({"mcpServers":{"s":{"command":"run","description":"new"}}})"), "s", hash, cache);
  ASSERT_TRUE(edited);
  // Only connection settings make a write stale, so a user changing the description during a
  // refresh does not lose the new cache.
  EXPECT_TRUE(*edited);
}

struct RefresherFixture : ::testing::Test {
  // The order of the members matters: each one is built from those before it. Destruction runs
  // backwards, so the directory outlives the store and the refresher.
  testutil::TempDir dir{"mcpjson"};
  std::shared_ptr<Store> store = NewStore(dir.path());
  // The clock stands still, so a written updateAt can be compared exactly.
  Refresher refresher{store, [] { return At("2026-03-01T08:05:09.042Z"); }};

  void Write(std::string_view text) { WriteText(store->Path(), text); }
  std::string Read() { return testutil::ReadAll(store->Path()); }
  // Reads the file anew on every call, so it shows what is on disk now; a missing name throws from
  // at().
  Server ServerOf(const std::string& name) { return Load(*store).MCPServers.at(name); }
};

std::vector<mcp::Tool> ToolsNamed(std::initializer_list<const char*> names) {
  std::vector<mcp::Tool> out;
  for (const char* n : names) {
    mcp::Tool t;
    t.name = n;
    t.input_schema = Json{{"type", "object"}};
    // A member outside the named fields of the tool, there to show that extra data survives
    // writing and reading back.
    t.extra["execution"] = Json{{"taskSupport", "optional"}};
    out.push_back(t);
  }
  return out;
}

TEST_F(RefresherFixture, WritesTheCacheKeepingModeAndBytes) {
  std::string original = "{\n  \"mcpServers\": { \"s\": {\"command\": \"run\"} },\n  \"keep\": true\n}\n";
  Write(original);
  // The mode is set apart from the usual defaults, so a write that replaced the file with a new
  // one without copying the mode would be noticed.
  ASSERT_EQ(::chmod(store->Path().c_str(), 0640), 0);
  Server s = ServerOf("s");
  auto tools = refresher.Refresh(Context::Background(), "s", [](const ContextPtr&) { return ToolsNamed({"a", "b"}); }, s);
  ASSERT_TRUE(tools);
  EXPECT_EQ(tools->size(), 2u);
  EXPECT_EQ(testutil::ModeOf(store->Path()) & 0777, 0640u);
  Server after = ServerOf("s");
  auto cache = ServerCache(after);
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->UpdateAt, "2026-03-01T08:05:09.042Z");
  // s was read before the write, yet its hash still fits, since adding _meta does not change the
  // connection settings.
  EXPECT_EQ(cache->ConfigHash, ConfigHash(s));
  ASSERT_EQ(cache->Tools.size(), 2u);
  EXPECT_EQ(cache->Tools[1].extra["execution"]["taskSupport"], "optional");  // every field kept
  std::string text = Read();
  std::string cache_text = json::Encode(cache->ToJson());
  // Compares the whole file: the cache is put in after "run", and the line breaks, the indentation
  // and the "keep" member are as before.
  EXPECT_EQ(text, "{\n  \"mcpServers\": { \"s\": {\"command\": \"run\",\"_meta\":{\"cache\":" + cache_text +
                      "}} },\n  \"keep\": true\n}\n");
}

TEST_F(RefresherFixture, StaleOrVanishedFilesAreLeftAlone) {
  Write(R"({"mcpServers":{"s":{"command":"run"}}})");
  Server s = ServerOf("s");
  std::string edited = R"({"mcpServers":{"s":{"command":"run","args":["2"]}}})";
  auto tools = refresher.Refresh(Context::Background(), "s",
                                 [&](const ContextPtr&) {
                                   // The fetch itself edits the file, so the change falls between
                                   // taking the hash and writing back, every time and without
                                   // relying on timing. The new args give another hash and the
                                   // write must be skipped.
                                   Write(edited);
                                   return ToolsNamed({"a"});
                                 },
                                 s);
  ASSERT_TRUE(tools);  // the caller still gets the tools
  EXPECT_EQ(Read(), edited);

  std::filesystem::remove(store->Path());
  Write(R"({"mcpServers":{"s":{"command":"run"}}})");
  tools = refresher.Refresh(Context::Background(), "s",
                            [&](const ContextPtr&) {
                              // Now the file disappears during the fetch. The write must not bring
                              // it back, and the caller must still get the tools.
                              std::filesystem::remove(store->Path());
                              return ToolsNamed({"a"});
                            },
                            s);
  ASSERT_TRUE(tools);
  EXPECT_FALSE(std::filesystem::exists(store->Path()));
}

// Three callers ask for the same server while one fetch is held up; one of them gives up and the
// other two share the result. Afterwards a failing and a succeeding call show that neither outcome
// is kept.
TEST_F(RefresherFixture, SharesOneFetchPerConfiguration) {
  Write(R"({"mcpServers":{"s":{"command":"run"}}})");
  Server s = ServerOf("s");
  std::atomic<int> fetches{0};
  std::promise<void> release;
  // A shared future stays ready once released, so the last call with the same fetch function at
  // the end of the test passes straight through.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> started{false};
  FetchFunc slow = [&](const ContextPtr&) -> Result<std::vector<mcp::Tool>> {
    ++fetches;
    started = true;
    released.wait();
    return ToolsNamed({"a"});
  };
  auto first = std::async(std::launch::async, [&] { return refresher.Refresh(Context::Background(), "s", slow, s); });
  // The second caller may start only once the fetch is running, so the first is certain to be the
  // one that began it.
  ASSERT_TRUE(testutil::Eventually([&] { return started.load(); }));
  auto second = std::async(std::launch::async, [&] { return refresher.Refresh(Context::Background(), "s", slow, s); });
  // A waiter whose context ends leaves without cancelling the fetch.
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto leaving = std::async(std::launch::async, [&, c = ctx] { return refresher.Refresh(c, "s", slow, s); });
  // Both later callers must have joined before anything is released. One arriving after the fetch
  // had ended would start its own, and the count below would be 2.
  ASSERT_TRUE(testutil::Eventually([&] { return refresher.Waiting("s", s) == 2; }));
  cancel();
  // This returns while the fetch is still blocked, which proves that a cancelled caller does not
  // wait for it.
  auto left = leaving.get();
  ASSERT_FALSE(left);
  EXPECT_TRUE(left.error().Is(ErrCanceled()));
  // Released only after the cancelled caller has left; that the first and second still get tools
  // shows that its leaving did not stop the fetch.
  release.set_value();
  ASSERT_TRUE(first.get());
  auto shared = second.get();
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->size(), 1u);
  EXPECT_EQ(fetches.load(), 1);
  // Nothing is kept in memory afterwards: the next call fetches again, and a
  // failure reaches its caller and is not remembered either.
  auto failed = refresher.Refresh(
      Context::Background(), "s", [](const ContextPtr&) -> Result<std::vector<mcp::Tool>> {
        return std::unexpected(Error("down"));
      },
      s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "down");
  EXPECT_TRUE(refresher.Refresh(Context::Background(), "s", slow, s));
  // The failing call used a function of its own that does not count, so the second fetch is the
  // call just above.
  EXPECT_EQ(fetches.load(), 2);
}

}  // namespace
}  // namespace tulm::mcpjson
