/*
 * Checks which token a request is taken to present, and how the CORS and token middlewares behave
 * when chained in front of a real mux. Both main tests walk a table of cases, sending each through
 * the code and comparing the whole result, so the order of the middlewares shows in the status,
 * body and headers.
 */
#include "handler/middleware.h"

#include <gtest/gtest.h>

#include "internal/httpserver/testing.h"

namespace tulm::handler {
namespace {

using http::testing::NewRequest;
using http::testing::ResponseRecorder;

TEST(PresentedTokenTest, HeaderForms) {
  struct Case {
    const char* x_token;
    const char* authorization;
    const char* want;
  };
  // In the "bearer " row the outer trim leaves "bearer", six characters against a prefix of seven,
  // so it counts as the token itself and Authorization is not consulted.
  const Case cases[] = {
      {"t", nullptr, "t"},
      {"  t \t", nullptr, "t"},
      {"BEARER t", nullptr, "t"},
      {"bEaReR   t  ", nullptr, "t"},
      {"Bearer", nullptr, "Bearer"},
      {nullptr, "Bearer t", "t"},
      {nullptr, " bearer  t ", "t"},
      {nullptr, "Basic dDp0", ""},
      {nullptr, "t", ""},
      {"", "Bearer t", "t"},
      {"bearer ", "Bearer t", "bearer"},
      {"wrong", "Bearer t", "wrong"},
  };
  for (const Case& tc : cases) {
    http::Header h;
    // A null entry leaves the header out, while "" sets it empty.
    if (tc.x_token) h.Set("X-Tulm-Token", tc.x_token);
    if (tc.authorization) h.Set("Authorization", tc.authorization);
    EXPECT_EQ(PresentedToken(h), tc.want) << (tc.x_token ? tc.x_token : "-") << " / "
                                           << (tc.authorization ? tc.authorization : "-");
  }
}

TEST(MiddlewareTest, CorsAnswersPreflightBeforeTheTokenCheck) {
  mux::ServeMux m;
  // CORS comes first and so wraps the token check; in the other order OPTIONS without a token
  // would get 401.
  m.Use({CorsMiddleware, LocalAuthMiddleware("secret")});
  m.HandleFunc("GET /health", [](mux::Context& c) { return c.JSON(json::Json{{"status", "ok"}}, 200); });
  m.HandleFunc("GET /version", [](mux::Context& c) { return c.JSON(json::Json{{"version", "v"}}, 200); });

  struct Case {
    const char* method;
    const char* path;
    const char* token;
    int status;
    const char* body;
  };
  // An unknown path gives 401 without the token and 404 with it, so the check runs ahead of the
  // mux's own replies and does not reveal which routes exist.
  const Case cases[] = {
      {"OPTIONS", "/anything", nullptr, 204, ""},
      {"OPTIONS", "/version", "wrong", 204, ""},
      {"GET", "/version", nullptr, 401, "{\"error\":\"unauthorized\"}\n"},
      {"GET", "/version", "secre", 401, "{\"error\":\"unauthorized\"}\n"},
      {"GET", "/version", "secret", 200, "{\"version\":\"v\"}\n"},
      {"GET", "/health", nullptr, 200, "{\"status\":\"ok\"}\n"},
      {"DELETE", "/health", nullptr, 405, "Method Not Allowed\n"},
      {"GET", "/nowhere", nullptr, 401, "{\"error\":\"unauthorized\"}\n"},
      {"GET", "/nowhere", "secret", 404, "404 page not found\n"},
  };
  for (const Case& tc : cases) {
    ResponseRecorder w;
    auto r = NewRequest(tc.method, tc.path);
    if (tc.token) r.header.Set("X-Tulm-Token", tc.token);
    m.ServeHTTP(w, r);
    std::string name = std::string(tc.method) + " " + tc.path;
    EXPECT_EQ(w.code, tc.status) << name;
    EXPECT_EQ(w.body, tc.body) << name;
    // Checked for refusals and mux errors too, since a browser hides a reply without this header
    // from the calling page.
    EXPECT_EQ(w.sent_header.Get("Access-Control-Allow-Origin"), "*") << name;
    EXPECT_EQ(w.sent_header.Get("Access-Control-Allow-Headers"), "Authorization, Content-Type, X-Tulm-Token") << name;
    EXPECT_EQ(w.sent_header.Get("Access-Control-Allow-Methods"), "GET, POST, PATCH, DELETE, OPTIONS") << name;
  }

  mux::ServeMux no_token;
  // The request carries no token either, so both sides are empty and would compare equal.
  no_token.Use({LocalAuthMiddleware("")});
  no_token.HandleFunc("GET /version", [](mux::Context& c) { return c.JSON(json::Json{{"version", "v"}}, 200); });
  ResponseRecorder w;
  auto r = NewRequest("GET", "/version");
  no_token.ServeHTTP(w, r);
  EXPECT_EQ(w.code, 401) << "an empty configured token lets nobody in";
}

}  // namespace
}  // namespace tulm::handler
