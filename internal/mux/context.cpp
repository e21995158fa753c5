/*
 * Implements what a handler works with: a response writer that records status and size, and a
 * Context that writes replies, reads query parameters and adds log attributes. JSON replies pass
 * from Context through ResponseWriter to the inner writer, so the counts kept there can feed the
 * request record. RequestLog reaches that record through the request's context.
 */
#include "internal/mux/mux.h"

#include <algorithm>

#include "base/strings.h"
#include "internal/mux/log_attrs.h"

namespace tulm::mux {

// The cast is unchecked, so whatever is stored under kContextLogAttrs must be a LogAttrs. With
// nothing stored the result is null.
std::shared_ptr<const LogAttrs> FindLogAttrs(const http::Request& r) {
  return std::static_pointer_cast<const LogAttrs>(r.ctx->ValueShared(kContextLogAttrs));
}

void ResponseWriter::WriteHeader(int status) {
  status_ = status;
  inner_.WriteHeader(status);
}

Result<size_t> ResponseWriter::Write(std::string_view data) {
  auto n = inner_.Write(data);
  // Counts what the inner writer accepted; a failed write adds nothing.
  if (n) size_ += static_cast<int64_t>(*n);
  return n;
}

http::ResponseWriter::SendNow ResponseWriter::TrySendNow(std::string_view data) {
  SendNow r = inner_.TrySendNow(data);
  // Both results add the full length of `data`; any other adds nothing.
  if (r == SendNow::kSent || r == SendNow::kLeftover) size_ += static_cast<int64_t>(data.size());
  return r;
}

void RequestLogger::Log(int level, std::string_view msg, const log::Attrs& attrs) const {
  log::Attrs all = attrs_;
  all.insert(all.end(), attrs.begin(), attrs.end());
  log::Log(level, msg, all);
}

Status Context::JSON(const json::Json& value, int status) { return WriteJSON(json::Encode(value), status); }
Status Context::JSON(const json::OrderedJson& value, int status) {
  return WriteJSON(json::Encode(value), status);
}

Status Context::WriteJSON(std::string text, int status) {
  response_.Headers().Set("Content-Type", "application/json; charset=UTF-8");
  // Added before the length is taken, so it counts: {} goes out as 3 bytes.
  text += '\n';
  // A declared length lets a large reply leave in one send. Sent chunked,
  // its last few bytes would follow alone, and a loopback peer that has
  // already drained the body can wait a retransmission timer for them.
  response_.Headers().Set("Content-Length", std::to_string(text.size()));
  response_.WriteHeader(status);
  auto n = response_.Write(text);
  if (!n) return std::unexpected(n.error());
  return {};
}

void Context::NoContent(int status) { response_.WriteHeader(status); }

std::string Context::QueryParam(std::string_view name) const {
  auto query = request_.Query();
  auto it = query.find(std::string(name));
  // A missing parameter and an empty one look the same to callers.
  return it == query.end() ? "" : it->second;
}

int64_t Context::QueryInt(std::string_view name, int64_t def) const {
  return ParseInt64(QueryParam(name)).value_or(def);
}

bool Context::QueryBool(std::string_view name, bool def) const {
  // Lower-cased first, so "Yes" counts as true; unlisted text such as "2" gives `def`.
  std::string v = AsciiLower(QueryParam(name));
  if (v == "1" || v == "on" || v == "yes" || v == "true") return true;
  if (v == "0" || v == "no" || v == "off" || v == "false") return false;
  return def;
}

void Context::RequestLog(const log::Attrs& attrs) {
  auto holder = FindLogAttrs(request_);
  // Without RequestLogMiddleware around the route there is no record, and the attributes are
  // dropped.
  if (!holder) return;
  for (const log::Attr& a : attrs) {
    // A key already present is replaced in place, so a second "error" takes over from the first.
    auto it = std::find_if(holder->attrs.begin(), holder->attrs.end(), [&](const log::Attr& b) { return b.key == a.key; });
    if (it != holder->attrs.end()) {
      *it = a;
    } else {
      holder->attrs.push_back(a);
    }
  }
}

}  // namespace tulm::mux
