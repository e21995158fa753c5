// The request record's attribute map, carried in the request context under
// kContextLogAttrs. Internal to the routing layer.
#ifndef TULM_INTERNAL_MUX_LOG_ATTRS_H_
#define TULM_INTERNAL_MUX_LOG_ATTRS_H_

#include <memory>

#include "base/log.h"
#include "internal/httpserver/http.h"

namespace tulm::mux {

struct LogAttrs {
  // The request context hands out const values only; the map is filled in
  // place, and only by the request's own thread.
  mutable log::Attrs attrs;
};

std::shared_ptr<const LogAttrs> FindLogAttrs(const http::Request& r);

}  // namespace tulm::mux

#endif  // TULM_INTERNAL_MUX_LOG_ATTRS_H_
