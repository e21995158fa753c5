// Field updates and the merge of `addition`: memory only, marked for the
// next flush.
#include "base/path.h"
#include "base/strings.h"
#include "internal/sessionstore/convert.h"
#include "internal/sessionstore/jsonread.h"
#include "internal/sessionstore/store.h"

namespace tulm::sessionstore {

namespace {

// A program-made orchestration record given for another field reads as its
// JSON.
json::Json AsJson(const PatchValue& v) {
  if (const json::Json* j = std::get_if<json::Json>(&v)) return *j;
  return Sorted(std::get<Orchestration>(v).ToJson());
}

// Keys are applied in the patch's order. A key without a branch here is skipped, and no branch
// reports a failure, so the caller is not told which keys took effect.
void ApplySessionPatch(Session& s, const Patch& patch) {
  for (const auto& [key, value] : patch) {
    if (key == "orchestration") {
      // Given as plain JSON the key is dropped, so a patch cannot set the record back to none.
      if (const Orchestration* o = std::get_if<Orchestration>(&value)) s.Orchestration = *o;
      continue;
    }
    json::Json v = AsJson(value);
    if (key == "agent") {
      std::string agent = StringFromAny(v);
      // Only the blank test trims: "  " becomes codex, while " X " is stored with its spaces.
      s.Agent = TrimSpace(agent).empty() ? "codex" : std::move(agent);
    } else if (key == "title") {
      s.Title = StringFromAny(v);
    } else if (key == "instruction") {
      s.Instruction = StringFromAny(v);
    } else if (key == "systemPrompt") {
      s.SystemPrompt = StringFromAny(v);
    } else if (key == "provider") {
      s.Provider = StringFromAny(v);
    } else if (key == "providerId") {
      s.ProviderID = Int64FromAny(v);
    } else if (key == "model") {
      s.Model = StringFromAny(v);
    } else if (key == "tools") {
      s.Tools = ToolsFromAny(v);
    } else if (key == "skills") {
      s.Skills = ToolsFromAny(v);
    } else if (key == "workdir") {
      // Null converts to an empty string, which Clean turns into ".".
      s.Workdir = path::Clean(StringFromAny(v));
    } else if (key == "createTime") {
      // An unreadable time converts to 0, so it leaves the stored time alone, as a negative one
      // does.
      if (int64_t t = TimeFromAny(v); t > 0) s.CreateTime = t;
    } else if (key == "bookmark") {
      s.Bookmark = BoolFromAny(v);
    } else if (key == "source") {
      s.Source = StringFromAny(v);
    } else if (key == "role") {
      s.Role = StringFromAny(v);
    } else if (key == "taskKind") {
      s.TaskKind = StringFromAny(v);
    } else if (key == "scheduledTaskId") {
      // Stored as the JSON given, so null clears the field and a number stays a number.
      s.ScheduledTaskID = std::move(v);
    } else if (key == "workspaceId") {
      s.WorkspaceID = std::move(v);
    } else if (key == "permissionMode") {
      s.PermissionMode = NormalizePermissionMode(StringFromAny(v));
    }
  }
}

}  // namespace

Result<Session> Store::UpdateSession(std::string_view id, const Patch& patch) {
  int64_t now = NowMs();
  WriterLock lock(&mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::unexpected(ErrNotExist());
  ApplySessionPatch(it->second, patch);
  it->second.UpdateTime = now;
  MarkSessionDirtyLocked(it->first);
  return it->second;
}

Result<Session> Store::MergeSessionAddition(std::string_view id, const json::Json& set, bool touch) {
  int64_t now = NowMs();
  WriterLock lock(&mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::unexpected(ErrNotExist());
  Session& s = it->second;
  // The merge is one level deep: a nested object replaces the stored one whole. With k2 and k3
  // stored, a set of k1 = 1 and k2 = null leaves k1 and k3.
  if (set.is_object() && !set.empty()) {
    if (!s.Addition.is_object()) s.Addition = json::Json::object();
    for (const auto& [k, v] : set.items()) {
      if (v.is_null()) {
        s.Addition.erase(k);
      } else {
        s.Addition[k] = v;
      }
    }
  }
  // Without touch the change is still flushed, but the session keeps its update time.
  if (touch) s.UpdateTime = now;
  MarkSessionDirtyLocked(it->first);
  return s;
}

}  // namespace tulm::sessionstore
