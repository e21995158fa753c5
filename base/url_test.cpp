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

}  // namespace
}  // namespace tulm::url
