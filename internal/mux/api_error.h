// Failures that a route returns instead of writing them. The error's kind
// picks the status; the body is the local API's ErrorResponse with the
// error's text, unless the route names a body of its own (the gateway's
// OpenAI-style errors). Any other error a route returns is a 500 without a
// body.
#ifndef TULM_INTERNAL_MUX_API_ERROR_H_
#define TULM_INTERNAL_MUX_API_ERROR_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace tulm::mux {

class Context;

// The JSON error body of the local API; empty members are left out.
struct ErrorResponse {
  std::string message;
  uint64_t code = 0;
  std::string error;
  json::OrderedJson ToJson() const;
};

enum class ErrorKind {
  kInvalid,           // 400
  kNotFound,          // 404
  kConflict,          // 409
  kFailedDependency,  // 424
  kBadGateway,        // 502
  kUnavailable,       // 503
  kInternal,          // 500 with the error body
};

int HTTPStatus(ErrorKind kind);

struct APIError : ErrorPayload {
  ErrorKind kind = ErrorKind::kInvalid;
  // The reply body; without one, ErrorResponse {"message": the error's text}.
  std::optional<json::OrderedJson> body;
};

// `cause` as an API error of `kind`, with the same text; the chain is kept,
// so Is and As still find what `cause` carries.
Error APIErrorOf(ErrorKind kind, Error cause);
// An API error that replies with `body`; `message` is its text.
Error APIErrorWithBody(ErrorKind kind, std::string message, json::OrderedJson body);

inline Error Invalid(Error cause) { return APIErrorOf(ErrorKind::kInvalid, std::move(cause)); }
inline Error NotFound(Error cause) { return APIErrorOf(ErrorKind::kNotFound, std::move(cause)); }
inline Error Conflict(Error cause) { return APIErrorOf(ErrorKind::kConflict, std::move(cause)); }
inline Error Unavailable(Error cause) { return APIErrorOf(ErrorKind::kUnavailable, std::move(cause)); }
inline Error Internal(Error cause) { return APIErrorOf(ErrorKind::kInternal, std::move(cause)); }

// The same as results, for routes that return Result<T>.
inline std::unexpected<Error> BadRequest(Error cause) { return std::unexpected(Invalid(std::move(cause))); }
inline std::unexpected<Error> ServerError(Error cause) { return std::unexpected(Internal(std::move(cause))); }
inline std::unexpected<Error> NotFoundResult() { return std::unexpected(NotFound(Error("not found"))); }

// The reply to a route's error: the first API error in its chain decides
// the status and the body, whose message (when the body is ErrorResponse)
// is the text of `err` itself, so context wrapped around the API error
// shows. Nullopt when the chain holds no API error.
struct ErrorReply {
  int status = 500;
  json::OrderedJson body;
};
std::optional<ErrorReply> ReplyFor(const Error& err);

// Answers a route's error: the ReplyFor reply when there is one and nothing
// has been written yet; otherwise (and when writing that reply fails) a 500
// without a body and the attribute `error` in the request record.
void ReplyError(Context& c, const Error& err);

}  // namespace tulm::mux

#endif  // TULM_INTERNAL_MUX_API_ERROR_H_
