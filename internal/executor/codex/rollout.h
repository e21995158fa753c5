// Rollout handoff files: a session's stored history written as a Codex
// rollout (JSON lines under sessions/YYYY/MM/DD in the Codex state
// directory), so that a thread resumed from it continues the conversation
// that began on another agent.
#ifndef TULM_INTERNAL_EXECUTOR_CODEX_ROLLOUT_H_
#define TULM_INTERNAL_EXECUTOR_CODEX_ROLLOUT_H_

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "internal/acp/session_event.h"

namespace tulm::executor::codex {

struct CodexRollout {
  std::string path;
  std::string id;  // the thread's id: Codex resumes the file under it
};

struct CodexRolloutLocation {
  std::string dir;
  std::string file_name;
};

// sessions/<year>/<month>/<day> of `now` in local time, and
// "rollout-<YYYY-MM-DDTHH-MM-SS>-<id>.jsonl".
Result<CodexRolloutLocation> RolloutLocation(const std::string& home_dir, const std::string& id, SystemTime now);

// The Responses item of one stored event: user and assistant messages,
// tool calls and their results; nullopt for everything else.
std::optional<json::OrderedJson> CodexResponseItemFromSessionEvent(const acp::SessionEvent& event);

// Writes the file (directories 0700, the file new with 0600, flushed to
// disk). `dynamic_tools` (the thread/start shape) and the model provider go
// into its session_meta: a thread resumed from a file keeps the tools and
// the provider named there.
Result<CodexRollout> WriteCodexRollout(const std::string& home_dir, const std::vector<acp::SessionEvent>& events,
                                       const std::string& cwd, const Json& dynamic_tools,
                                       SystemTime now = std::chrono::system_clock::now());

}  // namespace tulm::executor::codex

#endif  // TULM_INTERNAL_EXECUTOR_CODEX_ROLLOUT_H_
