/*
 * Converts the settings record to TOML text and back, and derives the work root and log level from
 * it. Writing is done by hand, which fixes the key order and leaves out empty strings; reading
 * goes through toml++ and checks the type of every known key. The two must stay in step: what the
 * writer omits has to decode to the same empty value. AppConfigStore joins both to a Store, which
 * does the file access and locking.
 */
#include "internal/config/appfile.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <cstdlib>
#include <type_traits>

#include "base/path.h"
#include "base/strings.h"
#include "common/paths.h"

namespace tulm::config {

namespace {

// A TOML basic string. Invalid UTF-8 would make the file unreadable, so it
// is replaced.
std::string TomlString(std::string_view s) {
  std::string out = "\"";
  for (char ch : ToValidUtf8(s)) {
    // Bytes of multi-byte characters are 0x80 and up. As a signed char they would be negative,
    // pass the c < 0x20 test below and be escaped one by one.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// Quotes an id unless it is a valid bare key. Unquoted, a.b would mean table b inside table a, and
// an empty id would not parse.
std::string TomlKey(std::string_view key) {
  bool bare = !key.empty();
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) bare = false;
  }
  return bare ? std::string(key) : TomlString(key);
}

// Leaving out an empty value loses nothing, since GetValue keeps the field's empty default for a
// missing key. The key is written as is, so it must be a valid bare key.
void PutString(std::string& out, std::string_view key, const std::string& value) {
  if (!value.empty()) out += fmt::format("{} = {}\n", key, TomlString(value));
}

std::string TypeName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    default:
      return "date-time";
  }
}

Error Incompatible(std::string_view key, const toml::node& n, std::string_view want) {
  return Errorf("toml: incompatible types: key {} is a {}, want a {}", Quote(key), TypeName(n),
                want);
}

// A missing key leaves *out as it is. T is std::string, int64_t or bool.
template <typename T>
Status GetValue(const toml::table& t, std::string_view key, T* out) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return {};
  // Matches the exact node type without converting, so schema_version = "1" is an error and not 1.
  const auto* v = n->as<T>();
  if (v == nullptr) {
    std::string_view want = std::is_same_v<T, bool>      ? "boolean"
                            : std::is_same_v<T, int64_t> ? "integer"
                                                         : "string";
    return std::unexpected(Incompatible(key, *n, want));
  }
  *out = v->get();
  return {};
}

// A missing table is an empty one.
Result<const toml::table*> GetTable(const toml::table& t, std::string_view key) {
  // Static because the caller receives a pointer to it. Otherwise the pointer leads into t, which
  // must outlive its use.
  static const toml::table kEmpty;
  const toml::node* n = t.get(key);
  if (n == nullptr) return &kEmpty;
  const auto* v = n->as_table();
  if (v == nullptr) return std::unexpected(Incompatible(key, *n, "table"));
  return v;
}

// Unknown keys are ignored. On an error *out may be partly filled, so the caller has to drop it.
Status DecodeAgent(std::string_view id, const toml::node& node, AppAgentEntry* out) {
  const auto* t = node.as_table();
  if (t == nullptr) return std::unexpected(Incompatible(id, node, "table"));
  Status results[] = {
      GetValue(*t, "name", &out->Name),
      GetValue(*t, "executor", &out->Executor),
      GetValue(*t, "provider", &out->Provider),
      GetValue(*t, "model", &out->Model),
      GetValue(*t, "description", &out->Description),
      GetValue(*t, "system_prompt", &out->SystemPrompt),
      GetValue(*t, "enabled", &out->Enabled),
  };
  // All keys have been decoded by now; the first failure in the order of the list is reported.
  for (auto& s : results) {
    if (!s) return s;
  }
  return {};
}

std::string HomeDir() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

}  // namespace

AppFile DefaultAppFile() {
  AppFile f;
  f.SchemaVersion = 1;
  return f;
}

