/*
 * Fills this process's environment from the shared paths and then from the desktop database.
 * SyncEnv sets the base variables first, as they need no database, then passes one connection to
 * SyncPelmarookEnv for the hosted service and to SyncRuntimeSettings for the package indexes. A
 * missing table is not an error, since an older database may lack it. Other failures end the sync,
 * and variables set up to then keep their new values.
 */
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <set>

#include "base/env.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "common/paths.h"
#include "dazazuz/launcher.h"
#include "dazazuz/sync.h"
#include "internal/noderuntime/noderuntime.h"
#include "internal/sqlite/sqlite.h"

namespace tulm::dazazuz {

namespace {

using namespace std::chrono_literals;

void SetEnv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

// Keeps what the user chose.
void SetDefaultEnv(const char* name, const char* value) {
  // An empty value counts as unset and is replaced too.
  if (Getenv(name).empty()) ::setenv(name, value, 1);
}

Error NullColumn(int index, std::string_view name) {
  return Errorf("sql: Scan error on column index {}, name {}: converting NULL to string is unsupported", index,
                Quote(name));
}

// The NULL or empty column gives the default.
std::string NullStringOrDefault(const sqlite::Value& v, std::string_view def) {
  std::string text = sqlite::TextOf(v).value_or("");
  return text.empty() ? std::string(def) : text;
}

void SyncTerminalBaseEnv() {
  const common::SharedPaths& paths = common::Paths();
  ToolDirs dirs{.resources_dir = paths.ResourcesDir,
                .user_data_dir = paths.UserDataDir,
                .venv_dir = paths.VenvDir,
                .managed_node_bin_dir = ""};
  // A failure here is not reported: the directory stays "" and ToolPathEntries leaves it out.
  if (auto node_dir = noderuntime::ManagedNodeDir()) {
    dirs.managed_node_bin_dir = noderuntime::ManagedNodeBinDir(*node_dir);
  }
  // ComposePath keeps only the first of equal entries, so running this again with the same
  // directories does not make PATH grow.
  SetEnv("PATH", ComposePath(ToolPathEntries(dirs), Getenv("PATH")));
  SetEnv("TULM_PRO_HOME", paths.UserDataDir);
  // Python would resolve a relative entry against its working directory, so in that case the
  // variable is left as it was.
  if (path::IsAbs(paths.ResourcesDir)) SetEnv("PYTHONPATH", path::Join({paths.ResourcesDir, "dazazuz"}));
  SetEnv("PYTHONIOENCODING", "UTF-8");
  SetDefaultEnv("UV_PYTHON", "3.12");
  SetDefaultEnv("UV_MANAGED_PYTHON", "true");
}

// "" when there is no such row or no meta table.
Result<std::string> QueryMetaValue(sqlite::SQLite& db, std::string_view field) {
  const sqlite::Value args[] = {std::string(field)};
  auto row = db.QueryRow("SELECT value FROM meta WHERE field = ?", args);
  if (!row) {
    if (Is(row.error(), sqlite::ErrNoRows()) || IsMissingSchemaError(row.error())) return std::string();
    return std::unexpected(Wrapf(row.error(), "query meta {}", Quote(field)));
  }
  // A row whose value is NULL is an error, unlike a row that is absent.
  auto text = sqlite::TextOf(row->at(0));
  if (!text) return std::unexpected(Wrapf(NullColumn(0, "value"), "query meta {}", Quote(field)));
  return *text;
}

Status SyncPelmarookEnv(sqlite::SQLite& db) {
  auto api = QueryMetaValue(db, "pelmarook-api");
  if (!api) return std::unexpected(api.error());
  auto stored_key = QueryMetaValue(db, "pelmarook-key");
  if (!stored_key) return std::unexpected(stored_key.error());
  // The key may be stored as a JSON string literal or as plain text, so both "abc" with its quotes
  // and bare abc give abc. The address is used as stored.
  std::string key = ParseMetaJSONString(*stored_key);

  // The last of the three queries. Nothing is exported before all have succeeded, so a failure
  // cannot leave a mix of old and new service variables.
  auto row = db.QueryRow("SELECT model, fast_model, chat_model FROM provider WHERE type = 'pelm' AND is_custom = 0");
  if (!row) {
    if (Is(row.error(), sqlite::ErrNoRows()) || IsMissingSchemaError(row.error())) return {};
    return std::unexpected(Wrapf(row.error(), "query pelmarook provider"));
  }
  std::string base_url = PelmarookBaseURL(*api);
  std::string model = NullStringOrDefault(row->at(0), "auto");
  std::string fast_model = NullStringOrDefault(row->at(1), "tulm-fast");
  std::string chat_model = NullStringOrDefault(row->at(2), "tulm-chat");
  SetEnv("MODEL_PROVIDER", "pelmarook");
  SetEnv("PELMAROOK_API_KEY", key);
  SetEnv("OPENAI_API_KEY", key);
  // Keeps the address as stored, while the BASE_URL variables get the "/v1" form; SyncConfig reads
  // this one and does the conversion itself.
  SetEnv("PELMAROOK_API", *api);
  SetEnv("PELMAROOK_BASE_URL", base_url);
  SetEnv("OPENAI_BASE_URL", base_url);
  SetEnv("PELMAROOK_MODEL", model);
  SetEnv("OPENAI_MODEL", model);
  SetEnv("PELMAROOK_FAST_MODEL", fast_model);
  SetEnv("OPENAI_FAST_MODEL", fast_model);
  SetEnv("PELMAROOK_CHAT_MODEL", chat_model);
  SetEnv("OPENAI_CHAT_MODEL", chat_model);
  return {};
}

// The same index goes to pip and uv, and both environment variables for the project point at the
// shared venv. If the mirror lookup then fails, these variables are already set.
Status ApplyPipIndexEnv(const std::string& index) {
  const std::string& venv = common::Paths().VenvDir;
  SetEnv("PIP_FIND_LINKS", index);
  SetEnv("PIP_INDEX_URL", index);
  SetEnv("UV_INDEX", index);
  SetEnv("UV_SYSTEM_CERTS", "true");
  SetEnv("UV_PROJECT_ENVIRONMENT", venv);
  SetEnv("VIRTUAL_ENV", venv);
  // The host is looked for anywhere in the address. When it is found, the two mirror variables are
  // not touched.
  if (index.find(kOfficialPythonFileHost) != std::string::npos) return {};
  auto mirror = noderuntime::CurrentPackageMirror();
  if (!mirror) return std::unexpected(mirror.error());
  SetEnv("UV_PYTHON_INSTALL_MIRROR", mirror->base_url + "/-/binary/python-build-standalone/");
  SetEnv("PLAYWRIGHT_CDN_MIRRORS", mirror->base_url + "/-/binary/playwright");
  return {};
}

// Other runtime fields are accepted and ignored, so a new kind of setting does not stop the sync.
Status ApplyRuntimeSetting(const std::string& field, const std::string& value) {
  if (field == "pip_index") return ApplyPipIndexEnv(value);
  if (field == "npm_registry") SetEnv("NPM_CONFIG_REGISTRY", value);
  return {};
}

Status SyncRuntimeSettings(sqlite::SQLite& db) {
  auto rows = db.Query("SELECT field, value FROM setting WHERE category = 'runtime'");
  if (!rows) {
    if (IsMissingSchemaError(rows.error())) return {};
    return std::unexpected(Wrapf(rows.error(), "query runtime settings"));
  }
  // Rows take effect one by one, so a NULL or a failing setting ends the loop with the earlier
  // rows already applied.
  for (const sqlite::Row& row : *rows) {
    auto field = sqlite::TextOf(row.at(0));
    if (!field) return std::unexpected(Wrapf(NullColumn(0, "field"), "scan runtime setting"));
    auto value = sqlite::TextOf(row.at(1));
    if (!value) return std::unexpected(Wrapf(NullColumn(1, "value"), "scan runtime setting"));
    // An empty setting leaves whatever the environment already holds.
    if (value->empty()) continue;
    log::Debug("SyncEnv: applying setting", {{"field", *field}, {"value", WithoutUserInfo(*value)}});
    if (auto st = ApplyRuntimeSetting(*field, *value); !st) return st;
  }
  return {};
}

}  // namespace

// Order decides which program is found first: resources come before user data and the venv, and
// managed Node.js comes last. Each base is tested by itself, so one unusable directory does not
// remove the others.
std::vector<std::string> ToolPathEntries(const ToolDirs& dirs) {
  auto usable = [](const std::string& base) { return !base.empty() && path::IsAbs(base); };
  std::vector<std::string> out;
  if (usable(dirs.resources_dir)) {
    out.push_back(path::Join({dirs.resources_dir, "bin"}));
    out.push_back(path::Join({dirs.resources_dir, "bin-linux"}));
  }
  if (usable(dirs.user_data_dir)) out.push_back(path::Join({dirs.user_data_dir, "bin"}));
  if (usable(dirs.venv_dir)) out.push_back(path::Join({dirs.venv_dir, "bin"}));
  if (usable(dirs.user_data_dir)) out.push_back(path::Clean(dirs.user_data_dir));
  if (usable(dirs.managed_node_bin_dir)) out.push_back(path::Clean(dirs.managed_node_bin_dir));
  return out;
}

std::string ComposePath(const std::vector<std::string>& front, std::string_view current_path) {
  std::vector<std::string> entries = front;
  for (std::string& e : Split(current_path, ":")) entries.push_back(std::move(e));
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& e : entries) {
    // An empty PATH entry stands for the working directory, so dropping it changes where programs
    // are searched.
    if (e.empty()) continue;
    std::string clean = path::Clean(e);
    // Compared after cleaning: front {"/a/bin"} with "/usr/bin/:/a/bin::/usr/bin" gives
    // "/a/bin:/usr/bin".
    if (seen.insert(clean).second) out.push_back(std::move(clean));
  }
  return JoinStrings(out, ":");
}

