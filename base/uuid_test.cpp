#include "base/uuid.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

namespace tulm {
namespace {

TEST(UuidTest, Version7Layout) {
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  std::string id = NewUUIDv7();
  ASSERT_EQ(id.size(), 36u);
  for (size_t i : {8, 13, 18, 23}) EXPECT_EQ(id[i], '-');
  EXPECT_EQ(id[14], '7');
  EXPECT_TRUE(std::string("89ab").find(id[19]) != std::string::npos);
  std::string hex = id.substr(0, 8) + id.substr(9, 4);
  long long ms = std::stoll(hex, nullptr, 16);
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, before + 1000);
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(NewUUIDv7());
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_EQ(RandomHex(16).size(), 32u);
}

}  // namespace
}  // namespace tulm
