/*
 * Exercises the file calls against real files in a temporary directory, a named pipe and an
 * invalid descriptor. The tests compare whole error messages as well as kinds, so the wording "op
 * path: reason" is part of what they fix. Some steps build on files that earlier ones made.
 */
#include "base/fileio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testutil/files.h"

namespace tulm::fileio {
namespace {

namespace fs = std::filesystem;

TEST(FileIOTest, ErrorsReadLikeTheSystemAndKeepTheirKind) {
  struct Case {
    int errnum;
    const char* text;
    const Error* kind;
  } cases[] = {
      {ENOENT, "open /x/y: no such file or directory", &ErrNotExist()},
      {EEXIST, "open /x/y: file exists", &ErrExist()},
      {EACCES, "open /x/y: permission denied", &ErrPermission()},
      {EIO, "open /x/y: input/output error", nullptr},
  };
  for (const auto& c : cases) {
    // The extra wrap shows that both the errno and the kind are found below the outermost error.
    Error err = Wrapf(PathError("open", "/x/y", c.errnum), "read config");
    EXPECT_EQ(err.Message(), std::string("read config: ") + c.text);
    EXPECT_EQ(Errno(err), c.errnum);
    if (c.kind) {
      EXPECT_TRUE(Is(err, *c.kind)) << c.text;
    }
    // Also the negative side: the other three numbers must not count as a missing file.
    EXPECT_EQ(Is(err, ErrNotExist()), c.errnum == ENOENT) << c.text;
  }
  EXPECT_EQ(Errno(Error("plain")), std::nullopt);
}

TEST(FileIOTest, ReadFileAndMkdirAll) {
  testutil::TempDir tmp("fileio_test");
  fs::path dir = tmp.path();

  auto missing = ReadFile(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist()));

  std::string big(200000, 'z');
  std::ofstream(dir / "big", std::ios::binary) << big;
  EXPECT_EQ(ReadFile(dir / "big").value_or(""), big);
  // A limit equal to the size is still enough; one byte less, below, fails.
  EXPECT_EQ(ReadFile(dir / "big", big.size()).value_or(""), big);
  auto capped = ReadFile(dir / "big", big.size() - 1);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().Message(), "read " + (dir / "big").string() + ": file too large");

  // A named pipe with no writer would block an ordinary open for ever.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  auto piped = ReadFile(dir / "pipe", 100);
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().Message(), "read " + (dir / "pipe").string() + ": not a regular file");
  EXPECT_TRUE(ReadFile("/dev/null").has_value()) << "a device that reads as empty is fine";

  ASSERT_TRUE(WriteFile(dir / "marker", "one\n", 0600));
  ASSERT_TRUE(WriteFile(dir / "marker", "2\n", 0600)) << "an existing file is truncated";
  EXPECT_EQ(ReadFile(dir / "marker").value_or(""), "2\n");
  auto nodir = WriteFile(dir / "none" / "marker", "x", 0600);
  ASSERT_FALSE(nodir);
  EXPECT_TRUE(Is(nodir.error(), ErrNotExist()));

  EXPECT_TRUE(MkdirAll(dir / "a/b/c", 0700));
  EXPECT_TRUE(MkdirAll(dir / "a/b/c", 0700)) << "existing directory";
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  // big is a file, so the recursion fails on the parent and the message names it rather than
  // big/sub.
  auto s = MkdirAll(dir / "big/sub", 0700);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "mkdir " + (dir / "big").string() + ": not a directory");

  EXPECT_TRUE(Remove(dir / "big"));
  // The second removal finds nothing, which Remove reports as an error.
  EXPECT_TRUE(Is(Remove(dir / "big").error(), ErrNotExist()));
}

TEST(FileIOTest, WriteAllWritesEverythingOrNamesTheFailure) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // More than a pipe holds, so it takes several writes while the reader drains.
  std::string big(300000, 'w');
  std::string got;
  // Must run beside the writer: a full pipe blocks write until someone reads.
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_EQ(WriteAll(fds[1], big), 0);
  ::close(fds[1]);
  // Returns only because the write end was closed above, which ends the reader's loop with a read
  // of 0.
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got, big);

  EXPECT_EQ(WriteAll(-1, "x"), EBADF);
  EXPECT_EQ(WriteAll(-1, ""), 0) << "nothing to write touches nothing";
}

TEST(FileIOTest, ReadAtReadsAPlaceAndIsShortOnlyAtTheEnd) {
  testutil::TempDir tmp("fileio_test");
  const std::string path = tmp.path() + "/f";
  ASSERT_TRUE(WriteFile(path, "0123456789", 0600));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Shared by all cases, so old contents must not show through in a shorter result.
  std::string out = "left over from before";
  struct Case {
    int64_t offset;
    size_t size;
    std::string want;
  };
  // Of the 10 bytes, offset 7 leaves three for a request of 10; offsets 10 and 20 lie at and past
  // the end and give nothing, without an error.
  for (const Case& c : {Case{2, 3, "234"}, Case{0, 10, "0123456789"}, Case{7, 10, "789"}, Case{10, 4, ""},
                        Case{20, 4, ""}, Case{4, 0, ""}}) {
    EXPECT_EQ(ReadAt(fd, c.offset, c.size, out), 0) << c.offset;
    EXPECT_EQ(out, c.want) << c.offset << " " << c.size;
  }
  ::close(fd);
  EXPECT_EQ(ReadAt(-1, 0, 4, out), EBADF);
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace tulm::fileio
