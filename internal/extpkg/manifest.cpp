// Finding the packages below the extension roots and reading their
// manifests.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "base/fileio.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "common/paths.h"
#include "internal/extpkg/extpkg.h"

namespace tulm::extpkg {

namespace manifest_detail {

// A manifest is a small file; anything larger is not one.
constexpr size_t kMaxManifestBytes = 4 << 20;

// Null counts as absent and leaves out as it was. The items are gathered in a local list first, so
// a failure halfway, as with ["a", 1], does not leave out half filled.
Status DecodeStringList(const Json& v, std::string_view field, std::vector<std::string>& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return std::unexpected(json::FieldTypeError(v, field, "[]string"));
  std::vector<std::string> items;
  for (const Json& item : v) {
    if (!item.is_string()) return std::unexpected(json::FieldTypeError(item, field, "string"));
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return {};
}

// Same contract as DecodeStringList: null changes nothing, and out is replaced only once every
// value has proved to be a string.
Status DecodeStringMap(const Json& v, std::string_view field, std::map<std::string, std::string>& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return std::unexpected(json::FieldTypeError(v, field, "map[string]string"));
  std::map<std::string, std::string> items;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it->is_string()) return std::unexpected(json::FieldTypeError(*it, field, "string"));
    items[it.key()] = it->get<std::string>();
  }
  out = std::move(items);
  return {};
}

// An empty field name stands for the manifest as a whole, which gets its own kind of error because
// there is no member to name.
Status RequireObject(const Json& v, std::string_view field) {
  if (v.is_object()) return {};
  return std::unexpected(field.empty() ? json::UnmarshalError(v, "extension manifest")
                                       : json::FieldTypeError(v, field, "object"));
}

Result<MCPConfig> DecodeMCPConfig(const Json& v) {
  if (auto st = RequireObject(v, "mcp_config"); !st) return std::unexpected(st.error());
  static constexpr std::array<std::string_view, 3> kFields = {"command", "args", "env"};
  MCPConfig c;
  for (const auto& [name, value] : json::MatchMembers(v, kFields)) {
    // Starts as success. At most one of the comparisons below matches a given name, so the check
    // at the end sees that member's result.
    Status st;
    if (name == "command") st = json::DecodeField(*value, name, c.Command);
    if (name == "args") st = DecodeStringList(*value, name, c.Args);
    if (name == "env") st = DecodeStringMap(*value, name, c.Env);
    if (!st) return std::unexpected(st.error());
  }
  return c;
}

Result<ServerSpec> DecodeServer(const Json& v) {
  if (auto st = RequireObject(v, "server"); !st) return std::unexpected(st.error());
  static constexpr std::array<std::string_view, 3> kFields = {"type", "entry_point", "mcp_config"};
  ServerSpec s;
  for (const auto& [name, value] : json::MatchMembers(v, kFields)) {
    Status st;
    if (name == "type") st = json::DecodeField(*value, name, s.Type);
    if (name == "entry_point") st = json::DecodeField(*value, name, s.EntryPoint);
    // A null mcp_config leaves MCP unset, just as a missing one does, and the package is then not
    // runnable. An empty object does set it, which is enough for a Node package with an entry
    // point.
    if (name == "mcp_config" && !value->is_null()) {
      auto c = DecodeMCPConfig(*value);
      if (!c) return std::unexpected(c.error());
      s.MCP = std::move(*c);
    }
    if (!st) return std::unexpected(st.error());
  }
  return s;
}

Result<UserConfigField> DecodeUserConfigField(const Json& v) {
  UserConfigField f;
  // A null description still yields a field, with its initial values, so the caller records the
  // key.
  if (v.is_null()) return f;
  if (auto st = RequireObject(v, "user_config"); !st) return std::unexpected(st.error());
  static constexpr std::array<std::string_view, 6> kFields = {"type",     "title",     "description",
                                                              "required", "sensitive", "default"};
  for (const auto& [name, value] : json::MatchMembers(v, kFields)) {
    Status st;
    if (name == "type") st = json::DecodeField(*value, name, f.Type);
    if (name == "title") st = json::DecodeField(*value, name, f.Title);
    if (name == "description") st = json::DecodeField(*value, name, f.Description);
    if (name == "required") st = json::DecodeField(*value, name, f.Required);
    if (name == "sensitive") st = json::DecodeField(*value, name, f.Sensitive);
    // Copied as it is, without a type check, since a default may be text, a number, a boolean or
    // something else. What it means as text is decided when placeholders are expanded.
    if (name == "default") f.Default = json::Copy(*value);
    if (!st) return std::unexpected(st.error());
  }
  return f;
}

// Follows symbolic links, so a linked folder counts. A path that cannot be examined is treated as
// no folder.
bool IsDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Sorted names of a folder's entries; an error when it cannot be listed.
Result<std::vector<std::string>> ListNames(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> out;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(Error(ec.message()));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(Error(ec.message()));
    out.push_back(it->path().filename().string());
  }
  // Directory iteration has no defined order; sorting makes the result the same on each run.
  std::sort(out.begin(), out.end());
  return out;
}

