#include "base/atomicfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/fileio.h"

namespace tulm {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/atomicfile_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    fs::remove_all(dir_);
  }

  static mode_t ModeOf(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static std::string Contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The names in dir, sorted.
  std::vector<std::string> Entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
  mode_t old_umask_ = 0;
};

TEST_F(AtomicFileTest, ModeIsExactWhateverTheUmask) {
  ::umask(077);
  fs::path target = dir_ / "shared.txt";
  ASSERT_TRUE(WriteFileAtomic(target, "one", 0644));
  EXPECT_EQ(Contents(target), "one");
  EXPECT_EQ(ModeOf(target), 0644u);

  // A replacement sets the mode it is given, not the old file's.
  ASSERT_TRUE(WriteFileAtomic(target, "two", 0600));
  EXPECT_EQ(Contents(target), "two");
  EXPECT_EQ(ModeOf(target), 0600u);
  EXPECT_THAT(Entries(dir_), ::testing::ElementsAre("shared.txt"));
}

TEST_F(AtomicFileTest, MakesMissingDirectoriesPrivate) {
  fs::path target = dir_ / "a" / "b" / "f.json";
  ASSERT_TRUE(WriteFileAtomic(target, "", 0600));
  EXPECT_EQ(Contents(target), "");
  EXPECT_EQ(ModeOf(dir_ / "a"), 0700u);
  EXPECT_EQ(ModeOf(dir_ / "a" / "b"), 0700u);
}

TEST_F(AtomicFileTest, FailureLeavesTargetAndNoTemporaryFile) {
  // A directory in the target's place makes the rename fail after the
  // temporary file was written.
  fs::create_directories(dir_ / "cfg.toml" / "inside");
  auto s = WriteFileAtomic(dir_ / "cfg.toml", "data", 0600);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(),
              ::testing::ContainsRegex(R"(^rename .*/\.cfg\.toml\.tmp-[0-9]+ .*/cfg\.toml: )"));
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
  EXPECT_EQ(Contents(dir_ / "s.json"),
            "{\n  \"a\": {\n    \"\\u003cx\\u003e\": true\n  },\n  \"b\": 1\n}\n");

  nlohmann::ordered_json ordered;
  ordered["b"] = 1;
  ordered["a"] = nlohmann::ordered_json::array();
  ASSERT_TRUE(WriteJSONAtomic(dir_ / "o.json", ordered, 0600));
  EXPECT_EQ(Contents(dir_ / "o.json"), "{\n  \"b\": 1,\n  \"a\": []\n}\n");
}

TEST_F(AtomicFileTest, FileModeOrDefault) {
  fs::path f = dir_ / "f";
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
