// URL parsing and writing with the lenient rules of the system's texts: a
// scheme, an optional authority (user information, host, port), a path kept
// decoded and as written, a query kept as written, a fragment.
#ifndef TULM_BASE_URL_H_
#define TULM_BASE_URL_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace tulm::url {

struct URL {
  std::string scheme;    // lower case
  std::string opaque;    // "mailto:x" gives "x"; then there is no authority
  std::string userinfo;  // as written, without "@"
  bool has_userinfo = false;
  std::string host;      // "host", "host:port", "[::1]:port"
  std::string path;      // decoded
  std::string raw_path;  // as written, when that differs from the default encoding
  std::string raw_query;
  std::string fragment;  // decoded

  // The host without port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  std::string Port() const;
  // The path as it goes on the wire.
  std::string EscapedPath() const;
  std::string String() const;
  // The URL without user information, query and fragment: safe for logs.
  std::string Redacted() const;
};

// Fails on control characters, a malformed scheme, authority or escape.
Result<URL> Parse(std::string_view raw);

// The URL text with the password of its user information replaced by
// "xxxxx" ("http://user:xxxxx@host/..."), everything else as written; a
// text without a password comes back unchanged. For showing stored URLs.
std::string RedactPassword(std::string_view raw);

// Percent-encodes a whole path (keeps "/"), as it goes on the wire.
std::string EscapePath(std::string_view path);

// Percent-decoding of one path segment or query component ("+" stays "+"
// in paths and becomes " " in queries).
Result<std::string> PathUnescape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);
// Percent-encoding of one path segment (escapes "/" too) or query component.
std::string PathEscape(std::string_view s);
std::string QueryEscape(std::string_view s);

// An IP literal in 127.0.0.0/8, ::1, or the IPv4-mapped form of the former.
bool IsLoopbackIP(std::string_view host);
// A loopback IP literal, or "localhost" in any letter case.
bool IsLoopbackHost(std::string_view host);

// The standard HTTP reason phrase ("Not Found"), "" for unknown codes.
std::string_view StatusText(int status);

}  // namespace tulm::url

#endif  // TULM_BASE_URL_H_
