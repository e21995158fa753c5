/*
 * Carries a request through the middleware chain to the route table and logs the outcome.
 * ServeHTTP wraps the writer and runs chain_, whose innermost link serves the table. HandleFunc
 * gives the route a Context of its own and answers its error there, so the middleware sees that
 * failure through the response status and the shared LogAttrs, not through a returned Status.
 */
#include "internal/mux/mux.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "base/strings.h"
#include "base/url.h"
#include "internal/mux/log_attrs.h"
#include "internal/mux/stack.h"

namespace tulm::mux {

namespace {

HandlerFunc ServeTable(std::shared_ptr<const RouteTable> routes) {
  return [routes = std::move(routes)](Context& c) -> Status {
    routes->Serve(c.Response(), c.Request());
    return {};
  };
}

// A token sent in the query (the only way an EventSource could) never
// reaches the log: its value is written as xxxxx.
std::string RedactTokenQuery(std::string_view uri) {
  // "/e?a=1&Token=abc&token" becomes "/e?a=1&Token=xxxxx&token": a part without '=' has no value
  // to hide.
  size_t q = uri.find('?');
  if (q == std::string_view::npos) return std::string(uri);
  std::string out(uri.substr(0, q + 1));
  bool first = true;
  for (const std::string& part : Split(uri.substr(q + 1), "&")) {
    if (!first) out += '&';
    first = false;
    size_t eq = part.find('=');
    // The name is unescaped for the comparison only, so "%74oken=abc" is caught too, while the
    // output keeps the name as sent.
    auto name = url::QueryUnescape(std::string_view(part).substr(0, eq));
    if (eq != std::string::npos && name && AsciiEqualFold(*name, "token")) {
      out.append(part, 0, eq + 1).append("xxxxx");
    } else {
      out += part;
    }
  }
  return out;
}

int LevelFor(int status) {
  if (status >= 500) return log::kError;
  if (status >= 400) return log::kWarn;
  return log::kInfo;
}

}  // namespace

HandlerFunc ApplyMiddleware(HandlerFunc h, const std::vector<Middleware>& middlewares) {
  // Wraps from the last to the first, so {A, B} gives A(B(h)) and A sees the request first.
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

HandlerFunc WrapHandlerFunc(http::Handler h) {
  return [h = std::move(h)](Context& c) -> Status {
    h(c.Response(), c.Request());
    return {};
  };
}

HandlerFunc RequestLogMiddleware(HandlerFunc next) {
  return [next = std::move(next)](Context& c) -> Status {
    auto start = std::chrono::steady_clock::now();
    http::Request& r = c.Request();
    c.SetLogger(RequestLogger({
        {"host", r.host},
        {"method", r.method},
        {"request_uri", RedactTokenQuery(r.request_uri)},
        {"remote_addr", r.remote_addr},
        {"user_agent", r.header.Get("User-Agent")},
        {"referer", r.header.Get("Referer")},
    }));
    auto attrs = std::make_shared<LogAttrs>();
    // Must happen before next runs, since RequestLog finds the attributes through this context.
    // The local pointer shares the same object and reads it afterwards.
    r.ctx = WithValue(r.ctx, kContextLogAttrs, attrs);

    Status st = next(c);
    const RequestLogger& logger = *c.Logger();
    if (!st) {
      // An error from the chain itself is logged without status or sizes and passed on.
      logger.Log(log::kError, "request", {{"error", st.error()}});
      return st;
    }
    auto latency = std::chrono::steady_clock::now() - start;
    int status = c.Response().status();
    // A negative content_length is logged as 0.
    log::Attrs record = {
        {"status", status},
        {"bytes_in", std::max<int64_t>(r.content_length, 0)},
        {"bytes_out", c.Response().size()},
        {"latency", latency},
        {"latency_human", FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(latency))},
    };
    record.insert(record.end(), attrs->attrs.begin(), attrs->attrs.end());
    logger.Log(LevelFor(status), "request", record);
    return {};
  };
}

HandlerFunc RecoverMiddleware(HandlerFunc next) {
  return [next = std::move(next)](Context& c) -> Status {
    std::string failure;
    try {
      return next(c);
    } catch (const http::AbandonReply&) {
      // This handler must stand before the general ones, because the first match wins and catch
      // (...) would swallow the exception.
      throw;
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    c.RequestLog({{"recover", failure}, {"stack", CurrentStack()}});
    // An upgraded connection belongs to its protocol now; leave it alone.
    if (c.Request().header.Get("Connection") != "Upgrade") c.NoContent(500);
    // With success returned, RequestLogMiddleware writes its full record, where a 500 gives error
    // level and the `recover` attribute tells the cause.
    return {};
  };
}

// chain_ is built from routes_, so routes_ must be declared before it in the class.
ServeMux::ServeMux() : routes_(std::make_shared<RouteTable>()), chain_(ServeTable(routes_)) {}

void ServeMux::Use(std::initializer_list<Middleware> middlewares) {
  middlewares_.insert(middlewares_.end(), middlewares.begin(), middlewares.end());
  // Rebuilt from the whole list instead of wrapping the old chain, so middleware from a later call
  // runs inside the earlier ones. Routes already added stay, because the table is shared.
  chain_ = ApplyMiddleware(ServeTable(routes_), middlewares_);
}

void ServeMux::Handle(std::string_view pattern, http::Handler handler) { routes_->Add(pattern, std::move(handler)); }

void ServeMux::HandleFunc(std::string_view pattern, HandlerFunc handler) {
  routes_->Add(pattern, [handler = std::move(handler)](http::ResponseWriter& w, http::Request& r) {
    // A fresh wrapper starts with no status, which is how ReplyError tells whether this route has
    // already begun its reply.
    ResponseWriter response(w);
    Context c(response, r);
    if (Status st = handler(c); !st) ReplyError(c, st.error());
  });
}

void ServeMux::ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
  ResponseWriter response(w);
  Context c(response, r);
  (void)chain_(c);
}

ServeMux New() {
  ServeMux m;
  // Logging goes outside recovery, so that the 500 made from an exception still appears in the
  // request record.
  m.Use({RequestLogMiddleware, RecoverMiddleware});
  return m;
}

}  // namespace tulm::mux
