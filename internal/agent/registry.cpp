/*
 * Keeps the agent profiles in step between the TOML app file and a copy in memory. A load turns
 * the app file into a profile set, adds missing built-ins and validates the result before it
 * replaces the copy under mu_. Put and Delete do the same with the content the store hands them,
 * edit the set, write it back and swap it into memory through the store's callback. New has to
 * migrate before it writes an initial file, since migration only happens while no app file exists.
 */
#include "internal/agent/registry.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "base/fileio.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"

namespace tulm::agent {

namespace {

// Compares exactly, so the id must already be normalized. The pointer goes into the static list
// and stays valid.
const Profile* FindBuiltIn(std::string_view id) {
  for (const Profile& b : BuiltIns()) {
    if (b.ID == id) return &b;
  }
  return nullptr;
}

File FromAppFile(const config::AppFile& app) {
  // This is the version of the profile set (2), not that of the app file (1). Validate's version
  // check can therefore only fail for a set decoded from agents.json.
  File file{kSchemaVersion, {}};
  for (const auto& [key, entry] : app.Agents) {
    Profile p;
    p.ID = NormalizeID(key);
    p.Enabled = entry.Enabled;
    // The file stores no revision, so every profile read from it starts again at 1.
    p.Revision = 1;
    p.Provider = entry.Provider;
    p.SystemPrompt = entry.SystemPrompt;
    if (const Profile* b = FindBuiltIn(p.ID)) {
      // The file never names a built-in's name, executor or description.
      p.Name = b->Name;
      p.Executor = b->Executor;
      p.Description = b->Description;
      p.Model = entry.Model.empty() ? b->Model : entry.Model;
      p.BuiltIn = true;
    } else {
      p.Name = entry.Name;
      p.Executor = entry.Executor;
      p.Model = entry.Model;
      p.Description = entry.Description;
    }
    p.Default = EqualFold(app.DefaultAgent, p.ID);
    file.Agents.push_back(std::move(p));
  }
  return file;
}

// A missing built-in is added with its own flags, so codex comes in enabled and as the default. A
// file that makes another enabled profile the default therefore needs a codex entry, or Validate
// counts two defaults.
void MergeBuiltIns(File* file) {
  for (const Profile& b : BuiltIns()) {
    // Ids from agents.json are not normalized yet at this point, so "Codex" has to match here and
    // take the built-in's spelling.
    auto it = std::find_if(file->Agents.begin(), file->Agents.end(),
                           [&](const Profile& p) { return EqualFold(p.ID, b.ID); });
    if (it != file->Agents.end()) {
      it->ID = b.ID;
      it->BuiltIn = true;
    } else {
      file->Agents.push_back(b);
    }
  }
}

// Also normalizes the ids in place, which the later table keys and exact comparisons rely on. A
// failed call may leave some ids changed, so callers keep the set only on success.
Status Validate(File* file) {
  if (file->SchemaVersion != kSchemaVersion) {
    return std::unexpected(Errorf("unsupported agents schemaVersion {}", file->SchemaVersion));
  }
  std::vector<std::string> seen;
  int defaults = 0;
  for (Profile& p : file->Agents) {
    p.ID = NormalizeID(p.ID);
    if (p.ID.empty() || TrimSpace(p.Executor).empty()) {
      return std::unexpected(Error("agent id and executor are required"));
    }
    if (std::find(seen.begin(), seen.end(), p.ID) != seen.end()) {
      return std::unexpected(Errorf("duplicate agent {}", Quote(p.ID)));
    }
    seen.push_back(p.ID);
    // A disabled profile marked default is not counted, and so does not clash with the enabled
    // one; StoreInAppFile removes its mark.
    if (p.Enabled && p.Default) ++defaults;
  }
  if (defaults != 1) {
    return std::unexpected(
        Errorf("exactly one enabled default agent is required, got {}", defaults));
  }
  return {};
}

// Puts the profile part of the set into the app file; `workdir` and the log
// table keep what the file had. A disabled profile cannot be stored as the
// default, so the set drops that mark too and memory matches the file.
void StoreInAppFile(File* file, config::AppFile* app) {
  app->SchemaVersion = 1;
  app->DefaultAgent.clear();
  app->Agents.clear();
  for (Profile& p : file->Agents) {
    if (!p.Enabled) p.Default = false;
    config::AppAgentEntry entry;
    entry.Provider = p.Provider;
    entry.Model = p.Model;
    entry.SystemPrompt = p.SystemPrompt;
    entry.Enabled = p.Enabled;
    // A built-in's texts stay out of the entry because FromAppFile takes them from BuiltIns again.
    if (!p.BuiltIn) {
      entry.Name = p.Name;
      entry.Executor = p.Executor;
      entry.Description = p.Description;
    }
    app->Agents[p.ID] = std::move(entry);
    // After Validate exactly one profile still has the mark here, so this is set once.
    if (p.Default) app->DefaultAgent = p.ID;
  }
}

// Starts from an empty app file, for use where there is no file whose other settings need keeping.
config::AppFile ToAppFile(File file) {
  config::AppFile app;
  StoreInAppFile(&file, &app);
  return app;
}

File CurrentSet(const config::AppFile& app) {
  File file = FromAppFile(app);
  MergeBuiltIns(&file);
  return file;
}

// Writes what `bytes` gives (nullopt: nothing) only when the file does not
// exist, checked under the lease so that a file another process wrote first
// is kept. True when it wrote.
Result<bool> WriteIfAbsent(
    const config::Store<config::AppFile>& store,
    const std::function<Result<std::optional<std::string>>()>& bytes) {
  bool wrote = false;
  auto s = store.UpdateRaw(
      Context::Background(), config::kDefaultFileMode,
      [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
        if (current) return std::nullopt;
        auto next = bytes();
        // True only if bytes gave a text, not an error or nullopt. Should the write itself fail,
        // the error returned below hides this value.
        wrote = next && *next;
        return next;
      });
  if (!s) return std::unexpected(s.error());
  return wrote;
}

// Every failure here is only logged, so a bad legacy file does not stop the start.
void MigrateLegacyAgentsJSON(const config::Store<config::AppFile>& store,
                             const std::string& config_dir) {
  std::string legacy = path::Join({config_dir, "config", "agents.json"});
  auto text = fileio::ReadFile(legacy);
  if (!text) return;
  std::optional<std::pair<std::string_view, Error>> failed;
  // Decoding happens inside the callback, so an old file is neither parsed nor warned about once
  // the app file exists.
  auto wrote = WriteIfAbsent(store, [&]() -> Result<std::optional<std::string>> {
    // Records the step and returns nullopt, so nothing is written and the call still succeeds;
    // failed is what tells this case apart afterwards.
    auto fail = [&](std::string_view step, Error err) -> std::optional<std::string> {
      failed.emplace(step, std::move(err));
      return std::nullopt;
    };
    File file;
    auto parsed = json::Parse(*text);
    if (!parsed) return fail("decode", parsed.error());
    if (auto s = FromJson(*parsed, &file); !s) return fail("decode", s.error());
    MergeBuiltIns(&file);
    if (auto s = Validate(&file); !s) return fail("validate", s.error());
    return config::MarshalToml(ToAppFile(std::move(file)));
  });
  if (!wrote) failed.emplace("write toml", wrote.error());
  if (failed) {
    log::Warn(std::string("migrate legacy agents.json failed: ") + std::string(failed->first),
              {{"error", failed->second}});
    return;
  }
  // When another process wrote the app file first, the old file was not used and keeps its name.
  if (!*wrote) return;
  std::string migrated = legacy + ".migrated";
  // If the rename fails, the next start still does not migrate again, because the app file now
  // exists.
  if (std::rename(legacy.c_str(), migrated.c_str()) != 0) {
    log::Warn("migrate legacy agents.json: rename old file failed",
              {{"error", fileio::PathError("rename", legacy + " " + migrated, errno)}});
  }
}

}  // namespace

Registry::Registry(config::Store<config::AppFile> store) : store_(std::move(store)) {}

void Registry::Swap(File file) {
  std::unique_lock lk(mu_);
  file_ = std::move(file);
}

// Builds and validates the new set without holding mu_, so readers are held up only for the move
// in Swap.
Status Registry::Reload() {
  auto app = store_.Read();
  if (!app) return std::unexpected(app.error());
  File file = CurrentSet(*app);
  if (auto s = Validate(&file); !s) return s;
  Swap(std::move(file));
  return {};
}

std::vector<Profile> Registry::List(bool enabled_only) const {
  std::vector<Profile> out;
  {
    // The lock covers only the copying; sorting works on the copies.
    std::shared_lock lk(mu_);
    for (const Profile& p : file_.Agents) {
      if (!enabled_only || p.Enabled) out.push_back(p);
    }
  }
  std::sort(out.begin(), out.end(), [](const Profile& a, const Profile& b) { return a.ID < b.ID; });
  return out;
}

std::optional<Profile> Registry::Get(std::string_view id) const {
  std::string want = NormalizeID(id);
  std::shared_lock lk(mu_);
  for (const Profile& p : file_.Agents) {
    if (p.ID == want) return p;
  }
  return std::nullopt;
}

Profile Registry::Fallback() const {
  for (const Profile& p : List(true)) {
    if (p.Default) return p;
  }
  if (auto codex = Get("codex")) return *codex;
  // Reached only before a set has been loaded, while file_ is empty. A loaded set has passed
  // Validate, so the loop above finds its enabled default.
  Profile p;
  p.ID = "codex";
  p.Executor = "codex";
  p.Model = "auto";
  return p;
}

// The change builds next from the file, and the callback copies it into memory. Profiles other
// than the one put thus return to revision 1 in memory as well.
Result<Profile> Registry::Put(const ContextPtr& ctx, Profile profile) {
  profile.ID = NormalizeID(profile.ID);
  if (profile.ID.empty()) return std::unexpected(Error("agent id is required"));
  File next;
  auto change = [&](config::AppFile* app) -> Status {
    next = CurrentSet(*app);
    if (profile.Enabled && profile.Default) {
      // Moves the default by clearing every other mark. A new id matches nothing here and brings
      // its own mark when it is appended below.
      for (Profile& p : next.Agents) p.Default = EqualFold(p.ID, profile.ID);
    }
    auto existing = std::find_if(next.Agents.begin(), next.Agents.end(),
                                 [&](const Profile& p) { return p.ID == profile.ID; });
    if (existing != next.Agents.end()) {
      // Whether a profile is built in, and a built-in's name, executor and
      // description, never come from the request: the file cannot store
      // them, so memory and file would part ways.
      profile.BuiltIn = existing->BuiltIn;
      if (const Profile* b = FindBuiltIn(profile.ID)) {
        profile.Name = b->Name;
        profile.Executor = b->Executor;
        profile.Description = b->Description;
      }
      // The existing revision comes from the file and is 1, so a request with 0 gets 2 while one
      // with 7 keeps 7.
      if (profile.Revision <= existing->Revision) profile.Revision = existing->Revision + 1;
      *existing = profile;
    } else {
      profile.BuiltIn = false;
      if (profile.Revision <= 0) profile.Revision = 1;
      next.Agents.push_back(profile);
    }
    if (auto s = Validate(&next); !s) return s;
    StoreInAppFile(&next, app);
    return {};
  };
  auto written = store_.Update(ctx, change, [&](const config::AppFile&) { Swap(next); });
  if (!written) return std::unexpected(written.error());
  // Answers with the stored form, which may differ from the request: a disabled profile has lost
  // its default mark.
  for (const Profile& p : next.Agents) {
    if (p.ID == profile.ID) return p;
  }
  return profile;
}

Status Registry::Delete(const ContextPtr& ctx, std::string_view id) {
  std::string want = NormalizeID(id);
  File next;
  auto change = [&](config::AppFile* app) -> Status {
    File current = CurrentSet(*app);
    next = File{current.SchemaVersion, {}};
    bool found = false;
    for (Profile& p : current.Agents) {
      if (p.ID != want) {
        next.Agents.push_back(std::move(p));
        continue;
      }
      // Without this refusal, the next load would merge the built-in back in.
      if (p.BuiltIn) {
        return std::unexpected(Errorf("built-in agent {} cannot be deleted", Quote(want)));
      }
      found = true;
    }
    if (!found) return std::unexpected(Error("agent not found"));
    // Refuses to remove the enabled default, since no default would be left. Another profile has
    // to take the mark first.
    if (auto s = Validate(&next); !s) return s;
    StoreInAppFile(&next, app);
    return {};
  };
  auto written = store_.Update(ctx, change, [&](const config::AppFile&) { Swap(next); });
  if (!written) return std::unexpected(written.error());
  return {};
}

Result<std::shared_ptr<Registry>> New(const std::string& config_dir) {
  const auto store = config::AppConfigStore(config_dir);
  MigrateLegacyAgentsJSON(store, config_dir);
  auto registry = std::make_shared<Registry>(store);
  // An existing file that does not load ends the start here, before anything could overwrite it.
  if (auto s = registry->Reload(); !s) return std::unexpected(s.error());
  // A file that is there needs no lease: taking one costs a synced lock
  // file at every start. Only its absence is checked again under the lease.
  struct stat st;
  if (::stat(store.Path().c_str(), &st) == 0) return registry;
  auto wrote = WriteIfAbsent(store, [&]() -> Result<std::optional<std::string>> {
    return config::MarshalToml(ToAppFile(File{kSchemaVersion, registry->List(false)}));
  });
  // A failed write is only logged, as the registry can work from the set in memory.
  if (!wrote) log::Warn("write initial tulmpro.toml failed", {{"error", wrote.error()}});
  return registry;
}

}  // namespace tulm::agent
