/*
 * Serves the gateway's client calls for chat completions, responses and the model list. A call
 * handler takes a reference on the engine, reads and parses the body, resolves provider and model
 * against the engine's config, and hands the engine a request to answer whole or as a stream.
 * Whole answers leave as one JSON body, streams as server-sent events; for responses, an adapter
 * made from the request also restores what comes back. Parsing moves pieces out of the body one
 * after another, so the order of those steps matters.
 */
#include "internal/gateway/endpoints.h"

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "internal/gateway/capability.h"
#include "internal/gateway/route.h"
#include "internal/gateway/tooladapt.h"
#include "internal/llm/chat_fallback.h"
#include "internal/mux/sse.h"

namespace tulm::gateway {

namespace {

constexpr std::string_view kUnavailable = "gateway_unavailable";
constexpr std::string_view kInvalidRequest = "invalid_request_error";
constexpr std::string_view kNoProvider = "no enabled provider is configured";

// The four members the gateway reads itself.
struct RouteMembers {
  // This and `provider` stay empty when absent from the body; ResolveRoute receives them as they
  // are.
  std::string model;
  std::string provider;
  // Points into the parsed body, which must stay alive and in place until the list has been taken
  // out.
  Json* list = nullptr;  // messages or input, in the body; null when absent
  bool stream = false;
};

// Reads without changing the body; Params removes the members later. Absent members keep their
// defaults, and a member of the wrong type ends the read with an error.
Result<RouteMembers> ReadRouteMembers(Json& body, std::string_view list_member) {
  if (!body.is_object()) return std::unexpected(json::UnmarshalTypeError(body, "the request", "object"));
  RouteMembers out;
  for (auto [name, target] : {std::pair<std::string_view, std::string*>{"model", &out.model},
                              std::pair<std::string_view, std::string*>{"provider", &out.provider}}) {
    auto it = body.find(name);
    if (it == body.end()) continue;
    if (auto st = json::DecodeField(*it, name, *target); !st) return std::unexpected(st.error());
  }
  if (auto it = body.find("stream"); it != body.end()) {
    if (auto st = json::DecodeField(*it, "stream", out.stream); !st) return std::unexpected(st.error());
  }
  // Taken without a type check, because a responses input may be a plain string as well as a list.
  // DecodeList judges it later.
  if (auto it = body.find(list_member); it != body.end()) out.list = &*it;
  return out;
}

// The route members and where they lead; the provider must offer the API
// that `offers` picks, named `api` in the refusal.
struct RoutedBody {
  RouteMembers members;
  Route route;
};

// `offers` is a pointer to a Capabilities flag, so both parsers share this path: chat passes
// &Capabilities::chat, responses passes &Capabilities::responses.
Result<RoutedBody> RouteBody(const Config& config, Json& body, std::string_view list_member,
                             bool Capabilities::*offers, std::string_view api) {
  auto members = ReadRouteMembers(body, list_member);
  if (!members) return std::unexpected(members.error());
  auto route = ResolveRoute(config, members->provider, members->model);
  if (!route) return std::unexpected(route.error());
  // The lookup with `at` relies on ResolveRoute naming a provider of this same config; any other
  // name would throw.
  if (!(config.providers.at(route->provider).capabilities.*offers)) {
    return std::unexpected(Errorf("provider {} does not support {}", Quote(route->provider), api));
  }
  // Moving the members merely copies the list pointer, which still leads into the caller's body.
  return RoutedBody{std::move(*members), std::move(*route)};
}

// A list of objects, each with a text role when it has one; taken out of the
// body when valid.
Result<std::shared_ptr<const Json>> DecodeList(Json* list, std::string_view what) {
  // An absent list is an error, while an explicit null below counts as an empty list. The callers
  // add the member's name to the message.
  if (list == nullptr) return std::unexpected(Error("unexpected end of JSON input"));
  if (list->is_null()) return std::make_shared<const Json>(Json::array());
  if (!list->is_array()) return std::unexpected(json::UnmarshalTypeError(*list, what, "list"));
  for (const Json& item : *list) {
    if (!item.is_object()) return std::unexpected(json::UnmarshalTypeError(item, what, "list of objects"));
    // A missing or null role passes; {"role": 5} is refused. Other members of the item are not
    // looked at.
    if (auto role = item.find("role"); role != item.end() && !role->is_null() && !role->is_string()) {
      return std::unexpected(json::FieldTypeError(*role, "role", "string"));
    }
  }
  // The move comes last, so a refused value is still whole in the body; ParseResponsesRequest
  // depends on that for a string input. After success the body holds a moved-from member, which
  // Params erases.
  return std::make_shared<const Json>(std::move(*list));
}

// What is left of the body object once the route members are gone.
std::shared_ptr<const Json> Params(Json body, std::string_view list_member) {
  // The list goes as well, because the request carries it separately. Other top-level members stay
  // as they came.
  for (std::string_view key : llm::kRouteMembers) body.erase(std::string(key));
  body.erase(std::string(list_member));
  return std::make_shared<const Json>(std::move(body));
}

// Gives 0 both for a model that is not listed and for one listed without an output limit; callers
// cannot tell the two apart.
int64_t OutputLimit(const Config& config, const Route& route) {
  const Model* m = FindModel(config, route.provider, route.model);
  return m != nullptr ? m->limit.output : 0;
}

// The OpenAI-style refusal {"error":{"type": ..., "message": ...}}, which
// the route adapter writes.
std::unexpected<Error> GatewayError(mux::ErrorKind kind, std::string_view type, std::string message) {
  json::OrderedJson err = json::OrderedJson::object();
  err["type"] = type;
  // Copied here, because the same string is moved into the error itself below.
  err["message"] = message;
  json::OrderedJson body = json::OrderedJson::object();
  body["error"] = std::move(err);
  return std::unexpected(mux::APIErrorWithBody(kind, std::move(message), std::move(body)));
}

// Turns an engine failure into a client refusal by its type: an unsupported capability is the
// client's mistake, exhausted credentials a failed dependency, and anything else a bad gateway.
// For exhausted credentials the message is rebuilt from the error's provider and model instead of
// using the text of `err`.
std::unexpected<Error> GatewayCallError(const Error& err) {
  if (err.As<UnsupportedCapabilityError>() != nullptr) {
    return GatewayError(mux::ErrorKind::kInvalid, "unsupported_capability", err.Message());
  }
  if (const auto* e = err.As<UpstreamCredentialsExhaustedError>()) {
    return GatewayError(mux::ErrorKind::kFailedDependency, "upstream_credentials_exhausted",
                        NewUpstreamCredentialsExhaustedError(e->provider, e->model).Message());
  }
  return GatewayError(mux::ErrorKind::kBadGateway, "upstream_error", err.Message());
}

// Callers check the debug level first, so that no body is encoded or collected for a line that
// would not be written.
void LogPayload(std::string_view direction, std::string_view api, std::string_view body) {
  log::Debug("gateway payload", {{"direction", direction}, {"boundary", "client"}, {"api", api}, {"body", body}});
}

// Provider and model are the ones routing settled on, which may differ from what the client wrote.
void LogRequest(std::string_view api, const std::string& provider, const std::string& model, bool stream) {
  log::Debug("gateway request", {{"api", api}, {"provider", provider}, {"model", model}, {"stream", stream}});
}

// Holds one reference on the engine for the whole of a call.
class EngineRef {
 public:
  // A reference is taken only from an engine that exists, has at least one provider and lets
  // itself be acquired. Otherwise held() is false, and the handlers answer that no provider is
  // configured.
  explicit EngineRef(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {
    if (engine_ && !engine_->config().providers.empty() && engine_->Acquire()) held_ = true;
  }
  // Releases only what was acquired. Handlers declare the EngineRef first, so it is destroyed
  // last, after any stream or reply the engine gave them.
  ~EngineRef() {
    if (held_) engine_->Release();
  }
  // A copy would release the same reference a second time.
  EngineRef(const EngineRef&) = delete;
  EngineRef& operator=(const EngineRef&) = delete;
  bool held() const { return held_; }
  // Use this and the arrow only after held() has returned true; the engine may be null otherwise.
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
  // Read once, so that collecting the frames and logging them at the end follow the same decision
  // even if the level changes during the stream.
  const bool debug = log::Default().Enabled(log::kDebug);
  std::string collected;
  if (debug) sse.CopyTo(&collected);
  const ContextPtr& client = c.Request().ctx;

  // A request without a context is treated as a client that stays, and the stream then ends by its
  // chunks or a failed write.
  while (!(client && client->IsDone())) {
    // Two layers come back: an error means the read was broken off, an empty value inside a
    // success means the stream ended normally. Only the second earns the "[DONE]" frame.
    auto chunk = stream.Next();
    if (!chunk) break;  // the client left
    if (!*chunk) {
      if (chat) {
        if (auto st = sse.Write({.data = "[DONE]"}); !st) return st;
      }
      break;
    }
    Json value = std::move((*chunk)->value);
    CleanGatewayJSON(value);
    std::vector<Json> values;
    bool stop = false;
    // One upstream event may become none, one or several client events here. When `stop` is set,
    // the events returned with it are still written below before the loop ends.
    if (restorer != nullptr) {
      auto out = restorer->Next(std::move(value));
      values = std::move(out.events);
      stop = out.stop;
    } else {
      values.push_back(std::move(value));
    }
    for (const Json& v : values) {
      std::string data = json::Encode(v);
      mux::SSEFrame frame{.data = data};
      // The event name repeats the "type" member of the value, so {"type":"x"} goes out under the
      // event "x". Without a text type the name stays empty.
      if (!chat) {
        auto type = v.find("type");  // end() for anything but an object
        frame.event = type != v.end() && type->is_string() ? std::string_view(type->get_ref<const std::string&>())
                                                           : std::string_view();
      }
      if (auto st = sse.Write(frame); !st) return st;
    }
    // A cut-off answer must not pass as complete: no "[DONE]" after an error.
    if (stop || (chat && (*chunk)->is_error)) break;
  }
  // Reached after every ordinary end, including a client that left; a failed write returns earlier
  // and logs nothing.
  if (debug) LogPayload("response", api, collected);
  return {};
}

// The value is encoded separately for the log, and only when debug is on.
Status ReplyJSON(mux::Context& c, const Json& value) {
  if (log::Default().Enabled(log::kDebug)) LogPayload("response", c.Request().path, json::Encode(value));
  return c.JSON(value, 200);
}

}  // namespace

namespace {

// The refusal of a body that could not be parsed.
Error BodyParseError(const Error& err) {
  // Depth gets its own message because such a body may be well-formed JSON. All other parse
  // failures share one text, without the parser's details.
  if (Is(err, json::ErrTooDeep())) return Errorf("request body is nested deeper than {} levels", json::kMaxDepth);
  return Error("request body must be valid JSON");
}

}  // namespace

// The size is checked before parsing, and a body of exactly the maximum passes. On return, text
// and value describe the same content: {"model":"a","model":"b"} is rewritten with "b" alone.
Result<GatewayBody> ReadGatewayBody(std::string body) {
  if (body.size() > kMaxGatewayBodyBytes) return std::unexpected(Error("request body is too large"));
  json::ParseInfo info;
  auto value = json::Parse(body, &info);
  if (!value) return std::unexpected(BodyParseError(value.error()));
  // Of a repeated member name the checks saw the last value, while an
  // upstream might read another: it gets the value as parsed instead.
  if (info.repeated_names) body = json::Encode(*value);
  return GatewayBody{std::move(body), std::move(*value)};
}

// Applies the same size limit and refusals as ReadGatewayBody, but keeps the member order and
// leaves the body in the request.
Result<json::OrderedJson> ReadGatewayBodyOrdered(const http::Request& request) {
  if (request.body.size() > kMaxGatewayBodyBytes) return std::unexpected(Error("request body is too large"));
  auto value = json::ParseOrdered(request.body);
  if (!value) return std::unexpected(BodyParseError(value.error()));
  return std::move(*value);
}

void CleanGatewayJSON(Json& value) {
  // Only the top level is cleaned; a member of that name deeper inside stays, and values other
  // than objects pass unchanged.
  if (value.is_object()) value.erase("extra_fields");
}

// Takes the body by value, since the steps below empty it. The list must be moved out before
// Params consumes the object that `members.list` points into.
Result<ParsedChat> ParseChatRequest(const Config& config, GatewayBody body) {
  auto routed = RouteBody(config, body.value, "messages", &Capabilities::chat, "chat completions");
  if (!routed) return std::unexpected(routed.error());
  auto& [members, route] = *routed;
  auto messages = DecodeList(members.list, "messages");
  if (!messages) return std::unexpected(Wrapf(messages.error(), "messages"));
  auto request = std::make_shared<ChatRequest>();
  // Must come before the two moves below, because the lookup needs the route's provider and model
  // names.
  request->model_output_limit = OutputLimit(config, route);
  request->provider = std::move(route.provider);
  request->model = std::move(route.model);
  request->messages = std::move(*messages);
  request->params = Params(std::move(body.value), "messages");
  // The text as ReadGatewayBody left it, still with the route members and the messages that
  // `params` lacks.
  request->raw_body = std::move(body.text);
  return ParsedChat{std::move(request), members.stream};
}

// Follows the steps of ParseChatRequest with "input" as the list. In addition a string is
// accepted: "hi" becomes the content of a message with role "user", converted to input form.
Result<ParsedResponses> ParseResponsesRequest(const Config& config, GatewayBody body) {
  auto routed = RouteBody(config, body.value, "input", &Capabilities::responses, "responses");
  if (!routed) return std::unexpected(routed.error());
  auto& [members, route] = *routed;
  auto input = DecodeList(members.list, "input");
  if (!input) {
    // Only a string gets past this line. DecodeList refused it without moving it, so the text can
    // still be taken from the body.
    if (members.list == nullptr || !members.list->is_string()) return std::unexpected(Wrapf(input.error(), "input"));
    // A plain text is one user message.
    input = std::make_shared<const Json>(
        llm::ChatMessageToResponsesInput(Json{{"role", "user"}, {"content", std::move(*members.list)}}));
  }
  auto request = std::make_shared<ResponsesRequest>();
  request->model_output_limit = OutputLimit(config, route);
  request->provider = std::move(route.provider);
  request->model = std::move(route.model);
  request->input = std::move(*input);
  request->params = Params(std::move(body.value), "input");
  request->raw_body = std::move(body.text);
  return ParsedResponses{std::move(request), members.stream};
}

// Everything up to the engine call can still be refused with an error body. The order is fixed:
// the config is read only once the reference is held, so it stays tied to the engine that will
// answer.
Status GatewayChat(mux::Context& c, const std::shared_ptr<Engine>& engine) {
  EngineRef ref(engine);
  if (!ref.held()) return GatewayError(mux::ErrorKind::kUnavailable, kUnavailable, std::string(kNoProvider));
  const std::string& api = c.Request().path;
  // Moves the body out of the request, which must not be read for it afterwards; the path and the
  // context remain in use.
  auto body = ReadGatewayBody(std::move(c.Request().body));
  if (!body) return GatewayError(mux::ErrorKind::kInvalid, kInvalidRequest, body.error().Message());
  if (log::Default().Enabled(log::kDebug)) LogPayload("request", api, body->text);
  auto parsed = ParseChatRequest(ref->config(), std::move(*body));
  if (!parsed) return GatewayError(mux::ErrorKind::kInvalid, kInvalidRequest, parsed.error().Message());
  LogRequest(api, parsed->request->provider, parsed->request->model, parsed->stream);
  const ContextPtr& ctx = c.Request().ctx;
  if (parsed->stream) {
    auto stream = ref->ChatStream(ctx, parsed->request);
    // A failure to open the stream is still answered as a normal refusal. Later errors arrive as
    // chunks within the stream.
    if (!stream) return GatewayCallError(stream.error());
    return StreamGatewaySSE(c, **stream, true, nullptr);
  }
  auto reply = ref->Chat(ctx, parsed->request);
  if (!reply) return GatewayCallError(reply.error());
  CleanGatewayJSON(*reply);
  return ReplyJSON(c, *reply);
}

Status GatewayResponses(mux::Context& c, const std::shared_ptr<Engine>& engine) {
  EngineRef ref(engine);
  if (!ref.held()) return GatewayError(mux::ErrorKind::kUnavailable, kUnavailable, std::string(kNoProvider));
  const std::string& api = c.Request().path;
  auto body = ReadGatewayBody(std::move(c.Request().body));
  if (!body) return GatewayError(mux::ErrorKind::kInvalid, kInvalidRequest, body.error().Message());
  if (log::Default().Enabled(log::kDebug)) LogPayload("request", api, body->text);
  auto parsed = ParseResponsesRequest(ref->config(), std::move(*body));
  if (!parsed) return GatewayError(mux::ErrorKind::kInvalid, kInvalidRequest, parsed.error().Message());
  // The adapter receives the request itself, so it is made before the engine sees that request,
  // and it is kept for restoring the answer.
  std::unique_ptr<CustomToolAdapter> adapter = NewCustomToolAdapter(ref->config(), parsed->request.get());
  LogRequest(api, parsed->request->provider, parsed->request->model, parsed->stream);
  const ContextPtr& ctx = c.Request().ctx;
  if (parsed->stream) {
    auto stream = ref->ResponsesStream(ctx, parsed->request);
    if (!stream) return GatewayCallError(stream.error());
    // In the streaming case the restorer takes over the adapter and lives until the last frame is
    // written. In the other case the adapter stays here for RestoreJSON.
    ResponsesStreamRestorer restorer(std::move(adapter));
    return StreamGatewaySSE(c, **stream, false, &restorer);
  }
  auto reply = ref->Responses(ctx, parsed->request);
  if (!reply) return GatewayCallError(reply.error());
  CleanGatewayJSON(*reply);
  // Cleaning comes first, as in the stream. Restoring gives a list, of which the first value is
  // sent; an empty list is answered with JSON null.
  auto restored = RestoreJSON(adapter.get(), std::move(*reply));
  if (!restored) return GatewayError(mux::ErrorKind::kBadGateway, "invalid_tool_call", restored.error().Message());
  return ReplyJSON(c, restored->empty() ? Json() : restored->front());
}

// Lists the models of all providers in order of provider name. Model "m" of provider "p" gets the
// slug "p/m", which keeps equal ids of different providers apart. A provider without listed models
// adds nothing.
std::vector<CatalogModel> GatewayCatalogModels(const Config& config) {
  std::vector<CatalogModel> out;
  for (const auto& [name, p] : config.providers) {
    for (const Model& m : p.models) {
      out.push_back(CatalogModel{.id = m.id,
                                 .slug = name + "/" + m.id,
                                 .name = m.name.empty() ? m.id : m.name,
                                 .context = m.limit.context,
                                 .modalities = m.modalities.input});
    }
  }
  return out;
}

Status GatewayModels(mux::Context& c, const std::shared_ptr<Engine>& engine) {
  // Only a missing engine is refused. The list reads nothing but the config and takes no
  // reference, so an engine without providers answers with an empty list.
  if (!engine) return GatewayError(mux::ErrorKind::kUnavailable, kUnavailable, std::string(kNoProvider));
  json::OrderedJson data = json::OrderedJson::array();
  // From "attachment" on, the members match those of PutModelDetails in name and order; a member
  // added to one does not appear in the other.
  auto entry = [](const std::string& provider, const Model& m) {
    json::OrderedJson e = json::OrderedJson::object();
    e["id"] = provider + "/" + m.id;
    e["object"] = "model";
    e["created"] = 0;
    e["owned_by"] = provider;
    e["name"] = m.name;
    e["attachment"] = m.attachment;
    e["reasoning"] = m.reasoning;
    e["tool_call"] = m.tool_call;
    e["structured_output"] = m.structured_output;
    e["json_object_output"] = m.json_object_output;
    e["temperature"] = m.temperature;
    json::OrderedJson modalities = json::OrderedJson::object();
    modalities["input"] = m.modalities.input.empty() ? json::OrderedJson() : json::OrderedJson(m.modalities.input);
    modalities["output"] = m.modalities.output.empty() ? json::OrderedJson() : json::OrderedJson(m.modalities.output);
    e["modalities"] = std::move(modalities);
    json::OrderedJson limit = json::OrderedJson::object();
    limit["context"] = m.limit.context;
    limit["output"] = m.limit.output;
    e["limit"] = std::move(limit);
    return e;
  };
  for (const auto& [name, p] : engine->config().providers) {
    if (!p.models.empty()) {
      for (const Model& m : p.models) data.push_back(entry(name, m));
    } else if (!p.model.empty()) {
      // A provider that names a default model but lists none still shows that one, with flags
      // false, modalities null and limits 0. Records from ValidateAndNormalizeProvider do not get
      // here, as it adds such a model to the list.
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

}  // namespace tulm::gateway
