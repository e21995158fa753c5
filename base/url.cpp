/*
 * Splits URL text into its parts, joins them again, and converts between plain and percent-encoded
 * text. Parse cuts the parts off a shrinking view in a fixed order: fragment, scheme, query,
 * authority, path. Host, path and fragment are stored decoded, userinfo and query as written;
 * raw_path keeps the spelling of a path that encoding would not reproduce, and String gets it back
 * through EscapedPath. RedactPassword works on the bare text without parsing it, and the loopback
 * and status helpers do not use URL at all.
 */
#include "base/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "base/strings.h"

namespace tulm::url {

namespace {

// The cast matters: isalnum is undefined for a negative char, which a UTF-8 byte is where char is
// signed. In the "C" locale only ASCII letters and digits pass, so the escapers encode every byte
// of "é".
bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Returns -1 for a character that is no hex digit, so callers must test the sign before using the
// value.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass: "a%2Fb" gives "a/b", and "%2541" gives "%41", which is not decoded
// again. A "%" without two hex digits after it fails the whole text, and the error quotes at most
// three bytes from there.
Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        return std::unexpected(Errorf("invalid URL escape {}", Quote(s.substr(i, 3))));
      }
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Writes every byte that `keep` refuses as %XX (or a space as "+" where
// `space_as_plus`).
template <typename Keep>
std::string Escape(std::string_view s, Keep keep, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Unsigned, so that the shift below gives an index from 0 to 15 even for bytes above 0x7F:
    // 0xC3 becomes "%C3".
    auto b = static_cast<unsigned char>(c);
    if (keep(c)) {
      out += c;
    } else if (space_as_plus && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// Also the keep set of QueryEscape. It leaves out "+", so a real plus becomes %2B and cannot be
// confused with the "+" that stands for a space.
bool Unreserved(char c) { return IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// A path segment may also keep the sub-delimiters that do not end it.
bool SegmentKeeps(char c) { return Unreserved(c) || std::string_view("$&+:=@").find(c) != std::string_view::npos; }

// Characters a path keeps unescaped on the wire.
bool PathKeeps(char c) { return IsAlnum(c) || std::string_view("-_.~$&+,/:;=@").find(c) != std::string_view::npos; }

// Checked on the text before decoding, hence "%" is allowed. Colon and brackets are there for the
// port and IPv6 literals.
bool ValidHostChar(char c) {
  if (IsAlnum(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:[]<>\"%").find(c) != std::string_view::npos;
}

// "@" is allowed because Parse splits at the last one, so earlier ones belong to the userinfo.
bool ValidUserinfoChar(char c) {
  if (IsAlnum(c)) return true;
  return std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
}

// Takes the port with its colon: "", ":" and ":80" pass, "80" and ":8x" do not. The size of the
// number is not checked.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Checks the authority once its userinfo has been cut off. In a bracketed host the colons inside
// the brackets belong to the address, so only what follows the last "]" is read as a port:
// "[::1]:80" leaves ":80".
Status ParseHost(std::string_view host) {
  for (char c : host) {
    if (!ValidHostChar(c)) {
      return std::unexpected(Errorf("invalid character {} in host name", Quote(std::string(1, c))));
    }
  }
  if (host.starts_with("[")) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::unexpected(Error("missing ']' in host"));
    std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) return std::unexpected(Errorf("invalid port {} after host", Quote(port)));
    return {};
  }
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) return std::unexpected(Errorf("invalid port {} after host", Quote(port)));
  }
  return {};
}

}  // namespace

std::string EscapePath(std::string_view path) { return Escape(path, PathKeeps, false); }

// The two decoders differ only in "+": a path keeps it, a query reads it as a space.
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }
// Encodes "/" as %2F, so the result stays one segment; EscapePath leaves slashes alone and suits a
// whole path.
std::string PathEscape(std::string_view s) { return Escape(s, SegmentKeeps, false); }
std::string QueryEscape(std::string_view s) { return Escape(s, Unreserved, true); }

// Drops the port and the brackets: "[::1]:80" gives "::1", "h:80" gives "h". The bare address is
// the form IsLoopbackIP can read.
std::string URL::Hostname() const {
  std::string_view h = host;
  if (h.starts_with("[")) {
    size_t close = h.find(']');
    if (close != std::string_view::npos) return std::string(h.substr(1, close - 1));
  }
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos) h = h.substr(0, colon);
  return std::string(h);
}

// The search starts at "]" for a bracketed host, so the colons of an IPv6 address are not taken
// for the port's: "[::1]:8080" gives "8080". Empty when there is no port.
std::string URL::Port() const {
  std::string_view h = host;
  size_t start = 0;
  if (h.starts_with("[")) {
    start = h.find(']');
    if (start == std::string_view::npos) return {};
  }
  size_t colon = h.find(':', start);
  if (colon == std::string_view::npos) return {};
  return std::string(h.substr(colon + 1));
}

