/*
 * Parses patterns into segments at registration and picks one route per request by comparing
 * segments. Add checks a pattern completely before storing it, so a refused pattern leaves the
 * table unchanged. Serve decodes the path, scans all routes, keeps the most specific match and
 * copies its parameters into the request before running the handler. The scan also gathers the
 * methods of routes that match by path alone, which decides between 404 and 405.
 */
#include "internal/mux/routes.h"

#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>

#include "base/strings.h"
#include "base/url.h"

namespace tulm::mux {

namespace {

// Upper-case ASCII letters only, and at least one. A pattern that starts with a space has an empty
// method and is refused here.
bool ValidMethod(std::string_view m) {
  return !m.empty() && std::all_of(m.begin(), m.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The headers have to be set before WriteHeader, which sends them off with the status.
void PlainReply(http::ResponseWriter& w, int status, std::string_view body) {
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(body);
}

// The raw path's segments, each percent-decoded; nullopt when one does not decode.
std::optional<std::vector<std::string>> PathSegments(std::string_view raw) {
  std::vector<std::string> out;
  if (raw.empty() || raw.front() != '/') return std::nullopt;
  // Splitting comes before decoding, so an encoded slash stays inside its segment:
  // "/sessions/a%2Fb" gives "sessions" and "a/b". A trailing slash gives an extra empty segment.
  for (const std::string& part : Split(raw.substr(1), "/")) {
    auto decoded = url::PathUnescape(part);
    if (!decoded) return std::nullopt;
    out.push_back(std::move(*decoded));
  }
  return out;
}

}  // namespace

void RouteTable::Add(std::string_view pattern, http::Handler handler) {
  Route route;
  route.handler = std::move(handler);
  std::string_view path = pattern;
  if (size_t space = pattern.find(' '); space != std::string_view::npos) {
    route.method = std::string(pattern.substr(0, space));
    path = TrimSpace(pattern.substr(space + 1));
    if (!ValidMethod(route.method)) throw std::invalid_argument("bad method in pattern " + std::string(pattern));
  }
  if (path.empty() || path.front() != '/') throw std::invalid_argument("pattern must start with /: " + std::string(pattern));
  std::set<std::string> names;
  for (const std::string& part : Split(path.substr(1), "/")) {
    Segment seg;
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
      seg.text = part.substr(1, part.size() - 2);
      seg.wildcard = true;
      // The insert into `names` fails for a repeated parameter name, whose second value would
      // otherwise overwrite the first in the path values.
      if (seg.text.empty() || seg.text.find_first_of("{}.$/") != std::string::npos || !names.insert(seg.text).second) {
        throw std::invalid_argument("bad parameter in pattern " + std::string(pattern));
      }
    } else if (part.find_first_of("{}") != std::string::npos) {
      throw std::invalid_argument("bad segment in pattern " + std::string(pattern));
    } else {
      seg.text = part;
    }
    route.segments.push_back(std::move(seg));
  }
  for (const Route& other : routes_) {
    // Parameter names do not count, so "/a/{id}" and "/a/{name}" clash under the same method: they
    // match the same paths and neither could be preferred.
    bool same_shape = other.method == route.method && other.segments.size() == route.segments.size() &&
                      std::equal(other.segments.begin(), other.segments.end(), route.segments.begin(),
                                 [](const Segment& a, const Segment& b) {
                                   return a.wildcard == b.wildcard && (a.wildcard || a.text == b.text);
                                 });
    if (same_shape) throw std::invalid_argument("pattern registered twice: " + std::string(pattern));
  }
  routes_.push_back(std::move(route));
}

bool RouteTable::Matches(const Route& route, const std::vector<std::string>& segments) {
  if (route.segments.size() != segments.size()) return false;
  for (size_t i = 0; i < segments.size(); ++i) {
    const Segment& seg = route.segments[i];
    // A parameter refuses an empty segment, so "/sessions/" does not match "/sessions/{id}".
    if (seg.wildcard ? segments[i].empty() : seg.text != segments[i]) return false;
  }
  return true;
}

// A literal segment beats a parameter at the first place where they differ;
// with equal paths, a pattern naming the method beats one for every method.
bool RouteTable::MoreSpecific(const Route& a, const Route& b) {
  // Both routes must have matched the same path, which gives them equal segment counts and makes
  // the index valid for `b`. For /a/b/c, "/a/b/{y}" beats "/a/{x}/c" because they first differ at
  // the second segment.
  for (size_t i = 0; i < a.segments.size(); ++i) {
    if (a.segments[i].wildcard != b.segments[i].wildcard) return !a.segments[i].wildcard;
  }
  return !a.method.empty() && b.method.empty();
}

void RouteTable::Serve(http::ResponseWriter& w, http::Request& r) const {
  auto segments = PathSegments(r.raw_path);
  if (!segments) {
    PlainReply(w, 400, "400 Bad Request\n");
    return;
  }
  const Route* best = nullptr;
  std::set<std::string> allowed;
  for (const Route& route : routes_) {
    if (!Matches(route, *segments)) continue;
    bool method_ok = route.method.empty() || route.method == r.method ||
                     (route.method == "GET" && r.method == "HEAD");
    if (!method_ok) {
      // A method mismatch does not end the search, since a less specific pattern may still take
      // the request. The set keeps the Allow list sorted and free of repeats.
      allowed.insert(route.method);
      if (route.method == "GET") allowed.insert("HEAD");
      continue;
    }
    if (best == nullptr || MoreSpecific(route, *best)) best = &route;
  }
  if (best == nullptr) {
    if (allowed.empty()) {
      PlainReply(w, 404, "404 page not found\n");
    } else {
      w.Headers().Set("Allow", JoinStrings(std::vector<std::string>(allowed.begin(), allowed.end()), ", "));
      PlainReply(w, 405, "Method Not Allowed\n");
    }
    return;
  }
  // Values left in the request from before must not mix with those of this route.
  r.path_values.clear();
  for (size_t i = 0; i < best->segments.size(); ++i) {
    if (best->segments[i].wildcard) r.path_values[best->segments[i].text] = (*segments)[i];
  }
  best->handler(w, r);
}

}  // namespace tulm::mux
