// The ResponseWriter of one request on a connection: holds the status and
// headers until the first flush (or the end of a short reply, which then goes
// out with a Content-Length) and frames everything else as chunks.
#ifndef TULM_INTERNAL_HTTPSERVER_CONN_WRITER_H_
#define TULM_INTERNAL_HTTPSERVER_CONN_WRITER_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "internal/httpserver/http.h"

namespace tulm::http {

struct ReplyParams {
  int fd = -1;
  bool head = false;        // a HEAD request: bodies are counted, never sent
  bool http10 = false;      // an HTTP/1.0 client understands no chunks
  bool keep_alive = true;   // what the request asked for
  std::function<bool()> shutting_down;
  std::function<void()> on_broken;  // the client is gone
};

class ConnWriter : public ResponseWriter {
 public:
  explicit ConnWriter(ReplyParams params) : p_(std::move(params)) {}

  Header& Headers() override { return header_; }
  void WriteHeader(int status) override;
  Result<size_t> Write(std::string_view data) override;
  void Flush() override;
  SendNow TrySendNow(std::string_view data) override;

  // Completes the reply once the handler has returned. False when the
  // connection cannot carry another request.
  bool Finish();
  // Whether the status line has gone out.
  bool Committed() const { return committed_; }

 private:
  bool BodyAllowed() const;
  std::string HeaderBlock(bool final);
  // Sends what is buffered, then `more`, which was never copied in.
  Status Send(bool final, std::string_view more = {});

  ReplyParams p_;
  Header header_;
  Header sent_header_;  // the headers as they were at WriteHeader
  int status_ = 0;
  bool committed_ = false;
  bool chunked_ = false;
  bool close_after_ = false;
  int64_t declared_length_ = -1;
  int64_t body_bytes_ = 0;
  std::string buf_;
  std::string leftover_;  // what TrySendNow could not send; it goes first
  std::optional<Error> broken_;
};

}  // namespace tulm::http

#endif  // TULM_INTERNAL_HTTPSERVER_CONN_WRITER_H_
