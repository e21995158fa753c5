#include "handler/events.h"

#include <cstring>

#include "base/uuid.h"
#include "internal/mux/sse.h"

namespace tulm::handler {

json::OrderedJson Event::ToJson() const {
  json::OrderedJson out = json::OrderedJson::object();
  out["type"] = type;
  if (data_text.empty()) {
    out["data"] = data;
  } else {
    auto parsed = json::ParseOrdered(data_text);
    out["data"] = parsed ? std::move(*parsed) : json::OrderedJson();
  }
  if (cursor != 0) out["cursor"] = cursor;
  return out;
}

void Event::AppendJson(std::string& out) const {
  out += "{\"type\":";
  json::AppendString(out, type);
  out += ",\"data\":";
  if (data_text.empty()) {
    out += json::Encode(data);
  } else {
    out += data_text;
  }
  if (cursor != 0) {
    out += ",\"cursor\":";
    out += std::to_string(cursor);
  }
  out += '}';
}

void AppendEventFrame(std::string& out, const Event& event) {
  std::string id = std::to_string(event.cursor);
  const std::string& text = event.data_text;
  if (!text.empty() && std::memchr(text.data(), '\n', text.size()) == nullptr &&
      std::memchr(text.data(), '\r', text.size()) == nullptr) {
    // Text from the JSON writer holds no line break, so its envelope is one
    // data line, written straight into the frame: an event of megabytes is
    // copied once, into room made for it at once.
    out.reserve(out.size() + event.data_text.size() + event.type.size() + 2 * id.size() + 64);
    out += "id: ";
    out += id;
    out += "\ndata: ";
    event.AppendJson(out);
    out += "\n\n";
    return;
  }
  // Otherwise the envelope is written into a buffer of its own, kept per
  // thread, and then framed: its text may hold line breaks that the frame
  // must split.
  thread_local std::string data;
  data.clear();
  event.AppendJson(data);
  mux::AppendSSEFrame(out, {.id = id, .data = data});
  if (data.capacity() > 256 * 1024) data = std::string();
}

Subscriber::Next Subscriber::Wait(std::shared_ptr<const Event>& out) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return ended_ || overflow_ || !queue_.empty(); });
  if (ended_) return Next::kEnded;
  if (overflow_) return Next::kOverflow;
  out = std::move(queue_.front());
  queue_.pop_front();
  return Next::kEvent;
}

Subscriber::Next Subscriber::WaitAll(std::vector<std::shared_ptr<const Event>>& out) {
  std::unique_lock lock(mu_);
  idle_ = true;
  cv_.wait(lock, [&] { return ended_ || overflow_ || !queue_.empty() || flush_; });
  idle_ = false;
  // A failed direct write is reported by the writer's own write of what was
  // queued, even when the stream has ended meanwhile.
  if (ended_ && !(direct_failed_ && !queue_.empty())) return Next::kEnded;
  if (overflow_) return Next::kOverflow;
  for (auto& e : queue_) out.push_back(std::move(e));
  queue_.clear();
  flush_ = false;
  return Next::kEvent;
}

void Subscriber::WriteDirectly(DirectWrite write) {
  std::lock_guard lock(mu_);
  direct_ = std::move(write);
}

uint64_t Subscriber::DirectCursor() {
  std::lock_guard lock(mu_);
  return direct_cursor_;
}

bool Subscriber::TryDirectLocked(const Event& event, std::string& frame) {
  if (!direct_ || !idle_ || flush_ || ended_ || overflow_ || !queue_.empty()) return false;
  if (frame.empty()) AppendEventFrame(frame, event);
  switch (direct_(frame)) {
    case Direct::kFailed:
      direct_failed_ = true;
      return false;
    case Direct::kNotNow:
      return false;
    case Direct::kLeftover:
      flush_ = true;
      cv_.notify_all();
      break;
    case Direct::kSent:
      break;
  }
  direct_cursor_ = event.cursor;
  return true;
}

void Subscriber::Abandon() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

uint64_t EventHub::Broadcast(Event event) {
  std::lock_guard lock(mu_);
  event.cursor = ++cursor_;
  auto shared = std::make_shared<const Event>(std::move(event));
  // The frame is made once, for the first stream written directly.
  thread_local std::string frame;
  frame.clear();
  for (auto it = subscribers_.begin(); it != subscribers_.end();) {
    Subscriber& sub = *it->second;
    bool full = false;
    bool queued = false;
    {
      std::lock_guard sub_lock(sub.mu_);
      if (!sub.TryDirectLocked(*shared, frame)) {
        full = sub.queue_.size() >= kSubscriberQueue;
        if (full) {
          sub.overflow_ = true;
        } else {
          sub.queue_.push_back(shared);
        }
        queued = true;
      }
    }
    if (queued) sub.cv_.notify_all();
    it = full ? subscribers_.erase(it) : std::next(it);
  }
  // A rare large event's room is given back.
  if (frame.capacity() > 256 * 1024) frame = std::string();
  return shared->cursor;
}

std::pair<std::string, std::shared_ptr<Subscriber>> EventHub::Subscribe() {
  auto sub = std::make_shared<Subscriber>();
  std::string id = NewUUIDv7();
  std::lock_guard lock(mu_);
  if (shut_down_) {
    sub->ended_ = true;
  } else {
    subscribers_.emplace(id, sub);
  }
  return {id, sub};
}

void EventHub::Unsubscribe(const std::string& id) {
  std::lock_guard lock(mu_);
  subscribers_.erase(id);
}

void EventHub::Shutdown() {
  std::map<std::string, std::shared_ptr<Subscriber>> subs;
  {
    std::lock_guard lock(mu_);
    shut_down_ = true;
    subs.swap(subscribers_);
  }
  for (auto& [id, sub] : subs) sub->Abandon();
}

size_t EventHub::Subscribers() const {
  std::lock_guard lock(mu_);
  return subscribers_.size();
}

}  // namespace tulm::handler
