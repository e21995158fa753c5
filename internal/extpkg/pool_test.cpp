/*
 * Checks the handshake parser, the line scanner and the extension pool, the last against real
 * child processes. The parser and scanner cases need only strings and a pipe, while the pool cases
 * start a fake Python server or a /bin/sh script. The fake server appends JSON events to a log in
 * the test's temporary directory, and the tests read that log back to count starts and to learn
 * which pids to probe. Timing checks compare the elapsed time with the handshake timeout and stop
 * grace given to the pool.
 */
#include "internal/extpkg/pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <future>
#include <thread>

#include "base/fileio.h"
#include "base/unique_fd.h"
#include "base/testutil/eventually.h"
#include "base/testutil/files.h"

namespace tulm::extpkg {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kFakeExtension = std::string(TULM_SOURCE_DIR) + "/tests/e2e/fakes/fake_extension.py";

TEST(HandshakeTest, WhichLinesAnnounceAPort) {
  struct Case {
    std::string line;
    std::optional<int> port;
  };
  // Port 0 is refused in both forms, as are 65536 in text and 70000 in JSON. A JSON port must be
  // an integer, so "8080" and 80.5 give nothing. The text match is case sensitive: "Server running
  // on" passes while "Running on" does not.
  const Case cases[] = {
      {R"({"type":"http_start","port":8931})", 8931},
      {R"(  {"type": "http_start", "port": 5, "extra": [1]}  )", 5},
      {R"({"Type":"http_start","Port":7})", 7},  // keys as a JSON decoder matches them
      {R"({"type":"http_start","port":0})", std::nullopt},
      {R"({"type":"http_start","port":-1})", std::nullopt},
      {R"({"type":"http_start","port":"8080"})", std::nullopt},
      {R"({"type":"http_start","port":80.5})", std::nullopt},
      {R"({"type":"http_start","port":70000})", std::nullopt},
      {R"({"type":"ready","port":8080})", std::nullopt},
      // JSON-looking lines are never read as text.
      {R"({"msg":"Server running on http://0.0.0.0:8931"})", std::nullopt},
      {R"({not json, running on http://x:1})", std::nullopt},
      {"Server running on http://0.0.0.0:8931", 8931},
      {"INFO: Uvicorn running on https://my-host.local:443 (Press CTRL+C)", 443},
      {"running on http://127.0.0.1:0", std::nullopt},
      {"running on http://127.0.0.1:65536", std::nullopt},
      {"running on http://127.0.0.1:123456789012345678901", std::nullopt},  // no number at all
      {"running on ftp://127.0.0.1:80", std::nullopt},
      {"Running on http://127.0.0.1:80", std::nullopt},
      {"listening on http://127.0.0.1:80", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseHandshakeLine(c.line), c.port) << c.line;
}

TEST(HandshakeTest, OverlongLinesAreDrainedAndDropped) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Owns the read side only. The writer thread closes the write side itself, and that close is
  // what gives the scan its end of input.
  fileio::UniqueFd read_end(fds[0]);
  // A writer that outruns the pipe: the reader must keep draining.
  std::thread writer([w = fds[1]] {
    // This line opens with a valid announcement and is 38 characters longer than the limit before
    // its line feed. A scanner that cut long lines instead of dropping them would deliver port
    // 1111.
    std::string big = "Server running on http://0.0.0.0:1111 " + std::string(kMaxOutputLine, 'x') + "\n";
    // Five lines go in: one ended by CRLF, the overlong one, one of exactly the limit, a JSON
    // announcement, and a last one without a line feed that must still be delivered.
    std::string text = "first\r\n" + big + std::string(kMaxOutputLine, 'y') + "\n" + "{\"type\":\"http_start\",\"port\":2222}\nlast";
    (void)fileio::WriteAll(w, text);
    ::close(w);
  });
  std::vector<std::string> lines;
  ScanLines(read_end.get(), -1, kMaxOutputLine, [&](std::string_view line) { lines.emplace_back(line); });
  // Joined before the first ASSERT, because a failing ASSERT returns from the test and destroying
  // a joinable thread ends the program.
  writer.join();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "first");
  EXPECT_EQ(lines[1], std::string(kMaxOutputLine, 'y'));  // exactly the limit is kept
  EXPECT_EQ(ParseHandshakeLine(lines[2]), 2222);
  EXPECT_EQ(lines[3], "last");
}

// Gives each test a temporary directory of its own, used both as the pool's work directory and for
// the event log, so the counts of one test cannot mix with those of another.
struct PoolTest : ::testing::Test {
  testutil::TempDir dir{"extpool"};
  // Initialised from dir, so it has to stay declared after it.
  std::string log = dir.path("events.log");

