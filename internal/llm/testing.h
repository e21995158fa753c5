// A scriptable upstream for tests and benchmarks: an HTTP server on
// 127.0.0.1 that records every request and answers through a handler.
#ifndef TULM_INTERNAL_LLM_TESTING_H_
#define TULM_INTERNAL_LLM_TESTING_H_

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/httpserver/http.h"
#include "internal/httpserver/server.h"

namespace tulm::llm::testing {

struct Recorded {
  std::string method;
  std::string path;
  std::string raw_query;
  http::Header header;
  std::string body;
};

class FakeUpstream {
 public:
  using Handler = std::function<void(http::ResponseWriter&, http::Request&)>;

  explicit FakeUpstream(Handler handler, bool record = true);
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  // "http://127.0.0.1:<port>"
  const std::string& BaseURL() const { return base_url_; }
  std::vector<Recorded> Requests() const;
  size_t RequestCount() const;
  // Stops serving at once, ending open requests.
  void Close();

 private:
  Handler handler_;
  bool record_;
  std::unique_ptr<http::Server> server_;
  std::string base_url_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Recorded> requests_;
};

void WriteJSON(http::ResponseWriter& w, int status, std::string_view body);
// Sends the status and headers of an event stream at once.
void StartSSE(http::ResponseWriter& w);
// Writes and flushes one piece of an event stream; false once the client left.
bool WriteFrame(http::ResponseWriter& w, std::string_view frame);
// "data: <json>\n\n"
std::string DataFrame(std::string_view json);
// "event: <name>\ndata: <json>\n\n"
std::string EventFrame(std::string_view name, std::string_view json);

// A minimal chat completion and chunk of the published form.
std::string ChatCompletionJSON(std::string_view model, std::string_view content);
std::string ChatChunkJSON(std::string_view model, std::string_view content);

}  // namespace tulm::llm::testing

#endif  // TULM_INTERNAL_LLM_TESTING_H_
