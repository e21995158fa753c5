/*
 * Exercises the route table alone, without middlewares, against a response recorder. Each
 * registered handler writes its own name and the path values it was given, so the reply body shows
 * both which route won and how the path was decoded.
 */
#include "internal/mux/routes.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "internal/httpserver/testing.h"

namespace tulm::mux {
namespace {

using http::testing::NewRequest;
using http::testing::ResponseRecorder;

// The space after the name is written even without parameters, hence expected bodies such as
// "health ".
http::Handler Named(std::string name) {
  return [name](http::ResponseWriter& w, http::Request& r) {
    std::string values;
    for (const auto& [k, v] : r.path_values) values += k + "=" + v + ";";
    (void)w.Write(name + " " + values);
  };
}

TEST(RouteTableTest, MatchesMethodsPathsAndParameters) {
  RouteTable t;
  t.Add("GET /health", Named("health"));
  t.Add("GET /sessions/{id}", Named("get"));
  t.Add("PATCH /sessions/{id}", Named("patch"));
  t.Add("GET /sessions/new", Named("literal"));
  t.Add("GET /sessions/{id}/events", Named("events"));
  t.Add("POST /sessions/{id}/approvals/{requestId}", Named("approve"));
  t.Add("/mcp", Named("mcp"));

  struct Case {
    const char* method;
    const char* target;
    int status;
    std::string body;
    std::string allow;
  };
  // The encoded slash in a%2Fb does not split the segment. PATCH on /sessions/new falls through to
  // the {id} pattern because the literal one takes just GET and HEAD. Methods are case-sensitive,
  // so "get" is answered with 405.
  const Case cases[] = {
      {"GET", "/health", 200, "health ", ""},
      {"HEAD", "/health", 200, "health ", ""},
      {"GET", "/sessions/a%2Fb%20c", 200, "get id=a/b c;", ""},
      {"GET", "/sessions/new", 200, "literal ", ""},
      {"PATCH", "/sessions/new", 200, "patch id=new;", ""},
      {"GET", "/sessions/s1/events?x=1", 200, "events id=s1;", ""},
      {"POST", "/sessions/s1/approvals/r%3F2", 200, "approve id=s1;requestId=r?2;", ""},
      {"PUT", "/mcp", 200, "mcp ", ""},
      {"DELETE", "/health", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"POST", "/sessions/x", 405, "Method Not Allowed\n", "GET, HEAD, PATCH"},
      {"GET", "/nowhere", 404, "404 page not found\n", ""},
      {"GET", "/sessions/", 404, "404 page not found\n", ""},
      {"GET", "/health/", 404, "404 page not found\n", ""},
      {"GET", "/mcp/x", 404, "404 page not found\n", ""},
      {"get", "/health", 405, "Method Not Allowed\n", "GET, HEAD"},
  };
  for (const Case& tc : cases) {
    ResponseRecorder w;
    http::Request r = NewRequest(tc.method, tc.target);
    t.Serve(w, r);
    EXPECT_EQ(w.code, tc.status) << tc.method << " " << tc.target;
    EXPECT_EQ(w.body, tc.body) << tc.method << " " << tc.target;
    EXPECT_EQ(w.header.Get("Allow"), tc.allow) << tc.method << " " << tc.target;
    if (tc.status >= 400) {
      EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(RouteTableTest, RefusesMalformedAndRepeatedPatterns) {
  RouteTable t;
  t.Add("GET /a/{id}", Named("a"));
  // In order: the same shape as the registered pattern, no leading slash, a lower-case method, an
  // empty name, a repeated name, braces inside a literal, and dots in a name.
  for (const char* bad : {"GET /a/{name}", "GET a", "get /x", "GET /x/{}", "GET /x/{a}/{a}", "GET /x/y{z}",
                          "GET /x/{a...}"}) {
    EXPECT_THROW(t.Add(bad, Named("bad")), std::invalid_argument) << bad;
  }
  // The same path is accepted again under another method, or with none.
  t.Add("POST /a/{id}", Named("other method"));
  t.Add("/a/{id}", Named("any method"));
}

}  // namespace
}  // namespace tulm::mux
