/*
 * Covers three parts of the serve command without running the command itself: reading the settings
 * from the environment, ending the service while requests are still open, and the ready line. The
 * settings tests work in a temporary directory with scoped variables. The shutdown test uses a
 * real server on a loopback port and holds two requests open in different ways.
 */
#include "cmd/serve.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "base/testutil/env.h"
#include "base/testutil/eventually.h"
#include "base/testutil/files.h"
#include "internal/httpserver/testing.h"

namespace tulm::cmd {
namespace {

namespace fs = std::filesystem;

using testutil::ScopedEnv;

class ServeConfigTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp_{"serveconfig"};
  const std::string dir_ = tmp_.path();
};

TEST_F(ServeConfigTest, SettingsAndTheirFailures) {
  std::string home = dir_ + "/home/../conf/";
  std::string work = dir_ + "/work";
  fs::create_directories(dir_ + "/conf");
  std::ofstream(dir_ + "/conf/tulmpro.toml") << "";  // empty: fails to load

  struct Case {
    const char* name;
    const char* token;
    const char* tulm_home;
    const char* workdir;
    std::string error;
  };
  // The rows follow the order of the checks. The first has a blank token and two relative paths,
  // and the token must be the one reported.
  const Case cases[] = {
      {"blank token first", "  ", "rel", "rel", "TULM_LOCAL_API_TOKEN is required"},
      {"relative home", "t", "rel/dir", nullptr, "TULM_HOME must be an absolute path"},
      {"relative workdir", "t", home.c_str(), "./w", "TULM_WORKDIR must be an absolute path"},
      {"empty app file", "t", home.c_str(), nullptr, "load " + dir_ + "/conf/tulmpro.toml: "},
  };
  for (const Case& tc : cases) {
    ScopedEnv env({{"TULM_LOCAL_API_TOKEN", tc.token}, {"TULM_HOME", tc.tulm_home}, {"TULM_WORKDIR", tc.workdir}});
    auto c = LoadServeConfig();
    ASSERT_FALSE(c) << tc.name;
    // Only the start is compared, because the app file's own load error follows the "load <path>:
    // " prefix.
    EXPECT_TRUE(c.error().Message().starts_with(tc.error)) << tc.name << ": " << c.error().Message();
  }

  // The same home still holds the app file that fails to load, so success here proves that a set
  // TULM_WORKDIR keeps it from being read.
  ScopedEnv env({{"TULM_LOCAL_API_TOKEN", " tok\n"},
                 {"TULM_HOME", home.c_str()},
                 {"TULM_WORKDIR", work.c_str()},
                 {"TULM_KERNEL_COMMAND", "  /bin/kernel "}});
  auto c = LoadServeConfig();
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->local_api_token, "tok");
  EXPECT_EQ(c->config_dir, dir_ + "/conf") << "cleaned";
  EXPECT_EQ(c->work_root, work) << "the app file is not read";
  EXPECT_EQ(c->kernel_command, "/bin/kernel");
}

// The end of serving after a timed-out shutdown: the handler is closed, the
// connections are cut, and a request that computes without looking at its
// context is not waited for.
TEST(FinishServingTest, DoesNotWaitForAComputingRequest) {
  struct Flags {
    std::atomic<bool> entered = false, release = false;
  };
  // Shared with the handler, which outlives the server here.
  auto flags = std::make_shared<Flags>();
  auto server = std::make_unique<http::Server>([flags](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/spin") {
      // Tells the test that the handler has been entered; from then on it spins until released and
      // ignores its context.
      flags->entered = true;
      while (!flags->release) std::this_thread::yield();
    }
    w.WriteHeader(200);
  });
  auto addr = server->Listen("127.0.0.1", "0");
  ASSERT_TRUE(addr);
  std::thread serving([&] { EXPECT_TRUE(server->Serve()); });
  auto spin = http::testing::Client::Dial(*addr);
  auto slow_body = http::testing::Client::Dial(*addr);
  ASSERT_TRUE(spin && slow_body);
  ASSERT_TRUE(spin->SendRequest("GET", "/spin"));
  // Announces five body bytes and sends two, so this request stays incomplete for as long as the
  // connection is open.
  ASSERT_TRUE(slow_body->Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nab"));
  // Shutting down before the handler is entered could miss the spinning request, and the count
  // below would be wrong.
  ASSERT_TRUE(testutil::Eventually([&] { return flags->entered.load(); }));

  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto shut = server->Shutdown(ctx);
  cancel();
  ASSERT_FALSE(shut);
  EXPECT_EQ(shut.error().Message(), "context deadline exceeded");

  bool handler_closed = false;
  auto start = std::chrono::steady_clock::now();
  size_t left = FinishServing(*server, [&] { handler_closed = true; }, std::chrono::milliseconds(200));
  // The bound is far above the 200 ms grace, to allow for a slow machine, yet it still fails if
  // the spinning request is waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  serving.join();
  EXPECT_TRUE(handler_closed);
  // The one left is the spinning request; the half-sent one ended when its connection was cut.
  EXPECT_EQ(left, 1u);
  EXPECT_TRUE(slow_body->WaitClosed()) << "a request still arriving is cut";
  // The server goes first and the handler is released only afterwards, so its thread has to finish
  // without the server object.
  server.reset();
  flags->release = true;
  // A count of 1 means that the handler's copy of the pointer is gone and only the test's remains.
  EXPECT_TRUE(testutil::Eventually([&] { return flags.use_count() == 1; })) << "the thread ends on its own";
}

TEST(ReadyLineTest, PortIsAString) {
  // The port is what follows the last colon, so the colons inside the IPv6 brackets do not matter.
  EXPECT_EQ(ReadyLine("[::1]:4321"), "{\"address\":\"[::1]:4321\",\"port\":\"4321\",\"type\":\"ready\"}\n");
}

}  // namespace
}  // namespace tulm::cmd
