/*
 * Takes a parsed gateway body apart into a shared request: the route is resolved and checked
 * first, then the list is validated and moved out, and what remains becomes the parameters. Both
 * parse functions keep this order, because the list is reached through a pointer into the body
 * that the last step strips. A failing step returns its error at once and no request is built.
 * Apart from that, one function drops a member from a reply object and another flattens the
 * configured models into catalog entries.
 */
#include "internal/gateway/parse.h"

#include "base/json.h"
#include "base/strings.h"
#include "internal/gateway/route.h"
#include "internal/llm/chat_fallback.h"

namespace tulm::gateway {

namespace {

// The four members the gateway reads itself.
struct RouteMembers {
  std::string model;
  std::string provider;
  // Usable only until Params erases the member it points at, so the list must be taken out first.
  Json* list = nullptr;  // messages or input, in the body; null when absent
  bool stream = false;
};

// Decodes model, provider and stream in that order, so the first bad one is the error reported; an
// absent one keeps its empty or false default. The list is only located here, not checked, which
// lets a routing refusal come before a complaint about the list.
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
  if (auto it = body.find(list_member); it != body.end()) out.list = &*it;
  return out;
}

// The route members and where they lead; the provider must offer the API
// that `offers` picks, named `api` in the refusal.
struct RoutedBody {
  RouteMembers members;
  Route route;
};

Result<RoutedBody> RouteBody(const Config& config, Json& body, std::string_view list_member,
                             bool Capabilities::*offers, std::string_view api) {
  auto members = ReadRouteMembers(body, list_member);
  if (!members) return std::unexpected(members.error());
  auto route = ResolveRoute(config, members->provider, members->model);
  if (!route) return std::unexpected(route.error());
  // at() throws on an unknown key, so this relies on ResolveRoute returning a configured provider
  // name.
  if (!(config.providers.at(route->provider).capabilities.*offers)) {
    return std::unexpected(Errorf("provider {} does not support {}", Quote(route->provider), api));
  }
  return RoutedBody{std::move(*members), std::move(*route)};
}

// A list of objects, each with a text role when it has one; taken out of the
// body when valid.
Result<std::shared_ptr<const Json>> DecodeList(Json* list, std::string_view what) {
  // A missing list is an error, while an explicit null counts as an empty list.
  if (list == nullptr) return std::unexpected(Error("unexpected end of JSON input"));
  if (list->is_null()) return std::make_shared<const Json>(Json::array());
  if (!list->is_array()) return std::unexpected(json::UnmarshalTypeError(*list, what, "list"));
  for (const Json& item : *list) {
    if (!item.is_object()) return std::unexpected(json::UnmarshalTypeError(item, what, "list of objects"));
    if (auto role = item.find("role"); role != item.end() && !role->is_null() && !role->is_string()) {
      return std::unexpected(json::FieldTypeError(*role, "role", "string"));
    }
  }
  // Moved only after the whole check, so a failed call leaves the value in the body intact;
  // ParseResponsesRequest depends on that for a text input.
  return std::make_shared<const Json>(std::move(*list));
}

// What is left of the body object once the route members are gone.
std::shared_ptr<const Json> Params(Json body, std::string_view list_member) {
  for (std::string_view key : llm::kRouteMembers) body.erase(std::string(key));
  // By now this member holds a moved-from value or null, and must not reach the parameters.
  body.erase(std::string(list_member));
  return std::make_shared<const Json>(std::move(body));
}

int64_t OutputLimit(const Config& config, const Route& route) {
  const Model* m = FindModel(config, route.provider, route.model);
  return m != nullptr ? m->limit.output : 0;
}

}  // namespace

// Touches the top level only: a nested extra_fields stays, and a value that is not an object is
// left alone.
void CleanGatewayJSON(Json& value) {
  if (value.is_object()) value.erase("extra_fields");
}

Result<ParsedChat> ParseChatRequest(const Config& config, GatewayBody body) {
  auto routed = RouteBody(config, body.value, "messages", &Capabilities::chat, "chat completions");
  if (!routed) return std::unexpected(routed.error());
  auto& [members, route] = *routed;
  auto messages = DecodeList(members.list, "messages");
  if (!messages) return std::unexpected(Wrapf(messages.error(), "messages"));
  auto request = std::make_shared<ChatRequest>();
  // Looked up before the two moves below take the route's names away.
  request->model_output_limit = OutputLimit(config, route);
  request->provider = std::move(route.provider);
  request->model = std::move(route.model);
  request->messages = std::move(*messages);
  request->params = Params(std::move(body.value), "messages");
  request->raw_body = std::move(body.text);
  return ParsedChat{std::move(request), members.stream};
}

Result<ParsedResponses> ParseResponsesRequest(const Config& config, GatewayBody body) {
  auto routed = RouteBody(config, body.value, "input", &Capabilities::responses, "responses");
  if (!routed) return std::unexpected(routed.error());
  auto& [members, route] = *routed;
  auto input = DecodeList(members.list, "input");
  if (!input) {
    // DecodeList refuses a string as not a list; that one refusal is recovered from, and any other
    // is returned.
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

// The slug joins provider and id, which keeps the same id under two providers apart: m1 under p1
// becomes p1/m1. A model without a name shows its id.
std::vector<executor::CodexCatalogModel> GatewayCatalogModels(const Config& config) {
  std::vector<executor::CodexCatalogModel> out;
  for (const auto& [name, p] : config.providers) {
    for (const Model& m : p.models) {
      out.push_back(executor::CodexCatalogModel{.id = m.id,
                                                .slug = name + "/" + m.id,
                                                .name = m.name.empty() ? m.id : m.name,
                                                .context = m.limit.context,
                                                .modalities = m.modalities.input});
    }
  }
  return out;
}

}  // namespace tulm::gateway
