#include <fmt/format.h>

#include "base/json.h"
#include "handler/handler.h"

namespace tulm::handler {

namespace {

std::string EventFrame(const Event& e) {
  return fmt::format("id: {}\ndata: {}\n\n", e.cursor, json::Encode(e.ToJson()));
}

std::string OverflowFrame(uint64_t cursor) {
  Event overflow{"stream_overflow", json::OrderedJson{{"recoverableCursor", cursor}}, cursor};
  return fmt::format("event: overflow\nid: {}\ndata: {}\n\n", cursor, json::Encode(overflow.ToJson()));
}

}  // namespace

void Handler::BuildRoutes() {
  mux_.HandleFunc("GET /health", [this](mux::Context& c) { return Health(c); });
  mux_.HandleFunc("GET /version", Version);
  mux_.HandleFunc("GET /events", [this](mux::Context& c) { return Events(c); });
  BuildGatewayRoutes();
}

Status Handler::Health(mux::Context& c) { return c.JSON(json::Json{{"status", "ok"}}, 200); }

Status Version(mux::Context& c) { return c.JSON(json::Json{{"version", VersionText()}}, 200); }

Status Handler::Events(mux::Context& c) {
  http::Header& h = c.Response().Headers();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");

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

  c.Response().WriteHeader(200);
  c.Response().Flush();
  uint64_t last = 0;
  for (;;) {
    std::shared_ptr<const Event> event;
    switch (sub->Wait(event)) {
      case Subscriber::Next::kEnded:
        return {};
      case Subscriber::Next::kOverflow:
        (void)c.Response().Write(OverflowFrame(last));
        c.Response().Flush();
        return {};
      case Subscriber::Next::kEvent:
        break;
    }
    if (auto n = c.Response().Write(EventFrame(*event)); !n) return std::unexpected(n.error());
    c.Response().Flush();
    last = event->cursor;
  }
}

}  // namespace tulm::handler
