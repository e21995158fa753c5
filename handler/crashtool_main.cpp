// Test-only: the local API with an executor kind "fake" that answers every
// prompt with two events, served on 127.0.0.1 until killed. Prints
// "listening <address>" once it serves. Never installed.
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "handler/handler.h"
#include "internal/acp/update.h"
#include "internal/executor/registry.h"
#include "internal/httpserver/server.h"

namespace {

using namespace tulm;

// Keeps no state per session, so resuming a session after a restart succeeds without anything to
// restore. Everything a prompt produces goes out through the emit callback in the options.
class EchoExecutor : public executor::Executor {
 public:
  explicit EchoExecutor(executor::Options options) : options_(std::move(options)) {}
  Status NewSession(const ContextPtr&, const executor::NewSessionRequest&) override { return {}; }
  Status ResumeSession(const ContextPtr&, const executor::ResumeSessionRequest&) override { return {}; }
  // Emits both session events, then the metadata, and only then fills in the result, all on the
  // calling thread.
  Status Prompt(const ContextPtr&, const executor::PromptRequest& r, executor::PromptResult* result) override {
    for (const char* kind : {"tool_call_update", "agent_message"}) {
      Json params = {{"sessionId", r.session_id},
                          {"update", {{"sessionUpdate", kind}, {"toolCallId", "t"}, {"content", Json::array()}}}};
      executor::Event e;
      e.session_id = r.session_id;
      // Each pass allocates a new event, so a receiver that holds on to the first is not affected
      // by the second.
      e.session_event = std::make_shared<acp::SessionEvent>();
      e.session_event->method = "session/update";
      e.session_event->params = std::move(params);
      options_.emit(std::move(e));
    }
    executor::Event meta;
    meta.session_id = r.session_id;
    // This is the size of the prompt in this request, not a running count of turns.
    meta.metadata = Json{{"turns", r.prompt.size()}};
    options_.emit(std::move(meta));
    result->stop_reason = "end_turn";
    result->summary = "done";
    return {};
  }
  Status Cancel(const ContextPtr&, const std::string&) override { return {}; }
  Status CloseSession(const ContextPtr&, const std::string&) override { return {}; }
  Status Close() override { return {}; }

 private:
  executor::Options options_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <config dir> <work root>\n", argv[0]);
    return 2;
  }
  // The handler gets a pointer to this table. Declared before the handler, it is destroyed after
  // it.
  executor::KindTable kinds;
  // The crash test's agent names the kind "fake", the provider "up" and the model "m1", so these
  // names have to agree with it.
  kinds.Register("fake", "echo", true, [](const executor::Options& o) -> Result<std::shared_ptr<executor::Executor>> {
    return std::shared_ptr<executor::Executor>(std::make_shared<EchoExecutor>(o));
  });
  // A provider that is never called: the fake executor makes no model calls.
  gateway::Config gw;
  gateway::Provider p;
  p.kind = "openai-compatible";
  p.base_url = "http://127.0.0.1:9/v1";
  p.model = "m1";
  gw.providers["up"] = p;
  gw.default_provider = "up";
  auto h = handler::NewHandler(handler::Options{
      .config_dir = argv[1], .work_root = argv[2], .local_api_token = "t", .gateway = gw, .executor_kinds = &kinds});
  if (!h) {
    std::fprintf(stderr, "%s\n", h.error().Message().c_str());
    return 1;
  }
  // The callback refers to the handler by reference; the server is declared later and so is
  // destroyed first.
  http::Server server([&](http::ResponseWriter& w, http::Request& r) { (*h)->ServeHTTP(w, r); });
  // Port 0 lets the system pick a free port, so a restart need not wait for the port of a killed
  // server.
  auto address = server.Listen("127.0.0.1", "0");
  if (!address) return 1;
  (*h)->SetEndpoint("http://" + *address);
  // Printed only after Listen has succeeded, because the reader takes this line as leave to
  // connect.
  std::printf("listening %s\n", address->c_str());
  // Output to a pipe is normally fully buffered; without the flush the line would stay here and
  // the reader would run into its deadline.
  std::fflush(stdout);
  (void)server.Serve();
  return 0;
}