std::string PelmarookBaseURL(std::string_view address) {
  while (address.ends_with("/")) address.remove_suffix(1);
  if (address.empty() || address.ends_with("/v1")) return std::string(address);
  return std::string(address) + "/v1";
}

std::string ParseMetaJSONString(std::string_view stored) {
  auto v = json::Parse(stored);
  // Valid JSON of another type, such as 123, is returned as its text, just like input that does
  // not parse.
  if (v && v->is_string()) return v->get<std::string>();
  return std::string(stored);
}

std::string WithoutUserInfo(std::string_view address) {
  size_t scheme = address.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t end = address.find_first_of("/?#", start);
  std::string_view authority = address.substr(start, end == std::string_view::npos ? end : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  return std::string(address.substr(0, start)) + std::string(address.substr(start + at + 1));
}

// Relies on the wording of SQLite's message; a missing column does not match and remains an error.
bool IsMissingSchemaError(const Error& err) { return err.Message().find("no such table") != std::string::npos; }

Status SyncEnv() {
  const std::string& db_path = common::Paths().DesktopDBPath;
  log::Debug("SyncEnv", {{"dbPath", db_path}});
  SyncTerminalBaseEnv();

  // A relative path would name a file in the working directory, which is
  // never the desktop application's database.
  struct stat st;
  if (!path::IsAbs(db_path) || stat(db_path.c_str(), &st) != 0) {
    log::Debug("SyncEnv: dbPath does not exist, skipping sync");
    return {};
  }
  auto db = sqlite::NewSqlite(db_path + "?mode=ro", 1, 1, 5s);
  if (!db) return std::unexpected(Wrapf(db.error(), "open tulm db"));
  Status result = SyncPelmarookEnv(**db);
  // Runtime settings are applied only if the service variables went through. Keeping the result
  // instead of returning early lets the connection be closed in both cases.
  if (result) result = SyncRuntimeSettings(**db);
  (void)(*db)->Close();  // read-only: nothing to lose on close
  return result;
}

}  // namespace tulm::dazazuz
