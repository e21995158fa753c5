// The agent profiles of the running server: kept in memory, persisted in the
// `default_agent` key and `agents` table of tulmpro.toml. The built-in
// profiles are always present and exactly one enabled profile is the default.
#ifndef TULM_INTERNAL_AGENT_REGISTRY_H_
#define TULM_INTERNAL_AGENT_REGISTRY_H_

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/agent/profile.h"
#include "internal/config/appfile.h"

namespace tulm::agent {

class Registry {
 public:
  explicit Registry(config::Store<config::AppFile> store);

  // Reads tulmpro.toml again; on error the set in memory stays.
  Status Reload();
  // Copies, sorted by id; only the enabled ones when asked.
  std::vector<Profile> List(bool enabled_only) const;
  // The profile whose id equals the trimmed, lower-cased id.
  std::optional<Profile> Get(std::string_view id) const;
  // The first enabled default by id, else `codex` (enabled or not), else an
  // unstored `codex` profile. Its id is never empty.
  Profile Fallback() const;

  // Creates or replaces a profile in the file, then in memory. Both start
  // from the file's content under its lease, not from memory.
  Result<Profile> Put(const ContextPtr& ctx, Profile profile);
  Status Delete(const ContextPtr& ctx, std::string_view id);

 private:
  void Swap(File file);

  const config::Store<config::AppFile> store_;
  mutable std::shared_mutex mu_;
  File file_;  // guarded by mu_
};

// Migrates a legacy config/agents.json, loads tulmpro.toml and writes it
// when it does not exist yet.
Result<std::shared_ptr<Registry>> New(const std::string& config_dir);

}  // namespace tulm::agent

#endif  // TULM_INTERNAL_AGENT_REGISTRY_H_
