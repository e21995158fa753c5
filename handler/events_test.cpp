#include "handler/events.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testutil/eventually.h"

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

// A stream whose writer thread waits in WaitAll and logs what it is handed
// ("q<cursor>", or "f" for a wake-up only to flush), next to a direct
// writer that logs "d<cursor>" for each frame it takes.
struct DirectStream {
  EventHub hub;
  std::shared_ptr<Subscriber> sub;
  std::mutex mu;
  std::vector<std::string> log;
  std::vector<Subscriber::Direct> answers;  // what the direct writer says, in turn; then kSent
  std::thread writer;

  DirectStream() {
    sub = hub.Subscribe().second;
    sub->WriteDirectly([this](std::string_view frame) {
      std::lock_guard lock(mu);
      Subscriber::Direct r = Subscriber::Direct::kSent;
      if (!answers.empty()) {
        r = answers.front();
        answers.erase(answers.begin());
      }
      if (r != Subscriber::Direct::kNotNow) {
        std::string id(frame.substr(4, frame.find('\n') - 4));  // "id: <cursor>\n..."
        log.push_back("d" + id);
      }
      return r;
    });
    writer = std::thread([this] {
      std::vector<std::shared_ptr<const Event>> got;
      while (sub->WaitAll(got) == Subscriber::Next::kEvent) {
        std::lock_guard lock(mu);
        if (got.empty()) log.push_back("f");
        for (const auto& e : got) log.push_back("q" + std::to_string(e->cursor));
        got.clear();
      }
    });
  }
  ~DirectStream() {
    sub->Abandon();
    writer.join();
  }
  size_t Logged() {
    std::lock_guard lock(mu);
    return log.size();
  }
  // Broadcasts and waits until the event was handed on one way or the other.
  void Send(int i) {
    size_t before = Logged();
    hub.Broadcast(Numbered(i));
    ASSERT_TRUE(testutil::Eventually([&] { return Logged() > before; }));
  }
};

TEST(EventHubTest, AnIdleWriterLetsTheBroadcasterWriteFramesItself) {
  DirectStream s;
  for (int i = 0; i < 20; ++i) s.Send(i);
  // Every event once, in cursor order, whichever way it went; and once the
  // writer waits again, the broadcaster writes.
  std::vector<std::string> cursors;
  int direct = 0;
  for (const std::string& entry : s.log) {
    cursors.push_back(entry.substr(1));
    direct += entry[0] == 'd';
  }
  std::vector<std::string> want;
  for (int i = 1; i <= 20; ++i) want.push_back(std::to_string(i));
  EXPECT_EQ(cursors, want);
  EXPECT_GT(direct, 0);
}

TEST(EventHubTest, ADirectWriteThatCannotFinishHandsOverToTheWriter) {
  DirectStream s;
  // Refused: the event is queued for the writer. Part sent: the writer is
  // woken to flush the rest, and nothing goes direct until it waits again.
  s.answers = {Subscriber::Direct::kNotNow, Subscriber::Direct::kNotNow, Subscriber::Direct::kNotNow,
               Subscriber::Direct::kLeftover};
  for (int i = 0; i < 3; ++i) s.Send(i);
  // The writer may still be on its way back into WaitAll: send until a
  // direct write takes one.
  auto direct_at = [&]() -> size_t {
    std::lock_guard lock(s.mu);
    for (size_t i = 0; i < s.log.size(); ++i) {
      if (s.log[i][0] == 'd') return i;
    }
    return 0;
  };
  ASSERT_TRUE(testutil::Eventually([&] {
    s.Send(9);
    return direct_at() != 0;
  }));
  size_t at = direct_at();
  ASSERT_TRUE(testutil::Eventually([&] { return s.Logged() > at + 1; }));
  uint64_t direct_cursor = s.sub->DirectCursor();
  std::lock_guard lock(s.mu);
  EXPECT_EQ(s.log[at + 1], "f");
  EXPECT_EQ(std::vector<std::string>(s.log.begin(), s.log.begin() + 3), (std::vector<std::string>{"q1", "q2", "q3"}));
  EXPECT_EQ(direct_cursor, std::stoull(s.log[at].substr(1)));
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

// A frame is the envelope as one data line, or one per line of its text;
// text written by the JSON writer takes the short way.
TEST(EventTest, FramesSplitTextAtItsLineBreaksOnly) {
  struct Case {
    Event event;
    const char* frame;
  } cases[] = {
      {{"session:event", nullptr, 3, R"({"id":"e"})"},
       "id: 3\ndata: {\"type\":\"session:event\",\"data\":{\"id\":\"e\"},\"cursor\":3}\n\n"},
      {{"session:event", nullptr, 4, "{\"a\":\n1,\r\n\"b\":2}"},
       "id: 4\ndata: {\"type\":\"session:event\",\"data\":{\"a\":\ndata: 1,\ndata: \"b\":2},\"cursor\":4}\n\n"},
      {{"session:update", json::OrderedJson{{"t", "x\ny"}}, 5},
       "id: 5\ndata: {\"type\":\"session:update\",\"data\":{\"t\":\"x\\ny\"},\"cursor\":5}\n\n"},
  };
  for (const Case& c : cases) {
    std::string out = "before\n\n";
    AppendEventFrame(out, c.event);
    EXPECT_EQ(out, std::string("before\n\n") + c.frame);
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
