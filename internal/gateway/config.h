// The gateway's provider set: the records of one set, the validation and
// normalisation every provider passes before it enters a set, and the outward
// view, which never carries a key or a header value. A Config is a value:
// once an engine is built from it, it never changes.
#ifndef TULM_INTERNAL_GATEWAY_CONFIG_H_
#define TULM_INTERNAL_GATEWAY_CONFIG_H_

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tulm::gateway {

inline constexpr std::string_view kKindOpenAICompatible = "openai-compatible";
inline constexpr std::string_view kKindAnthropic = "anthropic";
inline constexpr std::array<std::string_view, 5> kKnownModalities = {"text", "image", "audio", "video", "pdf"};

struct ModelModalities {
  std::vector<std::string> input;
  std::vector<std::string> output;
};

struct ModelLimit {
  int64_t context = 0;
  int64_t output = 0;
};

struct Model {
  std::string id;
  std::string name;
  bool attachment = false;
  bool reasoning = false;
  bool tool_call = false;
  bool structured_output = false;
  bool json_object_output = false;
  bool temperature = false;
  ModelModalities modalities;
  ModelLimit limit;
};

struct Capabilities {
  bool chat = false;
  bool responses = false;
  bool messages = false;
  bool transcription = false;

  bool AllFalse() const { return !chat && !responses && !messages && !transcription; }
};

struct Provider {
  std::string kind;
  std::string base_url;
  std::string api_key;
  std::string model;  // the default model id
  std::vector<Model> models;
  Capabilities capabilities;
  bool native_responses = false;
  std::map<std::string, std::string> extra_headers;
};

struct ProviderView {
  std::string name;
  std::string kind;
  std::string base_url;  // its password, if any, shown as "xxxxx"
  bool api_key_configured = false;
  std::string model;
  std::vector<Model> models;
  Capabilities capabilities;
  bool native_responses = false;
  bool has_extra_headers = false;
  bool is_default = false;

  json::OrderedJson ToJson() const;
};

struct ConfigView {
  std::string default_provider;
  std::vector<ProviderView> providers;  // names in bytewise order

  json::OrderedJson ToJson() const;
};

struct Config {
  // Keyed by the exact, case-sensitive name (std::map keeps bytewise order).
  std::map<std::string, Provider> providers;
  std::string default_provider;

  ConfigView View() const;
};

// The provider's listed model of exactly that id, or null when the provider
// or the model is not listed.
const Model* FindModel(const Config& config, const std::string& provider, const std::string& model);

// Model records as provider bodies and views carry them. Decoding matches
// keys without regard to letter case (an exact match first, the last key of
// several winning) and refuses members of the wrong type.
json::OrderedJson ModelToJson(const Model& m);
// Adds the members that follow `id` and `name` in every written model
// record (capability flags, modalities, limit), in their order; the model
// list of /v1/models puts its own members before them.
void PutModelDetails(json::OrderedJson& out, const Model& m);
Result<Model> ModelFromJson(const json::OrderedJson& value);
Result<std::vector<Model>> ModelsFromJson(const json::OrderedJson& value);

// The base URL trimmed of surrounding white space and trailing "/".
Result<std::string> ValidateBaseURL(std::string_view text);
// localhost in any letter case, or an address in 127.0.0.0/8 or ::1; names
// are never resolved.
bool IsLoopbackURL(std::string_view text);
// The provider as it enters a set; the first failure is reported.
Result<Provider> ValidateAndNormalizeProvider(std::string_view name, const Provider& provider);
Result<Model> NormalizeModel(const Model& model);

}  // namespace tulm::gateway

#endif  // TULM_INTERNAL_GATEWAY_CONFIG_H_