  // The server type is a parameter because the endpoint path depends on it: "python" is reached at
  // /mcp/ and "node-ish" at /mcp. Entries in extra follow the script path and the log option.
  Manifest Fake(std::string name, std::vector<std::string> extra = {}, std::string type = "python") {
    std::vector<std::string> args = {kFakeExtension, "--log", log};
    args.insert(args.end(), extra.begin(), extra.end());
    Json m = {{"name", name},
              {"version", "1.2.3"},
              {"type", "conversation-tool"},
              {"server", {{"type", type}, {"mcp_config", {{"command", "/usr/bin/python3"}, {"args", args}}}}}};
    Manifest out = Manifest::FromJson(m).value();
    out.Dir = dir.path();
    return out;
  }
  PoolOptions Options(std::chrono::milliseconds handshake = 0ms, std::chrono::milliseconds grace = 0ms) {
    PoolOptions o;
    o.WorkDir = dir.path();
    o.HandshakeTimeout = handshake;
    o.StopGrace = grace;
    return o;
  }
  // Reads the log afresh on each call and keeps its order, so Events("start")[0] is the first
  // process logged. A log that does not exist yet gives an empty list, which lets callers poll
  // before the child has written anything.
  std::vector<Json> Events(std::string_view kind) {
    std::vector<Json> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      Json e = Json::parse(line);
      if (e["event"] == kind) out.push_back(std::move(e));
    }
    return out;
  }
  // Our own child once its waiter reaped it.
  static bool Reaped(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }
  // Ended: reaped, or a zombie left to a parent that is not ours.
  static bool Gone(int pid) {
    // Signal 0 only asks whether the process exists. A zombie still does, so success here needs
    // the further look into /proc.
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself contain ")", so the last one is
    // sought; the state letter follows after one space. "42 (a) b) Z 1" gives "Z".
    size_t paren = text.rfind(')');
    return paren != std::string::npos && text.substr(paren + 2, 1) == "Z";
  }
  // Every started process and its helper have ended.
  bool AllGone() {
    // An empty log also gives true, so the result proves something only once a start has been
    // logged.
    for (const Json& e : Events("start")) {
      if (!Reaped(e["pid"].get<int>())) return false;
      // A helper value of 0 or less is skipped, since kill would take it for a process group. A
      // helper is the server's child, not ours, so being a zombie is enough.
      if (int helper = e["helper"].get<int>(); helper > 0 && !Gone(helper)) return false;
    }
    return true;
  }
};

TEST_F(PoolTest, OneSharedProcessStoppedWithItsHelpers) {
  Pool pool(Options());
  Manifest m = Fake("fake");
  // Concurrent first calls share one start.
  auto first = std::async(std::launch::async, [&] { return pool.Session(Context::Background(), m); });
  auto second = std::async(std::launch::async, [&] { return pool.Session(Context::Background(), m); });
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  // Whether the two calls overlap or run one after the other, both must get the same session from
  // a single start.
  EXPECT_EQ(a->session, b->session);
  ASSERT_EQ(Events("start").size(), 1u);
  ASSERT_EQ(a->tools.size(), 4u);
  EXPECT_EQ(a->tools[0].name, "echo");
  // A Python server is reached at /mcp/, announced as its client version.
  auto echo = a->session->CallTool(Context::Background(), "echo", Json::object());
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->structured_content->at("path"), "/mcp/");
  Json start = Events("start")[0];
  EXPECT_EQ(start["cwd"], dir.path());

  // Stopping for a session that is not the package's leaves it running.
  pool.Stop("fake", reinterpret_cast<const mcp::Client*>(&pool));
  EXPECT_TRUE(pool.Session(Context::Background(), m));
  EXPECT_EQ(Events("start").size(), 1u);

  pool.Stop("fake", a->session.get());
  // Read without polling, so Stop may not return before the server has handled the signal and
  // logged it. The end of the helper is polled for instead.
  EXPECT_EQ(Events("term").size(), 1u);  // SIGTERM first, the marker written
  EXPECT_TRUE(testutil::Eventually([&] { return AllGone(); }));
  auto again = pool.Session(Context::Background(), m);
  ASSERT_TRUE(again);
  EXPECT_EQ(Events("start").size(), 2u);
  EXPECT_TRUE(pool.Close());
  // Again no polling: Close has to wait until the processes have ended before it returns.
  EXPECT_TRUE(AllGone());
  auto closed = pool.Session(Context::Background(), m);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(ErrPoolClosed()));
}

