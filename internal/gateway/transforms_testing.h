// Fixtures shared by the capability and tool adaptation tests.
#ifndef TULM_INTERNAL_GATEWAY_TRANSFORMS_TESTING_H_
#define TULM_INTERNAL_GATEWAY_TRANSFORMS_TESTING_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "internal/gateway/config.h"
#include "internal/gateway/request.h"

namespace tulm::gateway {

inline Model TestModel(std::string id, std::vector<std::string> input) {
  Model m;
  m.id = std::move(id);
  // Copied from m.id because the parameter has been moved from by now.
  m.name = m.id;
  m.modalities.input = std::move(input);
  m.modalities.output = {"text"};
  return m;
}

// p1: chat fallback with the listed models m1..m4; "open": chat fallback
// without a model list; p2: native Responses; a1: anthropic; o1: kind "openai".
inline Config TestConfig() {
  Provider p1;
  p1.kind = "openai-compatible";
  Model m1 = TestModel("m1", {"text"});
  // The models differ in input kinds and output flags, so a test picks the capability it needs by
  // model id; m4 is plain text with no flag set.
  m1.json_object_output = true;
  Model m2 = TestModel("m2", {"text", "image"});
  m2.attachment = true;
  Model m3 = TestModel("m3", {"text", "pdf"});
  m3.structured_output = true;
  m3.reasoning = true;
  p1.models = {m1, m2, m3, TestModel("m4", {"text"})};

  Provider open;
  open.kind = "openai-compatible";
  // Copied from open before the flag is set, so native_responses is the only difference between
  // the two.
  Provider p2 = open;
  p2.native_responses = true;
  Provider a1;
  a1.kind = "anthropic";
  Provider o1;
  o1.kind = "openai";

  Config config;
  config.providers = {{"p1", p1}, {"open", open}, {"p2", p2}, {"a1", a1}, {"o1", o1}};
  return config;
}

// The request records the endpoints parse from a body.
inline Json RouteFree(Json body, const char* list_member) {
  // Erasing an absent key does nothing, and body is a copy, so the caller's JSON keeps its
  // members.
  for (const char* key : {"model", "provider", "stream", list_member}) body.erase(key);
  return body;
}

// Provider and model are taken from the arguments; a model inside the raw text is removed from
// params but not read.
inline ChatRequestPtr ChatFromRaw(std::string provider, std::string model, std::string_view raw) {
  Json body = Json::parse(raw);
  auto r = std::make_shared<ChatRequest>();
  r->provider = std::move(provider);
  r->model = std::move(model);
  r->messages = std::make_shared<Json>(body.contains("messages") ? body["messages"] : Json::array());
  r->params = std::make_shared<Json>(RouteFree(body, "messages"));
  r->raw_body = std::string(raw);
  return r;
}

// Here raw_body is the encoder's text for the body, so use ChatFromRaw where the exact text
// matters.
inline ChatRequestPtr ChatFromBody(std::string provider, std::string model, const Json& body) {
  return ChatFromRaw(std::move(provider), std::move(model), json::Encode(body));
}

inline ResponsesRequestPtr ResponsesFromRaw(std::string provider, std::string model, std::string_view raw) {
  Json body = Json::parse(raw);
  auto r = std::make_shared<ResponsesRequest>();
  r->provider = std::move(provider);
  r->model = std::move(model);
  // An input that is missing or no array, such as a plain string, becomes an empty list.
  r->input = std::make_shared<Json>(body.contains("input") && body["input"].is_array() ? body["input"] : Json::array());
  r->params = std::make_shared<Json>(RouteFree(body, "input"));
  r->raw_body = std::string(raw);
  return r;
}

// As with ChatFromBody, the body is encoded and parsed again, so the record shares nothing with
// the JSON passed in.
inline ResponsesRequestPtr ResponsesFromBody(std::string provider, std::string model, const Json& body) {
  return ResponsesFromRaw(std::move(provider), std::move(model), json::Encode(body));
}

}  // namespace tulm::gateway

#endif  // TULM_INTERNAL_GATEWAY_TRANSFORMS_TESTING_H_
