/*
 * Checks copying and removing whole trees against a real file system. The fixture builds the same
 * source tree for each test, with regular files, a dangling link, a fifo and a directory without
 * write permission; the tests copy or remove it and then look at the paths. The order of the setup
 * matters: entries are made first, then come the modes and times that making entries would run
 * into or overwrite.
 */
#include "base/filetree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "base/fileio.h"
#include "base/testutil/files.h"

namespace tulm::filetree {
namespace {

namespace fs = std::filesystem;
using testutil::ModeOf;
using testutil::ReadAll;

// Looks at the entry itself, not at a link's target. On failure the test is marked failed and a
// zeroed struct comes back.
struct stat Lstat(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

class FileTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(src_ / "a" / "b");
    ASSERT_TRUE(fileio::WriteFile((src_ / "top.txt").string(), "top", 0640));
    ASSERT_TRUE(fileio::WriteFile((src_ / "a" / "b" / "deep.txt").string(), std::string(600000, 'x'), 0600));
    ASSERT_TRUE(fileio::WriteFile((src_ / "a" / "empty").string(), "", 0400));
    fs::create_symlink("../missing/target", src_ / "a" / "dangling");
    ASSERT_EQ(::mkfifo((src_ / "fifo").c_str(), 0600), 0);
    // mkfifo's mode passes through the umask: 0620 under 022 would come out as 0600. chmod sets it
    // exactly, and the copy has to get past the same umask.
    ASSERT_EQ(::chmod((src_ / "fifo").c_str(), 0620), 0);
    // A directory its owner may not write, as tools leave their caches.
    ASSERT_EQ(::chmod((src_ / "a" / "b").c_str(), 0555), 0);
    const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (src_ / "top.txt").c_str(), old, 0), 0);
    // Set last, because making an entry in a directory updates that directory's modification time.
    ASSERT_EQ(::utimensat(AT_FDCWD, (src_ / "a").c_str(), old, 0), 0);
  }

  // Declared before src_ and dst_, which are built from its path in declaration order.
  testutil::TempDir tmp_{"filetree_test"};
  testutil::ScopedUmask umask_{022};
  const fs::path src_ = fs::path(tmp_.path()) / "src";
  const fs::path dst_ = fs::path(tmp_.path()) / "dst";
};

TEST_F(FileTreeTest, CopyKeepsContentKindsModesAndTimes) {
  // A socket is left out: nothing listens on it in the copy.
  fs::path sock = src_ / "sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, so that strcpy's terminating NUL fits as well.
  ASSERT_LT(sock.string().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock.c_str());
  // bind creates the entry in the file system, and the entry outlives the descriptor.
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);

  ASSERT_TRUE(CopyTree(src_.string(), dst_.string()));
  EXPECT_EQ(ReadAll(dst_ / "top.txt"), "top");
  EXPECT_EQ(ReadAll(dst_ / "a" / "b" / "deep.txt"), std::string(600000, 'x'));
  EXPECT_EQ(ReadAll(dst_ / "a" / "empty"), "");
  EXPECT_EQ(fs::read_symlink(dst_ / "a" / "dangling"), "../missing/target");
  EXPECT_TRUE(fs::is_fifo(dst_ / "fifo"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dst_ / "sock")));
  EXPECT_EQ(ModeOf(dst_ / "top.txt"), 0640u);
  EXPECT_EQ(ModeOf(dst_ / "a" / "empty"), 0400u);
  EXPECT_EQ(ModeOf(dst_ / "a" / "b"), 0555u);
  EXPECT_EQ(ModeOf(dst_ / "fifo"), 0620u);
  EXPECT_EQ(Lstat(dst_ / "top.txt").st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(Lstat(dst_ / "a").st_mtim.tv_sec, 1000000000) << "a directory's time is set after its entries";
  // The source is untouched.
  EXPECT_EQ(ReadAll(src_ / "top.txt"), "top");

  auto again = CopyTree(src_.string(), dst_.string());
  ASSERT_FALSE(again) << "the target must not exist";
  EXPECT_TRUE(Is(again.error(), fileio::ErrExist()));
  // dst_ exists by now, so only the source is missing here.
  auto missing = CopyTree((src_ / "nope").string(), (dst_ / "x").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), fileio::ErrNotExist()));

  fs::path single = fs::path(tmp_.path()) / "single.txt";
  ASSERT_TRUE(CopyTree((src_ / "top.txt").string(), single.string()));
  EXPECT_EQ(ReadAll(single), "top");
}

TEST_F(FileTreeTest, RemoveClearsReadOnlyDirectoriesAndNeverFollowsLinks) {
  fs::path outside = fs::path(tmp_.path()) / "outside";
  fs::create_directories(outside);
  ASSERT_TRUE(fileio::WriteFile((outside / "keep.txt").string(), "keep", 0600));
  fs::create_directory_symlink(outside, src_ / "link-to-outside");
  // Now both a and a/b refuse the removal of their entries, so write permission is needed at two
  // levels.
  ASSERT_EQ(::chmod((src_ / "a").c_str(), 0500), 0);

  ASSERT_TRUE(RemoveTree(src_.string()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(src_)));
  EXPECT_EQ(ReadAll(outside / "keep.txt"), "keep");
  EXPECT_TRUE(RemoveTree(src_.string())) << "a missing path is no error";
  ASSERT_TRUE(RemoveTree((outside / "keep.txt").string()));
  EXPECT_FALSE(fs::exists(outside / "keep.txt"));
}

}  // namespace
}  // namespace tulm::filetree
