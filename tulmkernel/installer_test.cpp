#include "tulmkernel/installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/fileio.h"
#include "base/testutil/files.h"

namespace tulm::tulmkernel {
namespace {

TEST(InstallerTest, FindsAnInstalledProgramAndOtherwiseSaysWhy) {
  testutil::TempDir dir("installer");
  std::string program = dir.path("venv/bin/tulm");

  auto missing = EnsureInstalled(dir.path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "tulm executable not found at " + program +
                ", and no embedded wheel to self-install: no kernel wheel is embedded in this build");

  ASSERT_TRUE(fileio::MkdirAll(dir.path("venv/bin"), 0755).has_value());
  std::ofstream(program) << "#!/bin/sh\n";
  // Present but not executable is not a program.
  EXPECT_FALSE(EnsureInstalled(dir.path()).has_value());
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  auto found = EnsureInstalled(dir.path());
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  EXPECT_EQ(*found, program);

  auto blank = EnsureInstalled("  ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Message(), "runtime directory is required");
}

}  // namespace
}  // namespace tulm::tulmkernel
