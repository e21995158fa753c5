/*
 * Runs the atomic writers against real files in a temporary directory and checks content,
 * permission bits and what is left in the directory afterwards. Failures are provoked with real
 * obstacles, such as a directory sitting where the target should go, rather than with mocks.
 */
#include "base/atomicfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/fileio.h"
#include "base/testutil/files.h"

namespace tulm {
namespace {

namespace fs = std::filesystem;
using testutil::Entries;
using testutil::ModeOf;
using testutil::ReadAll;

// dir_ is initialised from tmp_, so tmp_ has to stay declared before it. The umask starts at 022
// so that the modes seen do not depend on the caller's environment.
class AtomicFileTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp_{"atomicfile_test"};
  testutil::ScopedUmask umask_{022};
  const fs::path dir_ = tmp_.path();
};

TEST_F(AtomicFileTest, ModeIsExactWhateverTheUmask) {
  ::umask(077);
  fs::path target = dir_ / "shared.txt";
  // Under umask 077 a plain open with 0644 would give 0600, so this passes because of the fchmod.
  ASSERT_TRUE(WriteFileAtomic(target, "one", 0644));
  EXPECT_EQ(ReadAll(target), "one");
  EXPECT_EQ(ModeOf(target), 0644u);

  // A replacement sets the mode it is given, not the old file's.
  ASSERT_TRUE(WriteFileAtomic(target, "two", 0600));
  EXPECT_EQ(ReadAll(target), "two");
  EXPECT_EQ(ModeOf(target), 0600u);
  // An exact listing also proves that neither write left its temporary file behind.
  EXPECT_THAT(Entries(dir_), ::testing::ElementsAre("shared.txt"));
}

TEST_F(AtomicFileTest, MakesMissingDirectoriesPrivate) {
  fs::path target = dir_ / "a" / "b" / "f.json";
  ASSERT_TRUE(WriteFileAtomic(target, "", 0600));
  // Empty data still produces a file, of length zero.
  EXPECT_EQ(ReadAll(target), "");
  EXPECT_EQ(ModeOf(dir_ / "a"), 0700u);
  EXPECT_EQ(ModeOf(dir_ / "a" / "b"), 0700u);
}

TEST_F(AtomicFileTest, ReplaceMakesNoDirectory) {
  auto s = ReplaceFileAtomic(dir_ / "gone" / "meta.json", "{}", 0600);
  ASSERT_FALSE(s);
  // The error comes from opening the temporary file, the first step that needs the directory.
  EXPECT_TRUE(Is(s.error(), fileio::ErrNotExist())) << s.error().Message();
  EXPECT_FALSE(fs::exists(dir_ / "gone"));

  ASSERT_TRUE(ReplaceFileAtomic(dir_ / "meta.json", "{}", 0600));
  EXPECT_EQ(ReadAll(dir_ / "meta.json"), "{}");
  EXPECT_EQ(ModeOf(dir_ / "meta.json"), 0600u);
}

TEST_F(AtomicFileTest, FailureLeavesTargetAndNoTemporaryFile) {
  // A directory in the target's place makes the rename fail after the
  // temporary file was written.
  fs::create_directories(dir_ / "cfg.toml" / "inside");
  auto s = WriteFileAtomic(dir_ / "cfg.toml", "data", 0600);
  ASSERT_FALSE(s);
  // The rename error names both paths, the temporary one first, and the digits are the random
  // suffix.
  EXPECT_THAT(s.error().Message(),
              ::testing::ContainsRegex(R"(^rename .*/\.cfg\.toml\.tmp-[0-9]+ .*/cfg\.toml: )"));
  // The temporary file had been fully written by then, so its absence shows that the cleanup ran.
  EXPECT_THAT(Entries(dir_), ::testing::ElementsAre("cfg.toml"));
  EXPECT_TRUE(fs::is_directory(dir_ / "cfg.toml" / "inside"));

  // A file where a parent directory should be.
  std::ofstream(dir_ / "plain") << "x";
  s = WriteFileAtomic(dir_ / "plain" / "f", "data", 0600);
  ASSERT_FALSE(s);
  EXPECT_EQ(fileio::Errno(s.error()), ENOTDIR);
}

TEST_F(AtomicFileTest, JSONIsIndentedWithNewline) {
  nlohmann::json sorted = {{"b", 1}, {"a", {{"<x>", true}}}};
  ASSERT_TRUE(WriteJSONAtomic(dir_ / "s.json", sorted, 0600));
  EXPECT_EQ(ReadAll(dir_ / "s.json"),
            "{\n  \"a\": {\n    \"\\u003cx\\u003e\": true\n  },\n  \"b\": 1\n}\n");

  nlohmann::ordered_json ordered;
  ordered["b"] = 1;
  // An empty array stays on one line as [] despite the indentation.
  ordered["a"] = nlohmann::ordered_json::array();
  ASSERT_TRUE(WriteJSONAtomic(dir_ / "o.json", ordered, 0600));
  EXPECT_EQ(ReadAll(dir_ / "o.json"), "{\n  \"b\": 1,\n  \"a\": []\n}\n");
}

TEST_F(AtomicFileTest, FileModeOrDefault) {
  fs::path f = dir_ / "f";
  // The file does not exist yet, so stat fails and the default is returned.
  EXPECT_EQ(FileModeOrDefault(f, 0600), 0600u) << "missing";
  std::ofstream(f) << "x";
  ::chmod(f.c_str(), 0644);
  EXPECT_EQ(FileModeOrDefault(f, 0600), 0644u);
  ::chmod(f.c_str(), 04755);
  EXPECT_EQ(FileModeOrDefault(f, 0600), 0755u) << "only the nine permission bits";
  ::chmod(f.c_str(), 0);
  EXPECT_EQ(FileModeOrDefault(f, 0600), 0600u) << "no permission bits";
}

}  // namespace
}  // namespace tulm
