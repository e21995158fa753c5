// Turns the loose target of a model call (a provider hint and a model text
// that may be empty, "auto", a bare id or "provider/id") into one configured
// provider name and one model id.
#ifndef TULM_INTERNAL_GATEWAY_ROUTE_H_
#define TULM_INTERNAL_GATEWAY_ROUTE_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "internal/gateway/config.h"

namespace tulm::gateway {

struct Route {
  std::string provider;  // the name as configured
  std::string model;
};

// Provider names are found exactly, else without regard to letter case (the
// bytewise-first candidate); model ids compare exactly.
Result<Route> ResolveRoute(const Config& config, std::string_view provider_hint, std::string_view model);

}  // namespace tulm::gateway

#endif  // TULM_INTERNAL_GATEWAY_ROUTE_H_
