#include "cmd/serve.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testutil/env.h"
#include "base/testutil/files.h"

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
    EXPECT_TRUE(c.error().Message().starts_with(tc.error)) << tc.name << ": " << c.error().Message();
  }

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

TEST(ReadyLineTest, PortIsAString) {
  EXPECT_EQ(ReadyLine("[::1]:4321"), "{\"address\":\"[::1]:4321\",\"port\":\"4321\",\"type\":\"ready\"}\n");
}

}  // namespace
}  // namespace tulm::cmd
