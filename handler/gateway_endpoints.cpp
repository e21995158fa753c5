/*
 * Serves the OpenAI-compatible chat, Responses and model-list calls on a gateway engine. A chat or
 * Responses call takes a counted reference on the engine, then reads, logs and parses the body in
 * BeginCall, and from there either returns one cleaned JSON reply or hands a stream to the shared
 * SSE loop. Responses calls also pass what comes back through an adapter built from the parsed
 * request. Failures found before a stream starts become OpenAI-style JSON errors; upstream errors
 * after that arrive as frames inside the stream. The model list takes no reference, as it reads
 * just the engine's configuration.
 */
#include "handler/gateway_endpoints.h"

#include <type_traits>

#include "base/json.h"
#include "base/jsonfast.h"
#include "base/log.h"
#include "internal/gateway/capability.h"
#include "internal/gateway/tooladapt.h"
#include "internal/mux/sse.h"

namespace tulm::handler {

using gateway::CleanGatewayJSON;
using gateway::CustomToolAdapter;
using gateway::Engine;
using gateway::EngineStream;
using gateway::GatewayBody;
using gateway::Model;
using gateway::ResponsesStreamRestorer;

namespace {

constexpr std::string_view kUnavailable = "gateway_unavailable";
constexpr std::string_view kInvalidRequest = "invalid_request_error";
constexpr std::string_view kNoProvider = "no enabled provider is configured";

// The OpenAI-style refusal {"error":{"type": ..., "message": ...}}, which
// the route adapter writes.
std::unexpected<Error> GatewayError(mux::ErrorKind kind, std::string_view type, std::string message) {
  json::OrderedJson err = json::OrderedJson::object();
  // Members are written in insertion order, so "type" stays ahead of "message" on the wire. The
  // message is copied here because the API error below takes the original by move.
  err["type"] = type;
  err["message"] = message;
  json::OrderedJson body = json::OrderedJson::object();
  body["error"] = std::move(err);
  return std::unexpected(mux::APIErrorWithBody(kind, std::move(message), std::move(body)));
}

std::unexpected<Error> GatewayCallError(const Error& err) {
  if (err.As<gateway::UnsupportedCapabilityError>() != nullptr) {
    return GatewayError(mux::ErrorKind::kInvalid, "unsupported_capability", err.Message());
  }
  if (const auto* e = err.As<gateway::UpstreamCredentialsExhaustedError>()) {
    // The text is built anew from the provider and model held in the error, not taken from
    // err.Message() as in the other two cases.
    return GatewayError(mux::ErrorKind::kFailedDependency, "upstream_credentials_exhausted",
                        gateway::NewUpstreamCredentialsExhaustedError(e->provider, e->model).Message());
  }
  return GatewayError(mux::ErrorKind::kBadGateway, "upstream_error", err.Message());
}

void LogPayload(std::string_view direction, std::string_view api, std::string_view body) {
  log::Debug("gateway payload", {{"direction", direction}, {"boundary", "client"}, {"api", api}, {"body", body}});
}

void LogRequest(std::string_view api, const std::string& provider, const std::string& model, bool stream) {
  log::Debug("gateway request", {{"api", api}, {"provider", provider}, {"model", model}, {"stream", stream}});
}

// Holds one reference on the engine for the whole of a call.
class EngineRef {
 public:
  explicit EngineRef(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {
    // The order of the tests matters: a null engine is never dereferenced, and one without
    // providers is never acquired. Acquire can still refuse, as it does on a retired engine, and
    // held_ then stays false so that the destructor releases nothing.
    if (engine_ && !engine_->config().providers.empty() && engine_->Acquire()) held_ = true;
  }
  ~EngineRef() {
    if (held_) engine_->Release();
  }
  // A copy would release the same reference twice.
  EngineRef(const EngineRef&) = delete;
  EngineRef& operator=(const EngineRef&) = delete;
  bool held() const { return held_; }
  // Valid only after held() has returned true; BeginCall checks that before the callers reach
  // through the reference.
  Engine& operator*() const { return *engine_; }
  Engine* operator->() const { return engine_.get(); }

 private:
  std::shared_ptr<Engine> engine_;
  bool held_ = false;
};

// Writes a stream of chunks as server-sent events until the chunks end or
// the client leaves. Chat frames are data only and end with "[DONE]" after
// a normal end; Responses frames are named by their type.
Status StreamGatewaySSE(mux::Context& c, EngineStream& stream, bool chat, ResponsesStreamRestorer* restorer) {
  mux::SSEWriter sse(c);
  const std::string& api = c.Request().path;
  const bool debug = log::Default().Enabled(log::kDebug);
  std::string collected;
  if (debug) sse.CopyTo(&collected);
  const ContextPtr& client = c.Request().ctx;

  // A request without a context has no early end here; the loop then runs until the chunks or the
  // writes stop it.
  while (!(client && client->IsDone())) {
    // The result has two layers: an error means the client is gone, while an empty value inside a
    // good result is the normal end of the stream.
    auto chunk = stream.Next();
    if (!chunk) break;  // the client left
    if (!*chunk) {
      if (chat) {
        if (auto st = sse.WriteLast({.data = "[DONE]"}); !st) return st;
      }
      break;
    }
    // Moves only the value out; is_error of the same chunk is still read at the bottom of the
    // loop.
    Json value = std::move((*chunk)->value);
    CleanGatewayJSON(value);
    std::vector<Json> values;
    bool stop = false;
    if (restorer != nullptr) {
      // One upstream event can come back as a list of events, hence the vector. When the restorer
      // also asks to stop, the events it returned are written first and the loop ends after them.
      auto out = restorer->Next(std::move(value));
      values = std::move(out.events);
      stop = out.stop;
    } else {
      values.push_back(std::move(value));
    }
    for (const Json& v : values) {
      std::string data = json::Encode(v);
      mux::SSEFrame frame{.data = data};
      if (!chat) {
        auto type = v.find("type");  // end() for anything but an object
        // A value {"type":"response.created"} goes out under "event: response.created"; a missing
        // or non-string type leaves the name empty.
        frame.event = type != v.end() && type->is_string() ? std::string_view(type->get_ref<const std::string&>())
                                                           : std::string_view();
      }
      if (auto st = sse.Write(frame); !st) return st;
    }
    // A cut-off answer must not pass as complete: no "[DONE]" after an error.
    if (stop || (chat && (*chunk)->is_error)) break;
  }
  if (debug) LogPayload("response", api, collected);
  return {};
}

Status ReplyJSON(mux::Context& c, const Json& value) {
  // Encoding a large reply a second time is worth it only when the log line will be kept.
  if (log::Default().Enabled(log::kDebug)) LogPayload("response", c.Request().path, json::Encode(value));
  return c.JSON(value, 200);
}

// The refusal of a body that could not be parsed.
Error BodyParseError(const Error& err) {
  if (Is(err, json::ErrTooDeep())) return Errorf("request body is nested deeper than {} levels", json::kMaxDepth);
  // The parser's own error text is dropped, so every other syntax error reads the same to the
  // client.
  return Error("request body must be valid JSON");
}

}  // namespace

Result<GatewayBody> ReadGatewayBody(std::string body) {
  // Checked before parsing, so an oversized body costs no parse. The limit is inclusive:
  // 33,554,432 bytes pass, one more is refused.
  if (body.size() > kMaxGatewayBodyBytes) return std::unexpected(Error("request body is too large"));
  json::ParseInfo info;
  auto value = jsonfast::Parse(body, &info);
  if (!value) return std::unexpected(BodyParseError(value.error()));
  // Of a repeated member name the checks saw the last value, while an
  // upstream might read another: it gets the value as parsed instead.
  if (info.repeated_names) body = json::Encode(*value);
  return GatewayBody{std::move(body), std::move(*value)};
}

Result<json::OrderedJson> ReadGatewayBodyOrdered(const http::Request& request) {
  if (request.body.size() > kMaxGatewayBodyBytes) return std::unexpected(Error("request body is too large"));
  // Works on the request's body in place and returns just the value; there is no text to keep in
  // step with it, so repeated names need no re-encoding.
  auto value = json::ParseOrdered(request.body);
  if (!value) return std::unexpected(BodyParseError(value.error()));
  return std::move(*value);
}

namespace {

// How every call begins: a reference on the engine, the body read and
// parsed by `parse` against the engine's set, the request logged. A refusal
// is the OpenAI-style error.
template <typename Parse>
auto BeginCall(mux::Context& c, const EngineRef& ref, Parse parse)
    -> Result<typename std::invoke_result_t<Parse, const gateway::Config&, GatewayBody>::value_type> {
  // One answer covers three cases: no engine, an engine without providers, and an engine that no
  // longer accepts calls.
  if (!ref.held()) return GatewayError(mux::ErrorKind::kUnavailable, kUnavailable, std::string(kNoProvider));
  const std::string& api = c.Request().path;
  // The body is moved out of the request to avoid a copy of up to 32 MiB; nothing after this point
  // may read it from the context.
  auto body = ReadGatewayBody(std::move(c.Request().body));
  if (!body) return GatewayError(mux::ErrorKind::kInvalid, kInvalidRequest, body.error().Message());
  // Must come before the parse below, which takes the body by move. The text logged is the one
  // after any re-encoding.
  if (log::Default().Enabled(log::kDebug)) LogPayload("request", api, body->text);
  auto parsed = parse(ref->config(), std::move(*body));
  if (!parsed) return GatewayError(mux::ErrorKind::kInvalid, kInvalidRequest, parsed.error().Message());
  LogRequest(api, parsed->request->provider, parsed->request->model, parsed->stream);
  return parsed;
}

}  // namespace

Status ServeGatewayChat(mux::Context& c, const std::shared_ptr<Engine>& engine) {
  // Declared first and so destroyed last: the stream opened below is gone before the engine's
  // reference is released.
  EngineRef ref(engine);
  auto parsed = BeginCall(c, ref, gateway::ParseChatRequest);
  if (!parsed) return std::unexpected(parsed.error());
  const ContextPtr& ctx = c.Request().ctx;
  if (parsed->stream) {
    auto stream = ref->ChatStream(ctx, parsed->request);
    // No SSE writer exists yet, so this failure can still be a plain JSON refusal with its own
    // status.
    if (!stream) return GatewayCallError(stream.error());
    return StreamGatewaySSE(c, **stream, true, nullptr);
  }
  auto reply = ref->Chat(ctx, parsed->request);
  if (!reply) return GatewayCallError(reply.error());
  CleanGatewayJSON(*reply);
  return ReplyJSON(c, *reply);
}

Status ServeGatewayResponses(mux::Context& c, const std::shared_ptr<Engine>& engine) {
  EngineRef ref(engine);
  auto parsed = BeginCall(c, ref, gateway::ParseResponsesRequest);
  if (!parsed) return std::unexpected(parsed.error());
  // Built from the parsed request before the call; the same adapter then restores either the
  // stream's events or the whole reply.
  std::unique_ptr<CustomToolAdapter> adapter = gateway::NewCustomToolAdapter(ref->config(), parsed->request.get());
  const ContextPtr& ctx = c.Request().ctx;
  if (parsed->stream) {
    auto stream = ref->ResponsesStream(ctx, parsed->request);
    if (!stream) return GatewayCallError(stream.error());
    ResponsesStreamRestorer restorer(std::move(adapter));
    return StreamGatewaySSE(c, **stream, false, &restorer);
  }
  auto reply = ref->Responses(ctx, parsed->request);
  if (!reply) return GatewayCallError(reply.error());
  CleanGatewayJSON(*reply);
  auto restored = gateway::RestoreJSON(adapter.get(), std::move(*reply));
  if (!restored) return GatewayError(mux::ErrorKind::kBadGateway, "invalid_tool_call", restored.error().Message());
  // Moved, not copied: a copy walks the whole value recursively, and a
  // reply may be nested as deep as the request was allowed to be.
  return ReplyJSON(c, restored->empty() ? Json() : std::move(restored->front()));
}

Status ServeGatewayModels(mux::Context& c, const std::shared_ptr<Engine>& engine) {
  // Only a null engine is refused. An engine without providers answers with an empty list, unlike
  // the two call endpoints.
  if (!engine) return GatewayError(mux::ErrorKind::kUnavailable, kUnavailable, std::string(kNoProvider));
  json::OrderedJson data = json::OrderedJson::array();
  auto entry = [](const std::string& provider, const Model& m) {
    json::OrderedJson e = json::OrderedJson::object();
    e["id"] = provider + "/" + m.id;
    e["object"] = "model";
    e["created"] = 0;
    e["owned_by"] = provider;
    e["name"] = m.name;
    gateway::PutModelDetails(e, m);
    return e;
  };
  for (const auto& [name, p] : engine->config().providers) {
    // Listed models take precedence over the provider's default model, which is shown only when
    // the list is empty: provider "z" with default "solo" yields "z/solo". A provider with neither
    // adds no entry.
    if (!p.models.empty()) {
      for (const Model& m : p.models) data.push_back(entry(name, m));
    } else if (!p.model.empty()) {
      Model only;
      only.id = p.model;
      only.name = p.model;
      data.push_back(entry(name, only));
    }
  }
  json::OrderedJson body = json::OrderedJson::object();
  body["object"] = "list";
  body["data"] = std::move(data);
  return c.JSON(body, 200);
}

}  // namespace tulm::handler
