/*
 * Follows a scratch directory through creation, a move and removal, then covers a kept directory
 * and a missing parent. All of it happens under a temporary root, which also holds the target of a
 * link placed inside the scratch directory.
 */
#include "base/scratchdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/fileio.h"
#include "base/testutil/files.h"

namespace tulm::fileio {
namespace {

namespace fs = std::filesystem;

TEST(ScratchDirTest, PrivateAndRemovedWithItsContents) {
  testutil::TempDir root("scratch_test");
  fs::create_directory(root.path("outside"));
  std::ofstream(root.path("outside/keep")) << "x";
  std::string made;
  {
    auto dir = ScratchDir::Make(root.path(), "job-");
    ASSERT_TRUE(dir.has_value()) << dir.error().Message();
    made = dir->path();
    EXPECT_TRUE(fs::path(made).filename().string().starts_with("job-"));
    struct stat st;
    ASSERT_EQ(stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::create_directories(made + "/a/b");
    std::ofstream(made + "/a/b/f") << "x";
    // A link inside is removed, not followed.
    fs::create_directory_symlink(root.path("outside"), made + "/a/link");
    // Ownership passes to moved, which is destroyed at the closing brace and removes the tree; dir
    // has an empty path by then and removes nothing.
    ScratchDir moved = std::move(*dir);
    EXPECT_EQ(dir->path(), "");
  }
  EXPECT_FALSE(fs::exists(made));
  EXPECT_TRUE(fs::exists(root.path("outside/keep")));

  auto kept = ScratchDir::Make(root.path(), "kept-");
  ASSERT_TRUE(kept.has_value());
  std::string kept_path = kept->path();
  // The assignment on the next line calls Remove on the directory held so far; with the path
  // emptied here, that does nothing.
  kept->Keep();
  kept = ScratchDir::Make(root.path(), "other-");  // the old one is not removed
  EXPECT_TRUE(fs::exists(kept_path));

  // mkdtemp creates only the last component, so an absent parent is an error.
  auto missing = ScratchDir::Make(root.path("absent"), "x-");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrNotExist())) << missing.error().Message();
}

}  // namespace
}  // namespace tulm::fileio
