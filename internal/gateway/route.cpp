/*
 * Chooses a provider first and a model second. ResolveRoute splits the model text at its first
 * slash and tries the hint, or without one the prefix and then the model lists, before it settles
 * for the wanted name or the fallback provider. ResolveProviderModel then picks the model, unless
 * a list already matched the whole text.
 */
#include "internal/gateway/route.h"

#include <algorithm>

#include "base/strings.h"

namespace tulm::gateway {

namespace {

// Counts as no model named, like an empty text. Compared exactly, so "Auto" is an ordinary id.
constexpr std::string_view kAuto = "auto";

// Points into the Config's provider map, so it must not outlive the Config. Both pointers are set,
// or neither.
struct Found {
  const std::string* name = nullptr;
  const Provider* provider = nullptr;
  explicit operator bool() const { return name != nullptr; }
};

Found FindProvider(const Config& config, std::string_view name) {
  if (name.empty()) return {};
  if (auto it = config.providers.find(std::string(name)); it != config.providers.end()) {
    return {&it->first, &it->second};
  }
  // The map is in bytewise order, so the first match is the bytewise-first.
  for (const auto& [key, p] : config.providers) {
    if (EqualFold(key, name)) return {&key, &p};
  }
  return {};
}

Found FallbackProvider(const Config& config) {
  if (Found f = FindProvider(config, config.default_provider)) return f;
  if (config.providers.empty()) return {};
  const auto& first = *config.providers.begin();
  return {&first.first, &first.second};
}

bool ContainsModelID(const Provider& p, std::string_view id) {
  return std::any_of(p.models.begin(), p.models.end(), [&](const Model& m) { return m.id == id; });
}

// The fallback provider is asked first, so it wins when several providers list the same id.
Found ProviderForWholeModel(const Config& config, std::string_view model) {
  if (model.empty() || model == kAuto) return {};
  if (Found f = FallbackProvider(config); f && ContainsModelID(*f.provider, model)) return f;
  for (const auto& [key, p] : config.providers) {
    if (ContainsModelID(p, model)) return {&key, &p};
  }
  return {};
}

// Needs a non-empty Found. A model list is binding: with gpt-a and gpt-b listed and gpt-a as
// default, gpt-z becomes gpt-a. Without a list a named model passes unchecked.
Result<Route> ResolveProviderModel(const Found& found, std::string_view model) {
  const Provider& p = *found.provider;
  bool named = !model.empty() && model != kAuto;
  if (!p.models.empty()) {
    if (named && ContainsModelID(p, model)) return Route{*found.name, std::string(model)};
    if (ContainsModelID(p, p.model)) return Route{*found.name, p.model};
    return Route{*found.name, p.models.front().id};
  }
  if (named) return Route{*found.name, std::string(model)};
  if (!p.model.empty()) return Route{*found.name, p.model};
  return std::unexpected(Errorf("provider {} has no available model", Quote(*found.name)));
}

}  // namespace

Result<Route> ResolveRoute(const Config& config, std::string_view provider_hint, std::string_view model_text) {
  const std::string_view hint = TrimSpace(provider_hint);
  const std::string_view model = TrimSpace(model_text);
  const size_t slash = model.find('/');
  const bool has_slash = slash != std::string_view::npos;
  const std::string_view before = has_slash ? TrimSpace(model.substr(0, slash)) : std::string_view();
  const std::string_view after = has_slash ? TrimSpace(model.substr(slash + 1)) : std::string_view();

  if (!hint.empty()) {
    if (Found f = FindProvider(config, hint)) {
      if (!f.provider->models.empty() && ContainsModelID(*f.provider, model)) return ResolveProviderModel(f, model);
      // A provider without a list takes the whole text, unless the prefix names a configured
      // provider: under the hint local, meta/llama3 stays whole but openai/gpt-b goes on to
      // openai.
      if (f.provider->models.empty() && (!has_slash || !FindProvider(config, before))) {
        return ResolveProviderModel(f, model);
      }
    }
  } else {
    if (has_slash) {
      if (Found f = FindProvider(config, before)) return ResolveProviderModel(f, after);
    }
    if (Found f = ProviderForWholeModel(config, model)) return Route{*f.name, std::string(model)};
  }

  // A prefix outranks the hint from here on.
  const std::string_view wanted_name = has_slash ? before : hint;
  const std::string_view wanted_model = has_slash ? after : model;
  if (!wanted_name.empty()) {
    if (Found f = FindProvider(config, wanted_name)) return ResolveProviderModel(f, wanted_model);
    if (hint.empty()) {
      // Without a list the slash may be part of the id, so the uncut text is passed on.
      if (Found f = FallbackProvider(config); f && f.provider->models.empty()) return ResolveProviderModel(f, model);
    }
    return std::unexpected(Errorf("provider {} is not configured", Quote(wanted_name)));
  }
  if (Found f = FallbackProvider(config)) return ResolveProviderModel(f, wanted_model);
  return std::unexpected(Error("no configured provider is available"));
}

}  // namespace tulm::gateway
