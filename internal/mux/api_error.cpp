/*
 * Turns a failure that has an API error in its chain into a status and a JSON body. APIErrorOf and
 * APIErrorWithBody attach the payload that ReplyFor later looks up. ReplyError sends that reply
 * through the Context and otherwise falls back to a logged 500.
 */
#include "internal/mux/api_error.h"

#include <memory>
#include <utility>

#include "internal/mux/mux.h"

namespace tulm::mux {

json::OrderedJson ErrorResponse::ToJson() const {
  json::OrderedJson out = json::OrderedJson::object();
  if (!message.empty()) out["message"] = message;
  if (code != 0) out["code"] = code;
  if (!error.empty()) out["error"] = error;
  return out;
}

int HTTPStatus(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kInvalid: return 400;
    case ErrorKind::kNotFound: return 404;
    case ErrorKind::kConflict: return 409;
    case ErrorKind::kFailedDependency: return 424;
    case ErrorKind::kBadGateway: return 502;
    case ErrorKind::kUnavailable: return 503;
    case ErrorKind::kInternal: return 500;
  }
  // Reached only by a value outside the enumerators, as from a cast.
  return 500;
}

Error APIErrorOf(ErrorKind kind, Error cause) {
  auto payload = std::make_shared<APIError>();
  payload->kind = kind;
  // The text is copied first, since `cause` is moved from in the same call that needs it.
  std::string text = cause.Message();
  return Error::WithPayload(std::move(text), std::move(payload), {std::move(cause)});
}

Error APIErrorWithBody(ErrorKind kind, std::string message, json::OrderedJson body) {
  auto payload = std::make_shared<APIError>();
  payload->kind = kind;
  payload->body = std::move(body);
  return Error::WithPayload(std::move(message), std::move(payload));
}

std::optional<ErrorReply> ReplyFor(const Error& err) {
  const APIError* api = err.As<APIError>();
  if (api == nullptr) return std::nullopt;
  ErrorReply reply;
  reply.status = HTTPStatus(api->kind);
  if (api->body) {
    reply.body = *api->body;
  } else {
    ErrorResponse body;
    body.message = err.Message();
    reply.body = body.ToJson();
  }
  return reply;
}

void ReplyError(Context& c, const Error& err) {
  // Holds what gets logged: the route's error, or the write error once sending the JSON reply has
  // failed.
  Error failure = err;
  if (c.Response().status() == 0) {
    if (auto reply = ReplyFor(err)) {
      Status st = c.JSON(reply->body, reply->status);
      if (st) return;
      failure = st.error();
    }
  }
  c.RequestLog({{"error", failure}});
  c.NoContent(500);
}

}  // namespace tulm::mux
