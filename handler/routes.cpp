#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "common/version.h"
#include "handler/handler.h"
#include "handler/mcp.h"
#include "internal/mux/sse.h"

namespace tulm::handler {

namespace {

// Every frame queued since the last write goes out in one write (none: only
// what a direct write left behind). `frames` is kept from write to write so
// that a stream that keeps up allocates nothing per frame.
Status WriteEvents(mux::SSEWriter& sse, const std::vector<std::shared_ptr<const Event>>& events, std::string& frames) {
  frames.clear();
  for (const auto& e : events) AppendEventFrame(frames, *e);
  Status st = sse.WriteFrames(frames);
  // A rare large event's room is given back.
  if (frames.capacity() > 256 * 1024) frames = std::string();
  return st;
}

Subscriber::Direct DirectResult(http::ResponseWriter::SendNow r) {
  switch (r) {
    case http::ResponseWriter::SendNow::kSent:
      return Subscriber::Direct::kSent;
    case http::ResponseWriter::SendNow::kLeftover:
      return Subscriber::Direct::kLeftover;
    case http::ResponseWriter::SendNow::kFailed:
      return Subscriber::Direct::kFailed;
    case http::ResponseWriter::SendNow::kNotNow:
      break;
  }
  return Subscriber::Direct::kNotNow;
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
  mux_.Handle("/mcp", mcp_->MCPHandler());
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
  // While this thread waits, the broadcaster writes the frames itself.
  sub->WriteDirectly([&sse](std::string_view frame) { return DirectResult(sse.SendNow(frame)); });
  struct StopDirect {
    Subscriber& sub;
    ~StopDirect() { sub.WriteDirectly(nullptr); }
  } stop_direct{*sub};
  uint64_t last = 0;
  std::vector<std::shared_ptr<const Event>> events;
  std::string frames;
  for (;;) {
    events.clear();
    switch (sub->WaitAll(events)) {
      case Subscriber::Next::kEnded:
        return {};
      case Subscriber::Next::kOverflow:
        // The stream ends here whether or not the client still reads it.
        (void)WriteOverflow(sse, std::max(last, sub->DirectCursor()));
        return {};
      case Subscriber::Next::kEvent:
        break;
    }
    if (auto st = WriteEvents(sse, events, frames); !st) return st;
    if (!events.empty()) last = events.back()->cursor;
  }
}

}  // namespace tulm::handler
