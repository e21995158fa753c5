// The session record and its creation request, with their JSON forms: the
// record as `meta.json` and the session index hold it, keys in declared
// order; object maps (`addition`) sorted by key.
#ifndef TULM_INTERNAL_SESSIONSTORE_SESSION_H_
#define TULM_INTERNAL_SESSIONSTORE_SESSION_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "internal/sessionstore/orchestration.h"

namespace tulm::sessionstore {

// One entry of `tools` or `skills`; each key is left out when empty.
struct Tool {
  std::string Type;
  std::string Name;

  bool operator==(const Tool&) const = default;
};

struct Thinking {
  std::string Type;  // left out when empty

  bool operator==(const Thinking&) const = default;
};

// Times are Unix milliseconds.
struct Session {
  std::string ID;
  std::string Agent;
  std::string Type;  // "task" in every record the store makes
  std::string Title;
  std::string Instruction;
  std::string SystemPrompt;
  std::string Provider;
  int64_t ProviderID = 0;
  std::string Model;
  std::vector<Tool> Tools;   // left out when empty
  std::vector<Tool> Skills;  // left out when empty
  // Never set by the system; kept when read.
  std::optional<sessionstore::Thinking> Thinking;
  std::string Workdir;
  int64_t CreateTime = 0;
  int64_t UpdateTime = 0;
  bool Bookmark = false;
  std::string Source;
  std::string Role;      // left out when empty
  std::string TaskKind;  // left out when empty
  json::Json ScheduledTaskID;  // any value; left out when null
  json::Json WorkspaceID;      // any value; left out when null
  std::string PermissionMode;
  // An object of keys that other layers own (`state`, executor resume keys,
  // `orchestrator`); left out when empty.
  json::Json Addition = json::Json::object();
  std::optional<sessionstore::Orchestration> Orchestration;

  bool operator==(const Session&) const = default;
};

// The creation request: the body of POST /sessions and what the session
// tools and the orchestrator ask for. Every member is optional.
struct CreateSession {
  std::string ID = {};
  std::string Agent = {};
  std::string Title = {};
  std::string Instruction = {};
  std::string SystemPrompt = {};
  std::string Provider = {};
  int64_t ProviderID = 0;
  std::string Model = {};
  std::vector<Tool> Tools = {};
  std::vector<Tool> Skills = {};
  std::string Workdir = {};
  std::string Source = {};
  std::string Role = {};
  std::string TaskKind = {};
  json::Json ScheduledTaskID = nullptr;  // left out when null
  json::Json WorkspaceID = nullptr;      // left out when null
  std::string PermissionMode = {};  // left out when empty
  json::Json Addition = json::Json::object();
};

// The record with its keys in declared order.
json::OrderedJson ToJson(const Session& session);
// The text of `meta.json`: ToJson with two-space indentation and a final
// newline.
std::string EncodeSessionFile(const Session& session);
// The same record text written straight into out, every line after the
// first prefixed with `prefix` (the session index nests records this way).
void AppendSessionText(std::string& out, const Session& session, std::string_view prefix);
// Keys are matched as a JSON decoder into a record does (exact name first,
// else without regard to case); unknown keys and nulls are ignored; a value
// of the wrong type fails. `out` is left alone on failure.
Status FromJson(const json::OrderedJson& value, Session* out);

json::OrderedJson ToJson(const CreateSession& request);
Status FromJson(const json::Json& value, CreateSession* out);
Status FromJson(const json::OrderedJson& value, CreateSession* out);

}  // namespace tulm::sessionstore

#endif  // TULM_INTERNAL_SESSIONSTORE_SESSION_H_
