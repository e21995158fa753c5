#include "base/url.h"

#include <gtest/gtest.h>

namespace tulm::url {
namespace {

TEST(URLTest, ParsesTheParts) {
  auto u = Parse("HTTPS://user:pw@Example.com:8443/a%20b/c?x=1&y=%2F#frag");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->userinfo, "user:pw");
  EXPECT_EQ(u->host, "Example.com:8443");
  EXPECT_EQ(u->Hostname(), "Example.com");
  EXPECT_EQ(u->Port(), "8443");
  EXPECT_EQ(u->path, "/a b/c");
  EXPECT_EQ(u->EscapedPath(), "/a%20b/c");
  EXPECT_EQ(u->raw_query, "x=1&y=%2F");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->String(), "https://user:pw@Example.com:8443/a%20b/c?x=1&y=%2F#frag");
  EXPECT_EQ(u->Redacted(), "https://Example.com:8443/a%20b/c");

  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://u:s3cret@127.0.0.1:9/v1", "http://u:xxxxx@127.0.0.1:9/v1"},
      {"https://u:p%40ss:w@h/p?q=a:b@c#f", "https://u:xxxxx@h/p?q=a:b@c#f"},  // the last "@" of the authority
      {"http://u:@h", "http://u:xxxxx@h"},
      {"http://user@h/a:b@c", "http://user@h/a:b@c"},  // no password
      {"http://h:80/x", "http://h:80/x"},
      {"mailto:a:b@c", "mailto:a:b@c"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactPassword(c.in), c.want) << c.in;

  auto v6 = Parse("http://[::1]:9/x");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Hostname(), "::1");
  EXPECT_EQ(v6->Port(), "9");

  // An escaped "/" stays escaped on the wire.
  auto seg = Parse("http://h/a%2Fb/c");
  ASSERT_TRUE(seg);
  EXPECT_EQ(seg->path, "/a/b/c");
  EXPECT_EQ(seg->EscapedPath(), "/a%2Fb/c");
}

TEST(URLTest, SchemeHostAndOpaqueForms) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* host;
    const char* opaque;
  };
  const Case cases[] = {
      {"localhost:8080", "localhost", "", "8080"},
      {"http://", "http", "", ""},
      {"http:///x", "http", "", ""},
      {"//host/p", "", "host", ""},
      {"/just/a/path", "", "", ""},
      {"ftp://h", "ftp", "h", ""},
  };
  for (const Case& c : cases) {
    auto u = Parse(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->opaque, c.opaque) << c.in;
  }
}

TEST(URLTest, RefusesMalformedText) {
  for (const char* bad :
       {"http://a b/", "http://h:port/", "http://[::1/", "http://h/%zz", "http://h/%4", ":nothing", "a:b/c\n"}) {
    EXPECT_FALSE(Parse(bad)) << bad;
  }
  // Without a scheme, a colon may not appear in the first segment.
  EXPECT_FALSE(Parse("1a:b"));
  EXPECT_TRUE(Parse("a/b:c"));
}

TEST(EscapeTest, SegmentQueryAndWholePathForms) {
  struct Case {
    const char* in;
    const char* segment;
    const char* query;
    const char* path;
  } cases[] = {
      {"a b/c?d&e=é", "a%20b%2Fc%3Fd&e=%C3%A9", "a+b%2Fc%3Fd%26e%3D%C3%A9", "a%20b/c%3Fd&e=%C3%A9"},
      {"$+:@,;~", "$+:@%2C%3B~", "%24%2B%3A%40%2C%3B~", "$+:@,;~"},
      {"%\x01\xff", "%25%01%FF", "%25%01%FF", "%25%01%FF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathEscape(c.in), c.segment) << c.in;
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(EscapePath(c.in), c.path) << c.in;
    EXPECT_EQ(PathUnescape(PathEscape(c.in)).value_or(""), c.in);
    EXPECT_EQ(QueryUnescape(QueryEscape(c.in)).value_or(""), c.in);
  }
  EXPECT_EQ(PathUnescape("a%20b+c%2f").value_or(""), "a b+c/");
  EXPECT_EQ(QueryUnescape("a%20b+c").value_or(""), "a b c");
  for (const char* bad : {"%", "%4", "%zz", "a%g1", "a%"}) {
    EXPECT_FALSE(PathUnescape(bad)) << bad;
    EXPECT_FALSE(QueryUnescape(bad)) << bad;
  }
  EXPECT_EQ(PathUnescape("x%4").error().Message(), R"(invalid URL escape "%4")");
  EXPECT_EQ(QueryUnescape("%zz1").error().Message(), R"(invalid URL escape "%zz")");
}

TEST(LoopbackTest, IPLiteralsAndLocalhost) {
  for (const char* yes : {"127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.2", "0:0:0:0:0:0:0:1"}) {
    EXPECT_TRUE(IsLoopbackIP(yes)) << yes;
    EXPECT_TRUE(IsLoopbackHost(yes)) << yes;
  }
  for (const char* no : {"128.0.0.1", "0.0.0.0", "::", "::ffff:10.0.0.1", "[::1]", "127.0.0.1.5", "127.1", ""}) {
    EXPECT_FALSE(IsLoopbackIP(no)) << no;
    EXPECT_FALSE(IsLoopbackHost(no)) << no;
  }
  EXPECT_FALSE(IsLoopbackIP("localhost"));
  EXPECT_TRUE(IsLoopbackHost("LocalHost"));
  EXPECT_FALSE(IsLoopbackHost("localhost.example"));
}

TEST(StatusTextTest, KnownAndUnknown) {
  EXPECT_EQ(StatusText(200), "OK");
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(511), "Network Authentication Required");
  EXPECT_EQ(StatusText(599), "");
}

}  // namespace
}  // namespace tulm::url
