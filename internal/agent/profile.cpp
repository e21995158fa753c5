/*
 * Holds the built-in profiles and turns profiles into JSON and back. Writing fills an ordered
 * object key by key. Reading walks the input's keys, finds the field each one means and hands the
 * value to a decoder for its type, stopping at the first error. A member whose key is absent keeps
 * its old value, so a caller that wants a clean result passes a default-constructed object and
 * drops it on failure.
 */
#include "internal/agent/profile.h"

#include <array>

#include "base/json.h"
#include "base/strings.h"

namespace tulm::agent {

namespace {

// Kinds go by nlohmann's names here ("boolean"), as agent files always had them.
Error TypeError(std::string_view key, const nlohmann::json& v, std::string_view want) {
  return json::FieldTypeError(v.type_name(), key, want);
}

Status DecodeString(std::string_view key, const nlohmann::json& v, std::string* out) {
  if (!v.is_string()) return std::unexpected(TypeError(key, v, "string"));
  *out = v.get<std::string>();
  return {};
}

Status DecodeBool(std::string_view key, const nlohmann::json& v, bool* out) {
  if (!v.is_boolean()) return std::unexpected(TypeError(key, v, "bool"));
  *out = v.get<bool>();
  return {};
}

Status DecodeInt(std::string_view key, const nlohmann::json& v, int64_t* out) {
  // nlohmann calls unsigned values integers too, so one above INT64_MAX, such as
  // 9223372036854775808, is refused here before the get below could turn it negative. 1.5 is a
  // float and fails the first test.
  if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX)) {
    return std::unexpected(TypeError(key, v, "int64"));
  }
  *out = v.get<int64_t>();
  return {};
}

}  // namespace

const std::vector<Profile>& BuiltIns() {
  // The values go by member order, ending in Default, Enabled, BuiltIn and Revision. Only codex
  // has Default set, so these two alone pass the registry's rule of one enabled default.
  static const std::vector<Profile> builtins = {
      Profile{"tulm", "Tulm", "tulm", "", "auto",
              "通用任务执行：数据分析、文件处理、自动化脚本与日常任务", "", false, true, true, 1},
      Profile{"codex", "Codex", "codex", "", "auto", "编程项目、代码修改、调试、测试和仓库操作", "",
              true, true, true, 1},
  };
  return builtins;
}

std::string NormalizeID(std::string_view id) { return FoldCase(TrimSpace(id)); }

nlohmann::ordered_json ToJson(const Profile& p) {
  nlohmann::ordered_json j;
  j["id"] = p.ID;
  j["name"] = p.Name;
  j["executor"] = p.Executor;
  j["provider"] = p.Provider;
  j["model"] = p.Model;
  j["description"] = p.Description;
  if (!p.SystemPrompt.empty()) j["systemPrompt"] = p.SystemPrompt;
  j["default"] = p.Default;
  j["enabled"] = p.Enabled;
  j["builtIn"] = p.BuiltIn;
  j["revision"] = p.Revision;
  return j;
}

// nlohmann finds this by argument-dependent lookup, which lets a Profile be assigned straight into
// an ordered_json.
void to_json(nlohmann::ordered_json& j, const Profile& p) { j = ToJson(p); }

Status FromJson(const nlohmann::json& j, Profile* out) {
  static constexpr std::array<std::string_view, 11> kFields = {
      "id",           "name",    "executor", "provider", "model",   "description",
      "systemPrompt", "default", "enabled",  "builtIn",  "revision"};
  // Null succeeds and changes nothing, so a null in an agents array becomes a default Profile,
  // whose empty id the registry's Validate then refuses.
  if (j.is_null()) return {};
  if (!j.is_object()) return std::unexpected(json::UnmarshalError(j.type_name(), "a profile"));
  for (const auto& [key, v] : j.items()) {
    // The chain below compares the spelling from kFields, while the decoders get the key as
    // written for their error text.
    const std::string_view* field = json::MatchField(kFields, key);
    if (v.is_null() || field == nullptr) continue;
    std::string_view name = *field;
    Status s;
    if (name == "id") {
      s = DecodeString(key, v, &out->ID);
    } else if (name == "name") {
      s = DecodeString(key, v, &out->Name);
    } else if (name == "executor") {
      s = DecodeString(key, v, &out->Executor);
    } else if (name == "provider") {
      s = DecodeString(key, v, &out->Provider);
    } else if (name == "model") {
      s = DecodeString(key, v, &out->Model);
    } else if (name == "description") {
      s = DecodeString(key, v, &out->Description);
    } else if (name == "systemPrompt") {
      s = DecodeString(key, v, &out->SystemPrompt);
    } else if (name == "default") {
      s = DecodeBool(key, v, &out->Default);
    } else if (name == "enabled") {
      s = DecodeBool(key, v, &out->Enabled);
    } else if (name == "builtIn") {
      s = DecodeBool(key, v, &out->BuiltIn);
    } else {
      // Only revision is left here; a name added to kFields without its own branch would land here
      // too.
      s = DecodeInt(key, v, &out->Revision);
    }
    if (!s) return s;
  }
  return {};
}

Status FromJson(const nlohmann::json& j, File* out) {
  static constexpr std::array<std::string_view, 2> kFields = {"schemaVersion", "agents"};
  if (j.is_null()) return {};
  if (!j.is_object()) return std::unexpected(json::UnmarshalError(j.type_name(), "an agent file"));
  for (const auto& [key, v] : j.items()) {
    const std::string_view* field = json::MatchField(kFields, key);
    if (v.is_null() || field == nullptr) continue;
    if (*field == "schemaVersion") {
      if (auto s = DecodeInt(key, v, &out->SchemaVersion); !s) return s;
      continue;
    }
    if (!v.is_array()) return std::unexpected(TypeError(key, v, "array"));
    // A second key that differs only in letter case replaces the earlier list instead of adding to
    // it.
    out->Agents.clear();
    for (const auto& item : v) {
      Profile p;
      if (auto s = FromJson(item, &p); !s) return s;
      out->Agents.push_back(std::move(p));
    }
  }
  return {};
}

}  // namespace tulm::agent
