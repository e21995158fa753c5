/*
 * Runs Load against the C library and a library that does not exist, checking the addresses it
 * returns and what it logs.
 */
#include "base/dynlib.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/testutil/log_capture.h"

namespace tulm::dynlib {
namespace {

TEST(DynlibTest, ResolvesEveryNameOfALoadableLibrary) {
  testutil::LogCapture logs;
  const char* names[] = {"getpid", "strlen"};
  void* out[2] = {};
  ASSERT_TRUE(Load("libc.so.6", names, out));
  // Calling through the addresses shows that each slot holds the function of its own name, in
  // order.
  EXPECT_EQ(reinterpret_cast<pid_t (*)()>(out[0])(), ::getpid());
  EXPECT_EQ(reinterpret_cast<size_t (*)(const char*)>(out[1])("four"), 4u);
  EXPECT_TRUE(logs.Lines().empty());
}

TEST(DynlibTest, FailureLeavesNoAddressAndLogsOneLineWithTheReason) {
  struct Case {
    const char* soname;
    std::vector<const char*> names;
    std::string reason;  // part of the loader's text
  };
  // In the second case getpid resolves before the absent name fails, so its stored address must be
  // cleared again.
  const Case cases[] = {
      {"libtulm-absent.so.9", {"getpid"}, "libtulm-absent.so.9"},
      {"libc.so.6", {"getpid", "tulm_absent_function"}, "tulm_absent_function"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.soname);
    testutil::LogCapture logs;
    // Starting from a non-null value proves that Load writes the nulls itself.
    std::vector<void*> out(c.names.size(), reinterpret_cast<void*>(1));
    EXPECT_FALSE(Load(c.soname, c.names, out));
    for (void* p : out) EXPECT_EQ(p, nullptr);
    auto lines = logs.With("load shared library");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("level=ERROR"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(std::string("library=") + c.soname), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
  }
}

}  // namespace
}  // namespace tulm::dynlib
