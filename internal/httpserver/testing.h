// Helpers for tests of HTTP handlers and of the server: a ResponseWriter that
// records what a handler wrote, and a raw HTTP/1.1 client over one TCP
// connection that also reads chunked streams piece by piece.
#ifndef TULM_INTERNAL_HTTPSERVER_TESTING_H_
#define TULM_INTERNAL_HTTPSERVER_TESTING_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/httpserver/http.h"

namespace tulm::http::testing {

class ResponseRecorder : public ResponseWriter {
 public:
  Header& Headers() override { return header; }
  void WriteHeader(int status) override {
    if (wrote_header) return;
    wrote_header = true;
    code = status;
    sent_header = header;
  }
  Result<size_t> Write(std::string_view data) override {
    if (!wrote_header) WriteHeader(200);
    body.append(data);
    return data.size();
  }
  void Flush() override {
    if (!wrote_header) WriteHeader(200);
    ++flushes;
  }

  Header header;
  Header sent_header;  // as it was when the status went out
  bool wrote_header = false;
  int code = 200;
  std::string body;
  int flushes = 0;
};

// A request with the context and addresses the server would fill in.
Request NewRequest(std::string method, std::string target, std::string body = "");

struct Response {
  int status = 0;
  Header header;
  std::string body;  // de-chunked
};

using std::chrono::milliseconds;
constexpr milliseconds kDefaultWait{5000};

class Client {
 public:
  static Result<Client> Dial(std::string_view address);
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  Status Send(std::string_view raw);
  // Sends a request built from the parts (Host and Content-Length added).
  Status SendRequest(std::string_view method, std::string_view target,
                     const std::vector<std::pair<std::string, std::string>>& headers = {},
                     std::string_view body = "");
  // Reads one whole reply (pass head=true for a reply to HEAD).
  Result<Response> ReadResponse(milliseconds wait = kDefaultWait, bool head = false);
  // Reads the status and headers of a streamed reply; then ReadBody returns
  // the body as it arrives.
  Result<Response> ReadHead(milliseconds wait = kDefaultWait);
  // Reads until the body received so far contains `marker` (or the reply ends),
  // and returns everything not returned before.
  Result<std::string> ReadBodyUntil(std::string_view marker, milliseconds wait = kDefaultWait);
  // True when the reply's body is complete.
  bool BodyDone() const;
  // True once the server has closed the connection (false on time-out).
  bool WaitClosed(milliseconds wait = kDefaultWait);
  int fd() const;
  void Close();

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One request on a fresh connection.
Result<Response> Do(std::string_view address, std::string_view method, std::string_view target,
                    const std::vector<std::pair<std::string, std::string>>& headers = {},
                    std::string_view body = "");

}  // namespace tulm::http::testing

#endif  // TULM_INTERNAL_HTTPSERVER_TESTING_H_
