// tulmpro.toml: the program's own settings (work root, log level, default
// agent and agent profiles). The program never sets `workdir` or the log
// level itself; every writer keeps them.
#ifndef TULM_INTERNAL_CONFIG_APPFILE_H_
#define TULM_INTERNAL_CONFIG_APPFILE_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "internal/config/store.h"

namespace tulm::config {

struct AppLogSection {
  std::string Level;  // "level"

  bool operator==(const AppLogSection&) const = default;
};

struct AppAgentEntry {
  std::string Name;          // "name"
  std::string Executor;      // "executor"
  std::string Provider;      // "provider"
  std::string Model;         // "model"
  std::string Description;   // "description"
  std::string SystemPrompt;  // "system_prompt"
  bool Enabled = false;      // "enabled", always written

  bool operator==(const AppAgentEntry&) const = default;
};

struct AppFile {
  int64_t SchemaVersion = 0;                    // "schema_version"
  std::string WorkDir;                          // "workdir"
  std::string DefaultAgent;                     // "default_agent"
  AppLogSection Log;                            // [log]
  std::map<std::string, AppAgentEntry> Agents;  // [agents.<id>]

  // The work root: the home directory's "tulmwork" when unset, "~" and "~/"
  // expanded, anything else cleaned. Fails only without a home directory.
  Result<std::string> ResolveWorkDir() const;
  // The logger's level number: -4 debug, 4 warn(ing), 8 error, else 0.
  int SlogLevel() const;

  bool operator==(const AppFile&) const = default;
};

// The record when the file does not exist.
AppFile DefaultAppFile();

// The file in its documented key order; the TOML codec of Store<AppFile>.
Result<std::string> MarshalToml(const AppFile& file);
Status UnmarshalToml(std::string_view text, AppFile* out);

// The store of tulmpro.toml in a configuration directory.
Store<AppFile> AppConfigStore(const std::string& dir);
Result<AppFile> AppConfigLoad(const std::string& dir);

}  // namespace tulm::config

#endif  // TULM_INTERNAL_CONFIG_APPFILE_H_
