// The routing layer of the local API: a route table behind an ordered list of
// middlewares, the per-request Context handed to every route operation, route
// operations that return an error instead of writing a failure reply, a
// response wrapper that records status and size, the request log and crash
// recovery.
#ifndef TULM_INTERNAL_MUX_MUX_H_
#define TULM_INTERNAL_MUX_MUX_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "internal/httpserver/http.h"
#include "internal/mux/api_error.h"
#include "internal/mux/bind.h"
#include "internal/mux/routes.h"

namespace tulm::mux {

// Wraps the writer below and records the last status passed to WriteHeader
// (0 until then) and the number of body bytes written.
class ResponseWriter : public http::ResponseWriter {
 public:
  explicit ResponseWriter(http::ResponseWriter& inner) : inner_(inner) {}
  http::Header& Headers() override { return inner_.Headers(); }
  void WriteHeader(int status) override;
  Result<size_t> Write(std::string_view data) override;
  void Flush() override { inner_.Flush(); }
  SendNow TrySendNow(std::string_view data) override;

  int status() const { return status_; }
  int64_t size() const { return size_; }

 private:
  http::ResponseWriter& inner_;
  int status_ = 0;
  int64_t size_ = 0;
};

// The process-wide logger with the six request attributes in front.
class RequestLogger {
 public:
  explicit RequestLogger(log::Attrs request_attrs) : attrs_(std::move(request_attrs)) {}
  void Log(int level, std::string_view msg, const log::Attrs& attrs = {}) const;
  const log::Attrs& attrs() const { return attrs_; }

 private:
  log::Attrs attrs_;
};

// The key of the request context's entry that gathers the request record's
// attributes.
inline constexpr char kContextLogAttrs[] = "_LOG_ATTRS_";

class Context {
 public:
  Context(ResponseWriter& response, http::Request& request) : response_(response), request_(request) {}

  ResponseWriter& Response() { return response_; }
  http::Request& Request() { return request_; }
  // Set by the request log for the chain's Context; null in a route's.
  const RequestLogger* Logger() const { return logger_ ? &*logger_ : nullptr; }
  void SetLogger(RequestLogger logger) { logger_ = std::move(logger); }

  // Content-Type "application/json; charset=UTF-8", the status, then the
  // value and a newline. Returns the write error.
  Status JSON(const json::Json& value, int status);
  // Keeps the members in insertion order.
  Status JSON(const json::OrderedJson& value, int status);
  // A record with ToJson().
  template <typename T>
    requires requires(const T& v) { v.ToJson(); }
  Status JSON(const T& value, int status) {
    return JSON(value.ToJson(), status);
  }
  void NoContent(int status);
  // Already encoded JSON text (a newline is added), for replies that are
  // cheaper to build as text than as a value.
  Status WriteJSON(std::string text, int status);

  template <typename T>
  Status Bind(T& target) {
    return mux::Bind(request_.body, target);
  }
  template <typename T>
  Status OptionalBind(T& target) {
    return mux::OptionalBind(request_.body, target);
  }

  std::string QueryParam(std::string_view name) const;
  int64_t QueryInt(std::string_view name, int64_t def) const;
  bool QueryBool(std::string_view name, bool def) const;

  // Adds attributes to the request record; a later key replaces an earlier one.
  void RequestLog(const log::Attrs& attrs);

 private:
  ResponseWriter& response_;
  http::Request& request_;
  std::optional<RequestLogger> logger_;
};

using HandlerFunc = std::function<Status(Context&)>;
using Middleware = std::function<HandlerFunc(HandlerFunc)>;

// Wraps `h` so that the first middleware of the list is the outermost.
HandlerFunc ApplyMiddleware(HandlerFunc h, const std::vector<Middleware>& middlewares);
// A route operation that runs a plain handler and returns nothing.
HandlerFunc WrapHandlerFunc(http::Handler h);

HandlerFunc RequestLogMiddleware(HandlerFunc next);
HandlerFunc RecoverMiddleware(HandlerFunc next);

class ServeMux {
 public:
  ServeMux();
  // Copies would share one route table; moving keeps the chain valid because
  // it holds the table, not the ServeMux.
  ServeMux(const ServeMux&) = delete;
  ServeMux& operator=(const ServeMux&) = delete;
  ServeMux(ServeMux&&) = default;
  ServeMux& operator=(ServeMux&&) = default;

  void Use(std::initializer_list<Middleware> middlewares);
  // A plain handler; the middleware chain still runs around the route table.
  void Handle(std::string_view pattern, http::Handler handler);
  // A route operation: an error it returns becomes its reply (ReplyError).
  void HandleFunc(std::string_view pattern, HandlerFunc handler);

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) const;

 private:
  std::shared_ptr<RouteTable> routes_;
  std::vector<Middleware> middlewares_;
  // The middlewares around the route table, built when the list changes.
  HandlerFunc chain_;
};

// A ServeMux whose middleware list starts with the request log and the crash
// recovery, in this order.
ServeMux New();

}  // namespace tulm::mux

#endif  // TULM_INTERNAL_MUX_MUX_H_
