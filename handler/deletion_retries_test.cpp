/*
 * Checks that a session has at most one live claim, first through copies on one thread, then with
 * four threads racing for one id.
 */
#include "handler/deletion_retries.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tulm::handler {
namespace {

TEST(DeletionRetriesTest, OneClaimPerSessionUntilItsLastCopyDies) {
  DeletionRetries retries;
  DeletionRetries::Claim a = retries.TryClaim("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, "a");
  EXPECT_TRUE(retries.Claimed("a"));
  // The refused claim is null and runs no deleter, so its end leaves the first hold in place.
  EXPECT_FALSE(retries.TryClaim("a"));
  DeletionRetries::Claim b = retries.TryClaim("b");
  EXPECT_TRUE(b) << "sessions are claimed apart";

  DeletionRetries::Claim copy = a;
  a.reset();
  EXPECT_TRUE(retries.Claimed("a")) << "a copy still holds it";
  EXPECT_FALSE(retries.TryClaim("a"));
  copy.reset();
  EXPECT_FALSE(retries.Claimed("a"));
  // This claim is a temporary: "a" is free again after the statement.
  EXPECT_TRUE(retries.TryClaim("a")) << "claimed again once released";
  EXPECT_TRUE(retries.Claimed("b"));
}

TEST(DeletionRetriesTest, RacingClaimsOneWins) {
  DeletionRetries retries;
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> won = 0;
    // Winners stay held here until every thread has joined; a claim dropped earlier would let a
    // second thread win.
    std::vector<DeletionRetries::Claim> held(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        held[t] = retries.TryClaim("s");
        if (held[t]) won.fetch_add(1);
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(won.load(), 1);
    held.clear();
    EXPECT_FALSE(retries.Claimed("s"));
  }
}

}  // namespace
}  // namespace tulm::handler
