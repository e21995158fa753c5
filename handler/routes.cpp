#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "common/version.h"
#include "handler/handler.h"
#include "internal/mux/sse.h"

namespace tulm::handler {

namespace {

// The texts of one stream's writes, kept from write to write so that a
// stream that keeps up allocates nothing per frame.
struct FrameBuffers {
  std::string frames, data, id;
  // Room kept after a write; a rare large event's room is given back.
  static constexpr size_t kKeep = 256 * 1024;
  void Trim() {
    for (std::string* s : {&frames, &data}) {
      if (s->capacity() > kKeep) *s = std::string();
    }
  }
};

// Every frame queued since the last write goes out in one write.
Status WriteEvents(mux::SSEWriter& sse, const std::vector<std::shared_ptr<const Event>>& events, FrameBuffers& b) {
  b.frames.clear();
  for (const auto& e : events) {
    b.data.clear();
    e->AppendJson(b.data);
    b.id = std::to_string(e->cursor);
    mux::AppendSSEFrame(b.frames, {.id = b.id, .data = b.data});
  }
  Status st = sse.WriteFrames(b.frames);
  b.Trim();
  return st;
}

Status WriteOverflow(mux::SSEWriter& sse, uint64_t cursor) {
  Event overflow{"stream_overflow", json::OrderedJson{{"recoverableCursor", cursor}}, cursor};
  std::string id = std::to_string(cursor);
  std::string data = json::Encode(overflow.ToJson());
  return sse.Write({.event = "overflow", .id = id, .data = data});
}

}  // namespace

void Handler::BuildRoutes() {
  mux_.HandleFunc("GET /health", [this](mux::Context& c) { return Health(c); });
  mux_.HandleFunc("GET /version", Version);
  mux_.HandleFunc("GET /events", [this](mux::Context& c) { return Events(c); });
  BuildSessionRoutes();
  BuildGatewayRoutes();
  BuildAgentRoutes();
  BuildTurnRoutes();
  BuildDeletionRoutes();
  mux_.HandleFunc("POST /sessions/{id}/handoff", [this](mux::Context& c) { return HandoffSession(c); });
}

Status Handler::Health(mux::Context& c) { return c.JSON(json::Json{{"status", "ok"}}, 200); }

Status Version(mux::Context& c) { return c.JSON(json::Json{{"version", common::VersionText()}}, 200); }

Status Handler::Events(mux::Context& c) {
  auto [id, sub] = events_.Subscribe();
  // The client leaving ends the wait below.
  AfterFuncHandle gone = c.Request().ctx->AfterFunc([sub = sub] { sub->Abandon(); });
  struct Cleanup {
    EventHub& hub;
    const std::string& id;
    AfterFuncHandle& gone;
    ~Cleanup() {
      gone.Stop();
      hub.Unsubscribe(id);
    }
  } cleanup{events_, id, gone};

  mux::SSEWriter sse(c, {{"Connection", "keep-alive"}});
  uint64_t last = 0;
  std::vector<std::shared_ptr<const Event>> events;
  FrameBuffers buffers;
  for (;;) {
    events.clear();
    switch (sub->WaitAll(events)) {
      case Subscriber::Next::kEnded:
        return {};
      case Subscriber::Next::kOverflow:
        // The stream ends here whether or not the client still reads it.
        (void)WriteOverflow(sse, last);
        return {};
      case Subscriber::Next::kEvent:
        break;
    }
    if (auto st = WriteEvents(sse, events, buffers); !st) return st;
    last = events.back()->cursor;
  }
}

}  // namespace tulm::handler
