// The local API's own middlewares: CORS in front of everything, then the
// local token check.
#ifndef TULM_HANDLER_MIDDLEWARE_H_
#define TULM_HANDLER_MIDDLEWARE_H_

#include <string>
#include <string_view>

#include "internal/httpserver/http.h"
#include "internal/mux/mux.h"

namespace tulm::handler {

// Sets the three Access-Control-Allow-* headers on every reply and answers
// every OPTIONS request 204 itself, before the token check.
mux::HandlerFunc CorsMiddleware(mux::HandlerFunc next);
// Lets "/health" pass; every other request needs the token, compared in
// constant time; else 401 {"error":"unauthorized"}.
mux::Middleware LocalAuthMiddleware(std::string token);

// The token a request presents: X-Tulm-Token (an optional "bearer " prefix
// dropped), else a bearer token in Authorization; "" when none.
std::string PresentedToken(const http::Header& header);

}  // namespace tulm::handler

#endif  // TULM_HANDLER_MIDDLEWARE_H_
