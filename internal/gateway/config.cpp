/*
 * Decodes, checks, normalises and writes the gateway's provider and model records. The decoders
 * look only at JSON types; ValidateAndNormalizeProvider then trims, fills in defaults and checks
 * rules that span several fields, passing each model through NormalizeModel. Going outward,
 * Config::View copies a set into view records and their ToJson methods write them. A failure comes
 * back as an error value, and the first one ends the work. Nothing here keeps state between calls;
 * results are copies, apart from the pointer FindModel returns into the Config.
 */
#include "internal/gateway/config.h"

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "base/url.h"

namespace tulm::gateway {

namespace {

using json::OrderedJson;

// The list is built aside and moved into `out` only after every element has passed, so a failure
// leaves `out` as it was. Null and [] both give an empty list; ["text", 3] is refused at the 3.
Status GetStrings(const OrderedJson& v, std::string_view field, std::vector<std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return std::unexpected(json::FieldTypeError(v, field, "[]string"));
  std::vector<std::string> list;
  for (const auto& e : v) {
    if (!e.is_string()) return std::unexpected(json::FieldTypeError(e, field, "string"));
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return {};
}

// Writes an empty list as null, which GetStrings reads back as an empty list, so a written record
// decodes to the same value.
OrderedJson StringsOrNull(const std::vector<std::string>& list) {
  if (list.empty()) return nullptr;
  return OrderedJson(list);
}

// Null keeps the defaults. The lists decode straight into `out`, so one may already be replaced
// when the other fails; ModelFromJson drops the half-filled model in that case.
Status ModalitiesFromJson(const OrderedJson& v, ModelModalities& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return std::unexpected(json::FieldTypeError(v, "modalities", "object"));
  static constexpr std::array<std::string_view, 2> kFields = {"input", "output"};
  for (auto [field, value] : json::MatchMembers(v, kFields)) {
    auto st = GetStrings(*value, field, field == "input" ? out.input : out.output);
    if (!st) return st;
  }
  return {};
}

// Checks types only. The sign of the two numbers is left to NormalizeModel, so a decoded limit is
// not yet known to be in range.
Status LimitFromJson(const OrderedJson& v, ModelLimit& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return std::unexpected(json::FieldTypeError(v, "limit", "object"));
  static constexpr std::array<std::string_view, 2> kFields = {"context", "output"};
  for (auto [field, value] : json::MatchMembers(v, kFields)) {
    auto st = json::DecodeField(*value, field, field == "context" ? out.context : out.output);
    if (!st) return st;
  }
  return {};
}

// The comparison is exact: "text" is known, "Text" and " text" are not.
bool IsKnownModality(std::string_view m) {
  return std::find(kKnownModalities.begin(), kKnownModalities.end(), m) != kKnownModalities.end();
}

OrderedJson CapabilitiesToJson(const Capabilities& c) {
  OrderedJson out = OrderedJson::object();
  out["chat"] = c.chat;
  out["responses"] = c.responses;
  out["messages"] = c.messages;
  out["transcription"] = c.transcription;
  return out;
}

}  // namespace

// The order of these assignments is the order of the members in the output.
void PutModelDetails(OrderedJson& out, const Model& m) {
  out["attachment"] = m.attachment;
  out["reasoning"] = m.reasoning;
  out["tool_call"] = m.tool_call;
  out["structured_output"] = m.structured_output;
  out["json_object_output"] = m.json_object_output;
  out["temperature"] = m.temperature;
  OrderedJson modalities = OrderedJson::object();
  modalities["input"] = StringsOrNull(m.modalities.input);
  modalities["output"] = StringsOrNull(m.modalities.output);
  out["modalities"] = std::move(modalities);
  OrderedJson limit = OrderedJson::object();
  limit["context"] = m.limit.context;
  limit["output"] = m.limit.output;
  out["limit"] = std::move(limit);
}

OrderedJson ModelToJson(const Model& m) {
  OrderedJson out = OrderedJson::object();
  out["id"] = m.id;
  // Left out when empty. A model that went through NormalizeModel has a name, since the id stands
  // in for a missing one.
  if (!m.name.empty()) out["name"] = m.name;
  PutModelDetails(out, m);
  return out;
}

Result<Model> ModelFromJson(const OrderedJson& value) {
  Model m;
  // Null gives a default model with an empty id, which decoding accepts and NormalizeModel later
  // refuses.
  if (value.is_null()) return m;
  if (!value.is_object()) return std::unexpected(json::FieldTypeError(value, "models", "object"));
  static constexpr std::array<std::string_view, 10> kFields = {
      "id",          "name",       "attachment", "reasoning", "tool_call", "structured_output", "json_object_output",
      "temperature", "modalities", "limit"};
  for (auto [field, v] : json::MatchMembers(value, kFields)) {
    Status st;
    if (field == "id") {
      st = json::DecodeField(*v, field, m.id);
    } else if (field == "name") {
      st = json::DecodeField(*v, field, m.name);
    } else if (field == "attachment") {
      st = json::DecodeField(*v, field, m.attachment);
    } else if (field == "reasoning") {
      st = json::DecodeField(*v, field, m.reasoning);
    } else if (field == "tool_call") {
      st = json::DecodeField(*v, field, m.tool_call);
    } else if (field == "structured_output") {
      st = json::DecodeField(*v, field, m.structured_output);
    } else if (field == "json_object_output") {
      st = json::DecodeField(*v, field, m.json_object_output);
    } else if (field == "temperature") {
      st = json::DecodeField(*v, field, m.temperature);
    } else if (field == "modalities") {
      st = ModalitiesFromJson(*v, m.modalities);
    } else {
      // Reached for "limit" as the one name left over. A name added to kFields needs its own
      // branch above, or its value would be decoded as a limit.
      st = LimitFromJson(*v, m.limit);
    }
    if (!st) return std::unexpected(st.error());
  }
  return m;
}

// Null and [] both give an empty list. One bad element fails the whole list, so callers never get
// part of it.
Result<std::vector<Model>> ModelsFromJson(const OrderedJson& value) {
  std::vector<Model> out;
  if (value.is_null()) return out;
  if (!value.is_array()) return std::unexpected(json::FieldTypeError(value, "models", "array"));
  for (const auto& item : value) {
    auto m = ModelFromJson(item);
    if (!m) return std::unexpected(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

OrderedJson ProviderView::ToJson() const {
  OrderedJson out = OrderedJson::object();
  out["name"] = name;
  out["kind"] = kind;
  out["baseUrl"] = base_url;
  out["apiKeyConfigured"] = api_key_configured;
  out["model"] = model;
  // No models are written as null rather than [], the same convention as StringsOrNull.
  if (models.empty()) {
    out["models"] = nullptr;
  } else {
    OrderedJson list = OrderedJson::array();
    for (const Model& m : models) list.push_back(ModelToJson(m));
    out["models"] = std::move(list);
  }
  out["capabilities"] = CapabilitiesToJson(capabilities);
  out["nativeResponses"] = native_responses;
  // Present only when true, unlike the other flags; readers must take its absence as false.
  if (has_extra_headers) out["hasExtraHeaders"] = true;
  out["default"] = is_default;
  return out;
}

OrderedJson ConfigView::ToJson() const {
  OrderedJson out = OrderedJson::object();
  out["default"] = default_provider;
  OrderedJson list = OrderedJson::array();
  for (const ProviderView& p : providers) list.push_back(p.ToJson());
  out["providers"] = std::move(list);
  return out;
}

// Walks the map in key order, which gives the view its order. The key and the extra headers are
// reduced to whether they exist. If default_provider matches no key exactly, no entry is marked as
// default.
ConfigView Config::View() const {
  ConfigView view;
  view.default_provider = default_provider;
  for (const auto& [name, p] : providers) {
    view.providers.push_back(ProviderView{
        .name = name,
        .kind = p.kind,
        // A password in the URL is a credential like the key.
        .base_url = url::RedactPassword(p.base_url),
        .api_key_configured = !p.api_key.empty(),
        .model = p.model,
        .models = p.models,
        .capabilities = p.capabilities,
        .native_responses = p.native_responses,
        .has_extra_headers = !p.extra_headers.empty(),
        .is_default = name == default_provider,
    });
  }
  return view;
}

// Ids are compared as given, without trimming. The pointer leads into `config`, so it is good only
// while that object lives and its model list is unchanged.
const Model* FindModel(const Config& config, const std::string& provider, const std::string& model) {
  auto p = config.providers.find(provider);
  if (p == config.providers.end()) return nullptr;
  for (const Model& m : p->second.models) {
    if (m.id == model) return &m;
  }
  return nullptr;
}

Result<std::string> ValidateBaseURL(std::string_view text) {
  std::string_view s = TrimSpace(text);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  auto u = url::Parse(s);
  if (!u || u->host.empty() || (u->scheme != "http" && u->scheme != "https")) {
    return std::unexpected(Error("baseUrl must be an absolute http or https URL"));
  }
  return std::string(s);
}

bool IsLoopbackURL(std::string_view text) {
  auto u = url::Parse(text);
  // Text that does not parse counts as remote, so ValidateAndNormalizeProvider would ask for a
  // key.
  if (!u) return false;
  return url::IsLoopbackHost(u->Hostname());
}

// Works on a copy, so the caller's model is untouched. The id is settled first because the name
// may fall back to it and the later errors quote it.
Result<Model> NormalizeModel(const Model& model) {
  Model m = model;
  m.id = std::string(TrimSpace(model.id));
  if (m.id.empty()) return std::unexpected(Error("model id is required"));
  m.name = std::string(TrimSpace(model.name));
  if (m.name.empty()) m.name = m.id;
  // A missing list means text only. The defaults go in before the check below, so both lists are
  // non-empty in every returned model.
  if (m.modalities.input.empty()) m.modalities.input = {"text"};
  if (m.modalities.output.empty()) m.modalities.output = {"text"};
  for (const auto* list : {&m.modalities.input, &m.modalities.output}) {
    for (const std::string& name : *list) {
      if (!IsKnownModality(name)) {
        return std::unexpected(Errorf("model {}: unknown modality {}", Quote(m.id), Quote(name)));
      }
    }
  }
  // Zero passes and is also the default, so it has to be read as no limit given.
  if (m.limit.context < 0) return std::unexpected(Errorf("model {}: limit.context must not be negative", Quote(m.id)));
  if (m.limit.output < 0) return std::unexpected(Errorf("model {}: limit.output must not be negative", Quote(m.id)));
  return m;
}

// The trimmed name serves the error texts only; Provider has no name field, so choosing the map
// key stays with the caller.
Result<Provider> ValidateAndNormalizeProvider(std::string_view name, const Provider& provider) {
  std::string trimmed(TrimSpace(name));
  if (trimmed.empty()) return std::unexpected(Error("provider name is required"));
  const std::string quoted = Quote(trimmed);

  auto base_url = ValidateBaseURL(provider.base_url);
  if (!base_url) return std::unexpected(Wrapf(base_url.error(), "provider {}", quoted));

  Provider out;
  out.base_url = *base_url;
  out.api_key = std::string(TrimSpace(provider.api_key));
  // Only a loopback address may go without a key. The test runs on the trimmed URL and the trimmed
  // key, so a key of blanks counts as missing.
  if (out.api_key.empty() && !IsLoopbackURL(out.base_url)) {
    return std::unexpected(Errorf("provider {}: remote provider requires apiKey", quoted));
  }
  out.kind = std::string(TrimSpace(provider.kind));
  if (out.kind.empty()) out.kind = kKindOpenAICompatible;

  std::set<std::string> ids;
  for (const Model& raw : provider.models) {
    auto m = NormalizeModel(raw);
    if (!m) return std::unexpected(Wrapf(m.error(), "provider {}", quoted));
    // Ids are compared after trimming, so "a" and " a " collide. The set takes its own copy, which
    // lets the model be moved into the list below.
    if (!ids.insert(m->id).second) {
      return std::unexpected(Errorf("provider {}: duplicate model id {}", quoted, Quote(m->id)));
    }
    out.models.push_back(std::move(*m));
  }

  out.model = std::string(TrimSpace(provider.model));
  // With models a and b, a default of "c" is refused. With no models listed, "c" becomes the
  // single entry, named "c" and text only.
  if (!out.model.empty() && !ids.contains(out.model)) {
    if (!out.models.empty()) {
      return std::unexpected(Errorf("provider {}: model {} must reference models[].id", quoted, Quote(out.model)));
    }
    Model bare;
    bare.id = out.model;
    auto only = NormalizeModel(bare);
    if (!only) return std::unexpected(Wrapf(only.error(), "provider {}", quoted));
    out.models.push_back(std::move(*only));
  }
  // No default given: the first listed model takes the role, so models a and b give "a". Only a
  // provider with neither keeps an empty default.
  if (out.model.empty() && !out.models.empty()) out.model = out.models.front().id;

  out.capabilities = provider.capabilities;
  // All flags false is read as not stated, so a provider cannot be stored with every API switched
  // off. The defaults are chat and responses, plus messages for the anthropic kind; transcription
  // has to be asked for.
  if (out.capabilities.AllFalse()) {
    out.capabilities = Capabilities{.chat = true, .responses = true, .messages = out.kind == kKindAnthropic};
  }
  out.native_responses = provider.native_responses;
  out.extra_headers = provider.extra_headers;
  return out;
}

}  // namespace tulm::gateway
