// The live event hub: every broadcast gets the next process-wide cursor and
// is handed to every open event stream without waiting. A stream whose queue
// is full is cut off with an overflow notice instead of slowing the
// broadcaster down.
#ifndef TULM_HANDLER_EVENTS_H_
#define TULM_HANDLER_EVENTS_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace tulm::handler {

// The live notification envelope: {"type", "data", "cursor"}, the cursor
// left out when 0.
struct Event {
  std::string type;
  json::OrderedJson data = {};
  uint64_t cursor = 0;
  // `data` as JSON text, for a producer that has already written it (a
  // session event): every stream then copies the text instead of building
  // and writing the value again. When set, `data` is not used.
  std::string data_text = {};
  json::OrderedJson ToJson() const;
  // The text of json::Encode(ToJson()), appended to `out` without building
  // the value.
  void AppendJson(std::string& out) const;
};

constexpr size_t kSubscriberQueue = 100;

// The frame of one event on an event stream: "id: <cursor>" and the
// envelope as data.
void AppendEventFrame(std::string& out, const Event& event);

// One open stream's side of the hub.
class Subscriber {
 public:
  enum class Next { kEvent, kOverflow, kEnded };
  // Waits for the next event, the overflow notice or the end (shutdown or
  // Abandon). On kEvent `out` holds the event. Once the queue has been
  // closed, queued events are dropped in favour of the overflow notice.
  Next Wait(std::shared_ptr<const Event>& out);
  // As Wait, but takes every queued event at once (appended to `out`), so
  // that a writer woken late catches up in one write instead of falling
  // further behind one frame at a time. kEvent with nothing appended when a
  // direct write left bytes behind: the writer then flushes them.
  Next WaitAll(std::vector<std::shared_ptr<const Event>>& out);
  // Ends the wait from outside (the client went away).
  void Abandon();

  // What a direct write did: all sent, part sent (the rest waits for the
  // writer's next flush), nothing (the event is queued instead), or the
  // connection failed (queued too: the writer's own write then returns the
  // error, also when the client's going away ends the wait at once).
  enum class Direct { kSent, kLeftover, kNotNow, kFailed };
  using DirectWrite = std::function<Direct(std::string_view frame)>;
  // While the stream's writer waits in WaitAll with nothing queued, the
  // broadcaster writes each event's frame itself through `write`, which
  // must never wait for the client: a thread wake-up per event saved.
  // Null stops it; `write` is never called once WaitAll has returned and
  // until it is called again.
  void WriteDirectly(DirectWrite write);
  // The cursor of the last event written directly, 0 when none.
  uint64_t DirectCursor();

 private:
  friend class EventHub;
  // Under mu_: writes `event` through direct_ when the writer waits idle;
  // false when it must be queued.
  bool TryDirectLocked(const Event& event, std::string& frame);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<const Event>> queue_;
  bool overflow_ = false;  // also means the queue is closed
  bool ended_ = false;
  DirectWrite direct_;
  bool idle_ = false;   // the writer waits in WaitAll
  bool flush_ = false;  // a direct write left bytes for the writer
  bool direct_failed_ = false;
  uint64_t direct_cursor_ = 0;
};

class EventHub {
 public:
  // Stamps the next cursor and delivers the event; returns the cursor.
  uint64_t Broadcast(Event event);
  // A new subscriber under a fresh id. After Shutdown it is ended at once.
  std::pair<std::string, std::shared_ptr<Subscriber>> Subscribe();
  // Removes the subscriber when it is still present.
  void Unsubscribe(const std::string& id);
  // Ends every open stream and every later one.
  void Shutdown();
  size_t Subscribers() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Subscriber>> subscribers_;
  std::atomic<uint64_t> cursor_ = 0;
  bool shut_down_ = false;
};

}  // namespace tulm::handler

#endif  // TULM_HANDLER_EVENTS_H_