// The top-level keys must come before the first table header, because TOML assigns every key after
// a header to that table.
Result<std::string> MarshalToml(const AppFile& file) {
  std::string out = fmt::format("schema_version = {}\n", file.SchemaVersion);
  PutString(out, "workdir", file.WorkDir);
  PutString(out, "default_agent", file.DefaultAgent);
  if (!file.Log.Level.empty()) {
    out += "\n[log]\n";
    PutString(out, "level", file.Log.Level);
  }
  // The map iterates in id order, so equal records give identical text whatever the order of
  // insertion.
  for (const auto& [id, a] : file.Agents) {
    out += fmt::format("\n[agents.{}]\n", TomlKey(id));
    PutString(out, "name", a.Name);
    PutString(out, "executor", a.Executor);
    PutString(out, "provider", a.Provider);
    PutString(out, "model", a.Model);
    PutString(out, "description", a.Description);
    PutString(out, "system_prompt", a.SystemPrompt);
    out += fmt::format("enabled = {}\n", a.Enabled);
  }
  return out;
}

// Decodes into a local record and moves it to *out at the end, so a failure leaves *out untouched
// and a success replaces it whole. The local starts from AppFile's own defaults, not
// DefaultAppFile: a text without schema_version yields 0, not 1.
Status UnmarshalToml(std::string_view text, AppFile* out) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(Errorf("toml: line {} (column {}): {}", e.source().begin.line,
                                  e.source().begin.column, e.description()));
  }
  AppFile f;
  Status scalars[] = {
      GetValue(root, "schema_version", &f.SchemaVersion),
      GetValue(root, "workdir", &f.WorkDir),
      GetValue(root, "default_agent", &f.DefaultAgent),
  };
  for (auto& s : scalars) {
    if (!s) return s;
  }
  auto log = GetTable(root, "log");
  if (!log) return std::unexpected(log.error());
  if (auto s = GetValue(**log, "level", &f.Log.Level); !s) return s;
  auto agents = GetTable(root, "agents");
  if (!agents) return std::unexpected(agents.error());
  for (const auto& [key, node] : **agents) {
    AppAgentEntry entry;
    if (auto s = DecodeAgent(key.str(), node, &entry); !s) return s;
    f.Agents[std::string(key.str())] = std::move(entry);
  }
  *out = std::move(f);
  return {};
}

Result<std::string> AppFile::ResolveWorkDir() const {
  std::string_view dir = TrimSpace(WorkDir);
  // Only a lone ~ or one followed by a slash or backslash stands for the home directory; ~user/x
  // is treated as an ordinary path.
  bool needs_home = dir.empty() || dir == "~" || dir.starts_with("~/") || dir.starts_with("~\\");
  if (!needs_home) return path::Clean(dir);
  std::string home = HomeDir();
  if (home.empty()) return std::unexpected(Error("$HOME is not defined"));
  if (dir.empty()) return path::Join({home, "tulmwork"});
  // Has to be handled before the substr(2) below, which would throw on a one-character string.
  if (dir == "~") return home;
  // Drops the two-character prefix: with /home/me as home, ~/projects/x gives /home/me/projects/x.
  return path::Join({home, dir.substr(2)});
}

// Case and surrounding spaces don't matter, so " WARNING " gives 4. Unknown names fall back to 0
// without an error.
int AppFile::SlogLevel() const {
  std::string level = AsciiLower(TrimSpace(Log.Level));
  if (level == "debug") return -4;
  if (level == "warn" || level == "warning") return 4;
  if (level == "error") return 8;
  return 0;
}

Store<AppFile> AppConfigStore(const std::string& dir) {
  return NewStoreWithCodec<AppFile>(common::ConfigFilePath(dir), DefaultAppFile,
                                    TOMLCodec<AppFile>());
}

Result<AppFile> AppConfigLoad(const std::string& dir) { return AppConfigStore(dir).Read(); }

}  // namespace tulm::config
