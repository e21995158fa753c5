/*
 * Unpacks archives made in memory by archive_testing.h and checks the contents, modes and links
 * that land on disk. The fixture puts the target two levels below a temporary root; Outside() then
 * lists what appeared elsewhere under that root, which is how the refusal tests catch a stray
 * write. Further tests feed damaged input and copy a small tree with CopyRecursive.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "base/testutil/files.h"
#include "internal/noderuntime/archive_testing.h"
#include "internal/noderuntime/noderuntime.h"

namespace tulm::noderuntime {
namespace {

namespace fs = std::filesystem;
using testing::Entry;

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The target sits two levels down so that escapes by one or two levels
    // land inside root_, where the test can see them.
    target_ = root_ + "/a/target";
  }

  Status ExtractTar(const std::vector<Entry>& entries) {
    std::istringstream in(testing::TarGz(entries));
    return ExtractTarGz(in, target_);
  }

  // Every path under root_ that is outside the target.
  std::vector<std::string> Outside() {
    std::vector<std::string> found;
    for (auto it = fs::recursive_directory_iterator(root_);
         it != fs::recursive_directory_iterator(); ++it) {
      std::string p = it->path().string();
      // The slash after target_ matters: without it a sibling such as "target2" would pass as
      // inside and go unreported.
      if (p != root_ + "/a" && p != target_ && !p.starts_with(target_ + "/")) found.push_back(p);
      if (it->is_symlink()) it.disable_recursion_pending();
    }
    return found;
  }

  // Follows links, and gives -1 for a missing path, which equals no real mode.
  static int Mode(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  }

  // Declared first, as root_ takes its path from it during construction.
  testutil::TempDir tmp_{"archive_test"};
  const std::string root_ = tmp_.path();
  std::string target_;
};

TEST_F(ArchiveTest, TarGzUnpacksFilesDirectoriesAndLinks) {
  // Modes given to open are cut by the umask; 022 leaves the expected 0755, 0644 and 0600 as they
  // are.
  testutil::ScopedUmask umask(022);
  // The npm link comes before its target and before pkg/bin exists, which works because links are
  // made last. The README entry cleans to pkg/README.
  auto st = ExtractTar({
      {Entry::kDir, "pkg/", "", 0700},
      {Entry::kLink, "pkg/bin/npm", "../lib/npm-cli.js"},
      {Entry::kFile, "pkg/bin/node", "#!/bin/sh\n", 0755},
      {Entry::kFile, "pkg/lib/npm-cli.js", "cli", 0644},
      {Entry::kFile, "./pkg/notes/../README", "hi", 0600},
  });
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(testutil::ReadAll(target_ + "/pkg/bin/node"), "#!/bin/sh\n");
  EXPECT_EQ(Mode(target_ + "/pkg/bin/node"), 0755);
  EXPECT_EQ(Mode(target_ + "/pkg/README"), 0600);
  EXPECT_EQ(Mode(target_ + "/pkg"), 0755);  // directories always 0755
  EXPECT_TRUE(fs::is_symlink(target_ + "/pkg/bin/npm"));
  EXPECT_EQ(testutil::ReadAll(target_ + "/pkg/bin/npm"), "cli");
  EXPECT_TRUE(Outside().empty());
}

TEST_F(ArchiveTest, TarGzRefusesEntriesThatLeaveTheTarget) {
  // In the last case alias/x is written first, into a real directory named alias; the link then
  // fails because its name is taken. In the chain, l1 is made and then stops l1/l2.
  struct Case {
    std::string what;
    std::vector<Entry> entries;
  } cases[] = {
      {"dot-dot file", {{Entry::kFile, "../x", "evil"}}},
      {"deep dot-dot file", {{Entry::kFile, "pkg/../../../x", "evil"}}},
      {"absolute file", {{Entry::kFile, "/" + root_.substr(1) + "/x", "evil"}}},
      {"absolute link", {{Entry::kLink, "pkg/etc", root_}}},
      {"relative link", {{Entry::kLink, "pkg/up", "../../x"}}},
      // Each link looks harmless on its own; followed in turn they lead out.
      {"link chain",
       {{Entry::kLink, "l1", "."}, {Entry::kLink, "l1/l2", ".."}, {Entry::kFile, "l2/x", "evil"}}},
      {"write through an archive link",
       {{Entry::kDir, "real/", ""},
        {Entry::kLink, "alias", "real"},
        {Entry::kFile, "alias/x", "evil"}}},
  };
  for (const Case& c : cases) {
    // Each case starts without the files of the one before, which could cause a refusal for the
    // wrong reason.
    fs::remove_all(root_ + "/a");
    auto st = ExtractTar(c.entries);
    EXPECT_FALSE(st.has_value()) << c.what;
    EXPECT_EQ(Outside(), std::vector<std::string>{}) << c.what;
  }

  // A link already on disk is not followed either.
  fs::remove_all(root_ + "/a");
  fs::create_directories(target_);
  fs::create_directory(root_ + "/elsewhere");
  fs::create_directory_symlink(root_ + "/elsewhere", target_ + "/pkg");
  EXPECT_FALSE(ExtractTar({{Entry::kFile, "pkg/x", "evil"}}).has_value());
  EXPECT_FALSE(fs::exists(root_ + "/elsewhere/x"));
}

TEST_F(ArchiveTest, TarGzReportsCorruptInput) {
  std::istringstream garbage("this is not gzip");
  EXPECT_FALSE(ExtractTarGz(garbage, target_).has_value());
  // Random bytes hardly compress, so half of the archive still ends inside the file's data and the
  // error has to come from reading it. The fixed seed makes every run alike.
  std::mt19937 rng(7);
  std::string noise;
  for (int i = 0; i < 100000; ++i) noise += static_cast<char>(rng());
  std::string whole = testing::TarGz({{Entry::kFile, "f", noise}});
  std::istringstream cut(whole.substr(0, whole.size() / 2));
  EXPECT_FALSE(ExtractTarGz(cut, target_).has_value());
}

TEST_F(ArchiveTest, ZipUnpacksAndRefusesEscapes) {
  std::string zip = root_ + "/bun.zip";
  std::ofstream(zip, std::ios::binary) << testing::Zip({
      {Entry::kDir, "bun-darwin-x64/", "", 0750},
      {Entry::kFile, "bun-darwin-x64/bun", "binary", 0755},
      {Entry::kFile, "other/deep/file.txt", "text", 0640},
  });
  // other/deep has no entry of its own; it is made on the way to file.txt.
  auto st = ExtractZip(zip, target_);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(testutil::ReadAll(target_ + "/bun-darwin-x64/bun"), "binary");
  EXPECT_EQ(Mode(target_ + "/bun-darwin-x64/bun"), 0755);
  EXPECT_EQ(Mode(target_ + "/other/deep/file.txt"), 0640);

  // From the target, "../../x" would land directly in root_, where Outside() sees it.
  std::ofstream(zip, std::ios::binary | std::ios::trunc)
      << testing::Zip({{Entry::kFile, "../../x", "evil"}});
  EXPECT_FALSE(ExtractZip(zip, target_).has_value());
  // The zip file itself lies outside the target and is the one path expected.
  EXPECT_TRUE(Outside().size() == 1 && Outside()[0] == zip) << Outside().size();
  EXPECT_FALSE(ExtractZip(root_ + "/absent.zip", target_).has_value());
}

TEST_F(ArchiveTest, CopyRecursiveKeepsModesAndLinks) {
  std::string src = root_ + "/src";
  fs::create_directories(src + "/sub");
  std::ofstream(src + "/sub/tool") << "run";
  chmod((src + "/sub/tool").c_str(), 0750);
  fs::create_symlink("sub/tool", src + "/link");
  // A link to nothing can be copied only as a link; following it would fail.
  fs::create_symlink(root_ + "/nowhere", src + "/dangling");

  auto st = CopyRecursive(src, root_ + "/dst/copy");
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(testutil::ReadAll(root_ + "/dst/copy/sub/tool"), "run");
  EXPECT_EQ(Mode(root_ + "/dst/copy/sub/tool"), 0750);
  EXPECT_EQ(fs::read_symlink(root_ + "/dst/copy/link"), "sub/tool");
  EXPECT_EQ(fs::read_symlink(root_ + "/dst/copy/dangling"), root_ + "/nowhere");

  EXPECT_FALSE(CopyRecursive(root_ + "/absent", root_ + "/dst/x").has_value());
  // An existing link at the destination is an error, not overwritten.
  EXPECT_FALSE(CopyRecursive(src + "/link", root_ + "/dst/copy/link").has_value());
}

}  // namespace
}  // namespace tulm::noderuntime