// The manifest paths root/*/*/manifest.json in lexical order. A root that
// does not exist has none; one that cannot be listed is an error.
Result<std::vector<std::string>> ManifestPaths(const std::string& root) {
  struct stat st {};
  // Only "does not exist" counts as an empty root. Other failures, such as a missing permission,
  // go on to ListNames, which turns them into an error.
  if (::stat(root.c_str(), &st) != 0 && errno == ENOENT) return std::vector<std::string>{};
  auto firsts = ListNames(root);
  if (!firsts) return std::unexpected(firsts.error());
  std::vector<std::string> out;
  for (const std::string& first : *firsts) {
    std::string level1 = root + "/" + first;
    if (!IsDir(level1)) continue;
    auto seconds = ListNames(level1);
    // Unlike the root itself, a first-level folder that cannot be listed is skipped, so that it
    // does not hide its neighbours.
    if (!seconds) continue;
    for (const std::string& second : *seconds) {
      std::string candidate = level1 + "/" + second + "/manifest.json";
      // lstat finds a link even when its target is gone. Such a manifest is still listed, and Scan
      // then reports it as unreadable instead of passing over it in silence. For a plain file at
      // the second level the call simply fails.
      if (::lstat(candidate.c_str(), &st) == 0) out.push_back(std::move(candidate));
    }
  }
  // Needed although both levels were sorted: the names "a" and "a-b" sort in that order, but
  // "a-b/x" comes before "a/x" because "-" is less than "/". The order decides which duplicate
  // wins in Scan.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace manifest_detail

// Gives at most one built-in root, followed by the user root. The order matters: Scan lets later
// roots replace earlier ones, so a user's package overrides a built-in one of the same name.
std::vector<Root> RootsFor(std::string_view resources_dir, std::string_view user_data_dir) {
  std::vector<Root> roots;
  if (!resources_dir.empty()) {
    for (std::string candidate : {path::Join({resources_dir, "..", "..", "extensions"}),
                                  path::Join({resources_dir, "..", "extra_resources", "extensions"})}) {
      if (manifest_detail::IsDir(candidate)) {
        roots.push_back(Root{std::move(candidate)});
        break;
      }
    }
  }
  // Added without checking that it exists; ManifestPaths treats a missing folder as one without
  // packages.
  if (!user_data_dir.empty()) roots.push_back(Root{path::Join({user_data_dir, "extensions"})});
  return roots;
}

std::vector<Root> DefaultRoots() { return RootsFor(common::Paths().ResourcesDir, common::Paths().UserDataDir); }

// Decodes the members it knows and stops at the first one of a wrong type. A missing name is
// accepted here and Dir stays unset; ReadManifest takes care of both.
Result<Manifest> Manifest::FromJson(const Json& v) {
  using namespace manifest_detail;
  if (auto st = RequireObject(v, ""); !st) return std::unexpected(st.error());
  static constexpr std::array<std::string_view, 8> kFields = {
      "name", "version", "display_name", "description", "keywords", "type", "server", "user_config"};
  Manifest m;
  for (const auto& [name, value] : json::MatchMembers(v, kFields)) {
    Status st;
    if (name == "name") st = json::DecodeField(*value, name, m.Name);
    if (name == "version") st = json::DecodeField(*value, name, m.Version);
    if (name == "display_name") st = json::DecodeField(*value, name, m.DisplayName);
    if (name == "description") st = json::DecodeField(*value, name, m.Description);
    if (name == "keywords") st = DecodeStringList(*value, name, m.Keywords);
    if (name == "type") st = json::DecodeField(*value, name, m.Type);
    if (name == "server" && !value->is_null()) {
      auto s = DecodeServer(*value);
      if (!s) return std::unexpected(s.error());
      m.Server = std::move(*s);
    }
    if (name == "user_config" && !value->is_null()) {
      if (auto obj = RequireObject(*value, name); !obj) return std::unexpected(obj.error());
      // The keys are the package's own option names, so each member is taken with its exact
      // spelling and not matched against a list of known fields.
      for (auto it = value->begin(); it != value->end(); ++it) {
        auto field = DecodeUserConfigField(*it);
        if (!field) return std::unexpected(field.error());
        m.UserConfig[it.key()] = std::move(*field);
      }
    }
    if (!st) return std::unexpected(st.error());
  }
  return m;
}

// Missing parts are written as null, which FromJson reads as absent, so a server without
// mcp_config keeps that state when it is read back.
Json Manifest::ServerJson() const {
  if (!Server) return nullptr;
  Json mcp_config = nullptr;
  if (Server->MCP) {
    mcp_config = Json{{"command", Server->MCP->Command}, {"args", Server->MCP->Args}, {"env", Server->MCP->Env}};
  }
  return Json{{"type", Server->Type}, {"entry_point", Server->EntryPoint}, {"mcp_config", std::move(mcp_config)}};
}

Json Manifest::UserConfigJson() const {
  // Starts as an object so that a package without options gives {} and not null.
  Json out = Json::object();
  for (const auto& [key, f] : UserConfig) {
    out[key] = Json{{"type", f.Type},         {"title", f.Title},         {"description", f.Description},
                    {"required", f.Required}, {"sensitive", f.Sensitive}, {"default", f.Default}};
  }
  return out;
}

bool Manifest::IsConversationTool() const {
  return Type == "conversation-tool" || std::find(Keywords.begin(), Keywords.end(), "conversation-tool") != Keywords.end();
}

// mcp_config is required for Node packages too, although their command is not used: BuildCommand
// takes the arguments and the environment from it.
bool Manifest::Runnable() const {
  if (Name.empty() || !Server || !Server->MCP) return false;
  if (IsNode()) return !Server->EntryPoint.empty();
  return !Server->MCP->Command.empty();
}

// Trimming serves only to detect a blank name; a usable display name is returned with its
// surrounding spaces.
std::string Manifest::Label() const { return TrimSpace(DisplayName).empty() ? Name : DisplayName; }

// Reading, parsing and decoding each pass their error on to the caller. On success Dir is the
// folder of the file, which BuildCommand later uses for ${__dirname} and the entry point.
Result<Manifest> ReadManifest(const std::string& file) {
  auto bytes = fileio::ReadFile(file, manifest_detail::kMaxManifestBytes);
  if (!bytes) return std::unexpected(bytes.error());
  auto parsed = json::Parse(*bytes);
  if (!parsed) return std::unexpected(parsed.error());
  auto m = Manifest::FromJson(*parsed);
  if (!m) return std::unexpected(m.error());
  // The name becomes the key in Scan, so a manifest without one could not be told apart from
  // others.
  if (TrimSpace(m->Name).empty()) return std::unexpected(Error("extension manifest has no name"));
  m->Dir = path::Dir(file);
  return m;
}

// Merges the roots into one map by manifest name. A root or manifest that fails is logged and
// skipped, so one broken package does not hide the rest.
std::map<std::string, Manifest> Scan(const std::vector<Root>& roots) {
  std::map<std::string, Manifest> out;
  for (const Root& root : roots) {
    if (root.Path.empty()) continue;
    auto paths = manifest_detail::ManifestPaths(root.Path);
    if (!paths) {
      log::Warn("scan extensions failed", {{"root", root.Path}, {"error", paths.error()}});
      continue;
    }
    for (const std::string& p : *paths) {
      auto m = ReadManifest(p);
      if (!m) {
        log::Warn("skip unreadable extension manifest", {{"path", p}, {"error", m.error()}});
        continue;
      }
      // Copied out first, because *m is moved from in the same call that needs the key.
      std::string name = m->Name;
      // Replaces an earlier package of that name as a whole, Dir included; nothing is merged from
      // the one it displaces.
      out.insert_or_assign(std::move(name), std::move(*m));
    }
  }
  return out;
}

std::map<std::string, Manifest> ConversationTools(const std::map<std::string, Manifest>& manifests) {
  std::map<std::string, Manifest> out;
  for (const auto& [name, m] : manifests) {
    if (m.IsConversationTool() && m.Runnable()) out.emplace(name, m);
  }
  return out;
}

// Describes the manifests by path, modification time and size, without reading them, so that two
// results can be compared to notice a change. With no manifest at all the result is the text
// "null", not an empty list.
std::string RootsSignature(const std::vector<Root>& roots) {
  Json entries = Json::array();
  std::vector<std::tuple<std::string, int64_t, int64_t>> found;
  for (const Root& root : roots) {
    if (root.Path.empty()) continue;
    auto paths = manifest_detail::ManifestPaths(root.Path);
    // Left out without a log entry; Scan is the one that warns about a root it cannot list.
    if (!paths) continue;
    for (const std::string& p : *paths) {
      struct stat st {};
      // stat follows links, so the time and size are those of the target, and a link without a
      // target adds no entry.
      if (::stat(p.c_str(), &st) != 0) continue;
      // Widened before the multiplication so that it is done in 64 bits. 2 s and 5 ns give
      // 2000000005.
      int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
      found.emplace_back(p, ns, static_cast<int64_t>(st.st_size));
    }
  }
  if (found.empty()) return "null";
  // Sorted across all roots, so listing the same roots in another order gives the same signature.
  std::sort(found.begin(), found.end());
  for (auto& [p, ns, size] : found) entries.push_back(Json::array({p, ns, size}));
  return json::Encode(entries);
}

}  // namespace tulm::extpkg
