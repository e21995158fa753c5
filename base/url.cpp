#include "base/url.h"

#include <cctype>

#include "base/strings.h"

namespace tulm::url {

namespace {

bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) {
      return std::unexpected(Errorf("invalid URL escape {}", Quote(s.substr(i, 3))));
    }
    int hi = HexValue(s[i + 1]);
    int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::unexpected(Errorf("invalid URL escape {}", Quote(s.substr(i, 3))));
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Characters a path keeps unescaped on the wire.
bool PathKeeps(char c) { return IsAlnum(c) || std::string_view("-_.~$&+,/:;=@").find(c) != std::string_view::npos; }

bool ValidHostChar(char c) {
  if (IsAlnum(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:[]<>\"%").find(c) != std::string_view::npos;
}

bool ValidUserinfoChar(char c) {
  if (IsAlnum(c)) return true;
  return std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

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

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (PathKeeps(c)) {
      out += c;
    } else {
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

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

std::string URL::EscapedPath() const {
  if (!raw_path.empty()) {
    auto decoded = Unescape(raw_path);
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
  u.has_userinfo = false;
  u.raw_query.clear();
  u.fragment.clear();
  return u.String();
}

Result<URL> Parse(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return std::unexpected(Error("invalid control character in URL"));
    }
  }
  URL u;
  std::string_view rest = raw;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = Unescape(rest.substr(hash + 1));
    if (!frag) return std::unexpected(frag.error());
    u.fragment = *frag;
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (IsAlnum(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::unexpected(Error("missing protocol scheme"));
      u.scheme = AsciiLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("/")) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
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
      u.userinfo = std::string(userinfo);
      u.has_userinfo = true;
      authority = authority.substr(at + 1);
    }
    if (auto st = ParseHost(authority); !st) return std::unexpected(st.error());
    auto host = Unescape(authority);
    if (!host) return std::unexpected(host.error());
    u.host = *host;
  }
  auto path = Unescape(rest);
  if (!path) return std::unexpected(path.error());
  u.path = *path;
  if (EscapePath(u.path) != rest) u.raw_path = std::string(rest);
  return u;
}

}  // namespace tulm::url
