/*
 * Runs whole requests through a ServeMux in memory and checks the reply and the log record side by
 * side. Serve captures the log, passes a built request to ServeHTTP with a recorder as the client,
 * and hands back both results. A test therefore registers routes, calls Serve, and compares what
 * the client got with what was logged, which can differ once a reply has begun. The Context tests
 * skip the chain and build a Context straight over a recorder.
 */
#include "internal/mux/mux.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <stdexcept>

#include "base/testutil/log_capture.h"
#include "internal/httpserver/testing.h"

namespace tulm::mux {
namespace {

using http::testing::NewRequest;
using http::testing::ResponseRecorder;

using testutil::LogCapture;

// The client's view of one request together with the log lines written while it was served. Each
// line keeps its trailing newline, which the full-match patterns below rely on.
struct Served {
  ResponseRecorder w;
  std::vector<std::string> log;
};

// Takes the request by value because ServeHTTP needs a mutable one and the route table writes path
// values into it, so a caller can pass the same request again. The capture must exist before
// ServeHTTP runs, and its lines are read before it goes out of scope.
Served Serve(const ServeMux& m, http::Request r) {
  LogCapture capture;
  Served out;
  m.ServeHTTP(out.w, r);
  out.log = capture.Lines();
  return out;
}

// Changes its own copy and returns it, so it can be wrapped directly around NewRequest.
http::Request WithHeaders(http::Request r, std::initializer_list<std::pair<const char*, const char*>> headers) {
  for (const auto& [k, v] : headers) r.header.Add(k, v);
  return r;
}

TEST(RequestLogTest, OneRecordWithTheRequestAttributesInOrder) {
  ServeMux m = New();
  m.HandleFunc("GET /ok", [](Context& c) {
    c.RequestLog({{"sessionId", "s1"}, {"state", "a"}});
    // Repeats a key from the call before. The record must show state=b once, in the place after
    // sessionId that the first call gave it.
    c.RequestLog({{"state", "b"}});
    return c.JSON(json::Json{{"ok", true}}, 200);
  });
  // No route has this path, so the reply comes from the route table itself. It is still logged
  // because the request log wraps the table and not the single routes. The 19 in bytes_out is the
  // length of "404 page not found" plus its newline.
  auto r = WithHeaders(NewRequest("GET", "/nowhere"), {{"User-Agent", "probe/1.0"}});
  Served miss = Serve(m, r);
  EXPECT_EQ(miss.w.code, 404);
  ASSERT_EQ(miss.log.size(), 1u);
  EXPECT_TRUE(RE2::FullMatch(miss.log[0],
                             R"(time=\S+ level=WARN msg=request host=example\.test method=GET request_uri=/nowhere )"
                             R"(remote_addr=127\.0\.0\.1:40000 user_agent=probe/1\.0 referer="" status=404 bytes_in=0 )"
                             R"(bytes_out=19 latency=\S+ latency_human=\S+\n)"))
      << miss.log[0];

  // The route never reads the body, yet its 12 bytes count as bytes_in. The reply {"ok":true} has
  // 11 characters, and the added newline makes bytes_out 12 as well.
  Served ok = Serve(m, NewRequest("GET", "/ok", "ignored body"));
  ASSERT_EQ(ok.log.size(), 1u);
  EXPECT_TRUE(RE2::FullMatch(ok.log[0], R"(.* level=INFO msg=request .* user_agent="" referer="" status=200 )"
                                        R"(bytes_in=12 bytes_out=12 latency=\S+ latency_human=\S+ sessionId=s1 state=b\n)"))
      << ok.log[0];
}

// Covers a status of 0, one in the 400s and one in the 500s. A reply that never called WriteHeader
// is logged with the 0 it started from, not with 200, and counts as INFO.
TEST(RequestLogTest, LevelFollowsTheRecordedStatus) {
  ServeMux m = New();
  m.HandleFunc("GET /stream", [](Context& c) {
    (void)c.Response().Write("data");  // no WriteHeader: the status stays 0
    return Status{};
  });
  m.HandleFunc("GET /conflict", [](Context& c) { return c.JSON(ErrorResponse{.message = "busy"}, 409); });
  m.HandleFunc("GET /fail", [](Context& c) {
    c.NoContent(503);
    return Status{};
  });
  struct Case {
    const char* path;
    const char* level;
    const char* status;
  };
  for (const Case& tc : {Case{"/stream", "INFO", "0"}, Case{"/conflict", "WARN", "409"}, Case{"/fail", "ERROR", "503"}}) {
    Served s = Serve(m, NewRequest("GET", tc.path));
    ASSERT_EQ(s.log.size(), 1u) << tc.path;
    EXPECT_NE(s.log[0].find(std::string("level=") + tc.level + " msg=request"), std::string::npos) << s.log[0];
    // The spaces on both sides make this an exact comparison: without the trailing one, "status=0"
    // could also match the start of a longer value.
    EXPECT_NE(s.log[0].find(std::string(" status=") + tc.status + " "), std::string::npos) << s.log[0];
  }
}

TEST(RouteErrorTest, BecomesAnEmpty500EvenAfterAPartialReply) {
  ServeMux m = New();
  // A plain Error carries no reply of its own, so the client gets a bare 500 and the message goes
  // only to the log.
  m.HandleFunc("GET /early", [](Context&) -> Status { return std::unexpected(Error("store down")); });
  m.HandleFunc("GET /late", [](Context& c) -> Status {
    c.Response().WriteHeader(200);
    (void)c.Response().Write("partial");
    return std::unexpected(Error("lost mid-way"));
  });

  Served early = Serve(m, NewRequest("GET", "/early"));
  EXPECT_EQ(early.w.code, 500);
  EXPECT_EQ(early.w.body, "");
  EXPECT_FALSE(early.w.sent_header.Has("Content-Type"));
  ASSERT_EQ(early.log.size(), 1u);
  EXPECT_TRUE(RE2::PartialMatch(early.log[0], R"(level=ERROR msg=request .* status=500 bytes_in=0 bytes_out=0 .* error="store down"\n)"))
      << early.log[0];

  // The two views part here. The client keeps the 200 that was sent first, while the wrapper
  // records the last status passed to WriteHeader, so the record says 500. The 7 bytes of
  // "partial" still count in bytes_out.
  Served late = Serve(m, NewRequest("GET", "/late"));
  EXPECT_EQ(late.w.code, 200) << "the client keeps what it got";
  EXPECT_EQ(late.w.body, "partial");
  ASSERT_EQ(late.log.size(), 1u);
  EXPECT_TRUE(RE2::PartialMatch(late.log[0], R"(level=ERROR .* status=500 .* bytes_out=7 .* error="lost mid-way")"))
      << late.log[0];
}

// Each case returns an API error from a route and expects the status of its kind, a JSON body and
// a record without an error attribute. The body holds just the message unless the error brings a
// body of its own, as /own does.
TEST(RouteErrorTest, AnAPIErrorRepliesWithItsKindsStatusAndBody) {
  const Error missing("no such session");
  // Ordered objects are needed because the expected text has "type" before "message", and a plain
  // json::Json would sort the keys.
  json::OrderedJson inner = json::OrderedJson::object();
  inner["type"] = "upstream_error";
  inner["message"] = "upstream said no";
  json::OrderedJson own = json::OrderedJson::object();
  own["error"] = inner;
  struct Case {
    const char* path;
    Error err;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"/invalid", Invalid(Error("name is required")), 400, R"({"message":"name is required"})"},
      // Context wrapped around the API error shows in the message.
      {"/missing", Wrapf(NotFound(missing), "get session"), 404, R"({"message":"get session: no such session"})"},
      {"/busy", Conflict(Error("turn in progress")), 409, R"({"message":"turn in progress"})"},
      {"/down", Unavailable(Error("shutting down")), 503, R"({"message":"shutting down"})"},
      {"/store", Internal(Error("write meta: disk full")), 500, R"({"message":"write meta: disk full"})"},
      {"/own", APIErrorWithBody(ErrorKind::kBadGateway, "upstream said no", own), 502,
       R"({"error":{"type":"upstream_error","message":"upstream said no"}})"},
      {"/dependency", APIErrorOf(ErrorKind::kFailedDependency, Error("no credentials")), 424,
       R"({"message":"no credentials"})"},
  };
  ServeMux m = New();
  for (const Case& tc : cases) {
    // The error is copied into the closure, so the route owns it and returns a fresh copy on each
    // request.
    m.HandleFunc(std::string("GET ") + tc.path, [err = tc.err](Context&) -> Status { return std::unexpected(err); });
  }
  for (const Case& tc : cases) {
    Served s = Serve(m, NewRequest("GET", tc.path));
    EXPECT_EQ(s.w.code, tc.status) << tc.path;
    EXPECT_EQ(s.w.sent_header.Get("Content-Type"), "application/json; charset=UTF-8") << tc.path;
    EXPECT_EQ(s.w.body, std::string(tc.body) + "\n") << tc.path;
    ASSERT_EQ(s.log.size(), 1u);
    // A reply the route chose is not a failure of the server.
    EXPECT_EQ(s.log[0].find(" error="), std::string::npos) << s.log[0];
  }
  EXPECT_TRUE(Is(Wrapf(NotFound(missing), "get session"), missing)) << "the cause stays in the chain";
  // An empty result from ReplyFor is what sets a plain error apart: it has no status or body to
  // send.
  EXPECT_FALSE(ReplyFor(Error("plain")));
}

// Once a reply has begun, the 400 that Invalid stands for can no longer reach the client. Its JSON
// must not be appended to the partial body either, so the error is logged with status 500 just as
// a plain one would be.
TEST(RouteErrorTest, AnAPIErrorAfterAPartialReplyIsRecordedLikeAnyOther) {
  ServeMux m = New();
  m.HandleFunc("GET /late", [](Context& c) -> Status {
    c.Response().WriteHeader(200);
    (void)c.Response().Write("partial");
    return std::unexpected(Invalid(Error("changed its mind")));
  });
  Served late = Serve(m, NewRequest("GET", "/late"));
  EXPECT_EQ(late.w.code, 200);
  EXPECT_EQ(late.w.body, "partial");
  ASSERT_EQ(late.log.size(), 1u);
  EXPECT_TRUE(RE2::PartialMatch(late.log[0], R"(level=ERROR .* status=500 .* error="changed its mind")")) << late.log[0];
}

// Three kinds of throw are covered: a standard exception, whose what() text is logged; a value of
// another type, logged as "unknown exception"; and AbandonReply, which must leave ServeHTTP
// uncaught.
TEST(RecoverTest, CatchesFailuresButLetsAnAbandonedReplyThrough) {
  ServeMux m = New();
  m.HandleFunc("GET /boom", [](Context&) -> Status { throw std::runtime_error("kaput"); });
  m.Handle("GET /plain", [](http::ResponseWriter&, http::Request&) { throw 42; });
  m.HandleFunc("GET /abandon", [](Context&) -> Status { throw http::AbandonReply{}; });

  struct Case {
    const char* path;
    const char* connection;
    bool wrote_500;
    const char* recover;
  };
  // With the Connection value "Upgrade" no 500 is written, so the record shows status=0 at level
  // INFO, though it still has the recover text and the stack. The comparison is case-sensitive:
  // "upgrade" gets the 500 like a request without the header.
  const Case cases[] = {
      {"/boom", nullptr, true, "recover=kaput"},
      {"/plain", nullptr, true, "recover=\"unknown exception\""},
      {"/boom", "Upgrade", false, "recover=kaput"},
      {"/boom", "upgrade", true, "recover=kaput"},
  };
  for (const Case& tc : cases) {
    auto r = NewRequest("GET", tc.path);
    if (tc.connection) r.header.Set("Connection", tc.connection);
    Served s = Serve(m, r);
    EXPECT_EQ(s.w.wrote_header, tc.wrote_500) << tc.path << " " << (tc.connection ? tc.connection : "");
    if (tc.wrote_500) {
      EXPECT_EQ(s.w.code, 500);
    }
    EXPECT_EQ(s.w.body, "");
    ASSERT_EQ(s.log.size(), 1u);
    EXPECT_NE(s.log[0].find(tc.recover), std::string::npos) << s.log[0];
    EXPECT_NE(s.log[0].find(" stack="), std::string::npos) << s.log[0];
    EXPECT_NE(s.log[0].find(tc.wrote_500 ? "level=ERROR" : "level=INFO"), std::string::npos) << s.log[0];
    EXPECT_NE(s.log[0].find(tc.wrote_500 ? " status=500 " : " status=0 "), std::string::npos) << s.log[0];
  }

  // Serve cannot be used here, because the exception would leave it before the log lines were
  // read. An abandoned reply must produce no record at all.
  LogCapture capture;
  ResponseRecorder w;
  auto r = NewRequest("GET", "/abandon");
  EXPECT_THROW(m.ServeHTTP(w, r), http::AbandonReply);
  EXPECT_TRUE(capture.Lines().empty());
}

TEST(MiddlewareTest, FirstIsOutermostAndAnErrorGivesTheShortRecord) {
  std::vector<std::string> trace;
  // Works on three levels: the tracer call fixes the name, the middleware receives `next` when the
  // chain is built, and the innermost function runs per request. The name is captured by value
  // since the parameter is gone by then, while the trace is shared by reference and must outlive
  // the mux's use.
  auto tracer = [&](std::string name) -> Middleware {
    return [&trace, name](HandlerFunc next) -> HandlerFunc {
      return [&trace, name, next](Context& c) -> Status {
        trace.push_back(name + ">");
        Status st = next(c);
        trace.push_back("<" + name);
        return st;
      };
    };
  };
  ServeMux m = New();
  // Both go after the request log and the recovery that New put in the list. As "a" comes first it
  // wraps "b", so it is entered first and left last.
  m.Use({tracer("a"), tracer("b")});
  m.HandleFunc("GET /x", [&](Context& c) {
    trace.push_back("route");
    EXPECT_EQ(c.Logger(), nullptr) << "a route's Context has no logger";
    c.NoContent(204);
    return Status{};
  });
  Serve(m, NewRequest("GET", "/x"));
  EXPECT_EQ(trace, (std::vector<std::string>{"a>", "b>", "route", "<b", "<a"}));

  // This middleware drops the handler it is given, so the route table is never reached and nothing
  // is written. The full match proves that the record then ends with the error and has no status,
  // byte counts or latency.
  ServeMux failing = New();
  failing.Use({[](HandlerFunc) -> HandlerFunc {
    return [](Context&) -> Status { return std::unexpected(Error("token store down")); };
  }});
  Served s = Serve(failing, WithHeaders(NewRequest("GET", "/x"), {{"Referer", "http://a/b"}}));
  ASSERT_EQ(s.log.size(), 1u);
  EXPECT_TRUE(RE2::FullMatch(s.log[0], R"(time=\S+ level=ERROR msg=request host=example\.test method=GET )"
                                       R"(request_uri=/x remote_addr=127\.0\.0\.1:40000 user_agent="" )"
                                       R"(referer=http://a/b error="token store down"\n)"))
      << s.log[0];
}

TEST(MiddlewareTest, ChainIsBuiltOnceAndSurvivesAMove) {
  // Counts how often the middleware is applied to a handler, which happens when the chain is
  // built, not when a request runs through it.
  int built = 0;
  Middleware counting = [&built](HandlerFunc next) {
    ++built;
    return next;
  };
  ServeMux m;
  m = New();  // as a Handler fills its member: the chain must not point at the old object
  m.Use({counting});
  EXPECT_EQ(built, 1);
  // The chain holds the shared route table and not a snapshot of it, so a route added later is
  // found without rebuilding anything.
  m.HandleFunc("GET /late", [](Context& c) {  // added after the chain was built
    c.NoContent(204);
    return Status{};
  });
  // The chain built inside `m` has to keep working from its new owner, because it refers to the
  // table and not to the ServeMux.
  ServeMux moved = std::move(m);
  for (int i = 0; i < 3; i++) {
    Served s = Serve(moved, NewRequest("GET", "/late"));
    EXPECT_EQ(s.w.code, 204);
    ASSERT_EQ(s.log.size(), 1u);
    EXPECT_NE(s.log[0].find(" status=204 "), std::string::npos) << s.log[0];
  }
  EXPECT_EQ(built, 1) << "the chain is not rebuilt per request";
}

TEST(ContextTest, JSONRepliesEscapeAndKeepDeclaredOrder) {
  ResponseRecorder w;
  ResponseWriter rw(w);
  auto r = NewRequest("GET", "/");
  Context c(rw, r);
  // Set beforehand to show that JSON replaces a content type that is already there.
  w.header.Set("Content-Type", "text/plain");
  ASSERT_TRUE(c.JSON(json::Json{{"z", "<b>&\u2028"}, {"a", 1}}, 201));
  EXPECT_EQ(w.code, 201);
  EXPECT_EQ(rw.status(), 201);
  EXPECT_EQ(w.sent_header.Get("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(w.body, "{\"a\":1,\"z\":\"\\u003cb\\u003e\\u0026\\u2028\"}\n");
  EXPECT_EQ(rw.size(), static_cast<int64_t>(w.body.size()));
  // Declared, so a large reply leaves in one send rather than chunked with
  // its terminator trailing alone.
  EXPECT_EQ(w.sent_header.Get("Content-Length"), std::to_string(w.body.size()));

  ResponseRecorder w2;
  ResponseWriter rw2(w2);
  Context c2(rw2, r);
  // Empty fields are left out of the encoded record: with just a message there is one member, and
  // a default record gives {}.
  ASSERT_TRUE(c2.JSON(ErrorResponse{.message = "not found", .code = 7, .error = "detail"}, 404));
  EXPECT_EQ(w2.body, "{\"message\":\"not found\",\"code\":7,\"error\":\"detail\"}\n");
  EXPECT_EQ(json::Encode(ErrorResponse{.message = "only"}.ToJson()), "{\"message\":\"only\"}");
  EXPECT_EQ(json::Encode(ErrorResponse{}.ToJson()), "{}");
}

TEST(ContextTest, QueryReaders) {
  // Values are percent-decoded before they are parsed, so %2B7 is read as "+7" and gives 7. The
  // default 42 is returned for trailing letters, a leading space, a number too large for int64_t,
  // an empty value and a missing name.
  auto r = NewRequest("GET", "/?n=-3&p=%2B7&bad=12abc&sp=%203&big=99999999999999999999&T=TRUE&y=y&off=Off&e=&s=a+b");
  ResponseRecorder w;
  ResponseWriter rw(w);
  Context c(rw, r);
  EXPECT_EQ(c.QueryParam("s"), "a b");
  EXPECT_EQ(c.QueryParam("missing"), "");
  struct IntCase {
    const char* name;
    int64_t want;
  };
  for (const IntCase& tc : {IntCase{"n", -3}, IntCase{"p", 7}, IntCase{"bad", 42}, IntCase{"sp", 42},
                            IntCase{"big", 42}, IntCase{"e", 42}, IntCase{"missing", 42}}) {
    EXPECT_EQ(c.QueryInt(tc.name, 42), tc.want) << tc.name;
  }
  struct BoolCase {
    const char* name;
    bool def;
    bool want;
  };
  // "y" is tried with both defaults to prove that it is not recognised and that the default comes
  // back, whichever it is. TRUE and Off show that upper-case letters are accepted.
  for (const BoolCase& tc : {BoolCase{"T", false, true}, BoolCase{"y", false, false}, BoolCase{"y", true, true},
                             BoolCase{"off", true, false}, BoolCase{"e", true, true}}) {
    EXPECT_EQ(c.QueryBool(tc.name, tc.def), tc.want) << tc.name;
  }
  // Outside the request log there is no attribute map; adding is a no-op.
  c.RequestLog({{"k", "v"}});
}

TEST(RequestLogTest, ATokenInTheQueryIsNotLogged) {
  ServeMux m = New();
  struct Case {
    const char* target;
    const char* logged;
  };
  // The parameter name is compared after decoding and without regard to case, so Token and %74oken
  // are both masked, and the name itself is logged as it was sent. A longer name such as "tokens",
  // a bare "token" without a value, and the word inside another parameter's value stay as they
  // are.
  for (const Case& tc : {
           Case{"/events?token=s3cret", "/events?token=xxxxx"},
           Case{"/events?a=1&Token=s3cret&b=2&token", "/events?a=1&Token=xxxxx&b=2&token"},
           Case{"/events?%74oken=s3cret&tokens=kept", "/events?%74oken=xxxxx&tokens=kept"},
           Case{"/events?x=token%3Dkept", "/events?x=token%3Dkept"},
       }) {
    Served s = Serve(m, NewRequest("GET", tc.target));
    ASSERT_EQ(s.log.size(), 1u);
    EXPECT_NE(s.log[0].find(std::string(" request_uri=\"") + tc.logged + "\" "), std::string::npos) << s.log[0];
    EXPECT_EQ(s.log[0].find("s3cret"), std::string::npos) << s.log[0];
  }
}

}  // namespace
}  // namespace tulm::mux
