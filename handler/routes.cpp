#include <string>

#include "base/json.h"
#include "common/version.h"
#include "handler/handler.h"
#include "internal/mux/sse.h"

namespace tulm::handler {

namespace {

Status WriteEvent(mux::SSEWriter& sse, const Event& e) {
  std::string id = std::to_string(e.cursor);
  std::string data = json::Encode(e.ToJson());
  return sse.Write({.id = id, .data = data});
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
  for (;;) {
    std::shared_ptr<const Event> event;
    switch (sub->Wait(event)) {
      case Subscriber::Next::kEnded:
        return {};
      case Subscriber::Next::kOverflow:
        // The stream ends here whether or not the client still reads it.
        (void)WriteOverflow(sse, last);
        return {};
      case Subscriber::Next::kEvent:
        break;
    }
    if (auto st = WriteEvent(sse, *event); !st) return st;
    last = event->cursor;
  }
}

}  // namespace tulm::handler