// raw_path counts only while it still decodes to path. After parsing "/a%2Fb", path is "/a/b" and
// the original spelling is returned; once a caller changes path, raw_path is stale and path is
// encoded afresh.
std::string URL::EscapedPath() const {
  if (!raw_path.empty()) {
    auto decoded = PathUnescape(raw_path);
    if (decoded && *decoded == path) return raw_path;
  }
  return EscapePath(path);
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || has_userinfo) {
      out += "//";
      if (has_userinfo) out += userinfo + "@";
      out += host;
    }
    std::string p = EscapedPath();
    // Without the slash a relative path would run into the host: "h" and "x" would read as host
    // "hx".
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    out += p;
  }
  if (!raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + EscapePath(fragment);
  return out;
}

std::string URL::Redacted() const {
  URL u = *this;
  u.userinfo.clear();
  // The flag must go along with the text, or String would still write an "@" before the host.
  u.has_userinfo = false;
  u.raw_query.clear();
  u.fragment.clear();
  return u.String();
}

std::string RedactPassword(std::string_view raw) {
  // Only "scheme://authority..." has user information.
  size_t colon = raw.find_first_of(":/?#");
  if (colon == std::string_view::npos || raw[colon] != ':' || raw.substr(colon + 1, 2) != "//") {
    return std::string(raw);
  }
  size_t start = colon + 3;
  // With no delimiter after the authority the search gives npos, and min turns that into the end
  // of the text.
  size_t end = std::min(raw.find_first_of("/?#", start), raw.size());
  std::string_view authority = raw.substr(start, end - start);
  // The last "@" ends the userinfo, as in Parse, so a password that contains "@" is replaced
  // whole.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(raw);
  size_t sep = authority.substr(0, at).find(':');
  if (sep == std::string_view::npos) return std::string(raw);
  return std::string(raw.substr(0, start + sep + 1)) + "xxxxx" + std::string(raw.substr(start + at));
}

Result<URL> Parse(std::string_view raw) {
  for (char c : raw) {
    // Without the cast, UTF-8 bytes would be negative where char is signed and be refused as
    // control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return std::unexpected(Error("invalid control character in URL"));
    }
  }
  URL u;
  std::string_view rest = raw;
  // The fragment goes first, because "?", ":" and "/" after the "#" have no meaning of their own.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = PathUnescape(rest.substr(hash + 1));
    if (!frag) return std::unexpected(frag.error());
    u.fragment = *frag;
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (IsAlnum(c) || c == '+' || c == '-' || c == '.') {
      // A scheme cannot start with a digit or sign, so the text is taken to have none.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::unexpected(Error("missing protocol scheme"));
      u.scheme = AsciiLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    // Reached once the scheme is cut off, or at a character no scheme can hold; in the latter case
    // rest is still whole.
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("/")) {
    if (!u.scheme.empty()) {
      // A scheme without a slash after it leaves the remainder unsplit and undecoded: "mailto:a@b"
      // has opaque "a@b" and no host. Likewise "localhost:8080" parses as scheme "localhost" with
      // opaque "8080".
      u.opaque = std::string(rest);
      return u;
    }
    // Such a colon could be mistaken for the end of a scheme. "1a:b" is refused, while "./1a:b"
    // passes because its first segment is ".".
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return std::unexpected(Error("first path segment in URL cannot contain colon"));
    }
  }
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      for (char c : userinfo) {
        if (!ValidUserinfoChar(c)) return std::unexpected(Error("invalid userinfo"));
      }
      // Kept percent-encoded, since String writes it back as it stands.
      u.userinfo = std::string(userinfo);
      u.has_userinfo = true;
      authority = authority.substr(at + 1);
    }
    if (auto st = ParseHost(authority); !st) return std::unexpected(st.error());
    auto host = PathUnescape(authority);
    if (!host) return std::unexpected(host.error());
    u.host = *host;
  }
  auto path = PathUnescape(rest);
  if (!path) return std::unexpected(path.error());
  u.path = *path;
  // Kept only when encoding the decoded path would give a different text, as for "/a%2Fb";
  // otherwise raw_path stays empty.
  if (EscapePath(u.path) != rest) u.raw_path = std::string(rest);
  return u;
}

bool IsLoopbackIP(std::string_view host) {
  // inet_pton needs a terminated string, which a view does not promise.
  std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// No name is resolved: apart from "localhost" in any case, only a literal address can match, and
// an IPv6 one must come without brackets.
bool IsLoopbackHost(std::string_view host) { return AsciiEqualFold(host, "localhost") || IsLoopbackIP(host); }

// A code not listed, such as 306 or 599, gives an empty text, so callers must be ready for that.
// The views refer to string literals and stay valid for the whole run.
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace tulm::url
