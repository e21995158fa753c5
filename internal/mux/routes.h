// The route table under the middleware chain: method-and-path patterns such
// as "GET /sessions/{id}" (a pattern without a method takes every method),
// literal segments and "{name}" segments that match one non-empty path
// segment, percent-decoded. A GET pattern also answers HEAD. A path that no
// pattern matches gets 404; a path whose patterns are all for other methods
// gets 405 with an Allow header.
#ifndef TULM_INTERNAL_MUX_ROUTES_H_
#define TULM_INTERNAL_MUX_ROUTES_H_

#include <string>
#include <string_view>
#include <vector>

#include "internal/httpserver/http.h"

namespace tulm::mux {

class RouteTable {
 public:
  // Throws std::invalid_argument for a malformed pattern or one that is
  // already registered: both are programming errors found at start-up.
  void Add(std::string_view pattern, http::Handler handler);
  // Finds the route, fills the request's path values and runs the handler.
  void Serve(http::ResponseWriter& w, http::Request& r) const;

 private:
  struct Segment {
    std::string text;  // the literal, or the parameter's name
    bool wildcard = false;
  };
  struct Route {
    std::string method;  // "" for every method
    std::vector<Segment> segments;
    http::Handler handler;
  };
  static bool Matches(const Route& route, const std::vector<std::string>& segments);
  static bool MoreSpecific(const Route& a, const Route& b);

  std::vector<Route> routes_;
};

}  // namespace tulm::mux

#endif  // TULM_INTERNAL_MUX_ROUTES_H_
