// Agent profiles: what a session runs on (executor kind, provider, model)
// with its display texts.
#ifndef TULM_INTERNAL_AGENT_PROFILE_H_
#define TULM_INTERNAL_AGENT_PROFILE_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tulm::agent {

struct Profile {
  std::string ID;  // trimmed and lower-case in every stored profile
  std::string Name;
  std::string Executor;  // "tulm" or "codex"
  std::string Provider;  // empty for none
  std::string Model;     // "auto" for the provider's default
  std::string Description;
  std::string SystemPrompt;
  bool Default = false;
  bool Enabled = false;
  bool BuiltIn = false;
  int64_t Revision = 0;  // lives in memory only

  bool operator==(const Profile&) const = default;
};

// The profile set; also the form of the legacy config/agents.json.
struct File {
  int64_t SchemaVersion = 0;
  std::vector<Profile> Agents;
};

constexpr int64_t kSchemaVersion = 2;

// `tulm` and `codex`, in that order; `codex` is the default.
const std::vector<Profile>& BuiltIns();

// The trimmed, lower-case form ids are compared in.
std::string NormalizeID(std::string_view id);

// Keys in declaration order: id, name, executor, provider, model,
// description, systemPrompt (left out when empty), default, enabled,
// builtIn, revision.
nlohmann::ordered_json ToJson(const Profile& p);
void to_json(nlohmann::ordered_json& j, const Profile& p);
// Keys are matched without regard to letter case; unknown keys and nulls
// are ignored; a value of the wrong type is an error.
Status FromJson(const nlohmann::json& j, Profile* out);
Status FromJson(const nlohmann::json& j, File* out);

}  // namespace tulm::agent

#endif  // TULM_INTERNAL_AGENT_PROFILE_H_
