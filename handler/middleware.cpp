/*
 * Answers CORS preflights and guards the local API with one shared token. A request passes the
 * CORS wrapper, which sets its headers before anything can refuse the request, then the token
 * check, which reads the token through PresentedToken and either calls the next handler or replies
 * 401 itself.
 */
#include "handler/middleware.h"

#include "base/json.h"
#include "base/strings.h"

namespace tulm::handler {

namespace {

// What follows a leading "bearer " in any letter case, trimmed; nullopt
// without that prefix.
std::optional<std::string_view> AfterBearer(std::string_view s) {
  constexpr std::string_view kPrefix = "bearer ";
  if (s.size() < kPrefix.size() || !EqualFold(s.substr(0, kPrefix.size()), kPrefix)) return std::nullopt;
  return TrimSpace(s.substr(kPrefix.size()));
}

}  // namespace

std::string PresentedToken(const http::Header& header) {
  std::string raw = header.Get("X-Tulm-Token");
  std::string_view token = TrimSpace(raw);
  // A non-empty X-Tulm-Token decides alone; Authorization is read only when nothing is left of it,
  // so a wrong value there is not rescued by a right bearer token.
  if (auto rest = AfterBearer(token)) token = *rest;
  if (!token.empty()) return std::string(token);
  std::string auth = header.Get("Authorization");
  if (auto rest = AfterBearer(TrimSpace(auth))) return std::string(*rest);
  return "";
}

mux::HandlerFunc CorsMiddleware(mux::HandlerFunc next) {
  return [next = std::move(next)](mux::Context& c) -> Status {
    http::Header& h = c.Response().Headers();
    h.Set("Access-Control-Allow-Origin", "*");
    h.Set("Access-Control-Allow-Headers", "Authorization, Content-Type, X-Tulm-Token");
    h.Set("Access-Control-Allow-Methods", "GET, POST, PATCH, DELETE, OPTIONS");
    // Browsers send preflights without the token, so these must not reach the check.
    if (c.Request().method == "OPTIONS") {
      c.NoContent(204);
      return {};
    }
    return next(c);
  };
}

mux::Middleware LocalAuthMiddleware(std::string token) {
  return [token = std::move(token)](mux::HandlerFunc next) -> mux::HandlerFunc {
    return [token, next = std::move(next)](mux::Context& c) -> Status {
      if (c.Request().path == "/health") return next(c);
      std::string presented = PresentedToken(c.Request().header);
      // Without the emptiness test, a request with no token would equal an empty configured one.
      if (!token.empty() && ConstantTimeEqual(presented, token)) return next(c);
      return c.JSON(json::Json{{"error", "unauthorized"}}, 401);
    };
  };
}

}  // namespace tulm::handler
