/*
 * Turns the JSON of provider settings into a validated Config in two stages. Decoding maps keys
 * onto fields, settles which of two spellings counts and rejects wrong types; BuildProviderSet
 * then validates each item, stores it under its trimmed name and settles the default. The first
 * error ends either stage, so no partly filled result is returned.
 */
#include "internal/gateway/provider_input.h"

#include <array>
#include <optional>

#include "base/strings.h"

namespace tulm::gateway {

namespace {

using json::OrderedJson;

// Null leaves out unset, so it reads as an absent key, while {} sets an empty map; the caller's
// choice between the two spellings rests on this difference. The map is built aside, so an error
// leaves out unchanged.
Status GetHeaders(const OrderedJson& v, std::string_view field,
                  std::optional<std::map<std::string, std::string>>& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return std::unexpected(json::FieldTypeError(v, field, "map[string]string"));
  std::map<std::string, std::string> headers;
  for (const auto& [k, value] : v.items()) {
    if (!value.is_string()) return std::unexpected(json::FieldTypeError(value, field, "string"));
    headers[k] = value.get<std::string>();
  }
  out = std::move(headers);
  return {};
}

Status GetCapabilities(const OrderedJson& v, Capabilities& out) {
  // Whatever out held is dropped first, so a flag the object does not name has its default, and so
  // has each flag on null.
  out = Capabilities{};
  if (v.is_null()) return {};
  if (!v.is_object()) return std::unexpected(json::FieldTypeError(v, "capabilities", "object"));
  static constexpr std::array<std::string_view, 4> kFields = {"chat", "responses", "messages", "transcription"};
  for (auto [field, value] : json::MatchMembers(v, kFields)) {
    std::optional<bool> b;
    if (auto st = json::DecodeField(*value, field, b); !st) return st;
    // The last branch takes whatever is not named before it, so a fifth entry in kFields needs its
    // own branch or it would set transcription.
    bool* target = field == "chat"        ? &out.chat
                   : field == "responses" ? &out.responses
                   : field == "messages"  ? &out.messages
                                          : &out.transcription;
    *target = b.value_or(false);
  }
  return {};
}

}  // namespace

Result<ProviderInputItem> DecodeProviderInputItem(const OrderedJson& value) {
  ProviderInputItem item;
  if (value.is_null()) {
    item.provider.native_responses = true;
    return item;
  }
  if (!value.is_object()) return std::unexpected(json::FieldTypeError(value, "providers", "object"));
  static constexpr std::array<std::string_view, 14> kFields = {
      "name",   "kind",         "baseUrl",         "base_url",         "apiKey",       "api_key",       "model",
      "models", "capabilities", "nativeResponses", "native_responses", "extraHeaders", "extra_headers", "default"};
  // The two spellings are held apart until all members are read, so the winner does not depend on
  // the order of the keys.
  std::string base_url, base_url_snake, api_key, api_key_snake;
  std::optional<bool> native, native_snake, is_default;
  std::optional<std::map<std::string, std::string>> headers, headers_snake;
  Provider& p = item.provider;
  for (auto [field, v] : json::MatchMembers(value, kFields)) {
    Status st;
    if (field == "name") {
      st = json::DecodeField(*v, field, item.name);
    } else if (field == "kind") {
      st = json::DecodeField(*v, field, p.kind);
    } else if (field == "baseUrl") {
      st = json::DecodeField(*v, field, base_url);
    } else if (field == "base_url") {
      st = json::DecodeField(*v, field, base_url_snake);
    } else if (field == "apiKey") {
      st = json::DecodeField(*v, field, api_key);
    } else if (field == "api_key") {
      st = json::DecodeField(*v, field, api_key_snake);
    } else if (field == "model") {
      st = json::DecodeField(*v, field, p.model);
    } else if (field == "models") {
      // This result carries the models rather than a bare status, so its error is returned here
      // and not through st.
      auto models = ModelsFromJson(*v);
      if (!models) return std::unexpected(models.error());
      p.models = std::move(*models);
    } else if (field == "capabilities") {
      st = GetCapabilities(*v, p.capabilities);
    } else if (field == "nativeResponses") {
      st = json::DecodeField(*v, field, native);
    } else if (field == "native_responses") {
      st = json::DecodeField(*v, field, native_snake);
    } else if (field == "extraHeaders") {
      st = GetHeaders(*v, field, headers);
    } else if (field == "extra_headers") {
      st = GetHeaders(*v, field, headers_snake);
    } else {
      // Meant for default alone: a new entry in kFields without a branch above would be decoded as
      // the default flag.
      st = json::DecodeField(*v, field, is_default);
    }
    if (!st) return std::unexpected(st.error());
  }
  p.base_url = !base_url.empty() ? base_url : base_url_snake;
  p.api_key = !api_key.empty() ? api_key : api_key_snake;
  // Here false is a real answer, so presence decides and not the value: nativeResponses false
  // beats native_responses true. With neither set the flag is true.
  p.native_responses = native ? *native : native_snake.value_or(true);
  // An empty extraHeaders still wins over a filled extra_headers, unlike the empty texts above.
  if (headers) {
    p.extra_headers = std::move(*headers);
  } else if (headers_snake) {
    p.extra_headers = std::move(*headers_snake);
  }
  item.is_default = is_default.value_or(false);
  return item;
}

Result<ProviderSetInput> DecodeProviderSetInput(const OrderedJson& body) {
  ProviderSetInput out;
  if (body.is_null()) return out;
  if (!body.is_object()) {
    return std::unexpected(json::UnmarshalError(body, "the provider set"));
  }
  static constexpr std::array<std::string_view, 3> kFields = {"default", "defaultProvider", "providers"};
  std::string default_name, default_provider;
  const OrderedJson* providers = nullptr;
  for (auto [field, v] : json::MatchMembers(body, kFields)) {
    if (field == "providers") {
      // Decoded after the loop, so a default of the wrong type is reported before any bad item,
      // whatever the order of the keys.
      providers = v;
      continue;
    }
    if (auto st = json::DecodeField(*v, field, field == "default" ? default_name : default_provider); !st) {
      return std::unexpected(st.error());
    }
  }
  out.default_name = !default_name.empty() ? default_name : default_provider;
  if (providers == nullptr) return out;
  if (providers->is_array()) {
    for (const auto& v : *providers) {
      auto item = DecodeProviderInputItem(v);
      if (!item) return std::unexpected(item.error());
      out.items.push_back(std::move(*item));
    }
  } else if (providers->is_object()) {
    for (const auto& [key, v] : providers->items()) {
      auto item = DecodeProviderInputItem(v);
      if (!item) return std::unexpected(item.error());
      if (item->name.empty()) item->name = key;
      out.items.push_back(std::move(*item));
    }
  }
  return out;
}

Result<Config> BuildProviderSet(const ProviderSetInput& input) {
  Config config;
  config.default_provider = input.default_name;
  for (const ProviderInputItem& item : input.items) {
    auto p = ValidateAndNormalizeProvider(item.name, item.provider);
    if (!p) return std::unexpected(p.error());
    std::string name(TrimSpace(item.name));
    config.providers[name] = std::move(*p);
    // The mark is kept by name: if a later item of the same name replaces this one without a mark,
    // the default stays.
    if (item.is_default) config.default_provider = name;
  }
  // An empty set keeps the default as sent, though it names nothing in the set: default p1 with no
  // providers stays p1.
  if (!config.providers.empty()) {
    if (config.default_provider.empty() || !config.providers.contains(config.default_provider)) {
      config.default_provider = config.providers.begin()->first;
    }
  }
  return config;
}

}  // namespace tulm::gateway