TEST_F(PoolTest, AProcessThatDiedIsStartedAgain) {
  Pool pool(Options());
  Manifest m = Fake("fake", {"--announce", "json"}, "node-ish");
  auto s = pool.Session(Context::Background(), m);
  ASSERT_TRUE(s) << s.error().Message();
  auto echo = s->session->CallTool(Context::Background(), "echo", Json::object());
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->structured_content->at("path"), "/mcp");  // no trailing "/" but for "python"
  int pid = Events("start")[0]["pid"].get<int>();
  // SIGKILL cannot be caught, so the server gets no chance to end its helper itself.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Waits for the reaping, so that the next Session call cannot still meet the old process alive.
  ASSERT_TRUE(testutil::Eventually([&] { return Reaped(pid); }));
  auto next = pool.Session(Context::Background(), m);
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_NE(next->session, s->session);
  ASSERT_EQ(Events("start").size(), 2u);
  // The dead server's helper did not outlive it.
  int helper = Events("start")[0]["helper"].get<int>();
  EXPECT_TRUE(testutil::Eventually([&] { return Gone(helper); }));
}

TEST_F(PoolTest, FailedStartsLeaveNothingBehind) {
  // The 30s handshake limit is far longer than the fake needs to exit, so the failure has to come
  // from noticing the exit.
  Pool pool(Options(30s));
  auto exited = pool.Session(Context::Background(), Fake("bad", {"--announce", "exit"}));
  ASSERT_FALSE(exited);
  EXPECT_EQ(exited.error().Message(), "extension \"bad\" exited before announcing its MCP port");
  // Each failure is tried afresh.
  EXPECT_FALSE(pool.Session(Context::Background(), Fake("bad", {"--announce", "exit"})));
  EXPECT_EQ(Events("start").size(), 2u);

  Pool quick(Options(1s, 300ms));
  auto silent = quick.Session(Context::Background(), Fake("silent", {"--announce", "none"}));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().Message(), "extension \"silent\" did not announce its MCP port within 1s");
  EXPECT_TRUE(AllGone());

  // A server that ignores SIGTERM (its whole group does) is killed once
  // the grace period has passed.
  Json stubborn = {{"name", "stubborn"},
                   {"server",
                    {{"type", "sh"},
                     {"mcp_config",
                      {{"command", "/bin/sh"},
                       {"args", {"-c", "trap '' TERM; echo $$ > " + dir.path("pid") + "; exec sleep 30"}}}}}}};
  auto began = Clock::now();
  auto killed = quick.Session(Context::Background(), Manifest::FromJson(stubborn).value());
  ASSERT_FALSE(killed);
  // Both waits must be spent in full: 1s for the handshake that never comes, then 300ms of grace
  // before the kill, 1300ms together.
  EXPECT_GE(Clock::now() - began, 1300ms);
  // The shell wrote its own pid, and exec keeps that pid and the ignored SIGTERM for sleep, so
  // this names the pool's direct child.
  int pid = std::stoi(testutil::ReadAll(dir.path("pid")));
  EXPECT_TRUE(Reaped(pid));

  // 200ms runs out long before the pool's 30s handshake limit, so the error must be the context's
  // deadline.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto canceled = pool.Session(ctx, Fake("slow", {"--announce", "none"}));
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().Is(ErrDeadlineExceeded()));
  EXPECT_TRUE(AllGone());
}

TEST_F(PoolTest, AnEscapedDescendantDoesNotHoldTheStopForEver) {
  // The server announces a port nobody listens on; a descendant in a
  // session of its own keeps the output streams open after the group is
  // gone.
  std::string pidfile = dir.path("escaped");
  Json m = {{"name", "escape"},
            {"server",
             {{"type", "sh"},
              {"mcp_config",
               {{"command", "/bin/sh"},
                {"args", {"-c", "setsid sleep 30 & echo $! > " + pidfile +
                                    "; echo 'running on http://127.0.0.1:1'; exec sleep 30"}}}}}}};
  Pool pool(Options(30s, 300ms));
  auto began = Clock::now();
  auto failed = pool.Session(Context::Background(), Manifest::FromJson(m).value());
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(),
              HasSubstr("extension \"escape\" is unreachable at http://127.0.0.1:1/mcp: "));
  // The descendant holds the output open for 30s, so finishing within 10s shows that the stop did
  // not wait for the streams to end.
  EXPECT_LT(Clock::now() - began, 10s);
  int escaped = std::stoi(testutil::ReadAll(pidfile));
  EXPECT_EQ(::kill(escaped, SIGKILL), 0);  // it did escape, and is ours to end
}

TEST_F(PoolTest, CloseEndsAStartUnderWay) {
  Pool pool(Options(30s));
  auto start = std::async(std::launch::async,
                          [&] { return pool.Session(Context::Background(), Fake("slow", {"--announce", "none"})); });
  // Close must meet a process that is running and has announced nothing, so the test first waits
  // for its start event.
  ASSERT_TRUE(testutil::Eventually([&] { return Events("start").size() == 1; }));
  auto began = Clock::now();
  EXPECT_TRUE(pool.Close());
  // Well below the 30s handshake limit, so Close cannot have sat out the pending start.
  EXPECT_LT(Clock::now() - began, 10s);
  EXPECT_FALSE(start.get());
  EXPECT_TRUE(AllGone());
}

}  // namespace
}  // namespace tulm::extpkg
