#include "internal/runtimebin/runtimebin.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/testutil/files.h"

namespace tulm::runtimebin {
namespace {

namespace fs = std::filesystem;

class RuntimeBinTest : public testing::Test {
 protected:
  void SetUp() override {
    // This program, installed inside a bundle as the desktop application
    // ships it.
    own_ = Exe("Tulm Pro.app/Contents/Resources/bin/tulmpro");
    host_.executable = own_;
    host_.working_dir = Dir("work/sub");
    host_.ensure_managed_node = [this]() -> Result<std::string> {
      ++managed_calls_;
      return root_ + "/cache/tulm-runtimes/node/bin/node";
    };
  }

  std::string Dir(const std::string& rel) {
    fs::create_directories(root_ + "/" + rel);
    return root_ + "/" + rel;
  }
  std::string Exe(const std::string& rel) {
    std::string p = root_ + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    chmod(p.c_str(), 0755);
    return p;
  }
  std::string Link(const std::string& rel, const std::string& target) {
    std::string p = root_ + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    fs::create_symlink(target, p);
    return p;
  }

  testutil::TempDir tmp_{"runtimebin_test"};
  const std::string root_ = tmp_.path();
  std::string own_;
  Host host_;
  int managed_calls_ = 0;
};

TEST_F(RuntimeBinTest, NodeResolutionOrder) {
  // Search path first.
  std::string node = Exe("bin1/node");
  host_.path_env = root_ + "/bin1";
  auto rt = Node(host_);
  ASSERT_TRUE(rt.has_value());
  EXPECT_EQ(rt->Path, node);
  EXPECT_TRUE(rt->PrependBinToPATH);
  EXPECT_EQ(rt->Environ({"HOME=/h", "PATH=/usr/bin"}),
            (std::vector<std::string>{"HOME=/h", "PATH=" + root_ + "/bin1:/usr/bin"}));

  // A node that is this program in disguise is skipped; the desktop
  // application's executable named by the variable is next.
  Link("bin2/node", own_);
  host_.path_env = root_ + "/bin2";
  host_.electron_bin = Exe("electron/Tulm");
  rt = Node(host_);
  ASSERT_TRUE(rt.has_value());
  EXPECT_EQ(rt->Path, host_.electron_bin);
  EXPECT_EQ(rt->ExtraEnv, std::vector<std::string>{"ELECTRON_RUN_AS_NODE=1"});
  EXPECT_EQ(rt->Environ({"PATH=/usr/bin"}),
            (std::vector<std::string>{"PATH=/usr/bin", "ELECTRON_RUN_AS_NODE=1"}));

  // A variable naming a directory is ignored and the enclosing bundle is
  // searched: the link back to this program is passed over.
  host_.electron_bin = Dir("electron-dir");
  Link("Tulm Pro.app/Contents/MacOS/Tulm", own_);
  std::string app = Exe("Tulm Pro.app/Contents/MacOS/Tulm Pro");
  Exe("Tulm Pro.app/Contents/MacOS/Other");
  rt = Node(host_);
  ASSERT_TRUE(rt.has_value());
  EXPECT_EQ(rt->Path, app);
  EXPECT_FALSE(rt->PrependBinToPATH);

  // Nothing found: the managed runtime, whose failure is returned as is.
  fs::remove(app);
  EXPECT_EQ(managed_calls_, 0);
  rt = Node(host_);
  ASSERT_TRUE(rt.has_value());
  EXPECT_EQ(rt->Path, root_ + "/cache/tulm-runtimes/node/bin/node");
  EXPECT_TRUE(rt->PrependBinToPATH);
  EXPECT_EQ(managed_calls_, 1);
  host_.ensure_managed_node = [] { return Result<std::string>(std::unexpected(Error("offline"))); };
  EXPECT_EQ(Node(host_).error().Message(), "offline");
}

TEST_F(RuntimeBinTest, BundleWalkReachesAnEnclosingBundle) {
  std::string exe = Exe("Outer.app/Contents/Frameworks/Inner.app/Contents/Resources/bin/tulmpro");
  Dir("Outer.app/Contents/Frameworks/Inner.app/Contents/MacOS");
  Exe("Outer.app/Contents/Frameworks/Inner.app/Contents/MacOS/tulm-lowercase");
  std::string outer = Exe("Outer.app/Contents/MacOS/TulmOuter");
  host_.executable = exe;
  EXPECT_EQ(FindElectron(host_), outer);
  host_.executable = "";
  EXPECT_EQ(FindElectron(host_), std::nullopt);
}

TEST_F(RuntimeBinTest, UVResolutionOrder) {
  host_.executable = root_ + "/app/bin/tulmpro";
  Exe("app/bin/tulmpro");
  host_.working_dir = Dir("dev/tree/inner");

  // Nothing anywhere.
  EXPECT_EQ(UV(host_).error().Message(), "uv not found");

  // The development tree: the nearest ancestor with a desktop directory.
  std::string dev_uv = Exe("dev/desktop/resources/bin/uv");
  EXPECT_EQ(UV(host_)->Path, dev_uv);

  // Beside this program's bin directory wins over the development tree.
  std::string beside = Exe("app/bin/uv");
  EXPECT_EQ(UV(host_)->Path, beside);

  // The search path wins over both, unless its first uv leads back to this
  // program.
  std::string on_path = Exe("bin3/uv");
  host_.path_env = root_ + "/bin3";
  auto rt = UV(host_);
  ASSERT_TRUE(rt.has_value());
  EXPECT_EQ(rt->Path, on_path);
  EXPECT_TRUE(rt->PrependBinToPATH);
  Link("bin4/uv", host_.executable);
  host_.path_env = root_ + "/bin4:" + root_ + "/bin3";
  EXPECT_EQ(UV(host_)->Path, beside);
}

TEST(PrependPATHTest, Table) {
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> want;
  } cases[] = {
      {{"A=1", "Path=/usr/bin", "B=2"}, {"A=1", "PATH=/d:/usr/bin", "B=2"}},
      {{"A=1"}, {"A=1", "PATH=/d"}},
      {{"PATH="}, {"PATH=/d:"}},
      {{"PATH=/x", "path=/y"}, {"PATH=/d:/x", "path=/y"}},
      {{"PATHS=/x", "PAT"}, {"PATHS=/x", "PAT", "PATH=/d"}},
  };
  for (const Case& c : cases) EXPECT_EQ(PrependPATH(c.env, "/d"), c.want);
}

TEST_F(RuntimeBinTest, SameExecutable) {
  std::string link = Link("links/self", own_);
  EXPECT_TRUE(SameExecutable(link, own_));
  EXPECT_TRUE(SameExecutable(own_, link));
  EXPECT_FALSE(SameExecutable(Exe("other"), own_));
  EXPECT_FALSE(SameExecutable(own_, ""));
  EXPECT_FALSE(SameExecutable(root_ + "/absent", root_ + "/also-absent"));
}

}  // namespace
}  // namespace tulm::runtimebin
