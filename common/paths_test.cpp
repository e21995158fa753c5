/*
 * Checks how the shared paths follow from given inputs, first with a made-up set of directories
 * and then with real files and links in a temporary tree. The table and field tests feed a
 * PathInputs to ComputeSharedPaths and compare the strings exactly, while UserCacheDir and
 * ConfigFilePath are called directly. The last test takes the inputs of the running process and
 * needs /proc/self/exe, so it works on Linux only.
 */
#include "common/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/testutil/files.h"

namespace tulm::common {
namespace {

namespace fs = std::filesystem;

// The lambda holds its own copy of the set, so the predicate stays valid after this returns. A
// path is a directory only when spelled exactly as in the set; with the default empty set there
// are none. Both XDG fields stay empty.
PathInputs Inputs(std::optional<std::string> exe, std::optional<std::string> cwd,
                  std::set<std::string> dirs = {}) {
  PathInputs in;
  in.home = "/home/me";
  in.executable = std::move(exe);
  in.working_dir = std::move(cwd);
  in.is_dir = [dirs](const std::string& p) { return dirs.count(p) > 0; };
  return in;
}

// From /top/mid/work the search tries /top/mid/work/desktop, /top/mid/desktop and then
// /top/desktop, so the row that also offers /desktop shows that the nearer one wins. With no match
// at all, /top/mid/work falls back to its grandparent /top, and /work, which has only the root
// above it, to /desktop/resources.
TEST(PathsTest, ResourcesDir) {
  struct Case {
    const char* name;
    std::optional<std::string> exe;
    std::optional<std::string> cwd;
    std::set<std::string> dirs;
    const char* want;
  } cases[] = {
      {"installed beside the app",
       "/opt/app/resources/bin/tulmpro",
       "/somewhere",
       {},
       "/opt/app/resources"},
      {"relative exe made absolute",
       "./bin/tulmpro",
       "/opt/app/resources",
       {},
       "/opt/app/resources"},
      {"names compared exactly",
       "/opt/app/Resources/bin/tulmpro",
       "/top/mid/work",
       {"/top/desktop"},
       "/top/desktop/resources"},
      {"nearest desktop upwards",
       "/usr/bin/tulmpro",
       "/top/mid/work",
       {"/top/desktop", "/desktop"},
       "/top/desktop/resources"},
      {"working dir itself",
       std::nullopt,
       "/top/mid",
       {"/top/mid/desktop"},
       "/top/mid/desktop/resources"},
      {"root is searched too", std::nullopt, "/top/mid/work", {"/desktop"}, "/desktop/resources"},
      {"no desktop: grandparent", std::nullopt, "/top/mid/work", {}, "/top/desktop/resources"},
      {"no desktop, near the root", std::nullopt, "/work", {}, "/desktop/resources"},
      {"no working dir", "tulmpro", std::nullopt, {}, "desktop/resources"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ComputeSharedPaths(Inputs(c.exe, c.cwd, c.dirs)).ResourcesDir, c.want) << c.name;
  }
}

// One PathInputs is changed step by step, so each block relies on the fields the block before it
// left behind.
TEST(PathsTest, HomeDerivedPaths) {
  PathInputs in = Inputs(std::nullopt, "/w");
  SharedPaths p = ComputeSharedPaths(in);
  EXPECT_EQ(p.AppConfigFileName, "tulmpro.toml");
  EXPECT_EQ(p.ConfigDir, "/home/me/.dazazuz");
  EXPECT_EQ(p.UserDataDir, "/home/me/.config/tulm-pro");
  EXPECT_EQ(p.DesktopDBPath, "/home/me/.config/tulm-pro/tulm");
  EXPECT_EQ(p.RuntimeCacheDir, "/home/me/.cache/tulm-runtimes");
  EXPECT_EQ(p.VenvDir, "/home/me/.cache/tulm-runtimes/venv");

  // The trailing slashes must not be doubled in the results.
  in.xdg_cache_home = "/var/cache/me/";
  in.xdg_config_home = "/etc/me/";
  p = ComputeSharedPaths(in);
  EXPECT_EQ(p.RuntimeCacheDir, "/var/cache/me/tulm-runtimes");
  EXPECT_EQ(p.UserDataDir, "/etc/me/tulm-pro");
  EXPECT_EQ(p.DesktopDBPath, "/etc/me/tulm-pro/tulm");
  EXPECT_EQ(p.ConfigDir, "/home/me/.dazazuz") << "the configuration directory ignores XDG";
  in.xdg_cache_home = "relative";  // neither is a usable directory
  in.xdg_config_home = "relative";
  p = ComputeSharedPaths(in);
  EXPECT_EQ(p.RuntimeCacheDir, "/home/me/.cache/tulm-runtimes");
  EXPECT_EQ(p.UserDataDir, "/home/me/.config/tulm-pro");

  // With nothing to build on, ConfigDir keeps its tilde and the other paths turn relative, which
  // is why SyncEnv and SyncConfig test for an absolute path before they touch the disk.
  in.home = "";
  in.xdg_cache_home = "";
  in.xdg_config_home = "";
  p = ComputeSharedPaths(in);
  EXPECT_EQ(p.ConfigDir, "~/.dazazuz");
  EXPECT_EQ(p.UserDataDir, ".config/tulm-pro");
  EXPECT_EQ(p.DesktopDBPath, ".config/tulm-pro/tulm");
  EXPECT_EQ(p.RuntimeCacheDir, ".cache/tulm-runtimes");
  EXPECT_EQ(p.VenvDir, ".cache/tulm-runtimes/venv");
}

// Where ComputeSharedPaths settles for a relative ".cache", this function has to report nullopt.
TEST(PathsTest, UserCacheDir) {
  struct Case {
    const char* home;
    const char* xdg;
    std::optional<std::string> want;
  } cases[] = {
      {"/home/me", "", "/home/me/.cache"},
      {"/home/me", "/var/cache/me", "/var/cache/me"},
      {"/home/me", "relative", "/home/me/.cache"},
      {"", "/var/cache/me", "/var/cache/me"},
      {"", "relative", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UserCacheDir(c.home, c.xdg), c.want) << c.home << " " << c.xdg;
  }
}

TEST(PathsTest, ConfigFilePath) {
  EXPECT_EQ(ConfigFilePath("/home/me/.dazazuz"), "/home/me/.dazazuz/tulmpro.toml");
  EXPECT_EQ(ConfigFilePath("/home/me/.dazazuz/"), "/home/me/.dazazuz/tulmpro.toml");
}

class PathsFsTest : public ::testing::Test {
 protected:
  // Declared before root_, because members are initialised in this order and root_ reads tmp_.
  testutil::TempDir tmp_{"paths_test"};
  const fs::path root_ = tmp_.path();
};

TEST_F(PathsFsTest, UpwardSearchOnDisk) {
  fs::create_directories(root_ / "a/b/c");
  fs::create_directories(root_ / "real-desktop");
  // A regular file named desktop does not stop the search; a link to a
  // directory counts as one.
  std::ofstream(root_ / "a/b/desktop") << "not a dir";
  fs::create_directory_symlink(root_ / "real-desktop", root_ / "a/desktop");

  // is_dir stays null here, so the real file system answers.
  PathInputs in;
  in.working_dir = (root_ / "a/b/c").string();
  // The result names the link a/desktop, not the directory it points to.
  EXPECT_EQ(ComputeSharedPaths(in).ResourcesDir, (root_ / "a/desktop/resources").string());
}

// The link sits in resources/bin but its target does not, so resolving it first would lose the
// match.
TEST_F(PathsFsTest, LinkJudgedByItsOwnLocation) {
  fs::create_directories(root_ / "app/resources/bin");
  fs::create_directories(root_ / "elsewhere");
  std::ofstream(root_ / "elsewhere/tulmpro") << "";
  fs::create_symlink(root_ / "elsewhere/tulmpro", root_ / "app/resources/bin/tulmpro");

  PathInputs in;
  in.executable = (root_ / "app/resources/bin/tulmpro").string();
  in.working_dir = "/";
  SharedPaths p = ComputeSharedPaths(in);
  EXPECT_EQ(p.ResourcesDir, (root_ / "app/resources").string());
  EXPECT_EQ(p.ExecutablePath, (root_ / "app/resources/bin/tulmpro").string());
}

// With no argv to go by, the executable must still be found.
TEST(PathsTest, ProcessInputsNameThisProgram) {
  PathInputs in = ProcessPathInputs(0, nullptr);
  ASSERT_TRUE(in.executable.has_value());
  ASSERT_TRUE(in.working_dir.has_value());
  std::string exe = ComputeSharedPaths(in).ExecutablePath;
  struct stat got, want;
  ASSERT_EQ(::stat(exe.c_str(), &got), 0) << exe;
  ASSERT_EQ(::stat("/proc/self/exe", &want), 0);
  // Inode and device together identify the file, even when the two paths are spelled differently.
  EXPECT_EQ(got.st_ino, want.st_ino);
  EXPECT_EQ(got.st_dev, want.st_dev);
}

}  // namespace
}  // namespace tulm::common
