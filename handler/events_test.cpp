#include "handler/events.h"

#include <gtest/gtest.h>

namespace tulm::handler {
namespace {

Event Numbered(int i) { return Event{"session:update", json::OrderedJson{{"i", i}}}; }

std::vector<uint64_t> Drain(Subscriber& sub, size_t n) {
  std::vector<uint64_t> out;
  for (size_t i = 0; i < n; ++i) {
    std::shared_ptr<const Event> e;
    if (sub.Wait(e) != Subscriber::Next::kEvent) break;
    out.push_back(e->cursor);
  }
  return out;
}

TEST(EventHubTest, CursorsCountEveryBroadcastAndReachEverySubscriber) {
  EventHub hub;
  for (int i = 0; i < 3; ++i) hub.Broadcast(Numbered(i));  // nobody listens, cursors are still used
  auto [id_a, a] = hub.Subscribe();
  auto [id_b, b] = hub.Subscribe();
  EXPECT_NE(id_a, id_b);
  EXPECT_EQ(hub.Broadcast(Numbered(3)), 4u);
  EXPECT_EQ(hub.Broadcast(Numbered(4)), 5u);
  EXPECT_EQ(Drain(*a, 2), (std::vector<uint64_t>{4, 5}));
  EXPECT_EQ(Drain(*b, 2), (std::vector<uint64_t>{4, 5}));

  hub.Unsubscribe(id_b);
  hub.Unsubscribe(id_b);  // already gone: nothing happens
  hub.Broadcast(Numbered(5));
  EXPECT_EQ(Drain(*a, 1), (std::vector<uint64_t>{6}));
  EXPECT_EQ(hub.Subscribers(), 1u);
}

TEST(EventHubTest, AFullQueueOverflowsOnlyThatSubscriber) {
  EventHub hub;
  auto [slow_id, slow] = hub.Subscribe();
  auto [fast_id, fast] = hub.Subscribe();
  std::vector<uint64_t> fast_seen;
  for (int i = 0; i < static_cast<int>(kSubscriberQueue) + 1; ++i) {
    hub.Broadcast(Numbered(i));
    auto got = Drain(*fast, 1);
    fast_seen.insert(fast_seen.end(), got.begin(), got.end());
  }
  EXPECT_EQ(hub.Subscribers(), 1u) << "the slow subscriber is removed";
  std::shared_ptr<const Event> e;
  EXPECT_EQ(slow->Wait(e), Subscriber::Next::kOverflow);
  EXPECT_EQ(slow->Wait(e), Subscriber::Next::kOverflow) << "the notice stays";
  ASSERT_EQ(fast_seen.size(), kSubscriberQueue + 1);
  for (size_t i = 0; i < fast_seen.size(); ++i) EXPECT_EQ(fast_seen[i], i + 1);
}

TEST(EventHubTest, WaitAllTakesTheWholeBacklogInOrderUntilTheQueueCloses) {
  EventHub hub;
  auto [id, sub] = hub.Subscribe();
  for (int i = 0; i < 5; ++i) hub.Broadcast(Numbered(i));
  std::vector<std::shared_ptr<const Event>> got;
  ASSERT_EQ(sub->WaitAll(got), Subscriber::Next::kEvent);
  std::vector<uint64_t> cursors;
  for (const auto& e : got) cursors.push_back(e->cursor);
  EXPECT_EQ(cursors, (std::vector<uint64_t>{1, 2, 3, 4, 5}));

  // A backlog that outgrew the queue is not delivered: the notice is.
  for (int i = 0; i < static_cast<int>(kSubscriberQueue) + 1; ++i) hub.Broadcast(Numbered(i));
  got.clear();
  EXPECT_EQ(sub->WaitAll(got), Subscriber::Next::kOverflow);
  EXPECT_TRUE(got.empty());
}

TEST(EventHubTest, ShutdownEndsOpenAndLaterStreams) {
  EventHub hub;
  auto [id, open] = hub.Subscribe();
  hub.Broadcast(Numbered(0));
  hub.Shutdown();
  std::shared_ptr<const Event> e;
  EXPECT_EQ(open->Wait(e), Subscriber::Next::kEnded);
  auto [late_id, late] = hub.Subscribe();
  EXPECT_EQ(late->Wait(e), Subscriber::Next::kEnded);
  EXPECT_EQ(hub.Subscribers(), 0u);
}

TEST(EventTest, TextWrittenDirectlyIsTheTextOfItsJson) {
  const Event cases[] = {
      {"session:update", json::OrderedJson{{"z", "<&>"}, {"a", 2}}},
      {"session:update", nullptr, 9},
      {"a\"\n<b>", json::OrderedJson::array({1.5, "\u2028"}), 18446744073709551615u},
      {"session:event", nullptr, 3, R"({"id":"e","params":{"text":"\u003c"}})"},
  };
  for (const Event& e : cases) {
    std::string text = "prefix";
    e.AppendJson(text);
    EXPECT_EQ(text, "prefix" + json::Encode(e.ToJson()));
  }
}

TEST(EventTest, JsonKeepsDeclaredOrderAndOmitsACursorOfZero) {
  Event e{"session:event", json::OrderedJson{{"z", 1}, {"a", 2}}};
  EXPECT_EQ(json::Encode(e.ToJson()), R"({"type":"session:event","data":{"z":1,"a":2}})");
  e.cursor = 7;
  e.data = nullptr;
  EXPECT_EQ(json::Encode(e.ToJson()), R"({"type":"session:event","data":null,"cursor":7})");
}

}  // namespace
}  // namespace tulm::handler
