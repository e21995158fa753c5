/*
 * Runs a real HTTP server on its own thread and offers helpers that write JSON replies and
 * event-stream frames. A request is recorded first and then given to the test's handler, which
 * typically builds its answer from these helpers. The record is shared between server and test, so
 * mu_ guards it.
 */
#include "internal/llm/testing.h"

#include "base/json.h"

namespace tulm::llm::testing {

FakeUpstream::FakeUpstream(Handler handler, bool record) : handler_(std::move(handler)), record_(record) {
  server_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) {
    if (record_) {
      // The lock covers only the recording. A handler may therefore block, or call Requests()
      // itself, without holding up the other users of the record.
      std::lock_guard lock(mu_);
      requests_.push_back(Recorded{r.method, r.path, r.raw_query, r.header, r.body});
    }
    handler_(w, r);
  });
  // Port "0" lets the system choose a free port. Listening starts before the thread does, so the
  // base URL is known when the constructor returns; if it fails, the URL falls back to port 1.
  auto addr = server_->Listen("127.0.0.1", "0");
  base_url_ = "http://" + addr.value_or("127.0.0.1:1");
  thread_ = std::thread([this] { (void)server_->Serve(); });
}

FakeUpstream::~FakeUpstream() { Close(); }

void FakeUpstream::Close() {
  // Makes a repeated call harmless, such as the destructor running after an explicit Close.
  if (!thread_.joinable()) return;
  // Closing comes before the join, since the thread ends only when Serve returns.
  server_->Close();
  thread_.join();
}

std::vector<Recorded> FakeUpstream::Requests() const {
  // Returns a copy, so the caller can inspect it while further requests arrive.
  std::lock_guard lock(mu_);
  return requests_;
}

size_t FakeUpstream::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

void WriteJSON(http::ResponseWriter& w, int status, std::string_view body) {
  w.Headers().Set("Content-Type", "application/json");
  // A large body sent chunked would end with its terminator alone, which a
  // loopback peer can wait on for a loss-probe timer.
  w.Headers().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  (void)w.Write(body);
}

void StartSSE(http::ResponseWriter& w) {
  w.Headers().Set("Content-Type", "text/event-stream");
  w.WriteHeader(200);
  // Pushes the headers out now, so a client sees the stream open before the first frame exists.
  w.Flush();
}

bool WriteFrame(http::ResponseWriter& w, std::string_view frame) {
  if (!w.Write(frame)) return false;
  w.Flush();
  return true;
}

std::string DataFrame(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }

std::string EventFrame(std::string_view name, std::string_view json) {
  return "event: " + std::string(name) + "\ndata: " + std::string(json) + "\n\n";
}

std::string ChatCompletionJSON(std::string_view model, std::string_view content) {
  json::Json v = {
      {"id", "chatcmpl-1"},
      {"object", "chat.completion"},
      {"created", 1},
      {"model", model},
      {"choices",
       {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", "stop"}}}},
      {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}}}};
  return json::Encode(v);
}

std::string ChatChunkJSON(std::string_view model, std::string_view content) {
  json::Json v = {{"id", "chatcmpl-1"},
                  {"object", "chat.completion.chunk"},
                  {"created", 1},
                  {"model", model},
                  {"choices", {{{"index", 0}, {"delta", {{"content", content}}}, {"finish_reason", nullptr}}}}};
  return json::Encode(v);
}

}  // namespace tulm::llm::testing
