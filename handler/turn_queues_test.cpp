#include "handler/turn_queues.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tulm::handler {
namespace {

TEST(TurnQueuesTest, OneDrainPerSessionInAcceptanceOrder) {
  TurnQueues queues;
  EXPECT_FALSE(queues.Next("s")) << "no queue";
  EXPECT_TRUE(queues.Push("s", {"a", "m1"})) << "the first input starts the drain";
  EXPECT_FALSE(queues.Push("s", {"b", ""})) << "the drain runs";
  EXPECT_TRUE(queues.Push("t", {"x", ""})) << "sessions drain apart";

  auto a = queues.Next("s");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->input, "a");
  EXPECT_EQ(a->model, "m1");
  EXPECT_FALSE(queues.Push("s", {"c", ""})) << "still draining while the turn runs";
  EXPECT_EQ(queues.Next("s")->input, "b");
  EXPECT_EQ(queues.Next("s")->input, "c");
  EXPECT_FALSE(queues.Next("s")) << "empty: the drain ends";
  EXPECT_TRUE(queues.Push("s", {"d", ""})) << "the next input starts a new drain";
  EXPECT_EQ(queues.Next("s")->input, "d");
  EXPECT_EQ(queues.Next("t")->input, "x");
}

// Producers racing the drains they start: no input is lost or run twice,
// and each producer's inputs run in its order.
TEST(TurnQueuesTest, ConcurrentProducersAndDrains) {
  TurnQueues queues;
  std::vector<std::string> ran;  // written by the one drain that runs
  std::vector<std::thread> drains;
  std::mutex drains_mu;
  auto drain = [&] {
    while (auto next = queues.Next("s")) ran.push_back(next->input);
  };
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < 300; ++i) {
        if (queues.Push("s", {std::to_string(p) + ":" + std::to_string(i), ""})) {
          std::lock_guard lock(drains_mu);
          // A drain that asked to start runs after the previous one ended.
          for (auto& d : drains) d.join();
          drains.clear();
          drains.emplace_back(drain);
        }
      }
    });
  }
  for (auto& p : producers) p.join();
  {
    std::lock_guard lock(drains_mu);
    for (auto& d : drains) d.join();
  }
  ASSERT_EQ(ran.size(), 900u);
  std::vector<int> last(3, -1);
  for (const std::string& r : ran) {
    int p = r[0] - '0';
    int i = std::stoi(r.substr(2));
    EXPECT_EQ(i, last[p] + 1) << r;
    last[p] = i;
  }
}

}  // namespace
}  // namespace tulm::handler
